// The line optimizer's whole-row shortcuts, taken before the cells are
// sent row by row: the page erased by one ED where the input erased it, the
// page below its last glyph by one ED, and rows the far terminal shows
// already elsewhere copied by DECCRA (see optimizer.h).
#include "host/optimizer.h"
#include "host/optimizer_cost.h"

#include <algorithm>
#include <cstring>

namespace host {

using opt::EraseRendition;
using opt::IsPlainBlank;
using opt::OptCell;

namespace {

// The SGRs around an erase: to the rendition erased cells are given (the
// terminal gives them the renditions in force), and from no rendition back
// to the input's afterwards.
int EraseSgrCost(opt::OptScreen& far, uint8_t wanted) {
    const int erase = opt::SgrCost(far, EraseRendition(far));
    const uint8_t rendition = far.Rendition, known = far.RenditionKnown;
    far.Rendition = 0;
    far.RenditionKnown = opt::kAllRenditions;
    const int restore = opt::SgrCost(far, wanted);
    far.Rendition = rendition;
    far.RenditionKnown = known;
    return erase + restore;
}

} // namespace

// After the input erased the page: ED where that, with the cells it takes
// away that the input still has, is shorter than clearing the rows that are
// now blank one by one.
void LineOptimizer::ErasePageIfShorter(bool fForce) {
    fPageErased_ = false;
    const int columns = want_.Columns;
    int rowsCost = 0, rewriteCost = 0;
    for (int r = 0; r < want_.Rows; r++) {
        const OptCell* pWant = &want_.At(r, 0);
        const OptCell* pFar = &far_.At(r, 0);
        bool fBlank = true, fDiffers = false;
        int same = 0;
        for (int c = 0; c < columns; c++) {
            const bool fPlain = IsPlainBlank(pWant[c]);
            fBlank = fBlank && fPlain;
            if (!pFar[c].Same(pWant[c]))
                fDiffers = true;
            else if (!fPlain)
                same += opt::GlyphCost(pWant[c].Glyph, options_.fUtf8);
        }
        if (fBlank && fDiffers)
            rowsCost += 4; // a move and EL
        else if (!fBlank)
            rewriteCost += same;
    }
    const int edCost = 4 + EraseSgrCost(far_, want_.Rendition);
    if (!fForce && edCost + rewriteCost >= rowsCost)
        return;
    opt::AppendSgr(*pOut_, far_, EraseRendition(far_));
    *pOut_ += "\x1b[2J";
    far_.ErasePage();
    if (far_.fPending)
        far_.fCursorKnown = false; // terminals disagree whether an erase ends it
    far_.fPending = false;
    for (int r = 0; r < want_.Rows; r++)
        MarkDirty(r, 0, columns - 1);
}

// The input's page is blank from the cell after its last glyph to the end
// (a prompt at the top of a page drawn whole, a screen cleared below its
// text): where the far terminal still shows something on those rows, one
// ED from that cell is shorter than clearing them row by row, each with a
// move and an EL or the blanks themselves. Only where the far screen is the
// page: ED erases to the end of the screen.
void LineOptimizer::EraseBelowIfShorter() {
    if (!options_.fScreenIsPage || !far_.fCursorKnown || far_.fPending)
        return;
    const int rows = want_.Rows, columns = want_.Columns;
    // Plain blanks compared as words: a page whose last row holds text (the
    // common case) is left at once.
    const opt::CellBits blank = opt::CellWord(OptCell{' ', 0, true});
    int top = rows - 1, left = 0;
    for (; top >= 0; top--) {
        const OptCell* pWant = &want_.At(top, 0);
        int c = columns;
        while (c > 0 && opt::CellWord(pWant[c - 1]) == blank)
            c--;
        if (c > 0) {
            left = c;
            break;
        }
    }
    if (top < 0) {
        top = 0;
        left = 0;
    } else if (left == columns) {
        top++;
        left = 0;
    }
    if (top + 1 >= rows)
        return; // a row or less: EL does it as cheaply
    // What clearing the rows one by one costs at the least: per row with
    // cells to clear, a move and the cheaper of EL and its blanks.
    int rowsCost = 0;
    for (int r = top; r < rows; r++) {
        const OptCell* pWant = &want_.At(r, 0);
        const OptCell* pFar = &far_.At(r, 0);
        int differ = 0;
        for (int c = r == top ? left : 0; c < columns && differ < 3; c++)
            differ += !pFar[c].Same(pWant[c]);
        if (differ)
            rowsCost += 1 + std::min(differ, 3);
    }
    const int edCost = opt::MoveCost(far_, top, left, false, options_.fUtf8) + 3 +
                       EraseSgrCost(far_, want_.Rendition);
    if (edCost >= rowsCost)
        return;
    opt::AppendMove(*pOut_, far_, top, left, false, options_.fUtf8);
    opt::AppendSgr(*pOut_, far_, EraseRendition(far_));
    *pOut_ += "\x1b[J";
    for (int r = top; r < rows; r++)
        far_.Erase(r, r == top ? left : 0, columns - 1);
}

// Rows of the input that the far terminal shows already on other rows (a
// program that repaints its screen after a jump, rather than scrolling it,
// moves text that is there): copied by DECCRA where that is shorter than
// the cells the row would need, rows that move together in one copy. A row
// copied is exactly the input's, every cell and rendition; one whose source
// an earlier copy changed is left to be sent cell by cell.
void LineOptimizer::CopyRowsIfShorter() {
    const int rows = want_.Rows, columns = want_.Columns;
    // A copy of one row costs at least its rows' numbers and the frame: a
    // row whose cells to send span less is never worth one.
    const int least = opt::DeccraCost(2, 1, 2, columns, 3, 1, DefaultBottom(), DefaultRight());
    bool fAny = false;
    for (int r = 0; r < rows && !fAny; r++)
        fAny = dirtyLo_[size_t(r)] >= 0 && dirtyHi_[size_t(r)] - dirtyLo_[size_t(r)] >= least;
    if (!fAny)
        return;
    if (rowSource_.size() != size_t(rows))
        rowSource_.resize(size_t(rows));
    // Two cells of a row, compared before the whole row: rows that differ
    // mostly differ in one of them.
    const int key1 = columns / 16, key2 = columns / 2, early = std::min(columns, 8);
    const size_t rowBytes = size_t(columns) * sizeof(OptCell);
    bool fFound = false;
    for (int r = 0; r < rows; r++) {
        rowSource_[size_t(r)] = -1;
        if (dirtyLo_[size_t(r)] < 0 || dirtyHi_[size_t(r)] - dirtyLo_[size_t(r)] < least)
            continue;
        const OptCell* pWant = &want_.At(r, 0);
        const opt::CellBits word1 = opt::CellWord(pWant[key1]), word2 = opt::CellWord(pWant[key2]);
        // A row that agrees with the far one in both is taken to be mostly
        // the same (a row drawn again, a word changed): not looked for.
        const OptCell* pThis = &far_.At(r, 0);
        if (opt::CellWord(pThis[key1]) == word1 && opt::CellWord(pThis[key2]) == word2)
            continue;
        // The far rows in the order they are stored (the page's top row at
        // far_.Top): the one that holds the row, if any. Rows that agree in
        // the two cells mostly differ early on: those and the first few
        // cells are compared in one go, without a branch a cell, before the
        // whole row.
        const OptCell* pCells = far_.Cells.data();
        int physical = 0;
        for (; physical < rows; physical++) {
            const OptCell* pSource = pCells + size_t(physical) * size_t(columns);
            if (opt::CellWord(pSource[key1]) != word1 || opt::CellWord(pSource[key2]) != word2)
                continue;
            opt::CellBits differ = 0;
            for (int c = 0; c < early; c++)
                differ |= opt::CellWord(pSource[c]) ^ opt::CellWord(pWant[c]);
            if (differ == 0 && pSource != pThis && memcmp(pSource, pWant, rowBytes) == 0)
                break;
        }
        if (physical == rows)
            continue;
        const int s = physical >= far_.Top ? physical - far_.Top : physical + rows - far_.Top;
        // What sending the row's cells costs at the least: the glyphs that
        // differ and are not blanks. Only a row known in every cell is
        // copied: an unknown one may show anything on the terminal.
        const OptCell* pFar = &far_.At(r, 0);
        int literal = 0;
        bool fKnown = true;
        for (int c = 0; c < columns; c++) {
            fKnown = fKnown && pWant[c].fKnown;
            if (!pWant[c].Same(pFar[c]) && !IsPlainBlank(pWant[c]))
                literal += opt::GlyphCost(pWant[c].Glyph, options_.fUtf8);
        }
        if (fKnown && opt::DeccraCost(s + 1, 1, s + 1, columns, r + 1, 1, DefaultBottom(),
                                      DefaultRight()) < literal) {
            rowSource_[size_t(r)] = int16_t(s);
            fFound = true;
        }
    }
    if (!fFound)
        return;
    // Rows that move up, from the top down, then rows that move down, from
    // the bottom up: a copy then reads rows no earlier copy has written,
    // unless sources and destinations cross; a source that no longer holds
    // the row is not used.
    auto holds = [&](int r) {
        const int s = rowSource_[size_t(r)];
        return s >= 0 && memcmp(&want_.At(r, 0), &far_.At(s, 0), rowBytes) == 0;
    };
    auto copy = [&](int first, int last) { // destination rows, first <= last
        const int shift = rowSource_[size_t(first)] - first;
        opt::AppendDeccra(*pOut_, first + shift + 1, 1, last + shift + 1, columns, first + 1, 1,
                          DefaultBottom(), DefaultRight());
        far_.Copy(first + shift, 0, last + shift, columns - 1, first, 0);
        if (far_.fPending)
            far_.fCursorKnown = false; // terminals disagree whether a copy ends it
        far_.fPending = false;
    };
    for (int r = 0; r < rows;) {
        if (rowSource_[size_t(r)] <= r || !holds(r)) {
            r++;
            continue;
        }
        const int shift = rowSource_[size_t(r)] - r;
        int last = r;
        while (last + 1 < rows && rowSource_[size_t(last + 1)] == last + 1 + shift &&
               holds(last + 1))
            last++;
        copy(r, last);
        r = last + 1;
    }
    for (int r = rows - 1; r >= 0;) {
        const int s = rowSource_[size_t(r)];
        if (s < 0 || s >= r || !holds(r)) {
            r--;
            continue;
        }
        const int shift = s - r;
        int first = r;
        while (first > 0 && rowSource_[size_t(first - 1)] == first - 1 + shift && holds(first - 1))
            first--;
        copy(first, r);
        r = first - 1;
    }
}

} // namespace host
