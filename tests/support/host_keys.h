// Helpers for the host's keyboard tests: a libvterm that stands for the
// console's keyboard encoder, a KeySink feeding it, and scan code bytes as
// the driver turns them into keyboard input records.
#pragma once

#include "host/keymap.h"

#include <cstdio>
#include <string>
#include <vector>
#include <vterm.h>

namespace hosttest {

// Bytes shown as a C string literal would show them.
inline std::string Printable(const std::string& bytes) {
    std::string out;
    char cell[8];
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
        } else {
            snprintf(cell, sizeof cell, "\\x%02x", c);
            out += cell;
        }
    }
    return out;
}

// One key record per scan code, E0/E1 prefixes folded in as the driver does.
inline std::vector<KEYBOARD_INPUT_DATA> Records(const std::string& scanCodes) {
    std::vector<KEYBOARD_INPUT_DATA> records;
    bool fE0 = false, fE1 = false;
    for (unsigned char b : scanCodes) {
        if (b == 0xE0) {
            fE0 = true;
            continue;
        }
        if (b == 0xE1) {
            fE1 = true;
            continue;
        }
        KEYBOARD_INPUT_DATA record{};
        record.MakeCode = b;
        if (b & 0x80)
            record.Flags |= KEY_BREAK;
        if (fE0)
            record.Flags |= KEY_E0;
        else if (fE1)
            record.Flags |= KEY_E1;
        if (fE0)
            fE0 = false;
        else
            fE1 = false;
        records.push_back(record);
    }
    return records;
}

// A libvterm whose keyboard output is what the child would read.
class VtermKeys : public host::KeySink {
  public:
    VtermKeys() {
        vt_ = vterm_new(24, 80);
        vterm_set_utf8(vt_, 1);
        vterm_output_set_callback(vt_, &VtermKeys::Output, this);
        vterm_screen_reset(vterm_obtain_screen(vt_), 1);
    }
    ~VtermKeys() override { vterm_free(vt_); }
    VtermKeys(const VtermKeys&) = delete;
    VtermKeys& operator=(const VtermKeys&) = delete;

    // What the child sends the console first (mode changes).
    void ChildWrites(const std::string& bytes) {
        vterm_input_write(vt_, bytes.data(), bytes.size());
    }

    void Key(int key, int mods) override {
        vterm_keyboard_key(vt_, (VTermKey)key, (VTermModifier)mods);
    }
    void Char(uint32_t c, int mods) override {
        vterm_keyboard_unichar(vt_, c, (VTermModifier)mods);
    }

    std::string& Bytes() { return bytes_; }

  private:
    static void Output(const char* s, size_t n, void* user) {
        static_cast<VtermKeys*>(user)->bytes_.append(s, n);
    }
    VTerm* vt_;
    std::string bytes_;
};

} // namespace hosttest
