// The line optimizer's output side: the cells where the far terminal differs
// from what the input made, sent by the cheapest means the cost model knows,
// then the cursor, the rendition and the modes put where the input left them
// (see optimizer.h).
#include "host/optimizer.h"
#include "host/optimizer_cost.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace host {

using opt::EraseRendition;
using opt::IsPlainBlank;
using opt::Mode;
using opt::OptCell;

namespace {

void AppendMode(std::string& out, const char* number, bool fSet) {
    out += "\x1b[?";
    out += number;
    out += fSet ? 'h' : 'l';
}

void AppendNumber(std::string& out, int n) {
    if (n >= 10)
        AppendNumber(out, n / 10);
    out += char('0' + n % 10);
}

// DECFRA over a rectangle (zero-based, inclusive) with the parameters that
// take their defaults (the page's edges) left out.
void AppendDecfra(std::string& out, uint32_t glyph, int top, int left, int bottom, int right,
                  int rows, int columns) {
    out += "\x1b[";
    AppendNumber(out, int(glyph));
    const int values[4] = {top == 0 ? -1 : top + 1, left == 0 ? -1 : left + 1,
                           bottom == rows - 1 ? -1 : bottom + 1,
                           right == columns - 1 ? -1 : right + 1};
    int last = 3;
    while (last >= 0 && values[last] < 0)
        last--;
    for (int i = 0; i <= last; i++) {
        out += ';';
        if (values[i] >= 0)
            AppendNumber(out, values[i]);
    }
    out += "$x";
}

} // namespace

void LineOptimizer::SyncCells() {
    if (!fDirty_)
        return;
    // A glyph in the last column leaves a wrap pending only with autowrap
    // on: the far terminal's must be known before cells go out.
    if (far_.Autowrap == Mode::Unknown && want_.Autowrap != Mode::Unknown) {
        AppendMode(*pOut_, "7", want_.Autowrap == Mode::On);
        far_.Autowrap = want_.Autowrap;
    }
    // Rows copied first: the cells they bring count against erasing the
    // page.
    if (options_.fRectangles)
        CopyRowsIfShorter();
    if (fPageErased_)
        ErasePageIfShorter(false);
    else
        EraseBelowIfShorter();
    for (int r = 0; r < want_.Rows; r++) {
        if (dirtyLo_[size_t(r)] < 0)
            continue;
        SyncRow(r);
        dirtyLo_[size_t(r)] = dirtyHi_[size_t(r)] = -1;
    }
    fDirty_ = false;
}

// One cell of the input's screen to the far terminal, the far cursor on it
// (or wrapping to it); the rendition first where that makes the move
// cheaper (cells sent again must be in the current rendition).
void LineOptimizer::WriteCell(int row, int column) {
    std::string& out = *pOut_;
    const OptCell& cell = want_.At(row, column);
    const bool fUtf8 = options_.fUtf8;
    if (far_.fCursorKnown && !far_.fPending && far_.Row == row && far_.Column == column &&
        !(row + 1 == far_.Rows && column + 1 == far_.Columns)) {
        // Already there, as for every cell of a run after its first.
        opt::AppendSgr(out, far_, opt::RenditionFor(far_, cell));
        opt::AppendGlyph(out, cell.Glyph, fUtf8);
        far_.Put(cell.Glyph);
        return;
    }
    // The cell's rendition in force already: the move costs the same
    // either way.
    const uint8_t cellRendition = opt::RenditionFor(far_, cell);
    bool fSgrFirst = false;
    if (!far_.RenditionFullyKnown() || far_.Rendition != cellRendition) {
        const int moveNow = opt::MoveCost(far_, row, column, true, fUtf8);
        const uint8_t rendition = far_.Rendition, known = far_.RenditionKnown;
        far_.Rendition = cellRendition;
        far_.RenditionKnown = opt::kAllRenditions;
        const int moveAfter = opt::MoveCost(far_, row, column, true, fUtf8);
        far_.Rendition = rendition;
        far_.RenditionKnown = known;
        fSgrFirst = moveAfter < moveNow;
    }
    if (fSgrFirst) {
        opt::AppendSgr(out, far_, cellRendition);
        opt::AppendMove(out, far_, row, column, true, fUtf8);
    } else {
        opt::AppendMove(out, far_, row, column, true, fUtf8);
        opt::AppendSgr(out, far_, cellRendition);
    }
    // The page's last cell goes with autowrap off, so that no terminal
    // scrolls the page for it.
    if (row + 1 == far_.Rows && column + 1 == far_.Columns && far_.Autowrap == Mode::On) {
        AppendMode(out, "7", false);
        far_.Autowrap = Mode::Off;
    }
    opt::AppendGlyph(out, cell.Glyph, fUtf8);
    const Mode autowrap = far_.Autowrap;
    far_.Put(cell.Glyph);
    if (column + 1 == far_.Columns && autowrap == Mode::Unknown)
        far_.fCursorKnown = false; // the wrap may or may not be pending
}

