#include "adapter.h"

#include "keymap.h"
#include "modern_sgr.h"
#include "rt/rt.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace host {

namespace {

constexpr uint8_t ESC = 0x1B;

// Modifier bits of the input side, as in xterm's modifier parameter minus 1.
constexpr unsigned kShift = 1, kAlt = 2, kCtrl = 4;

// Scan codes (set 1) the adapter types.
constexpr uint8_t kScanEscape = 0x01, kScanBackspace = 0x0E, kScanTab = 0x0F, kScanEnter = 0x1C,
                  kScanCtrl = 0x1D, kScanShift = 0x2A, kScanAlt = 0x38, kScanSpace = 0x39;

struct ScanKey {
    uint8_t Scan; // 0: no key types this character
    bool fShift;
};

// ASCII character -> the US-layout key that types it, built from the same
// layout strings the keyboard map reads.
constexpr std::array<ScanKey, 128> MakeCharKeys() {
    std::array<ScanKey, 128> keys{};
    for (unsigned scan = 0; scan < kUsLayoutKeys; ++scan) {
        if (kUsBase[scan])
            keys[(unsigned char)kUsBase[scan]] = {(uint8_t)scan, false};
        if (kUsShifted[scan] && kUsShifted[scan] != kUsBase[scan])
            keys[(unsigned char)kUsShifted[scan]] = {(uint8_t)scan, true};
    }
    return keys;
}
constexpr std::array<ScanKey, 128> kCharKeys = MakeCharKeys();

// Keypad digit keys 0 to 9 (without E0), for Alt + keypad character entry.
constexpr uint8_t kKeypadDigit[10] = {
    0x52, // 0 / Ins
    0x4F, // 1 / End
    0x50, // 2 / Down
    0x51, // 3 / PgDn
    0x4B, // 4 / Left
    0x4C, // 5
    0x4D, // 6 / Right
    0x47, // 7 / Home
    0x48, // 8 / Up
    0x49, // 9 / PgUp
};

// The keys of "CSI n ~", by n; 0: none.
struct TildeKey {
    uint8_t Scan;
    bool fE0;
};
constexpr TildeKey kTildeKeys[25] = {
    {0, false},    // 0
    {0x47, true},  // 1 Home (find)
    {0x52, true},  // 2 Insert
    {0x53, true},  // 3 Delete
    {0x4F, true},  // 4 End (select)
    {0x49, true},  // 5 Page Up
    {0x51, true},  // 6 Page Down
    {0x47, true},  // 7 Home (rxvt)
    {0x4F, true},  // 8 End (rxvt)
    {0, false},    // 9
    {0, false},    // 10
    {0x3B, false}, // 11 F1
    {0x3C, false}, // 12 F2
    {0x3D, false}, // 13 F3
    {0x3E, false}, // 14 F4
    {0x3F, false}, // 15 F5
    {0, false},    // 16
    {0x40, false}, // 17 F6
    {0x41, false}, // 18 F7
    {0x42, false}, // 19 F8
    {0x43, false}, // 20 F9
    {0x44, false}, // 21 F10
    {0, false},    // 22
    {0x57, false}, // 23 F11
    {0x58, false}, // 24 F12
};

// Final bytes of cursor-style keys ("CSI 1;m X" and "SS3 X").
bool LetterKey(uint8_t final, uint8_t& scan, bool& fE0, unsigned& mods) {
    fE0 = true;
    switch (final) {
    case 'A':
        scan = 0x48;
        return true; // Up
    case 'B':
        scan = 0x50;
        return true; // Down
    case 'C':
        scan = 0x4D;
        return true; // Right
    case 'D':
        scan = 0x4B;
        return true; // Left
    case 'H':
        scan = 0x47;
        return true; // Home
    case 'F':
        scan = 0x4F;
        return true; // End
    case 'Z':
        scan = kScanTab;
        fE0 = false;
        mods |= kShift;
        return true; // Back tab
    case 'P':
        scan = 0x3B;
        fE0 = false;
        return true; // F1 (PF1)
    case 'Q':
        scan = 0x3C;
        fE0 = false;
        return true; // F2 (PF2)
    case 'R':
        scan = 0x3D;
        fE0 = false;
        return true; // F3 (PF3)
    case 'S':
        scan = 0x3E;
        fE0 = false;
        return true; // F4 (PF4)
    default:
        return false;
    }
}

void Make(std::string& out, uint8_t scan, bool fE0) {
    if (fE0)
        out += (char)0xE0;
    out += (char)scan;
}

void Break(std::string& out, uint8_t scan, bool fE0) {
    if (fE0)
        out += (char)0xE0;
    out += (char)(scan | 0x80);
}

// One key press and release with the modifier keys held around it.
void Stroke(std::string& out, uint8_t scan, bool fE0, unsigned mods) {
    if (mods & kCtrl)
        Make(out, kScanCtrl, false);
    if (mods & kAlt)
        Make(out, kScanAlt, false);
    if (mods & kShift)
        Make(out, kScanShift, false);
    Make(out, scan, fE0);
    Break(out, scan, fE0);
    if (mods & kShift)
        Break(out, kScanShift, false);
    if (mods & kAlt)
        Break(out, kScanAlt, false);
    if (mods & kCtrl)
        Break(out, kScanCtrl, false);
}

// xterm's modifier parameter (2 = shift, 3 = alt, 5 = ctrl, 9 and up meta).
unsigned ModifierParameter(unsigned value) {
    if (value < 2)
        return 0;
    unsigned bits = value - 1;
    unsigned mods = bits & (kShift | kAlt | kCtrl);
    if (bits & 8) // meta
        mods |= kAlt;
    return mods;
}

} // namespace

