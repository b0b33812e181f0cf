// Bringing the far terminal up to date: cursor moves and renditions in the
// fewest bytes, the rows a fill or copy changed written out, whole-row copies
// scrolled where that is cheaper, and resize requests.
#include "host/rewriter_impl.h"
#include "host/utf8.h"

#include <algorithm>

namespace host {

using namespace rewrite;

void Rewriter::Impl::MarkDirty(int r0, int r1) {
    for (int r = std::max(r0, 0); r <= std::min(r1, Rows() - 1); ++r)
        dirty[size_t(r)] = 1;
    fAnyDirty = true;
}

void Rewriter::Impl::Scrolled() {
    if (fAnyDirty)
        MarkDirty(0, Rows() - 1);
}

void Rewriter::Impl::SendSgr(uint8_t to) {
    if (to == far.sgr)
        return;
    Raw(SgrSequence(far.sgr, to));
    far.sgr = to;
}

void Rewriter::Impl::SgrForCell(uint8_t rendition, bool fBlank) {
    if (fBlank)
        SendSgr(uint8_t((far.sgr & ~kShown) | (rendition & kShown)));
    else
        SendSgr(rendition);
}

void Rewriter::Impl::SendMove(int r, int c, bool fForPrint) {
    std::string best = "\x1b[";
    if (r != 0 || c != 0) {
        best += std::to_string(r + 1);
        if (c != 0)
            best += ';' + std::to_string(c + 1);
    }
    best += 'H';
    if (far.fCursorKnown) {
        if (fForPrint && far.fWrapPending && far.fAutowrap && r == far.row + 1 && c == 0 &&
            r < Rows())
            return; // the next glyph wraps to it
        if (!far.fWrapPending && r == far.row) {
            if (c == far.col)
                return;
            std::string rel = c > far.col ? CsiCount(c - far.col, 'C') : CsiCount(far.col - c, 'D');
            if (rel.size() < best.size())
                best = rel;
        }
    } else if (far.fPastEdge && c == 0 && (r == far.row || (r == far.row + 1 && r < Rows()))) {
        // Just past the page's edge of a wider window: back to the row's
        // start, or the next row's (which scrolls nothing: it is above the
        // page's bottom).
        best = r == far.row ? "\r" : "\r\n";
    }
    Raw(best);
    far.MoveTo(r, c);
}

void Rewriter::Impl::SendGlyph(char32_t glyph) {
    bool fLastCell = far.row == Rows() - 1 && far.col == Cols() - 1 && !far.fWrapPending;
    if (fLastCell && far.fAutowrap) {
        Raw("\x1b[?7l");
        far.fAutowrap = false;
        AppendUtf8(out, glyph);
        FarPrint(glyph);
        Raw("\x1b[?7h");
        far.fAutowrap = true;
        return;
    }
    AppendUtf8(out, glyph);
    if (FarPrint(glyph))
        Scrolled();
}

bool Rewriter::Impl::FarPrint(char32_t glyph) {
    const int landing = far.fWrapPending && far.fAutowrap ? 0 : far.col;
    const bool fScrolled = far.Print(glyph);
    if (landing == Cols() - 1 && EdgeWrapUnreliable()) {
        // The far cursor went on past the page's last column instead of
        // waiting to wrap (or staying there, with autowrap off).
        far.LoseCursor();
        far.fPastEdge = true;
    }
    return fScrolled;
}

void Rewriter::Impl::SyncCursor(For what) {
    int r = want.row, c = want.col;
    if (what == For::Glyph && want.fWrapPending && want.fAutowrap) {
        // Glyph() has scrolled already when this is the bottom row.
        if (far.fCursorKnown && far.fWrapPending && far.fAutowrap && far.row == r && far.col == c)
            return;
        r = std::min(r + 1, Rows() - 1);
        c = 0;
    }
    if (far.fCursorKnown && far.row == r && far.col == c &&
        (!far.fWrapPending || what == For::Rest))
        return;
    SendMove(r, c, what == For::Glyph);
}

void Rewriter::Impl::SyncRow(int r) {
    const Cell* w = want.View(r); // the far screen changes below, the wanted one not
    const int cols = Cols();
    auto differs = [&](int c) { return w[c] != kUnknown && w[c] != far.At(r, c); };
    int last = cols - 1;
    while (last >= 0 && !differs(last))
        --last;
    if (last < 0)
        return;
    ++stats.RowsWritten;
    // From blankFrom on the row is to be plain blank.
    int blankFrom = cols;
    while (blankFrom > 0 && w[blankFrom - 1] == kBlank)
        --blankFrom;
    int c = 0;
    while (c <= last) {
        if (!differs(c)) {
            ++c;
            continue;
        }
        if (c >= blankFrom && last - c + 1 > 3) {
            SendMove(r, c, false);
            BlankSafe();
            Raw("\x1b[K");
            far.EraseInLine(0);
            return;
        }
        if (w[c] == kBlank) {
            int e = c;
            while (e + 1 < cols && w[e + 1] == kBlank)
                ++e;
            int d = std::min(e, last);
            while (!differs(d))
                --d;
            int n = d - c + 1;
            if (n > 4 + Digits(n) + 4) {
                SendMove(r, c, false);
                BlankSafe();
                Raw(CsiCount(n, 'X'));
                far.Erase(r, c, c + n - 1);
                c = d + 1;
                continue;
            }
        }
        // A span to write: from c on, taking in short stretches of cells
        // that are right already where that is cheaper than a cursor move.
        int e = c;
        for (;;) {
            int next = e + 1;
            while (next <= last && !differs(next))
                ++next;
            if (next > last)
                break;
            int gap = 0;
            uint8_t prev = RenditionOf(w[e]);
            for (int k = e + 1; k < next && gap <= 4; ++k) {
                if (w[k] == kUnknown) {
                    gap = 1000;
                    break;
                }
                gap += Utf8Length(GlyphOf(w[k]));
                if (RenditionOf(w[k]) != prev)
                    gap += 5;
                prev = RenditionOf(w[k]);
            }
            if (gap > 4)
                break;
            e = next;
        }
        SendMove(r, c, true);
        for (int k = c; k <= e; ++k) {
            SgrForCell(RenditionOf(w[k]), GlyphOf(w[k]) == U' ');
            SendGlyph(GlyphOf(w[k]));
        }
        c = e + 1;
    }
}

void Rewriter::Impl::Settle() {
    Before();
    if (fAnyDirty) {
        // Everything from some row down to be blank: one erase below.
        int rows = Rows(), cols = Cols();
        int blankBelow = rows;
        while (blankBelow > 0) {
            const Cell* w = want.View(blankBelow - 1);
            if (!std::all_of(w, w + cols, [](Cell x) { return x == kBlank; }))
                break;
            --blankBelow;
        }
        int changed = 0;
        for (int r = blankBelow; r < rows; ++r)
            if (!std::equal(want.View(r), want.View(r) + cols, far.View(r)))
                ++changed;
        if (changed >= 2) {
            BlankSafe();
            if (blankBelow == 0) {
                Raw("\x1b[2J");
                far.Clear();
            } else {
                SendMove(blankBelow, 0, false);
                Raw("\x1b[J");
                far.EraseInDisplay(0);
            }
        }
        for (int r = 0; r < rows; ++r) {
            if (dirty[size_t(r)]) {
                SyncRow(r);
                dirty[size_t(r)] = 0;
            }
        }
        fAnyDirty = false;
    }
    SyncCursor(For::Rest);
    SendSgr(want.sgr);
}

void Rewriter::Impl::SendResize(int rows, int cols) {
    std::string s = "\x1b[8;";
    if (rows > 0)
        s += std::to_string(rows);
    s += ';';
    if (cols > 0)
        s += std::to_string(cols);
    s += 't';
    Raw(s);
    ++stats.ResizeRequests;
    int newRows = rows > 0 ? rows : Rows();
    int newCols = cols > 0 ? cols : Cols();
    if (newRows == Rows() && newCols == Cols())
        return;
    // What the terminal keeps of its screen on a resize differs from one
    // to the next: erase it and write what the page shows.
    want.ResizeKeeping(newRows, newCols, kBlank);
    far.SetSize(newRows, newCols, kBlank);
    BlankSafe();
    Raw("\x1b[2J");
    far.LoseCursor();
    dirty.assign(size_t(newRows), 0);
    MarkDirty(0, newRows - 1);
}

void Rewriter::Impl::Before() {
    ResolveScroll();
    FlushPageSize();
}

void Rewriter::Impl::FlushPageSize() {
    if (pendingPageRows > 0) {
        int rows = pendingPageRows;
        pendingPageRows = 0;
        SendResize(rows, 0);
    }
}

void Rewriter::Impl::ScrollRows(int st, int dt, int h) {
    ResolveScroll();
    if (dt < st)
        pendingScroll = {dt, st + h - 1, st - dt, true};
    else
        pendingScroll = {st, dt + h - 1, dt - st, false};
}

void Rewriter::Impl::ResolveScroll() {
    if (pendingScroll.n == 0)
        return;
    const auto [top, bottom, n, fUp] = pendingScroll;
    pendingScroll = {};
    const int cols = Cols();
    // Bytes to bring a row up to date, roughly: a cursor move and a byte
    // per cell that differs.
    auto cost = [&](int r, const Cell* farRow) {
        int d = 0;
        const Cell* w = want.View(r);
        for (int c = 0; c < cols; ++c)
            d += w[c] != kUnknown && w[c] != farRow[c];
        return d ? d + 6 : 0;
    };
    std::vector<Cell> blank(size_t(cols), kBlank);
    int stay = 0, scrolled = 0;
    for (int r = top; r <= bottom; ++r) {
        stay += cost(r, far.View(r));
        int from = fUp ? r + n : r - n;
        scrolled += cost(r, from >= top && from <= bottom ? far.View(from) : blank.data());
    }
    bool fMargins = top != 0 || bottom != Rows() - 1;
    std::string bytes;
    if (fMargins)
        bytes += "\x1b[" + std::to_string(top + 1) + ';' + std::to_string(bottom + 1) + 'r';
    bytes += top == 0 ? std::string("\x1b[H") : "\x1b[" + std::to_string(top + 1) + 'H';
    bytes += CsiCount(n, fUp ? 'M' : 'L');
    if (fMargins)
        bytes += PageMargins();
    if (scrolled + int(bytes.size()) >= stay)
        return;
    ++stats.ScrolledCopies;
    BlankSafe();
    Raw(bytes);
    if (fUp)
        far.ScrollUp(top, bottom, n);
    else
        far.ScrollDown(top, bottom, n);
    far.LoseCursor();
    far.fWrapPending = false;
    MarkDirty(top, bottom);
}
} // namespace host
