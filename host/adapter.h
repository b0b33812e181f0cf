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

// Terminal bytes to scan codes. Keeps a partial UTF-8 character and a
// partial device-attributes answer across reads; any other escape sequence
// cut off at the end of a read is taken as typed keys (a lone ESC is the
// Escape key).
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

    // Input that became no key: unknown sequences, characters the code page
    // lacks, malformed UTF-8.
    uint64_t Unmapped() const { return unmapped_; }

  private:
    size_t Sequence(const uint8_t* p, size_t n, std::string& out);
    void Character(uint32_t c, unsigned mods, std::string& out);

    std::string carry_; // bytes of an unfinished character or answer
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