// ---------------------------------------------------------------- input

bool InputAdapter::HasRectangles() const {
    for (unsigned a : attributes_)
        if (a == 28)
            return true;
    return false;
}

void InputAdapter::Character(uint32_t c, unsigned mods, std::string& out) {
    if (c < 0x80) {
        switch (c) {
        case 0x1B:
            Stroke(out, kScanEscape, false, mods);
            return;
        case 0x0D:
            Stroke(out, kScanEnter, false, mods);
            return;
        case 0x09:
            Stroke(out, kScanTab, false, mods);
            return;
        case 0x7F:
            Stroke(out, kScanBackspace, false, mods);
            return;
        case 0x00:
            Stroke(out, kScanSpace, false, mods | kCtrl);
            return;
        case 0x1C:
            Stroke(out, kCharKeys['\\'].Scan, false, mods | kCtrl);
            return;
        case 0x1D:
            Stroke(out, kCharKeys[']'].Scan, false, mods | kCtrl);
            return;
        case 0x1E:
            Stroke(out, kCharKeys['6'].Scan, false, mods | kCtrl);
            return;
        case 0x1F:
            Stroke(out, kCharKeys['-'].Scan, false, mods | kCtrl);
            return;
        default:
            break;
        }
        if (c < 0x20) { // ctrl + letter; 0x08 is ctrl+H, Backspace sends 0x7F
            Stroke(out, kCharKeys['a' + c - 1].Scan, false, mods | kCtrl);
            return;
        }
        const ScanKey& key = kCharKeys[c];
        if (!key.Scan) {
            ++unmapped_;
            return;
        }
        Stroke(out, key.Scan, false, mods | (key.fShift ? kShift : 0));
        return;
    }
    // Beyond ASCII: Alt + the keypad digits of the code-page byte with this
    // glyph, as a PC keyboard enters such characters.
    int found = -1;
    for (unsigned b = 1; b < 256 && found < 0; ++b)
        if ((b >= 0x80 || b < 0x20 || b == 0x7F) && rt::ByteToWide((UCHAR)b) == c)
            found = (int)b;
    if (found < 0) {
        ++unmapped_;
        return;
    }
    char digits[4];
    int count = snprintf(digits, sizeof digits, "%d", found);
    Make(out, kScanAlt, false);
    for (int i = 0; i < count; ++i) {
        Make(out, kKeypadDigit[digits[i] - '0'], false);
        Break(out, kKeypadDigit[digits[i] - '0'], false);
    }
    Break(out, kScanAlt, false);
}

void InputAdapter::Translate(const uint8_t* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i)
        Byte(p[i], out);
    // What a read leaves unfinished right after ESC is a key: the terminal
    // sends a key's sequence in one piece.
    switch (state_) {
    case State::Escape:
        Stroke(out, kScanEscape, false, 0);
        break;
    case State::CsiEntry:
        Character('[', kAlt, out);
        break;
    case State::Ss3:
        Character('O', kAlt, out);
        break;
    default:
        return;
    }
    state_ = State::Ground;
}

