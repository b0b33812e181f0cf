// The rewriting stage's model of a screen: the cells a terminal shows, its
// cursor with the pending wrap, autowrap and rendition, and the controls it
// acts on. The stage keeps two, the screen a VT420 would show and the one
// the far terminal shows, and the rendition and count encodings both use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host::rewrite {

// Renditions, as the driver's SGR parameters name them.
constexpr uint8_t kBold = 0x01;      // SGR 1 / 22
constexpr uint8_t kUnderline = 0x02; // SGR 4 / 24
constexpr uint8_t kBlink = 0x04;     // SGR 5 / 25
constexpr uint8_t kReverse = 0x08;   // SGR 7 / 27
// The renditions a blank cell shows; bold and blink on a blank look like none.
constexpr uint8_t kShown = kUnderline | kReverse;

// A cell: the glyph in bits 0 to 20, the rendition in bits 24 to 27. Blanks
// keep only the renditions they show, so that two cells that look alike
// compare equal whatever the terminal did with bold on an erase.
using Cell = uint32_t;
constexpr Cell kBlank = U' ';
// What the far terminal shows there is not known (before the first erase,
// after its window changed).
constexpr Cell kUnknown = 0xFFFFFFFFu;

constexpr Cell MakeCell(char32_t glyph, uint8_t rendition) {
    if (glyph == U' ')
        rendition &= kShown;
    return Cell(glyph) | Cell(rendition) << 24;
}
constexpr char32_t GlyphOf(Cell cell) {
    return cell & 0x1FFFFF;
}
constexpr uint8_t RenditionOf(Cell cell) {
    return uint8_t(cell >> 24);
}

// Bytes the VT420 acts on instead of showing; the driver sends them as
// glyphs only in the two-byte monitor form. Every other control byte it sends
// on its own is a glyph of the code page.
constexpr bool IsMonitorByte(uint8_t b) {
    switch (b) {
    case 0x00: // NUL
    case 0x05: // ENQ
    case 0x07: // BEL
    case 0x08: // BS
    case 0x09: // HT
    case 0x0A: // LF
    case 0x0B: // VT
    case 0x0C: // FF
    case 0x0D: // CR
    case 0x11: // DC1 (XON)
    case 0x13: // DC3 (XOFF)
    case 0x1B: // ESC
        return true;
    default:
        return false;
    }
}

inline int Utf8Length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

