// The host's keyboard procedure side: the driver's keyboard input records
// (scan code set 1, E0/E1 prefixes, break flag) become key presses with
// modifier state (shift, ctrl, alt, caps lock, num lock; US layout), which a
// KeySink turns into the child's bytes. The console's sink feeds libvterm's
// keyboard encoding, so that cursor-key and keypad modes come out right.
#pragma once

#include "wd/host/records.h"

#include <cstdint>

namespace host {

// The US layout: the character each scan code (set 1, without E0) types,
// without and with shift; 0 for keys that type no character.
inline constexpr unsigned kUsLayoutKeys = 0x3A;
inline constexpr char kUsBase[kUsLayoutKeys + 1] = "\0\0"
                                                   "1234567890-="
                                                   "\0\0"
                                                   "qwertyuiop[]"
                                                   "\0\0"
                                                   "asdfghjkl;'`"
                                                   "\0"
                                                   "\\zxcvbnm,./"
                                                   "\0\0\0"
                                                   " ";
inline constexpr char kUsShifted[kUsLayoutKeys + 1] = "\0\0"
                                                      "!@#$%^&*()_+"
                                                      "\0\0"
                                                      "QWERTYUIOP{}"
                                                      "\0\0"
                                                      "ASDFGHJKL:\"~"
                                                      "\0"
                                                      "|ZXCVBNM<>?"
                                                      "\0\0\0"
                                                      " ";
static_assert(kUsBase[0x1E] == 'a' && kUsBase[0x2B] == '\\' && kUsBase[0x39] == ' ');
static_assert(kUsShifted[0x03] == '@' && kUsShifted[0x35] == '?');

// Values are VTermKey and VTermModifier from <vterm.h>.
struct KeySink {
    virtual ~KeySink() = default;
    virtual void Key(int vtermKey, int vtermModifier) = 0;
    virtual void Char(uint32_t codepoint, int vtermModifier) = 0;
};

// One per session; not thread-safe (the keyboard procedure of a session runs
// on that session's PD reader thread).
class KeyMap {
  public:
    void Feed(const KEYBOARD_INPUT_DATA& record, KeySink& sink);

    // Lock-key state, for the keyboard indicators.
    bool CapsLock() const { return fCapsLock_; }
    bool NumLock() const { return fNumLock_; }

  private:
    bool fLeftShift_ = false, fRightShift_ = false;
    bool fLeftCtrl_ = false, fRightCtrl_ = false;
    bool fLeftAlt_ = false, fRightAlt_ = false;
    bool fCapsLock_ = false;
    bool fNumLock_ = true;    // a PC keyboard comes up with num lock on
    bool fPauseTail_ = false; // the record after E1 1D belongs to the Pause key
    int altDigits_ = -1;      // Alt + keypad digits typed so far; -1: none
};

} // namespace host
