// The line optimizer's control sequences: each CSI sequence it follows
// carried out on the screen the input makes (and, where it goes out as it
// came, on the far terminal's), the rest passed through (see optimizer.h).
#include "host/optimizer.h"
#include "host/optimizer_cost.h"

#include <algorithm>

namespace host {

namespace {

// The page lengths DECSLPP offers.
constexpr unsigned kPageLengths[] = {24, 25, 36, 48, 72, 144};

bool IsFillCharacter(unsigned ch) {
    return (ch >= 32 && ch <= 126) || (ch >= 160 && ch <= 255);
}

} // namespace

void LineOptimizer::CsiDispatch(uint8_t final) {
    const bool plain = private_ == 0 && intermediates_.empty();
    const bool dec = private_ == '?' && intermediates_.empty();
    const bool dollar = private_ == 0 && intermediates_ == "$";
    const int rows = want_.Rows, columns = want_.Columns;
    auto done = [&] { sequence_.clear(); };
    const bool fFullRows = plain && final == 'r' && paramCount_ <= 2 && Param(0, 1) <= 1 &&
                           (ParamEmpty(1) || Param(1, 0) == 0 || int(Param(1, 0)) >= rows);
    const bool fFullColumns = plain && final == 's' && paramCount_ == 2 && Param(0, 1) <= 1 &&
                              int(Param(1, 0)) >= columns;

    if (fMarginRows_ || fMarginColumns_) {
        // Inside margins that leave part of the page out, line feeds,
        // inserts and deletes act on the part only: everything passes as it
        // came until the margins take the whole page again. Renditions and
        // modes are followed on both screens alike.
        PassThrough(sequence_.data(), sequence_.size());
        if (plain && final == 'm') {
            for (opt::OptScreen* screen : {&want_, &far_}) {
                bool fUnderstood = true;
                for (size_t i = 0; i < std::max<size_t>(paramCount_, 1) && fUnderstood; i++)
                    fUnderstood = screen->ApplySgr(Param(i, 0));
                if (!fUnderstood)
                    screen->RenditionKnown = 0;
            }
        } else if (dec && (final == 'h' || final == 'l') && paramCount_ == 1 &&
                   (Param(0, 0) == 7 || Param(0, 0) == 25)) {
            const opt::Mode mode = final == 'h' ? opt::Mode::On : opt::Mode::Off;
            (Param(0, 0) == 7 ? want_.Autowrap : want_.CursorVisible) = mode;
            (Param(0, 0) == 7 ? far_.Autowrap : far_.CursorVisible) = mode;
        } else if ((plain || dec) && (final == 'h' || final == 'l')) {
            ForgetBoth(kForgetModes);
        }
        if (fFullRows)
            fMarginRows_ = false;
        if (fFullColumns)
            fMarginColumns_ = false;
        if (!fMarginRows_ && !fMarginColumns_)
            ForgetBoth(kForgetCells | kForgetCursor);
        return done();
    }

    if (plain && (final == 'H' || final == 'f')) {
        want_.Row = std::clamp(int(Param(0, 1)), 1, rows) - 1;
        want_.Column = std::clamp(int(Param(1, 1)), 1, columns) - 1;
        want_.fCursorKnown = true;
        want_.fPending = false;
        return done();
    }
    if (plain && want_.fCursorKnown && paramCount_ <= 1 &&
        (final == 'A' || final == 'B' || final == 'C' || final == 'D')) {
        const int n = std::max(int(Param(0, 1)), 1);
        if (final == 'A')
            want_.Row = std::max(want_.Row - n, 0);
        else if (final == 'B')
            want_.Row = std::min(want_.Row + n, rows - 1);
        else if (final == 'C')
            want_.Column = std::min(want_.Column + n, columns - 1);
        else
            want_.Column = std::max(want_.Column - n, 0);
        want_.fPending = false;
        return done();
    }
    if (plain && final == 'm') {
        // Applied to a copy first: an SGR with a parameter this optimizer
        // does not follow goes through as it came.
        uint8_t rendition = want_.Rendition, known = want_.RenditionKnown;
        const size_t count = std::max<size_t>(paramCount_, 1);
        bool fUnderstood = true;
        for (size_t i = 0; i < count && fUnderstood; i++)
            fUnderstood = want_.ApplySgr(Param(i, 0));
        if (!fUnderstood) {
            want_.Rendition = rendition;
            want_.RenditionKnown = known;
            return SequenceEnd();
        }
        return done();
    }
    if (plain && final == 'J' && paramCount_ == 1 && Param(0, 0) == 2 &&
        want_.RenditionFullyKnown()) {
        // The page erased: like any other erase, only where it makes a
        // difference by the end of the write (a page redrawn in the same
        // write costs only its changes); the encoder sends ED itself where
        // that is shorter.
        want_.ErasePage();
        for (int r = 0; r < rows; r++)
            MarkDirty(r, 0, columns - 1);
        fPageErased_ = true;
        want_.fPending = false;
        return done();
    }
    if (plain && final == 'J' && paramCount_ == 1 && Param(0, 0) == 2) {
        // The page erased: everything drawn before is overwritten, so only
        // the rendition (which some terminals give erased cells) is put in
        // place first.
        SyncRendition();
        PassThrough(sequence_.data(), sequence_.size());
        want_.ErasePage();
        far_.ErasePage();
        std::fill(dirtyLo_.begin(), dirtyLo_.end(), int16_t(-1));
        std::fill(dirtyHi_.begin(), dirtyHi_.end(), int16_t(-1));
        fDirty_ = false;
        if (far_.fPending)
            far_.fCursorKnown = false;
        far_.fPending = want_.fPending = false;
        return done();
    }
    if (plain && want_.fCursorKnown && paramCount_ <= 1 &&
        (final == 'X' || (final == 'K' && Param(0, 0) <= 2) ||
         (final == 'J' && Param(0, 0) <= 1))) {
        // Erases change only the cells; the encoder sends what differs. It
        // may need to change the rendition for that, so without a known one
        // to come back to the erase goes as it came, on both screens.
        const bool fDirect = !want_.RenditionFullyKnown();
        if (fDirect) {
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
        }
        const int row = want_.Row, column = want_.Column;
        const unsigned n = Param(0, 0);
        auto erase = [&](int r, int from, int to) {
            want_.Erase(r, from, to);
            if (fDirect)
                far_.Erase(r, from, to);
            else
                MarkDirty(r, from, to);
        };
        if (final == 'X') {
            erase(row, column, std::min(column + std::max(int(n), 1) - 1, columns - 1));
        } else if (final == 'K') {
            erase(row, n == 0 ? column : 0, n == 1 ? column : columns - 1);
        } else {
            const int first = n == 0 ? row + 1 : 0, last = n == 0 ? rows - 1 : row - 1;
            for (int r = first; r <= last; r++)
                erase(r, 0, columns - 1);
            erase(row, n == 0 ? column : 0, n == 0 ? columns - 1 : column);
        }
        want_.fPending = false;
        if (fDirect) {
            if (far_.fPending)
                far_.fCursorKnown = false; // terminals disagree whether an erase ends it
            far_.fPending = false;
        }
        return done();
    }
    if ((plain || dec) && (final == 'h' || final == 'l') && paramCount_ == 1) {
        const bool set = final == 'h';
        const unsigned mode = Param(0, 0);
        if (dec && mode == 7) {
            want_.Autowrap = set ? opt::Mode::On : opt::Mode::Off;
            return done();
        }
        if (dec && mode == 25) {
            want_.CursorVisible = set ? opt::Mode::On : opt::Mode::Off;
            return done();
        }
        if (plain && !set && (mode == 4 || mode == 20)) {
            // IRM and LNM reset: replace mode and line feed without a return
            // are what this stage takes the terminal to be in anyway.
            PassThrough(sequence_.data(), sequence_.size());
            return done();
        }
        if (dec && !set && mode == 6) {
            // DECOM reset: cursor addresses count from the page's corner, as
            // taken here; the cursor goes home on terminals that honour it.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            want_.fCursorKnown = far_.fCursorKnown = false;
            want_.fPending = far_.fPending = false;
            return done();
        }
        if (plain && mode == 2) {
            // KAM: the keyboard, nothing on the screen.
            PassThrough(sequence_.data(), sequence_.size());
            return done();
        }
        if (dec && mode == 69) {
            // Left and right margins allowed: nothing moves.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            return done();
        }
        if (dec && mode == 3) {
            // DECCOLM: the page's width and contents change and the cursor
            // goes home, on terminals that honour it.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            want_.Resize(rows, set ? 132 : 80);
            far_.Resize(rows, set ? 132 : 80);
            want_.ForgetCells();
            far_.ForgetCells();
            want_.fCursorKnown = far_.fCursorKnown = false;
            dirtyLo_.assign(size_t(want_.Rows), -1);
            dirtyHi_.assign(size_t(want_.Rows), -1);
            fDirty_ = false;
            pending_.Forgotten++;
            return done();
        }
    }
    if (dec && final == 'r' && paramCount_ <= 2 && Param(0, 0) <= 1) {
        // DECPCTERM: the keyboard's mode, nothing on the screen.
        PassThrough(sequence_.data(), sequence_.size());
        return done();
    }
    if (plain && (final == 'r' || (final == 's' && paramCount_ == 2)) && !fFullRows &&
        !fFullColumns) {
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        ForgetBoth(kForgetCells | kForgetCursor);
        (final == 'r' ? fMarginRows_ : fMarginColumns_) = true;
        return done();
    }
    if (fFullRows || fFullColumns) {
        // Scrolling or left and right margins that take the whole page:
        // nothing but the cursor moves (home, on terminals that have them),
        // so it is taken as unknown.
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        want_.fCursorKnown = far_.fCursorKnown = false;
        want_.fPending = far_.fPending = false;
        return done();
    }
    const bool fPageLength = plain && final == 't' && paramCount_ == 1 &&
                             std::find(std::begin(kPageLengths), std::end(kPageLengths),
                                       Param(0, 0)) != std::end(kPageLengths);
    const bool fPageWidth = dollar && final == '|' && paramCount_ <= 1 &&
                            (Param(0, 80) == 0 || Param(0, 80) == 80 || Param(0, 80) == 132);
    if (fPageLength || fPageWidth) {
        // DECSLPP, DECSCPP: a new page size; what it shows is taken as
        // unknown until written.
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        const int newRows = fPageLength ? int(Param(0, 0)) : rows;
        const int newColumns = fPageWidth ? (Param(0, 80) == 132 ? 132 : 80) : columns;
        want_.Resize(newRows, newColumns);
        far_.Resize(newRows, newColumns);
        want_.ForgetCells();
        far_.ForgetCells();
        want_.fCursorKnown = far_.fCursorKnown = false;
        dirtyLo_.assign(size_t(want_.Rows), -1);
        dirtyHi_.assign(size_t(want_.Rows), -1);
        fDirty_ = false;
        pending_.Forgotten++;
        return done();
    }
    if (dollar && final == 'x' && paramCount_ <= 5) {
        const unsigned ch = Param(0, 0);
        if (!IsFillCharacter(ch))
            return done(); // the terminal ignores the whole sequence
        const int top = std::max(int(Param(1, 1)), 1), left = std::max(int(Param(2, 1)), 1);
        int bottom = int(Param(3, unsigned(rows))), right = int(Param(4, unsigned(columns)));
        if (bottom == 0 || bottom > rows)
            bottom = rows;
        if (right == 0 || right > columns)
            right = columns;
        if (!want_.RenditionFullyKnown() || !want_.fCursorKnown) {
            // Without a known rendition the cells are not known either, and
            // without a known cursor nothing may move it: as it came.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            want_.Fill(top - 1, left - 1, bottom - 1, right - 1, opt::OptCell{ch, 0, false});
            far_.Fill(top - 1, left - 1, bottom - 1, right - 1, opt::OptCell{ch, 0, false});
            want_.fPending = far_.fPending = false;
            return done();
        }
        want_.fPending = false;
        if (top <= bottom && left <= right)
            Fill(top - 1, left - 1, bottom - 1, right - 1, ch);
        return done();
    }
    bool fEmptyFrom8 = true;
    for (size_t i = 8; i < paramCount_; i++)
        fEmptyFrom8 = fEmptyFrom8 && ParamEmpty(i);
    if (dollar && final == 'v' && options_.fRectangles && fEmptyFrom8 && Param(4, 1) <= 1 &&
        Param(7, 1) <= 1) {
        // DECCRA: once the cells it reads are in place, with the
        // parameters that take their defaults (the page's edges, the first
        // row and column) left out; one that copies nothing as it came.
        const int top = std::max(int(Param(0, 1)), 1), left = std::max(int(Param(1, 1)), 1);
        int bottom = int(Param(2, unsigned(rows))), right = int(Param(3, unsigned(columns)));
        if (bottom == 0 || bottom > rows)
            bottom = rows;
        if (right == 0 || right > columns)
            right = columns;
        const int toTop = std::max(int(Param(5, 1)), 1), toLeft = std::max(int(Param(6, 1)), 1);
        const bool fCopies = top <= bottom && left <= right && toTop <= rows && toLeft <= columns;
        SyncCells();
        if (fCopies)
            opt::AppendDeccra(*pOut_, top, left, bottom, right, toTop, toLeft, DefaultBottom(),
                              DefaultRight());
        else
            PassThrough(sequence_.data(), sequence_.size());
        if (far_.fPending)
            far_.fCursorKnown = false;
        want_.fPending = far_.fPending = false;
        if (fCopies) {
            want_.Copy(top - 1, left - 1, bottom - 1, right - 1, toTop - 1, toLeft - 1);
            far_.Copy(top - 1, left - 1, bottom - 1, right - 1, toTop - 1, toLeft - 1);
        }
        return done();
    }
    SequenceEnd();
}

} // namespace host