inline int Digits(int n) {
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// "\x1b[" n final, with n left out when it is 1 (the default).
inline std::string CsiCount(int n, char final) {
    std::string s = "\x1b[";
    if (n != 1)
        s += std::to_string(n);
    s += final;
    return s;
}

// One screen as a terminal keeps it. A wrap is pending after a write into the
// last column (with autowrap on) until the cursor moves; the next glyph then
// goes to the start of the next row. On a VT420 erases end the pending wrap
// as well; xterm and libvterm keep it.
//
// Only rows that hold something other than all blanks or all unknown cells
// have cells of their own: Row makes them, View reads without.
struct Screen {
    bool fEraseEndsWrap = false;
    int rows = 1;
    int cols = 1;
    std::vector<std::unique_ptr<Cell[]>> rowCells; // null: every cell is rowFill[r]
    std::vector<Cell> rowFill;                     // kBlank or kUnknown
    std::vector<Cell> fills;                       // a row of kBlank, then one of kUnknown
    std::unique_ptr<Cell[]> spare; // the cells a row gave up last, for the next row to take
    int row = 0;
    int col = 0;
    bool fWrapPending = false;
    bool fCursorKnown = true; // false: the terminal's cursor could be anywhere
    // On row `row` just past the page's last column: a window wider than the
    // page took a glyph there without wrapping. A carriage return makes the
    // cursor known again; a line feed keeps it past the edge of the next row.
    bool fPastEdge = false;
    bool fAutowrap = true;
    uint8_t sgr = 0;
    // Saved by ESC 7, restored by ESC 8.
    int savedRow = 0, savedCol = 0;
    uint8_t savedSgr = 0;

    void SetSize(int r, int c, Cell fill) {
        rows = std::max(1, r);
        cols = std::max(1, c);
        fills.assign(size_t(cols), kBlank);
        fills.resize(2 * size_t(cols), kUnknown);
        rowCells.clear();
        rowCells.resize(size_t(rows));
        spare.reset();
        rowFill.assign(size_t(rows), fill == kUnknown ? kUnknown : kBlank);
        if (fill != kUnknown && fill != kBlank)
            for (int y = 0; y < rows; ++y)
                std::fill_n(Row(y), cols, fill);
        row = std::min(row, rows - 1);
        col = std::min(col, cols - 1);
        savedRow = std::min(savedRow, rows - 1);
        savedCol = std::min(savedCol, cols - 1);
        fWrapPending = false;
        fPastEdge = false;
    }
    // Keeps the cells the old and new size share.
    void ResizeKeeping(int r, int c, Cell fill) {
        std::vector<std::unique_ptr<Cell[]>> oldCells = std::move(rowCells);
        std::vector<Cell> oldFill = std::move(rowFill);
        int oldRows = rows, oldCols = cols;
        SetSize(r, c, fill);
        for (int y = 0; y < std::min(rows, oldRows); ++y) {
            const Cell* old = oldCells[size_t(y)].get();
            if (!old && !rowCells[size_t(y)] && oldFill[size_t(y)] == rowFill[size_t(y)])
                continue; // a row of one fill stays one
            Cell* cells = Row(y);
            for (int x = 0; x < std::min(cols, oldCols); ++x)
                cells[x] = old ? old[x] : oldFill[size_t(y)];
        }
    }

    // Row r's cells to change, made if it had none.
    Cell* Row(int r) {
        std::unique_ptr<Cell[]>& cells = rowCells[size_t(r)];
        if (!cells) {
            cells = spare ? std::move(spare) : std::unique_ptr<Cell[]>(new Cell[size_t(cols)]);
            std::fill_n(cells.get(), cols, rowFill[size_t(r)]);
        }
        return cells.get();
    }
    // Row r's cells to read; valid until the row changes.
    const Cell* View(int r) const {
        const Cell* cells = rowCells[size_t(r)].get();
        if (cells)
            return cells;
        return rowFill[size_t(r)] == kBlank ? fills.data() : fills.data() + cols;
    }
    Cell At(int r, int c) const { return View(r)[c]; }
    // Row r becomes all fill (kBlank or kUnknown) and gives up its cells.
    void FillRow(int r, Cell fill) {
        if (!spare)
            spare = std::move(rowCells[size_t(r)]);
        rowCells[size_t(r)].reset();
        rowFill[size_t(r)] = fill;
    }

    // Where the cursor is is no longer known.
    void LoseCursor() {
        fCursorKnown = false;
        fPastEdge = false;
    }

    void MoveTo(int r, int c) {
        row = std::clamp(r, 0, rows - 1);
        col = std::clamp(c, 0, cols - 1);
        fWrapPending = false;
        fCursorKnown = true;
        fPastEdge = false;
    }

    void Erase(int r, int c0, int c1) {
        c0 = std::max(c0, 0);
        c1 = std::min(c1, cols - 1);
        if (c0 == 0 && c1 == cols - 1) {
            FillRow(r, kBlank);
            return;
        }
        if (c0 <= c1)
            std::fill(Row(r) + c0, Row(r) + c1 + 1, kBlank);
    }
    void EraseRows(int r0, int r1) {
        for (int r = std::max(r0, 0); r <= std::min(r1, rows - 1); ++r)
            Erase(r, 0, cols - 1);
    }
    void Clear() {
        for (int r = 0; r < rows; ++r)
            FillRow(r, kBlank);
    }

    // Rows top..bottom move up by n; blank rows come in at the bottom. The
    // rows change places with their cells.
    void ScrollUp(int top, int bottom, int n) {
        if (n <= 0 || top > bottom)
            return;
        n = std::min(n, bottom - top + 1);
        std::rotate(rowCells.begin() + top, rowCells.begin() + top + n,
                    rowCells.begin() + bottom + 1);
        std::rotate(rowFill.begin() + top, rowFill.begin() + top + n, rowFill.begin() + bottom + 1);
        EraseRows(bottom - n + 1, bottom);
    }
    // Rows top..bottom move down by n; blank rows come in at the top.
    void ScrollDown(int top, int bottom, int n) {
        if (n <= 0 || top > bottom)
            return;
        n = std::min(n, bottom - top + 1);
        std::rotate(rowCells.begin() + top, rowCells.begin() + bottom + 1 - n,
                    rowCells.begin() + bottom + 1);
        std::rotate(rowFill.begin() + top, rowFill.begin() + bottom + 1 - n,
                    rowFill.begin() + bottom + 1);
        EraseRows(top, top + n - 1);
    }

    // Returns true when the screen scrolled.
    bool Print(char32_t glyph) {
        bool fScrolled = false;
        if (fWrapPending && fAutowrap) {
            col = 0;
            fScrolled = Down();
        }
        fWrapPending = false;
        Row(row)[col] = MakeCell(glyph, sgr);
        if (col == cols - 1)
            fWrapPending = fAutowrap;
        else
            ++col;
        return fScrolled;
    }
    // Line feed: down one row, scrolling at the bottom.
    bool Down() {
        fWrapPending = false;
        if (row == rows - 1) {
            ScrollUp(0, rows - 1, 1);
            return true;
        }
        ++row;
        return false;
    }
    bool Up() {
        fWrapPending = false;
        if (row == 0) {
            ScrollDown(0, rows - 1, 1);
            return true;
        }
        --row;
        return false;
    }
    void CarriageReturn() {
        col = 0;
        fWrapPending = false;
        if (fPastEdge) {
            fPastEdge = false;
            fCursorKnown = true;
        }
    }
    void Backspace() {
        col = std::max(0, col - 1);
        fWrapPending = false;
    }
    void Tab() {
        col = std::min(cols - 1, (col / 8 + 1) * 8);
        fWrapPending = false;
    }

    void EraseInLine(int mode) {
        if (fEraseEndsWrap)
            fWrapPending = false;
        if (mode == 0)
            Erase(row, col, cols - 1);
        else if (mode == 1)
            Erase(row, 0, col);
        else if (mode == 2)
            Erase(row, 0, cols - 1);
    }
    void EraseInDisplay(int mode) {
        if (fEraseEndsWrap)
            fWrapPending = false;
        if (mode == 0) {
            Erase(row, col, cols - 1);
            EraseRows(row + 1, rows - 1);
        } else if (mode == 1) {
            EraseRows(0, row - 1);
            Erase(row, 0, col);
        } else if (mode == 2) {
            Clear();
        }
    }
    void InsertChars(int n) {
        Cell* p = Row(row);
        n = std::min(n, cols - col);
        std::copy_backward(p + col, p + cols - n, p + cols);
        std::fill(p + col, p + col + n, kBlank);
        fWrapPending = false;
    }
    void DeleteChars(int n) {
        Cell* p = Row(row);
        n = std::min(n, cols - col);
        std::copy(p + col + n, p + cols, p + col);
        std::fill(p + cols - n, p + cols, kBlank);
        fWrapPending = false;
    }

    void ApplySgr(const std::vector<int>& params) {
        if (params.empty()) {
            sgr = 0;
            return;
        }
        for (size_t i = 0; i < params.size(); ++i) {
            switch (params[i] < 0 ? 0 : params[i]) {
            case 0:
                sgr = 0;
                break;
            case 1:
                sgr |= kBold;
                break;
            case 22:
                sgr &= uint8_t(~kBold);
                break;
            case 4:
            case 21:
                sgr |= kUnderline;
                break;
            case 24:
                sgr &= uint8_t(~kUnderline);
                break;
            case 5:
            case 6:
                sgr |= kBlink;
                break;
            case 25:
                sgr &= uint8_t(~kBlink);
                break;
            case 7:
                sgr |= kReverse;
                break;
            case 27:
                sgr &= uint8_t(~kReverse);
                break;
            case 38:
            case 48:
            case 58:
                // Extended colour: its arguments are not renditions.
                if (i + 1 < params.size() && params[i + 1] == 5)
                    i += 2;
                else if (i + 1 < params.size() && params[i + 1] == 2)
                    i += 4;
                break;
            default:
                break;
            }
        }
    }

    void Reset() {
        Clear();
        MoveTo(0, 0);
        sgr = 0;
        fAutowrap = true;
        savedRow = savedCol = 0;
        savedSgr = 0;
    }
};

// The cheapest way to write a rendition change: the driver's form naming only
// what changes, or a reset followed by what is on.
inline std::string SgrSequence(uint8_t from, uint8_t to) {
    static constexpr struct {
        uint8_t bit;
        const char* on;
        const char* off;
    } kParams[] = {
        {kBold, "1", "22"},      // bold
        {kUnderline, "4", "24"}, // underline
        {kBlink, "5", "25"},     // blink
        {kReverse, "7", "27"},   // reverse video
    };
    std::string diff, reset = "0";
    for (const auto& p : kParams) {
        if ((from ^ to) & p.bit) {
            if (!diff.empty())
                diff += ';';
            diff += (to & p.bit) ? p.on : p.off;
        }
        if (to & p.bit) {
            reset += ';';
            reset += p.on;
        }
    }
    if (to == 0)
        reset.clear(); // "\x1b[m"
    const std::string& best = reset.size() < diff.size() ? reset : diff;
    return "\x1b[" + best + "m";
}

} // namespace host::rewrite