void LineOptimizer::SyncRow(int row) {
    std::string& out = *pOut_;
    const bool fUtf8 = options_.fUtf8;
    const int columns = want_.Columns;
    const int hi = std::min<int>(dirtyHi_[size_t(row)], columns - 1);
    // A row's cells lie side by side, and nothing scrolls while one row
    // is sent (a line feed never leaves the bottom row here).
    const OptCell* pWantRow = &want_.At(row, 0);
    const OptCell* pFarRow = &far_.At(row, 0);
    // Compared as words: a cell needs sending where the input's is known
    // and the far one differs (a known cell never equals an unknown one).
    const opt::CellBits known = opt::CellWord(OptCell{0, 0, true});
    auto needs = [&](int c) {
        const opt::CellBits w = opt::CellWord(pWantRow[c]);
        return (w & known) != 0 && w != opt::CellWord(pFarRow[c]);
    };
    // The first cell from c on that needs sending, or hi + 1: where the two
    // rows agree (the long stretches) four cells at a time.
    auto nextNeeded = [&](int c) {
        for (;;) {
            while (c + 3 <= hi && memcmp(pWantRow + c, pFarRow + c, 4 * sizeof(OptCell)) == 0)
                c += 4;
            if (c > hi || needs(c))
                return c;
            c++;
        }
    };
    // From blankFrom to the end of the row the input's cells are all plain
    // blanks, which EL makes; found the first time a blank needs sending.
    int blankFrom = -1;

    int c = dirtyLo_[size_t(row)];
    for (;;) {
        c = nextNeeded(c);
        if (c > hi)
            return;
        if (blankFrom < 0 && IsPlainBlank(pWantRow[c])) {
            blankFrom = columns;
            while (blankFrom > 0 && IsPlainBlank(pWantRow[blankFrom - 1]))
                blankFrom--;
        }
        if (blankFrom >= 0 && c >= blankFrom) {
            // The rest of the row by EL, or the blanks one by one.
            int last = hi;
            while (last > c && !needs(last))
                last--;
            int literal = last - c + 1;
            if (row + 1 == want_.Rows && last + 1 == columns)
                literal += 10; // autowrap off and on around the last cell
            // Blanks written leave the cursor past them: where the input
            // leaves it on the blanks before them, a move back comes on top.
            if (want_.fCursorKnown && !want_.fPending && want_.Row == row &&
                want_.Column >= blankFrom && want_.Column <= c) {
                const int back = last + 1 - want_.Column;
                literal += std::min(back, opt::CountCost(back));
            }
            if (3 < literal) {
                // From anywhere on the blanks before c: where the cursor is
                // already, or where it ends up (the move is made once), or
                // c, whichever is reached the cheapest.
                int start = c, cost = opt::MoveCost(far_, row, c, false, fUtf8);
                auto consider = [&](int column) {
                    const int move = opt::MoveCost(far_, row, column, false, fUtf8);
                    if (move <= cost) {
                        start = column;
                        cost = move;
                    }
                };
                if (far_.fCursorKnown && !far_.fPending && far_.Row == row &&
                    far_.Column >= blankFrom && far_.Column < c)
                    consider(far_.Column);
                if (want_.fCursorKnown && !want_.fPending && want_.Row == row &&
                    want_.Column >= blankFrom && want_.Column < c)
                    consider(want_.Column);
                opt::AppendMove(out, far_, row, start, false, fUtf8);
                opt::AppendSgr(out, far_, EraseRendition(far_));
                out += "\x1b[K";
                far_.Erase(row, start, columns - 1);
                return;
            }
        }
        if (IsPlainBlank(pWantRow[c])) {
            // A run of blanks by ECH where that, with the move past it, is
            // shorter than writing them. The ECH may start where the
            // cursor is already, on blanks before c that need no sending.
            int end = c;
            while (end < columns && IsPlainBlank(pWantRow[end]))
                end++;
            int from = c;
            if (far_.fCursorKnown && !far_.fPending && far_.Row == row && far_.Column < c) {
                int f = c;
                while (f > far_.Column && IsPlainBlank(pWantRow[f - 1]))
                    f--;
                if (f == far_.Column)
                    from = f;
            }
            const int k = end - from;
            if (k > 4) {
                const int next = nextNeeded(end);
                const bool fMore = next <= hi;
                const int toC = from < c ? opt::MoveCost(far_, row, c, false, fUtf8) : 0;
                const int ech = opt::CountCost(k) + (fMore ? opt::CountCost(next - from) : 0);
                // Written, only the blanks up to the last that needs it.
                int last = end - 1;
                while (last > c && !needs(last))
                    last--;
                const int gap = fMore && next > last + 1 ? opt::CountCost(next - last - 1) : 0;
                const int literal = toC + last + 1 - c + gap;
                if (ech < literal) {
                    opt::AppendMove(out, far_, row, from, false, fUtf8);
                    opt::AppendSgr(out, far_, EraseRendition(far_));
                    opt::AppendCount(out, k, 'X');
                    far_.Erase(row, from, end - 1);
                    c = end;
                    continue;
                }
            }
        }
        WriteCell(row, c);
        c++;
        // The rest of a run of glyphs in the same rendition goes on from
        // the cursor, byte for byte; it stops before blanks that ECH or EL
        // may take, and before the last column (the wrap).
        if (!far_.fCursorKnown || far_.fPending || far_.Row != row || far_.Column != c)
            continue;
        OptCell* pWant = &want_.At(row, 0);
        OptCell* pFar = &far_.At(row, 0);
        const int end = std::min(hi, columns - 2);
        if (c > end)
            continue;
        // A cell of the run is known, in the far rendition, with its glyph
        // in the glyph bits, or a blank that shows as one in it; room for the
        // longest run first, the rest given back after.
        const opt::CellBits run = opt::CellWord(OptCell{0, far_.Rendition, true});
        const opt::CellBits glyphBits = opt::GlyphBits();
        const opt::CellBits blank = opt::CellWord(OptCell{' ', 0, true});
        const opt::CellBits runBlank =
            opt::CellWord(OptCell{' ', opt::ShownRendition(' ', far_.Rendition), true});
        // The glyphs a plain byte each: a code-page byte, or ASCII in UTF-8.
        const uint32_t glyphSpan = fUtf8 ? 0x80 - 0x20 : 0u - 0x20;
        const int start = c;
        // Up to three cells the terminal shows already go again inside the
        // run (cheaper than a move over them); those at its end are taken
        // back. The run found first, then its cells copied and its glyphs
        // sent in one go.
        int same = 0;
        while (c <= end) {
            const opt::CellBits w = opt::CellWord(pWant[c]);
            const uint32_t glyph = w & glyphBits;
            const bool fRun = (w & ~glyphBits) == run || w == runBlank;
            if (!fRun || glyph - 0x20u >= glyphSpan || glyph == 0x7F)
                break;
            if (w == opt::CellWord(pFar[c])) {
                if (same == 3)
                    break; // four: a move over them costs no more
                same++;
                c++;
                continue;
            }
            // (c + 1 is on the row: end stops short of its last column.)
            if (w == blank && opt::CellWord(pWant[c + 1]) == blank)
                break; // two blanks or more: ECH or EL may do better
            same = 0;
            c++;
        }
        memcpy(static_cast<void*>(pFar + start), pWant + start,
               size_t(c - start) * sizeof(OptCell));
        c -= same;
        const size_t at = out.size();
        out.resize(at + size_t(c - start));
        char* pOut = out.data() + at;
        for (int k = start; k < c; k++)
            pOut[k - start] = char(pWant[k].Glyph);
        far_.Column = c;
    }
}

