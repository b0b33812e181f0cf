// What each control function and glyph of the driver's stream does to the
// two screens, and what goes to the far terminal for it.
#include "host/modern_sgr.h"
#include "host/rewriter_impl.h"
#include "host/utf8.h"

#include "rt/rt.h"

#include <algorithm>

namespace host {

using namespace rewrite;

// Carries out each glyph and control on the model of the VT420 screen (want) and of the far
// terminal (far), and emits the bytes that keep the two together. The usual order is to place the
// far cursor, switch off renditions that would show on new blanks, send the bytes, then make the
// same change on both screens. Fill, Copy and the erase of a column mode change want alone and
// mark rows dirty, leaving the writing to Settle. Handlers reached through Csi rely on it to have
// flushed a waiting page size.
char32_t Rewriter::Impl::GlyphOfByte(uint8_t b) const {
    if (b >= 0x20 && b < 0x7F)
        return b;
    WCHAR w = options.pByteToWide ? options.pByteToWide(b) : rt::ByteToWide(b);
    if (w == 0)
        return U' ';
    // A code page without a glyph for the byte: a control character or a
    // lone surrogate would act on the terminal or break its UTF-8.
    if (w < 0x20 || (w >= 0x7F && w < 0xA0) || (w >= 0xD800 && w < 0xE000))
        return U'?';
    return w;
}

// Prints on both screens, but performs a wrap out of the last row itself, since that one scrolls.
// The far cursor and rendition are set before the bytes go out, and each screen is then advanced
// by its own print routine.
void Rewriter::Impl::Glyph(char32_t glyph) {
    Before();
    if (want.fWrapPending && want.fAutowrap && want.row == Rows() - 1) {
        // The wrap scrolls: a line feed brings the new row in, as a plain
        // blank row as on the VT420, before the glyph's rendition applies.
        if (!(far.fPastEdge && far.row == want.row))
            SyncCursor(For::Control);
        BlankSafe();
        Raw("\r\n");
        far.CarriageReturn();
        far.Down();
        want.CarriageReturn();
        want.Down();
        // Unconditional, because want stood in the last row and the step down had to scroll.
        Scrolled();
    }
    SyncCursor(For::Glyph);
    // A space needs only the renditions that show on a blank, which can spare a rendition change.
    SgrForCell(want.sgr, glyph == U' ');
    AppendUtf8(out, glyph);
    FarPrint(glyph);
    if (want.Print(glyph))
        Scrolled();
}

void Rewriter::Impl::Control(uint8_t b) {
    Before();
    switch (b) {
    case 0x0A: // LF
    case 0x0B: // VT
    case 0x0C: // FF
        SyncCursor(For::Control);
        // Only in the last row does a line feed bring in a blank row, so elsewhere the rendition
        // can stay.
        if (want.row == Rows() - 1)
            BlankSafe();
        Raw(std::string_view(reinterpret_cast<const char*>(&b), 1));
        far.Down();
        if (want.Down())
            Scrolled();
        return;
    case 0x0D: // CR
        // A far cursor past the edge of the right row needs no placing: CR reaches the first
        // column from wherever it stands.
        if (!(far.fPastEdge && far.row == want.row))
            SyncCursor(For::Control);
        Raw("\r");
        far.CarriageReturn();
        want.CarriageReturn();
        return;
    case 0x08: // BS
        SyncCursor(For::Control);
        Raw("\b");
        far.Backspace();
        want.Backspace();
        return;
    case 0x09: // HT
        SyncCursor(For::Control);
        Raw("\t");
        far.Tab();
        want.Tab();
        return;
    default:
        if (!IsMonitorByte(b)) {
            Glyph(GlyphOfByte(b));
            return;
        }
        // BEL, ENQ, NUL, DC1, DC3: the terminal's own business.
        Raw(std::string_view(reinterpret_cast<const char*>(&b), 1));
        return;
    }
}

// Neither screen model changes here. The cursor is placed first because the sequence may act at
// the cursor.
void Rewriter::Impl::PassUnknown() {
    SyncCursor(For::Control);
    Raw(seq);
    ++stats.Unknown;
}

void Rewriter::Impl::Escape() {
    Before();
    char final = seq.back();
    // Anything longer than ESC and one byte has intermediates, such as ESC ( B, and is not
    // followed.
    if (seq.size() != 2) {
        PassUnknown();
        return;
    }
    switch (final) {
    case '7': // save cursor
        SyncCursor(For::Control);
        // The terminal saves its own rendition, which may lag behind the driver's because it is
        // changed only when needed. Without this, a later restore would bring back the wrong one.
        SendSgr(want.sgr);
        Raw(seq);
        for (Screen* s : {&want, &far}) {
            s->savedRow = s->row;
            s->savedCol = s->col;
            s->savedSgr = s->sgr;
        }
        return;
    case '8': // restore cursor
        // No cursor placing is needed, as the restore does not depend on the current position.
        Raw(seq);
        for (Screen* s : {&want, &far}) {
            s->MoveTo(s->savedRow, s->savedCol);
            s->sgr = s->savedSgr;
        }
        return;
    case 'D': // index
    case 'E': // next line
        SyncCursor(For::Control);
        if (want.row == Rows() - 1)
            BlankSafe();
        Raw(seq);
        if (final == 'E') {
            far.CarriageReturn();
            want.CarriageReturn();
        }
        far.Down();
        if (want.Down())
            Scrolled();
        return;
    case 'M': // reverse index
        SyncCursor(For::Control);
        if (want.row == 0)
            BlankSafe();
        Raw(seq);
        far.Up();
        if (want.Up())
            Scrolled();
        return;
    case 'c': // reset
        Raw(seq);
        want.Reset();
        far.Reset();
        MarkDirty(0, Rows() - 1);
        return;
    default:
        PassUnknown();
        return;
    }
}

void Rewriter::Impl::Ansi(char final, const std::vector<int>& p) {
    int n = Param(p, 0, 1);
    switch (final) {
    case 'H':
    case 'f': // cursor position
        // An absolute position overrides wherever the far cursor is, so it is not synchronised
        // first.
        Raw(seq);
        far.MoveTo(Param(p, 0, 1) - 1, Param(p, 1, 1) - 1);
        want.MoveTo(Param(p, 0, 1) - 1, Param(p, 1, 1) - 1);
        return;
    case 'm':
        if (options.fBrightBold) {
            const std::vector<int> turned = BrightBoldParams(p);
            std::string sgr = "\x1b[";
            for (size_t i = 0; i < turned.size(); ++i)
                sgr += (i ? ";" : "") + std::to_string(turned[i]);
            Raw(sgr + "m");
            // Both screens take the turned parameters, so their cells record the same renditions
            // and do not differ just because bold was turned around.
            far.ApplySgr(turned);
            want.ApplySgr(turned);
            return;
        }
        Raw(seq);
        far.ApplySgr(p);
        want.ApplySgr(p);
        return;
    case 'J': // erase in display
        // Mode 2 erases everything wherever the cursor is; the other modes start or end at it. An
        // omitted mode arrives as -1 and is raised to 0 below.
        if (p[0] != 2)
            SyncCursor(For::Control);
        BlankSafe();
        Raw(seq);
        far.EraseInDisplay(std::max(p[0], 0));
        want.EraseInDisplay(std::max(p[0], 0));
        return;
    case 'K': // erase in line
        SyncCursor(For::Control);
        BlankSafe();
        Raw(seq);
        far.EraseInLine(std::max(p[0], 0));
        want.EraseInLine(std::max(p[0], 0));
        return;
    case 'X': // erase characters
        SyncCursor(For::Control);
        BlankSafe();
        Raw(seq);
        // With the cursor in column 10 and n 3, columns 10 to 12 are erased.
        for (Screen* s : {&want, &far})
            s->Erase(s->row, s->col, s->col + n - 1);
        return;
    case '@': // insert characters
    case 'P': // delete characters
        SyncCursor(For::Control);
        BlankSafe();
        Raw(seq);
        for (Screen* s : {&want, &far})
            final == '@' ? s->InsertChars(n) : s->DeleteChars(n);
        return;
    case 'L': // insert lines
    case 'M': // delete lines
        SyncCursor(For::Control);
        BlankSafe();
        Raw(seq);
        // The lines from the cursor's row to the last row shift by n, and those above stay.
        for (Screen* s : {&want, &far}) {
            if (final == 'L')
                s->ScrollDown(s->row, Rows() - 1, n);
            else
                s->ScrollUp(s->row, Rows() - 1, n);
            s->fWrapPending = false;
        }
        Scrolled();
        return;
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'E':
    case 'F':
    case 'G':
    case '`':
    case 'd':
        // Most of these moves are relative, so the terminal has to start from the same cell as the
        // model.
        SyncCursor(For::Control);
        Raw(seq);
        for (Screen* s : {&want, &far}) {
            int r = s->row, c = s->col;
            switch (final) {
            case 'A':
                r -= n;
                break;
            case 'B':
                r += n;
                break;
            case 'C':
                c += n;
                break;
            case 'D':
                c -= n;
                break;
            case 'E':
                r += n;
                c = 0;
                break;
            case 'F':
                r -= n;
                c = 0;
                break;
            case 'G':
            case '`':
                c = n - 1;
                break;
            case 'd':
                r = n - 1;
                break;
            }
            // The target may lie outside the page, for example row 2 less 5; nothing before this
            // call clips it.
            s->MoveTo(r, c);
        }
        return;
    case 't':
        // DECSLPP: lines per page (24 and up; smaller values are window
        // operations of other terminals).
        if (p.size() == 1 && p[0] >= 24) {
            // Held back so that a column count coming next can share the request: CSI 36 t and
            // then CSI 132 $ | end in a single SendResize(36, 132).
            if (options.fResizeRequests)
                pendingPageRows = p[0];
            else
                ++stats.Dropped;
            return;
        }
        PassUnknown();
        return;
    case 'h':
    case 'l':
        // Only a lone 2 is handled here; a list such as 2;4 is passed on whole.
        if (p.size() == 1 && p[0] == 2) {
            // KAM: the keyboard stays unlocked.
            if (final == 'l')
                Raw(seq);
            else
                ++stats.Dropped;
            return;
        }
        PassUnknown();
        return;
    default:
        PassUnknown();
        return;
    }
}

void Rewriter::Impl::Private(char final, const std::vector<int>& p) {
    if (final == 'r' && !p.empty() && p[0] == 1) {
        ++stats.Dropped; // DECPCTERM: the line adapter turns keys into scan codes
        return;
    }
    if (final != 'h' && final != 'l') {
        PassUnknown();
        return;
    }
    bool fSet = final == 'h';
    // Modes are sent one by one so that DECCOLM can be taken out of a list: CSI ? 3;7 h runs
    // ColumnMode(132) and then sends CSI ? 7 h.
    for (int mode : p) {
        std::string one = "\x1b[?" + std::to_string(std::max(mode, 0)) + final;
        switch (mode) {
        case 3: // DECCOLM
            ColumnMode(fSet ? 132 : 80);
            break;
        case 7: // DECAWM
            Raw(one);
            far.fAutowrap = want.fAutowrap = fSet;
            break;
        case 25: // DECTCEM
            Raw(one);
            break;
        default:
            SyncCursor(For::Control);
            Raw(one);
            ++stats.Unknown;
            break;
        }
    }
}

void Rewriter::Impl::ColumnMode(int cols) {
    if (options.fResizeRequests)
        SendResize(0, cols);
    else
        ++stats.Dropped;
    Raw(PageMargins());
    // Setting margins also moves the terminal's cursor, so its position is not relied on and the
    // next output places it afresh.
    far.LoseCursor();
    // Only want is cleared; the far rows still hold the old text and, being marked dirty, are
    // blanked by Settle.
    want.Clear();
    want.MoveTo(0, 0);
    MarkDirty(0, Rows() - 1);
}

void Rewriter::Impl::PageColumns(int cols) {
    if (!options.fResizeRequests) {
        FlushPageSize();
        ++stats.Dropped;
        return;
    }
    // Zero when no row count was waiting. It is cleared before sending so that the same rows are
    // not requested twice.
    int rows = pendingPageRows;
    pendingPageRows = 0;
    SendResize(rows, cols);
}

void Rewriter::Impl::Fill(const std::vector<int>& p) {
    // No character, or none a byte can name: the VT420 ignores the fill.
    int ch = p[0];
    if (ch <= 0 || ch > 0xFF) {
        ++stats.Dropped;
        return;
    }
    // Parameters count from 1 and both ends are included: 65;3;5;4;10 fills rows 2 to 3, columns 4
    // to 9, counted from 0. Bottom and right are clipped to the page but top and left are not, so
    // a rectangle wholly outside it comes out empty below.
    int top = Param(p, 1, 1) - 1, left = Param(p, 2, 1) - 1;
    int bottom = std::min(Param(p, 3, Rows()), Rows()) - 1;
    int right = std::min(Param(p, 4, Cols()), Cols()) - 1;
    ++stats.Fills;
    want.fWrapPending = false;
    if (top > bottom || left > right)
        return;
    // The fill takes the driver's current rendition, not the one the far terminal happens to be
    // in.
    Cell cell = MakeCell(GlyphOfByte(uint8_t(ch)), want.sgr);
    for (int r = top; r <= bottom; ++r)
        std::fill(want.Row(r) + left, want.Row(r) + right + 1, cell);
    MarkDirty(top, bottom);
}

void Rewriter::Impl::Copy(const std::vector<int>& p) {
    const int rows = Rows(), cols = Cols();
    // The two page numbers, p[4] and p[7], are not read: every copy works within the one page kept
    // here.
    int st = Param(p, 0, 1) - 1, sl = Param(p, 1, 1) - 1;
    int sb = std::min(Param(p, 2, rows), rows) - 1;
    int sr = std::min(Param(p, 3, cols), cols) - 1;
    int dt = Param(p, 5, 1) - 1, dl = Param(p, 6, 1) - 1;
    ++stats.Copies;
    want.fWrapPending = false;
    if (st > sb || sl > sr || dt >= rows || dl >= cols)
        return;
    // The block is cut where it would leave the page: 10 rows copied to row 20 of a 25-row page
    // become 5.
    int h = std::min(sb - st + 1, rows - dt);
    int w = std::min(sr - sl + 1, cols - dl);
    // The whole block is read before the first cell is written. Copying directly one row down
    // would overwrite each source row before its turn and repeat the first one.
    std::vector<Cell> source(size_t(h) * size_t(w));
    for (int r = 0; r < h; ++r)
        std::copy_n(want.View(st + r) + sl, w, &source[size_t(r) * size_t(w)]);
    for (int r = 0; r < h; ++r)
        std::copy_n(&source[size_t(r) * size_t(w)], w, want.Row(dt + r) + dl);
    MarkDirty(dt, dt + h - 1);
    // Scrolling margins move entire rows, so only a full-width copy to a different row qualifies.
    // Copying rows 2 to 25 of a 25-row page to row 1 calls ScrollRows(1, 0, 24).
    if (options.fScrollRegions && sl == 0 && dl == 0 && w == cols && dt != st)
        ScrollRows(st, dt, h);
}
} // namespace host
