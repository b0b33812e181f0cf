// A screen model of a VT420 in PC-Term mode, for tests. It reads the bytes
// that went over the line and keeps what the terminal would show: one page of
// cells (character byte and rendition), the cursor with its pending-wrap
// state, and the modes the driver switches. It shares no code with the
// driver: everything it knows comes from the byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vtmodel {

// Rendition bits, in the terminal's own order (the order of its cursor
// information report as well).
enum : uint8_t {
    kBold = 0x01,
    kUnderline = 0x02,
    kBlink = 0x04,
    kReverse = 0x08,
};

struct Cell {
    uint8_t ch = ' ';      // byte value of the glyph; control glyphs keep their code
    uint8_t rendition = 0; // kBold | kUnderline | kBlink | kReverse
    bool operator==(const Cell&) const = default;
};

// A control function the model did not understand, as it arrived.
struct Unknown {
    size_t offset;     // of its first byte, counted over every Feed call
    std::string bytes; // the whole sequence (or the single control byte)
};

class Screen {
  public:
    // The state after power-up as this model assumes it: the given page,
    // cursor home and visible, autowrap on, no renditions, keyboard unlocked.
    explicit Screen(unsigned rows = 24, unsigned columns = 80);

    void Feed(std::string_view bytes);
    void Feed(const void* data, size_t length);

    unsigned Rows() const { return rows_; }
    unsigned Columns() const { return columns_; }
    const Cell& At(unsigned row, unsigned column) const; // zero-based
    std::string RowText(unsigned row) const;             // the row's bytes, unchanged

    unsigned CursorRow() const { return row_; }       // zero-based
    unsigned CursorColumn() const { return column_; } // zero-based
    bool WrapPending() const { return wrapPending_; } // last column written, wrap deferred
    bool CursorVisible() const { return cursorVisible_; }
    bool Autowrap() const { return autowrap_; }
    bool KeyboardLocked() const { return keyboardLocked_; }
    bool PcTerm() const { return pcTerm_; }
    uint8_t Rendition() const { return rendition_; } // applies to the next character

    size_t BellCount() const { return bells_; }
    const std::vector<Unknown>& Unknowns() const { return unknowns_; }
    // How often each understood function was carried out, by mnemonic
    // ("CUP", "SGR", "DECFRA", "MONITOR", "LF", "TEXT" counts glyphs...).
    const std::map<std::string, size_t>& Counts() const { return counts_; }
    size_t Count(const std::string& name) const;
    // True while a control sequence has started but not ended.
    bool InSequence() const { return state_ != State::Ground; }

    // The page as text for failure messages: state line, then each row that
    // is not blank, with a rendition line under rows that have renditions.
    std::string Dump() const;

  private:
    enum class State { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };

    void Byte(uint8_t b);
    void Control(uint8_t b);
    void Print(uint8_t b);
    void Put(uint8_t b); // one glyph at the cursor, with the pending-wrap rule
    void EscapeFinal(uint8_t b);
    void CsiDispatch(uint8_t final);
    void Record(std::string name) { counts_[std::move(name)]++; }
    void RecordUnknown();
    void LineFeed();
    void ScrollUp();
    void Erase(unsigned row, unsigned from, unsigned to); // columns, inclusive
    void Resize(unsigned rows, unsigned columns);
    void ClearPage();
    Cell& CellAt(unsigned row, unsigned column) { return cells_[size_t(row) * columns_ + column]; }

    // Parameter n of the current control sequence, or fallback when it is
    // absent or empty.
    unsigned Param(size_t n, unsigned fallback) const;
    bool ParamEmpty(size_t n) const { return n >= params_.size() || params_[n] < 0; }
    bool EmptyFrom(size_t n) const; // no parameter from n on has a value

    unsigned rows_, columns_;
    std::vector<Cell> cells_;
    unsigned row_ = 0, column_ = 0;
    bool wrapPending_ = false;
    bool cursorVisible_ = true;
    bool autowrap_ = true;
    bool keyboardLocked_ = false;
    bool pcTerm_ = false;
    uint8_t rendition_ = 0;
    struct Saved {
        unsigned row = 0, column = 0;
        uint8_t rendition = 0;
        bool wrapPending = false;
    } saved_; // by DECSC

    size_t bells_ = 0;
    std::vector<Unknown> unknowns_;
    std::map<std::string, size_t> counts_;

    // Parser.
    State state_ = State::Ground;
    size_t offset_ = 0;        // bytes seen so far
    size_t sequenceStart_ = 0; // offset of the ESC that began the sequence
    std::string sequence_;     // bytes of the sequence so far
    char private_ = 0;         // '?', '<', '=' or '>' right after CSI
    std::string intermediates_;
    std::vector<int> params_; // -1 for an empty parameter
    bool paramsBad_ = false;  // sub-parameters or a marker out of place
};

// Bytes written readably for messages: printable ASCII as is, ESC as \e,
// everything else as \xNN.
std::string Escape(std::string_view bytes);

} // namespace vtmodel
