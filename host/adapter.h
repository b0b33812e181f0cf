// The modern-terminal adapter inside the line PD. A VT420 in PC-Term mode
// sends PC scan codes and shows code-page bytes; an xterm sends ASCII/UTF-8
// and escape sequences and shows UTF-8. The adapter makes the second look
// like the first to the driver:
//   - input: keys (characters, control characters, cursor, editing and
//     function keys, ctrl and alt combinations) become scan code set 1
//     presses and releases, with the modifier keys around them; characters
//     outside ASCII are typed as Alt + keypad digits of their code-page byte;
//   - output: code-page glyph bytes (0x80 and up, control bytes the code
//     page gives a glyph, and the two-byte monitor form ESC + control byte)
//     become the UTF-8 of the same glyphs; a rectangle fill (DECFRA) whose
//     character lies outside the terminal's own 8-bit set is written out as
//     the glyphs; bytes inside control sequences and everything else pass
//     unchanged.
// Glyphs come from the runtime's current code page (rt::ByteToWide).
#pragma once

#include "linepd.h"
#include "utf8.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Terminal bytes to scan codes. Parses as a terminal does, keeping its
// state across reads: a partial UTF-8 character or control sequence goes on
// with the next read. UTF-8 is taken only in its shortest form (RFC 3629);
// anything else is no key. A control sequence is swallowed up to its final
// byte however long it is (without keeping more than its first
// parameters); the C0 controls inside
// one are typed as they come, CAN and SUB cancel it, ESC starts another.
// A read that ends in a lone ESC is the Escape key, one that ends in
// "ESC [" or "ESC O" is Alt + '[' or 'O'.
class InputAdapter {
  public:
    // Appends the scan codes of the keys in [p, p + n) to scanCodes.
    void Translate(const uint8_t* p, size_t n, std::string& scanCodes);

    // The parameters of the last primary device attributes answer
    // (CSI ? Ps ; ... c), and whether one has come.
    bool HasDeviceAttributes() const { return fAttributes_; }
    const std::vector<unsigned>& DeviceAttributes() const { return attributes_; }
    // Extension 28: rectangular editing.
    bool HasRectangles() const;

    // Input that became no key: unknown, broken or overlong sequences,
    // characters the code page lacks, malformed UTF-8.
    uint64_t Unmapped() const { return unmapped_; }

    // Parameters kept of one control sequence; a longer one is no key.
    static constexpr size_t kMaxParameters = 32;
    // A parameter's largest value; a sequence with a larger one is no key.
    static constexpr unsigned kMaxValue = 65535;

  private:
    enum class State { Ground, Escape, CsiEntry, Csi, Ss3 };
    void Byte(uint8_t b, std::string& out);
    void Utf8Byte(uint8_t b, std::string& out);
    void CsiByte(uint8_t b, std::string& out);
    void CsiFinal(uint8_t final, std::string& out);
    void Ss3Final(uint8_t final, std::string& out);
    void Character(uint32_t c, unsigned mods, std::string& out);

    State state_ = State::Ground;
    // The control sequence being parsed.
    uint8_t marker_ = 0; // '?', '>', '<' or '=' right after CSI
    unsigned params_[kMaxParameters] = {};
    size_t paramCount_ = 0; // parameters finished by ';'
    unsigned value_ = 0;    // the parameter being read
    bool fValue_ = false;   // it has a digit
    bool fIntermediate_ = false;
    bool fIgnore_ = false; // malformed or too many parameters: no key
    // The UTF-8 character being read.
    unsigned utf8Need_ = 0; // continuation bytes still to come
    uint32_t utf8Code_ = 0;
    uint8_t utf8Low_ = 0x80, utf8High_ = 0xBF; // range of the next byte
    std::vector<unsigned> attributes_;
    bool fAttributes_ = false;
    uint64_t unmapped_ = 0;
};

// Driver bytes to UTF-8 glyphs; keeps its parser state across writes.
class OutputAdapter : public OutputStage {
  public:
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override;
    // Turns the driver's bold around in every SGR (modern_sgr.h): normal
    // text plain, bright text bold. Off: SGR passes unchanged.
    void ShowBrightAsBold(bool fOn) { fBrightBold_ = fOn; }

  private:
    enum class State { Ground, Escape, EscapeIntermediate, Csi, CsiPass, String, StringEscape };
    void FinishCsi(std::string& out);
    bool FillRectangle(std::string& out);

    State state_ = State::Ground;
    std::string csi_;        // the control sequence being collected, from ESC [
    bool fAfterDc3_ = false; // a DC1 right after monitor-form DC3s belongs to them
    bool fBrightBold_ = false;
};

} // namespace host