void InputAdapter::Byte(uint8_t b, std::string& out) {
    switch (state_) {
    case State::Ground:
        if (utf8Need_ || b >= 0x80) {
            Utf8Byte(b, out);
        } else if (b == ESC) {
            state_ = State::Escape;
        } else {
            Character(b, 0, out);
        }
        return;
    case State::Escape:
        if (b == ESC) { // the first ESC was the Escape key
            Stroke(out, kScanEscape, false, 0);
        } else if (b == '[') {
            state_ = State::CsiEntry;
            marker_ = 0;
            paramCount_ = 0;
            value_ = 0;
            fValue_ = fIntermediate_ = fIgnore_ = false;
        } else if (b == 'O') {
            state_ = State::Ss3;
        } else if (b < 0x80) { // ESC + key: the key with Alt
            state_ = State::Ground;
            Character(b, kAlt, out);
        } else {
            state_ = State::Ground;
            Stroke(out, kScanEscape, false, 0);
            Byte(b, out);
        }
        return;
    case State::CsiEntry:
    case State::Csi:
        CsiByte(b, out);
        return;
    case State::Ss3:
        if (b >= 0x20 && b < 0x7F) {
            state_ = State::Ground;
            Ss3Final(b, out);
        } else { // not a key's sequence: Alt + 'O', then the byte
            state_ = State::Ground;
            Character('O', kAlt, out);
            Byte(b, out);
        }
        return;
    }
}

// UTF-8 in its shortest form only (RFC 3629): no leads C0, C1 or F5 to FF,
// no overlong three- and four-byte forms, no surrogates, nothing past
// U+10FFFF. A byte that breaks a character ends it as no key and is then
// read afresh.
void InputAdapter::Utf8Byte(uint8_t b, std::string& out) {
    if (utf8Need_) {
        if (b >= utf8Low_ && b <= utf8High_) {
            utf8Code_ = (utf8Code_ << 6) | (b & 0x3F);
            utf8Low_ = 0x80;
            utf8High_ = 0xBF;
            if (--utf8Need_ == 0)
                Character(utf8Code_, 0, out);
            return;
        }
        utf8Need_ = 0;
        ++unmapped_;
        Byte(b, out);
        return;
    }
    utf8Low_ = 0x80;
    utf8High_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        utf8Need_ = 1;
        utf8Code_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8Need_ = 2;
        utf8Code_ = b & 0x0F;
        if (b == 0xE0)
            utf8Low_ = 0xA0; // below: overlong
        else if (b == 0xED)
            utf8High_ = 0x9F; // above: surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8Need_ = 3;
        utf8Code_ = b & 0x07;
        if (b == 0xF0)
            utf8Low_ = 0x90; // below: overlong
        else if (b == 0xF4)
            utf8High_ = 0x8F; // above: past U+10FFFF
    } else {
        ++unmapped_; // a stray continuation byte or a lead that is never valid
    }
}

void InputAdapter::CsiByte(uint8_t b, std::string& out) {
    const bool fEntry = state_ == State::CsiEntry;
    state_ = State::Csi;
    if (b >= '0' && b <= '9') {
        if (fIntermediate_)
            fIgnore_ = true;
        value_ = value_ * 10 + (b - '0');
        if (value_ > kMaxValue) { // no key sends it: stop counting
            value_ = kMaxValue;
            fIgnore_ = true;
        }
        fValue_ = true;
    } else if (b == ';') {
        if (fIntermediate_ || paramCount_ == kMaxParameters)
            fIgnore_ = true;
        else
            params_[paramCount_++] = fValue_ ? value_ : 0;
        value_ = 0;
        fValue_ = false;
    } else if (b >= '<' && b <= '?') {
        if (fEntry)
            marker_ = b;
        else
            fIgnore_ = true;
    } else if (b == ':') {
        fIgnore_ = true; // sub-parameters: no key sends them
    } else if (b >= 0x20 && b <= 0x2F) {
        fIntermediate_ = true; // no key uses them
    } else if (b >= 0x40 && b <= 0x7E) {
        state_ = State::Ground;
        if (fIgnore_)
            ++unmapped_;
        else
            CsiFinal(b, out);
    } else if (b == 0x7F) {
        // ignored inside a sequence, as a terminal's parser does
    } else if (b == 0x18 || b == 0x1A) { // CAN, SUB: the sequence is off
        state_ = State::Ground;
        ++unmapped_;
        Character(b, 0, out);
    } else if (b == ESC) { // another sequence begins
        ++unmapped_;
        state_ = State::Escape;
    } else if (b < 0x20) { // a control inside the sequence acts at once
        Character(b, 0, out);
    } else { // beyond ASCII: the sequence is broken, the byte is text
        state_ = State::Ground;
        ++unmapped_;
        Byte(b, out);
    }
}

