// The line optimizer's terminal model (see optimizer_screen.h).
#include "host/optimizer_screen.h"

#include <algorithm>

namespace host::opt {

// Models a terminal page as a ring of rows: Index maps a page row through Top, so a scroll blanks
// one row and moves Top instead of moving cells. Put, LineFeed and ScrollUp form the glyph path,
// sharing the cursor and the deferred wrap, while ApplySgr sets the rendition Put stores. Reset
// must come first, since it sizes Cells and the BlankRow that erases and scrolls copy from.
void OptScreen::Reset(int rows, int columns) {
    Rows = std::max(rows, 1);
    Columns = std::max(columns, 1);
    Cells.assign(size_t(Rows) * size_t(Columns), OptCell{});
    BlankRow.assign(size_t(Columns), OptCell{' ', 0, true});
    Top = 0;
    Forget();
}

void OptScreen::Forget() {
    ForgetCells();
    Row = Column = 0;
    fCursorKnown = false;
    fPending = false;
    Rendition = 0;
    RenditionKnown = 0;
    Autowrap = Mode::Unknown;
    CursorVisible = Mode::Unknown;
}

void OptScreen::ForgetCells() {
    // fKnown is 0 or 1: clearing the one bit a known cell's word has there
    // clears it, a word at a time.
    const CellBits known = CellWord(OptCell{0, 0, true});
    // Glyph and rendition bits stay in place; only the known bit goes, so Same fails for the cell
    // until it is written again.
    for (OptCell& cell : Cells) {
        SetCellWord(cell, CellWord(cell) & ~known);
    }
}

void OptScreen::Resize(int rows, int columns) {
    rows = std::max(rows, 1);
    columns = std::max(columns, 1);
    if (rows == Rows && columns == Columns)
        return;
    std::vector<OptCell> cells(size_t(rows) * size_t(columns), OptCell{' ', 0, true});
    // At still reads through the old Top, Rows and Columns here, so those members may change only
    // after this copy. The new page is laid out from its first row, which is why Top then returns
    // to 0.
    for (int r = 0; r < std::min(rows, Rows); r++)
        for (int c = 0; c < std::min(columns, Columns); c++)
            cells[size_t(r) * size_t(columns) + size_t(c)] = At(r, c);
    Cells.swap(cells);
    BlankRow.assign(size_t(columns), OptCell{' ', 0, true});
    Top = 0;
    Rows = rows;
    Columns = columns;
    Row = std::min(Row, Rows - 1);
    Column = std::min(Column, Columns - 1);
    fPending = false;
}

// A glyph in the last column does not move the cursor; the wrap waits for the next glyph. With 80
// columns and Autowrap on, a glyph at column 79 sets fPending, and the next one goes to column 0
// of the following row.
void OptScreen::Put(uint32_t glyph) {
    if (fPending && Autowrap == Mode::On) {
        Column = 0;
        LineFeed();
    }
    fPending = false;
    OptCell& cell = At(Row, Column);
    cell.Glyph = glyph;
    cell.Rendition = ShownRendition(glyph, Rendition);
    // One unknown rendition bit is enough to leave the whole cell unknown, even for a blank.
    cell.fKnown = RenditionFullyKnown();
    if (Column + 1 < Columns)
        Column++;
    else if (fNoEdgeWrap)
        fCursorKnown = false;
    else if (Autowrap == Mode::Unknown)
        fCursorKnown = false; // the wrap may or may not be pending
    else
        fPending = Autowrap == Mode::On;
}

void OptScreen::LineFeed() {
    fPending = false;
    if (Row + 1 < Rows)
        Row++;
    else
        ScrollUp();
}

void OptScreen::ScrollUp() {
    // The top row becomes the new bottom row, blank.
    Blank(&At(0, 0), size_t(Columns));
    // Blanking comes first because At(0, 0) must still mean the old top row. With 24 rows and Top
    // at 23, Top returns to 0.
    Top = Top + 1 == Rows ? 0 : Top + 1;
}

void OptScreen::Erase(int row, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, Columns - 1);
    if (from <= to)
        Blank(&At(row, from), size_t(to - from + 1));
}

void OptScreen::ErasePage() {
    // Steps through storage order, so Top does not matter, and one row at a time because BlankRow
    // holds just one.
    for (size_t at = 0; at < Cells.size(); at += size_t(Columns))
        Blank(&Cells[at], size_t(Columns));
}

void OptScreen::Fill(int top, int left, int bottom, int right, OptCell cell) {
    // A negative width would turn into a huge count in size_t.
    if (left > right)
        return;
    for (int r = top; r <= bottom; r++)
        FillCells(&At(r, left), size_t(right - left + 1), cell);
}

void OptScreen::Copy(int top, int left, int bottom, int right, int toTop, int toLeft) {
    // Only the destination's far edges clip: on 80 columns, copying columns 0 to 79 to column 10
    // moves 70.
    const int height = std::min(bottom - top + 1, Rows - toTop);
    const int width = std::min(right - left + 1, Columns - toLeft);
    if (height <= 0 || width <= 0)
        return;
    // Row by row in the direction that reads every source cell before it is
    // overwritten; within a row std::copy/copy_backward do the same.
    auto copyRow = [&](int r) {
        OptCell* from = &At(top + r, left);
        OptCell* to = &At(toTop + r, toLeft);
        if (to < from)
            std::copy(from, from + width, to);
        else
            std::copy_backward(from, from + width, to + width);
    };
    if (toTop <= top)
        for (int r = 0; r < height; r++)
            copyRow(r);
    else
        for (int r = height - 1; r >= 0; r--)
            copyRow(r);
}

bool OptScreen::ApplySgr(unsigned parameter) {
    static constexpr struct {
        unsigned On, Off;
        uint8_t Bit;
    } kCodes[] = {
        {1, 22, kBold},      // bold
        {4, 24, kUnderline}, // underline
        {5, 25, kBlink},     // blink
        {7, 27, kReverse},   // reverse
    };
    if (parameter == 0) {
        Rendition = 0;
        // Parameter 0 settles all four bits at once; the others make only their own bit known.
        RenditionKnown = kAllRenditions;
        return true;
    }
    for (const auto& code : kCodes) {
        if (parameter == code.On || parameter == code.Off) {
            if (parameter == code.On)
                Rendition |= code.Bit;
            else
                Rendition &= uint8_t(~code.Bit);
            RenditionKnown |= code.Bit;
            return true;
        }
    }
    return false;
}

} // namespace host::opt
