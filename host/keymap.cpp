#include "keymap.h"

#include "rt/rt.h"

#include <vterm.h>

namespace host {

namespace {

// Keys behind an E0 prefix, by scan code; VTERM_KEY_NONE: none (or one the
// session ignores: the Windows and menu keys, Print Screen, Break).
struct E0Key {
    uint8_t Scan;
    VTermKey Key;
};
constexpr E0Key kE0Keys[] = {
    {0x1C, VTERM_KEY_KP_ENTER},  // keypad Enter
    {0x35, VTERM_KEY_KP_DIVIDE}, // keypad /
    {0x47, VTERM_KEY_HOME},      // Home
    {0x48, VTERM_KEY_UP},        // Up
    {0x49, VTERM_KEY_PAGEUP},    // Page Up
    {0x4B, VTERM_KEY_LEFT},      // Left
    {0x4D, VTERM_KEY_RIGHT},     // Right
    {0x4F, VTERM_KEY_END},       // End
    {0x50, VTERM_KEY_DOWN},      // Down
    {0x51, VTERM_KEY_PAGEDOWN},  // Page Down
    {0x52, VTERM_KEY_INS},       // Insert
    {0x53, VTERM_KEY_DEL},       // Delete
};

// The keypad block 0x47..0x53 (without E0): with num lock, digits and the
// point; without, the editing keys printed beside them.
struct KeypadKey {
    VTermKey Numeric;
    VTermKey Editing; // VTERM_KEY_NONE: keypad 5 types nothing without num lock
};
constexpr KeypadKey kKeypad[0x54 - 0x47] = {
    {VTERM_KEY_KP_7, VTERM_KEY_HOME},         // 0x47
    {VTERM_KEY_KP_8, VTERM_KEY_UP},           // 0x48
    {VTERM_KEY_KP_9, VTERM_KEY_PAGEUP},       // 0x49
    {VTERM_KEY_KP_MINUS, VTERM_KEY_KP_MINUS}, // 0x4A keypad -
    {VTERM_KEY_KP_4, VTERM_KEY_LEFT},         // 0x4B
    {VTERM_KEY_KP_5, VTERM_KEY_NONE},         // 0x4C
    {VTERM_KEY_KP_6, VTERM_KEY_RIGHT},        // 0x4D
    {VTERM_KEY_KP_PLUS, VTERM_KEY_KP_PLUS},   // 0x4E keypad +
    {VTERM_KEY_KP_1, VTERM_KEY_END},          // 0x4F
    {VTERM_KEY_KP_2, VTERM_KEY_DOWN},         // 0x50
    {VTERM_KEY_KP_3, VTERM_KEY_PAGEDOWN},     // 0x51
    {VTERM_KEY_KP_0, VTERM_KEY_INS},          // 0x52
    {VTERM_KEY_KP_PERIOD, VTERM_KEY_DEL},     // 0x53
};

// The digit of a keypad key for Alt + keypad character entry; -1: none.
constexpr int kKeypadDigit[0x54 - 0x47] = {
    7,  // 0x47
    8,  // 0x48
    9,  // 0x49
    -1, // 0x4A keypad -
    4,  // 0x4B
    5,  // 0x4C
    6,  // 0x4D
    -1, // 0x4E keypad +
    1,  // 0x4F
    2,  // 0x50
    3,  // 0x51
    0,  // 0x52
    -1, // 0x53 keypad .
};

// The control character ctrl + a non-letter key types (by the key's
// unshifted character); 0xFF: none, the key goes to the encoder with ctrl.
uint8_t ControlOf(char base) {
    switch (base) {
    case ' ':
    case '2':
        return 0x00;
    case '[':
    case '3':
        return 0x1B;
    case '\\':
    case '4':
        return 0x1C;
    case ']':
    case '5':
        return 0x1D;
    case '6':
        return 0x1E;
    case '-':
    case '7':
    case '/':
        return 0x1F;
    case '8':
        return 0x7F;
    default:
        return 0xFF;
    }
}

} // namespace

void KeyMap::Feed(const KEYBOARD_INPUT_DATA& record, KeySink& sink) {
    const uint8_t scan = record.MakeCode & 0x7F;
    const bool fBreak = (record.Flags & KEY_BREAK) || (record.MakeCode & 0x80);
    const bool fE0 = record.Flags & KEY_E0;

    // Pause sends E1 1D 45 (and E1 9D C5): the record after the E1 one is
    // part of it, not Num Lock.
    if (fPauseTail_) {
        fPauseTail_ = false;
        return;
    }
    if (record.Flags & KEY_E1) {
        fPauseTail_ = true;
        return;
    }

    switch (scan) {
    case 0x2A: // left shift; E0 2A is the fake shift around the editing keys
        if (!fE0)
            fLeftShift_ = !fBreak;
        return;
    case 0x36: // right shift
        if (!fE0)
            fRightShift_ = !fBreak;
        return;
    case 0x1D: // ctrl
        (fE0 ? fRightCtrl_ : fLeftCtrl_) = !fBreak;
        return;
    case 0x38: // alt; the right one too (US layout)
        (fE0 ? fRightAlt_ : fLeftAlt_) = !fBreak;
        if (fBreak && !fLeftAlt_ && !fRightAlt_ && altDigits_ >= 0) {
            // Alt + keypad digits: the character of that code-page byte.
            uint32_t glyph = rt::ByteToWide((UCHAR)(altDigits_ & 0xFF));
            altDigits_ = -1;
            if (glyph)
                sink.Char(glyph, VTERM_MOD_NONE);
        }
        return;
    case 0x3A: // caps lock
        if (!fE0 && !fBreak)
            fCapsLock_ = !fCapsLock_;
        return;
    case 0x45: // num lock
        if (!fE0 && !fBreak)
            fNumLock_ = !fNumLock_;
        return;
    case 0x46: // scroll lock; E0 46 is ctrl + Break
        return;
    default:
        break;
    }
    if (fBreak)
        return;

    const bool fShift = fLeftShift_ || fRightShift_;
    const bool fCtrl = fLeftCtrl_ || fRightCtrl_;
    const bool fAlt = fLeftAlt_ || fRightAlt_;
    const int mods =
        (fShift ? VTERM_MOD_SHIFT : 0) | (fAlt ? VTERM_MOD_ALT : 0) | (fCtrl ? VTERM_MOD_CTRL : 0);

    if (fE0) {
        for (const E0Key& key : kE0Keys)
            if (key.Scan == scan) {
                sink.Key(key.Key, mods);
                return;
            }
        return;
    }

    if (scan >= 0x47 && scan <= 0x53) {
        const int index = scan - 0x47;
        if (fAlt && !fCtrl && kKeypadDigit[index] >= 0) {
            altDigits_ = (altDigits_ < 0 ? 0 : altDigits_ * 10 % 1000) + kKeypadDigit[index];
            return;
        }
        // Shift turns num lock round for the keypad, as on a PC, and is
        // used up doing so.
        const bool fNumeric = fNumLock_ != fShift;
        const VTermKey key = fNumeric ? kKeypad[index].Numeric : kKeypad[index].Editing;
        if (key != VTERM_KEY_NONE)
            sink.Key(key, mods & ~VTERM_MOD_SHIFT);
        return;
    }

    switch (scan) {
    case 0x01:
        sink.Key(VTERM_KEY_ESCAPE, mods);
        return;
    case 0x0E:
        sink.Key(VTERM_KEY_BACKSPACE, mods);
        return;
    case 0x0F:
        sink.Key(VTERM_KEY_TAB, mods);
        return;
    case 0x1C:
        sink.Key(VTERM_KEY_ENTER, mods);
        return;
    case 0x37:
        sink.Key(VTERM_KEY_KP_MULT, mods);
        return;
    case 0x57:
        sink.Key(VTERM_KEY_FUNCTION(11), mods);
        return;
    case 0x58:
        sink.Key(VTERM_KEY_FUNCTION(12), mods);
        return;
    default:
        break;
    }
    if (scan >= 0x3B && scan <= 0x44) { // F1 to F10
        sink.Key(VTERM_KEY_FUNCTION(scan - 0x3B + 1), mods);
        return;
    }
    if (scan >= kUsLayoutKeys || !kUsBase[scan])
        return; // a key this layout has nothing on

    const char base = kUsBase[scan];
    const bool fLetter = base >= 'a' && base <= 'z';
    // The character itself carries shift and caps lock; the encoder gets
    // ctrl and alt.
    const int others = mods & ~VTERM_MOD_SHIFT;
    if (fCtrl) {
        if (fLetter) {
            sink.Char((uint32_t)(base & 0x1F), others & ~VTERM_MOD_CTRL);
            return;
        }
        const uint8_t control = ControlOf(base);
        if (control != 0xFF) {
            sink.Char(control, others & ~VTERM_MOD_CTRL);
            return;
        }
    }
    char c = (fShift != (fLetter && fCapsLock_)) ? kUsShifted[scan] : base;
    sink.Char((unsigned char)c, others);
}

} // namespace host