void InputAdapter::CsiFinal(uint8_t final, std::string& out) {
    unsigned params[kMaxParameters + 1];
    size_t count = paramCount_;
    std::copy(params_, params_ + count, params);
    if (fValue_ || count)
        params[count++] = fValue_ ? value_ : 0;
    if (marker_) {
        if (marker_ == '?' && final == 'c' && !fIntermediate_) {
            attributes_.assign(params, params + count);
            fAttributes_ = true;
        } else {
            ++unmapped_;
        }
        return;
    }
    unsigned mods = count >= 2 ? ModifierParameter(params[1]) : 0;
    uint8_t scan = 0;
    bool fE0 = false;
    if (fIntermediate_) {
        scan = 0;
    } else if (final == '~') {
        unsigned number = count ? params[0] : 0;
        if (number < sizeof kTildeKeys / sizeof kTildeKeys[0]) {
            scan = kTildeKeys[number].Scan;
            fE0 = kTildeKeys[number].fE0;
        }
    } else if (!LetterKey(final, scan, fE0, mods)) {
        scan = 0;
    }
    if (!scan) {
        ++unmapped_;
        return;
    }
    Stroke(out, scan, fE0, mods);
}

void InputAdapter::Ss3Final(uint8_t final, std::string& out) {
    uint8_t scan = 0;
    bool fE0 = false;
    unsigned mods = 0;
    if (LetterKey(final, scan, fE0, mods) && final != 'Z') {
        // cursor keys, Home, End and PF1-PF4 in application mode
    } else if (final == 'M') {
        scan = 0x1C; // keypad Enter
        fE0 = true;
    } else if (final >= 'p' && final <= 'y') {
        scan = kKeypadDigit[final - 'p'];
        fE0 = false;
    } else {
        fE0 = false;
        switch (final) {
        case 'j':
            scan = 0x37;
            break; // keypad *
        case 'k':
            scan = 0x4E;
            break; // keypad +
        case 'm':
            scan = 0x4A;
            break; // keypad -
        case 'n':
            scan = 0x53;
            break; // keypad .
        case 'o':
            scan = 0x35;
            fE0 = true;
            break; // keypad /
        default:
            scan = 0;
            break;
        }
    }
    if (!scan) {
        ++unmapped_;
        return;
    }
    Stroke(out, scan, fE0, mods);
}

// ---------------------------------------------------------------- output

namespace {

// Control bytes the terminal acts on; the driver sends them as themselves
// when it means them and as ESC + byte (the monitor form) for their glyph.
constexpr bool IsMonitorByte(uint8_t b) {
    switch (b) {
    case 0x00:
    case 0x05:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x11:
    case 0x13:
    case 0x1B:
        return true;
    default:
        return false;
    }
}

// The terminal's own 8-bit set (ISO Latin-1 on an xterm): characters it can
// name in a rectangle fill.
constexpr bool InTerminalSet(uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF);
}

} // namespace