void LineOptimizer::SyncRendition() {
    if (want_.RenditionFullyKnown()) {
        if (opt::SgrCost(far_, want_.Rendition) > 0)
            opt::AppendSgr(*pOut_, far_, want_.Rendition);
        return;
    }
    // Only some bits known: name those that differ, one by one.
    static constexpr struct {
        uint8_t Bit;
        unsigned On, Off;
    } kCodes[] = {{opt::kBold, 1, 22},
                  {opt::kUnderline, 4, 24},
                  {opt::kBlink, 5, 25},
                  {opt::kReverse, 7, 27}};
    for (const auto& code : kCodes) {
        if (!(want_.RenditionKnown & code.Bit))
            continue;
        const bool fOn = want_.Rendition & code.Bit;
        if ((far_.RenditionKnown & code.Bit) && bool(far_.Rendition & code.Bit) == fOn)
            continue;
        *pOut_ += "\x1b[";
        AppendNumber(*pOut_, int(fOn ? code.On : code.Off));
        *pOut_ += 'm';
        far_.ApplySgr(fOn ? code.On : code.Off);
    }
}

void LineOptimizer::SyncModes() {
    if (want_.Autowrap != Mode::Unknown && far_.Autowrap != want_.Autowrap) {
        AppendMode(*pOut_, "7", want_.Autowrap == Mode::On);
        far_.Autowrap = want_.Autowrap;
    }
}

