// The line optimizer's model of a terminal: one page of cells with what is
// known of each, the cursor with its pending wrap, the current rendition and
// the modes the driver switches. The optimizer keeps two of them per line:
// what the driver's bytes have made of the screen so far, and what the far
// terminal shows from the bytes actually sent. Both follow the same rules, so
// that where the two agree the far terminal is where the driver left it.
//
// Nothing here is guessed: a cell, the cursor, a rendition bit or a mode is
// either known exactly or marked unknown, and an unknown cell is never
// re-sent or relied on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace host::opt {

// Rendition bits, in the order of the driver's SGR parameters.
enum : uint8_t {
    kBold = 0x01,      // SGR 1 / 22
    kUnderline = 0x02, // SGR 4 / 24
    kBlink = 0x04,     // SGR 5 / 25
    kReverse = 0x08,   // SGR 7 / 27
    kAllRenditions = 0x0F,
};

// The rendition a cell of this glyph shows. Bold and blink change how a
// glyph is drawn, and a blank draws nothing: a blank with neither underline
// nor reverse looks the same whatever its bold and blink bits, so it is kept
// with no rendition at all, and any such blank may stand for another. The
// cells the driver's bytes leave are only ever shown, copied (DECCRA) or
// written over, never changed in their rendition in place, so nothing later
// reveals the difference.
inline uint8_t ShownRendition(uint32_t glyph, uint8_t rendition) {
    return glyph == ' ' && !(rendition & (kUnderline | kReverse)) ? 0 : rendition;
}

// A tri-state mode: what the far terminal has is not always known.
enum class Mode : int8_t { Unknown = -1, Off = 0, On = 1 };

// One cell. Glyph is the byte the driver sent (a code-page byte; below 0x20
// a control byte shown in its monitor form) or, in UTF-8 mode, a code point.
// A cell is one 32-bit word (a line keeps two pages of them): a code point
// takes at most 21 bits.
struct OptCell {
    uint32_t Glyph : 21 = ' ';
    uint32_t Rendition : 4 = 0;
    uint32_t fKnown : 1 = 0;
    uint32_t Spare : 6 = 0; // always 0: two cells compare as one word
    // Both known and alike.
    bool Same(const OptCell& o) const {
        uint32_t a, b;
        memcpy(&a, this, sizeof a);
        memcpy(&b, &o, sizeof b);
        return a == b && fKnown;
    }
};
static_assert(sizeof(OptCell) == 4, "a cell is compared as one word");

// The word a cell is compared and stored as.
using CellBits = uint32_t;

inline CellBits CellWord(const OptCell& cell) {
    CellBits word;
    memcpy(&word, &cell, sizeof word);
    return word;
}

inline void SetCellWord(OptCell& cell, CellBits word) {
    memcpy(static_cast<void*>(&cell), &word, sizeof word);
}

// The bits of a cell's word that hold its glyph.
inline CellBits GlyphBits() {
    OptCell cell;
    cell.Glyph = 0x1FFFFF;
    cell.Rendition = 0;
    return CellWord(cell);
}

// n cells from first take cell, stored a word each: the compiler makes wide
// stores of that, where a cell copied field by field costs a store a field.
inline void FillCells(OptCell* first, size_t n, const OptCell& cell) {
    const CellBits word = CellWord(cell);
    for (size_t i = 0; i < n; i++)
        SetCellWord(first[i], word);
}

// A page the size of the far terminal's (at most 144 rows of 132 columns in
// the text modes; any size works).
struct OptScreen {
    int Rows = 0, Columns = 0;
    // Rows x Columns cells, row by row, the page's top row at Top: a scroll
    // moves Top rather than the cells.
    std::vector<OptCell> Cells;
    int Top = 0;
    // A row of plain blanks, what erases and scrolls copy: memcpy makes the
    // widest stores the machine has of that.
    std::vector<OptCell> BlankRow;

    int Row = 0, Column = 0; // zero-based, valid when fCursorKnown
    bool fCursorKnown = false;
    bool fPending = false;      // last column written, the wrap deferred
    uint8_t Rendition = 0;      // applies to the next glyph
    uint8_t RenditionKnown = 0; // the bits of Rendition that are known
    Mode Autowrap = Mode::Unknown;
    Mode CursorVisible = Mode::Unknown;
    // The terminal's window is wider than the page: a glyph in the page's
    // last column leaves the cursor beside the page, which this model does
    // not follow (it is taken as unknown, never as a pending wrap).
    bool fNoEdgeWrap = false;

    // rows x columns (at least 1 x 1), nothing known.
    void Reset(int rows, int columns);
    // Everything unknown; the size stays.
    void Forget();
    void ForgetCells();
    // The size changes as the terminal's page does: what fits stays, new
    // cells are blank; the cursor stays on the page.
    void Resize(int rows, int columns);

    size_t Index(int row, int column) const {
        int physical = row + Top;
        if (physical >= Rows)
            physical -= Rows;
        return size_t(physical) * size_t(Columns) + size_t(column);
    }
    OptCell& At(int row, int column) { return Cells[Index(row, column)]; }
    // n plain blanks from first on, all on one row.
    void Blank(OptCell* first, size_t n) {
        memcpy(static_cast<void*>(first), BlankRow.data(), n * sizeof(OptCell));
    }
    const OptCell& At(int row, int column) const { return Cells[Index(row, column)]; }
    bool RenditionFullyKnown() const { return RenditionKnown == kAllRenditions; }

    // One glyph at the cursor with the current rendition (as the glyph shows
    // it) and the deferred wrap; the cursor must be known. A wrap off the
    // bottom row scrolls.
    void Put(uint32_t glyph);
    // Line feed: down one row, or a scroll at the bottom row.
    void LineFeed();
    void ScrollUp();
    // Blank cells with no rendition, columns from..to inclusive.
    void Erase(int row, int from, int to);
    void ErasePage();
    // Every cell of the rectangle (inclusive, zero-based) takes cell, whose
    // rendition must be the one its glyph shows.
    void Fill(int top, int left, int bottom, int right, OptCell cell);
    // The rectangle's cells as they stood, to the rectangle at toTop/toLeft;
    // what falls off the page is lost.
    void Copy(int top, int left, int bottom, int right, int toTop, int toLeft);
    // The SGR parameter applied to the current rendition; false if the
    // parameter names no rendition this model follows.
    bool ApplySgr(unsigned parameter);
};

} // namespace host::opt