void OutputAdapter::Rewrite(const uint8_t* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (state_) {
        case State::Ground:
            if (b == ESC) {
                state_ = State::Escape; // sent once the next byte says what it is
                break;
            }
            if (fAfterDc3_) {
                fAfterDc3_ = false;
                if (b == 0x11)
                    break; // the driver's DC1 after monitor-form DC3s
            }
            if (b >= 0x80) {
                AppendUtf8(out, rt::ByteToWide(b));
            } else if ((b < 0x20 && !IsMonitorByte(b)) || b == 0x7F) {
                WCHAR w = rt::ByteToWide(b);
                if (w != b)
                    AppendUtf8(out, w);
                else
                    out += (char)b;
            } else {
                out += (char)b;
            }
            break;
        case State::Escape:
            if (b < 0x20) { // the monitor form: the glyph of the control byte
                WCHAR w = rt::ByteToWide(b);
                if (w >= 0x20)
                    AppendUtf8(out, w);
                else
                    out += (char)rt::DefaultChar();
                fAfterDc3_ = b == 0x13;
                state_ = State::Ground;
                break;
            }
            fAfterDc3_ = false;
            if (b == '[') {
                csi_.assign("\x1b[");
                state_ = State::Csi;
                break;
            }
            out += (char)ESC;
            out += (char)b;
            if (b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_')
                state_ = State::String;
            else if (b >= 0x20 && b <= 0x2F)
                state_ = State::EscapeIntermediate;
            else
                state_ = State::Ground;
            break;
        case State::EscapeIntermediate:
            if (b == ESC) {
                state_ = State::Escape;
                break;
            }
            out += (char)b;
            if (b >= 0x30 && b <= 0x7E)
                state_ = State::Ground;
            break;
        case State::Csi:
            if (b == ESC) {
                out += csi_;
                csi_.clear();
                state_ = State::Escape;
            } else if (b >= 0x40 && b <= 0x7E) {
                csi_ += (char)b;
                FinishCsi(out);
                state_ = State::Ground;
            } else if (b == 0x18 || b == 0x1A) { // CAN, SUB: the sequence is cancelled
                out += csi_;
                out += (char)b;
                csi_.clear();
                state_ = State::Ground;
            } else {
                csi_ += (char)b;
                if (csi_.size() > 64) { // no fill is this long: pass the rest through
                    out += csi_;
                    csi_.clear();
                    state_ = State::CsiPass;
                }
            }
            break;
        case State::CsiPass:
            if (b == ESC) {
                state_ = State::Escape;
                break;
            }
            out += (char)b;
            if ((b >= 0x40 && b <= 0x7E) || b == 0x18 || b == 0x1A)
                state_ = State::Ground;
            break;
        case State::String:
            if (b == ESC) {
                state_ = State::StringEscape;
                break;
            }
            out += (char)b;
            if (b == 0x07)
                state_ = State::Ground;
            break;
        case State::StringEscape:
            out += (char)ESC;
            if (b == ESC)
                break; // still one ESC pending
            out += (char)b;
            state_ = b == '\\' ? State::Ground : State::String;
            break;
        }
    }
}

void OutputAdapter::FinishCsi(std::string& out) {
    if (fBrightBold_ && csi_.back() == 'm' &&
        AppendBrightBoldSgr(std::string_view(csi_).substr(2, csi_.size() - 3), out)) {
        csi_.clear();
        return;
    }
    if (csi_.size() < 4 || csi_.compare(csi_.size() - 2, 2, "$x") != 0 || !FillRectangle(out))
        out += csi_;
    csi_.clear();
}

// DECFRA "CSI Pch ; Pt ; Pl ; Pb ; Pr $ x". Returns false to pass it as it is.
bool OutputAdapter::FillRectangle(std::string& out) {
    unsigned values[5];
    unsigned count = 0;
    size_t end = csi_.size() - 2;
    size_t i = 2;
    while (count < 5) {
        if (i >= end || csi_[i] < '0' || csi_[i] > '9')
            return false;
        unsigned value = 0;
        for (; i < end && csi_[i] >= '0' && csi_[i] <= '9'; ++i) {
            value = value * 10 + (unsigned)(csi_[i] - '0');
            if (value > 65535)
                return false;
        }
        values[count++] = value;
        if (i == end)
            break;
        if (csi_[i] != ';')
            return false;
        ++i;
    }
    if (count != 5 || i != end)
        return false;
    unsigned fill = values[0], top = values[1], left = values[2], bottom = values[3],
             right = values[4];
    if (fill >= 0x20 && fill <= 0x7E)
        return false; // ASCII fills as it is
    if (fill > 0xFF)
        return false;
    uint32_t glyph = rt::ByteToWide((UCHAR)fill);
    char text[64];
    if (InTerminalSet(glyph)) {
        snprintf(text, sizeof text, "\x1b[%u;%u;%u;%u;%u$x", glyph, top, left, bottom, right);
        out += text;
        return true;
    }
    // A page has at most 144 lines of 132 columns; anything bigger is not a
    // fill this driver sends, and goes out as it came.
    if (top < 1 || left < 1 || bottom < top || right < left || bottom > 255 || right > 255)
        return false;
    std::string cell;
    AppendUtf8(cell, glyph);
    out += "\x1b"
           "7"; // save the cursor and rendition: a fill moves neither
    for (unsigned row = top; row <= bottom; ++row) {
        snprintf(text, sizeof text, "\x1b[%u;%uH", row, left);
        out += text;
        for (unsigned column = left; column <= right; ++column)
            out += cell;
    }
    out += "\x1b"
           "8";
    return true;
}

} // namespace host