void LineOptimizer::SyncCursor() {
    if (!want_.fCursorKnown)
        return;
    std::string& out = *pOut_;
    if (!want_.fPending) {
        opt::AppendMove(out, far_, want_.Row, want_.Column, false, options_.fUtf8);
        return;
    }
    // A wrap pending: the cell in the last column written again.
    if (far_.fCursorKnown && far_.fPending && far_.Row == want_.Row && far_.Column == want_.Column)
        return;
    const OptCell& cell = want_.At(want_.Row, want_.Column);
    if (!cell.fKnown)
        return; // cannot happen: such a cell was written by both screens alike
    if (far_.Autowrap != Mode::On) {
        AppendMode(out, "7", true);
        far_.Autowrap = Mode::On;
    }
    opt::AppendMove(out, far_, want_.Row, want_.Column, false, options_.fUtf8);
    opt::AppendSgr(out, far_, opt::RenditionFor(far_, cell));
    opt::AppendGlyph(out, cell.Glyph, options_.fUtf8);
    far_.Put(cell.Glyph);
}

// Where the cells to send lie away from the cursor and the write leaves the
// cursor near where it is now (a status line written while the cursor stays
// in the text): DECSC first, so that DECRC brings it back in two bytes. The
// cost of the way back from the last cell to send is that of the move from
// its row's last dirty column.
bool LineOptimizer::SaveCursorIfShorter() {
    if (!options_.fRectangles || fInputSavesCursor_ || !fDirty_ || !far_.fCursorKnown ||
        far_.fPending || !far_.RenditionFullyKnown() || !want_.fCursorKnown || want_.fPending ||
        fMarginRows_ || fMarginColumns_)
        return false;
    int last = want_.Rows - 1;
    while (last >= 0 && dirtyLo_[size_t(last)] < 0)
        last--;
    if (last < 0)
        return false;
    const bool fUtf8 = options_.fUtf8;
    const int back = 4 + opt::MoveCost(far_, want_.Row, want_.Column, false, fUtf8);
    const int row = far_.Row, column = far_.Column;
    far_.Row = last;
    far_.Column = std::min<int>(dirtyHi_[size_t(last)] + 1, want_.Columns - 1);
    const int plain = opt::MoveCost(far_, want_.Row, want_.Column, false, fUtf8);
    far_.Row = row;
    far_.Column = column;
    if (back >= plain)
        return false;
    *pOut_ += "\x1b"
              "7";
    savedRow_ = row;
    savedColumn_ = column;
    savedRendition_ = far_.Rendition;
    return true;
}

void LineOptimizer::SyncAll() {
    const size_t before = pOut_->size();
    const bool fSaved = SaveCursorIfShorter();
    SyncCells();
    if (fSaved && pOut_->size() == before + 2) {
        pOut_->resize(before); // nothing went: no need to come back
    } else if (fSaved) {
        *pOut_ += "\x1b"
                  "8";
        far_.Row = savedRow_;
        far_.Column = savedColumn_;
        far_.fPending = false;
        far_.fCursorKnown = true;
        far_.Rendition = savedRendition_;
        far_.RenditionKnown = opt::kAllRenditions;
    }
    if (want_.fPending) {
        // The wrap needs autowrap on when the cell goes; the mode follows.
        SyncCursor();
        SyncModes();
    } else {
        SyncModes();
        SyncCursor();
    }
    SyncRendition();
    if (want_.CursorVisible != Mode::Unknown && far_.CursorVisible != want_.CursorVisible) {
        AppendMode(*pOut_, "25", want_.CursorVisible == Mode::On);
        far_.CursorVisible = want_.CursorVisible;
    }
}

void LineOptimizer::ScrollAtBottom() {
    // A line feed at the bottom row scrolls the page: every cell in place
    // first, the rendition as the input has it (some terminals give the new
    // row's blanks its colours), and the far cursor on the bottom row.
    SyncCells();
    SyncRendition();
    const int bottom = want_.Rows - 1;
    if (!(far_.fCursorKnown && far_.Row == bottom && !far_.fPending))
        opt::AppendMove(*pOut_, far_, bottom, want_.Column, false, options_.fUtf8);
    *pOut_ += '\n';
    far_.LineFeed();
    want_.LineFeed();
}

void LineOptimizer::Fill(int top, int left, int bottom, int right, uint32_t glyph) {
    // A fill after the page was erased goes on the erased page, as the
    // input has it: the erase first.
    if (fPageErased_)
        ErasePageIfShorter(true);
    const OptCell fill{glyph, opt::ShownRendition(glyph, want_.Rendition), true};
    int boxTop = -1, boxBottom = -1, boxLeft = INT_MAX, boxRight = -1;
    int literal = 0;
    for (int r = top; r <= bottom; r++) {
        int first = -1, last = -1;
        for (int c = left; c <= right; c++) {
            if (!far_.At(r, c).Same(fill)) {
                if (first < 0)
                    first = c;
                last = c;
            }
        }
        if (first < 0)
            continue;
        if (boxTop < 0)
            boxTop = r;
        boxBottom = r;
        boxLeft = std::min(boxLeft, first);
        boxRight = std::max(boxRight, last);
        int row = (last - first + 1) * opt::GlyphCost(glyph, options_.fUtf8);
        if (IsPlainBlank(fill))
            row = std::min(row, 5); // EL or ECH
        literal += row + 4;         // and a move to the row
    }
    want_.Fill(top, left, bottom, right, fill);
    if (boxTop < 0)
        return; // the far terminal shows it already
    if (options_.fRectangles) {
        std::string decfra;
        AppendDecfra(decfra, glyph, boxTop, boxLeft, boxBottom, boxRight, far_.Rows, far_.Columns);
        if (int(decfra.size()) < literal) {
            opt::AppendSgr(*pOut_, far_, opt::RenditionFor(far_, fill));
            *pOut_ += decfra;
            far_.Fill(boxTop, boxLeft, boxBottom, boxRight, fill);
            if (far_.fPending)
                far_.fCursorKnown = false; // terminals disagree whether a fill ends it
            far_.fPending = false;
            pending_.Fills++;
            return;
        }
    }
    for (int r = boxTop; r <= boxBottom; r++)
        MarkDirty(r, boxLeft, boxRight);
}

} // namespace host
