// The rewriting output stage (see rewriter.h for what it does and why).
#include "host/rewriter.h"
#include "host/utf8.h"

#include "rt/rt.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace host {

namespace {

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
constexpr char32_t GlyphOf(Cell cell) { return cell & 0x1FFFFF; }
constexpr uint8_t RenditionOf(Cell cell) { return uint8_t(cell >> 24); }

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

int Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

int Digits(int n) {
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// "\x1b[" n final, with n left out when it is 1 (the default).
std::string CsiCount(int n, char final) {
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
struct Screen {
    bool fEraseEndsWrap = false;
    int rows = 1;
    int cols = 1;
    std::vector<Cell> cells;
    int row = 0;
    int col = 0;
    bool fWrapPending = false;
    bool fCursorKnown = true; // false: the terminal's cursor could be anywhere
    bool fAutowrap = true;
    uint8_t sgr = 0;
    // Saved by ESC 7, restored by ESC 8.
    int savedRow = 0, savedCol = 0;
    uint8_t savedSgr = 0;

    void SetSize(int r, int c, Cell fill) {
        rows = std::max(1, r);
        cols = std::max(1, c);
        cells.assign(size_t(rows) * size_t(cols), fill);
        row = std::min(row, rows - 1);
        col = std::min(col, cols - 1);
        savedRow = std::min(savedRow, rows - 1);
        savedCol = std::min(savedCol, cols - 1);
        fWrapPending = false;
    }
    // Keeps the cells the old and new size share.
    void ResizeKeeping(int r, int c, Cell fill) {
        std::vector<Cell> old = std::move(cells);
        int oldRows = rows, oldCols = cols;
        SetSize(r, c, fill);
        for (int y = 0; y < std::min(rows, oldRows); ++y)
            for (int x = 0; x < std::min(cols, oldCols); ++x)
                At(y, x) = old[size_t(y) * size_t(oldCols) + size_t(x)];
    }

    Cell* Row(int r) { return &cells[size_t(r) * size_t(cols)]; }
    Cell& At(int r, int c) { return cells[size_t(r) * size_t(cols) + size_t(c)]; }

    void MoveTo(int r, int c) {
        row = std::clamp(r, 0, rows - 1);
        col = std::clamp(c, 0, cols - 1);
        fWrapPending = false;
        fCursorKnown = true;
    }

    void Erase(int r, int c0, int c1) {
        c0 = std::max(c0, 0);
        c1 = std::min(c1, cols - 1);
        for (int c = c0; c <= c1; ++c)
            At(r, c) = kBlank;
    }
    void EraseRows(int r0, int r1) {
        for (int r = std::max(r0, 0); r <= std::min(r1, rows - 1); ++r)
            Erase(r, 0, cols - 1);
    }
    void Clear() { std::fill(cells.begin(), cells.end(), kBlank); }

    // Rows top..bottom move up by n; blank rows come in at the bottom.
    void ScrollUp(int top, int bottom, int n) {
        if (n <= 0 || top > bottom)
            return;
        n = std::min(n, bottom - top + 1);
        for (int r = top; r + n <= bottom; ++r)
            std::copy_n(Row(r + n), cols, Row(r));
        EraseRows(bottom - n + 1, bottom);
    }
    // Rows top..bottom move down by n; blank rows come in at the top.
    void ScrollDown(int top, int bottom, int n) {
        if (n <= 0 || top > bottom)
            return;
        n = std::min(n, bottom - top + 1);
        for (int r = bottom; r - n >= top; --r)
            std::copy_n(Row(r - n), cols, Row(r));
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
        At(row, col) = MakeCell(glyph, sgr);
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
            case 0: sgr = 0; break;
            case 1: sgr |= kBold; break;
            case 22: sgr &= uint8_t(~kBold); break;
            case 4:
            case 21: sgr |= kUnderline; break;
            case 24: sgr &= uint8_t(~kUnderline); break;
            case 5:
            case 6: sgr |= kBlink; break;
            case 25: sgr &= uint8_t(~kBlink); break;
            case 7: sgr |= kReverse; break;
            case 27: sgr &= uint8_t(~kReverse); break;
            case 38:
            case 48:
            case 58:
                // Extended colour: its arguments are not renditions.
                if (i + 1 < params.size() && params[i + 1] == 5)
                    i += 2;
                else if (i + 1 < params.size() && params[i + 1] == 2)
                    i += 4;
                break;
            default: break;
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
std::string SgrSequence(uint8_t from, uint8_t to) {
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

} // namespace

struct Rewriter::Impl {
    RewriterOptions options;
    Screen want; // what a VT420 shows for the driver's bytes
    Screen far;  // what the far terminal shows for the bytes sent to it
    std::vector<uint8_t> dirty; // per row: want and far may differ
    bool fAnyDirty = false;
    RewriterStatistics stats;
    std::string out;

    enum class State { Ground, Escape, EscapeIntermediate, Csi, CsiOverlong, String, StringEscape };
    State state = State::Ground;
    std::string seq;        // bytes of the control sequence being read
    int pendingPageRows = 0; // DECSLPP seen, its resize request not yet sent
    bool fErasePending = false; // EraseOnNextWrite: the window goes blank first
    // Rows top..bottom to move n rows up or down on the far terminal, if
    // that turns out cheaper than writing them; n 0: none.
    struct {
        int top, bottom, n;
        bool fUp;
    } pendingScroll = {};

    Impl(int rows, int cols, RewriterOptions o) : options(o) {
        want.fEraseEndsWrap = true;
        want.SetSize(rows, cols, kUnknown);
        far.SetSize(rows, cols, kUnknown);
        // The far terminal's cursor is wherever its last program left it.
        far.fCursorKnown = false;
        dirty.assign(size_t(want.rows), 0);
    }

    int Rows() const { return far.rows; }
    int Cols() const { return far.cols; }

    char32_t GlyphOfByte(uint8_t b) const {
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

    // ------------------------------------------------------------ dirty rows

    void MarkDirty(int r0, int r1) {
        for (int r = std::max(r0, 0); r <= std::min(r1, Rows() - 1); ++r)
            dirty[size_t(r)] = 1;
        fAnyDirty = true;
    }
    // Both screens scrolled alike: rows that differed have moved.
    void Scrolled() {
        if (fAnyDirty)
            MarkDirty(0, Rows() - 1);
    }

    // ------------------------------------------------------------ far side

    void Raw(std::string_view bytes) { out.append(bytes); }

    void SendSgr(uint8_t to) {
        if (to == far.sgr)
            return;
        Raw(SgrSequence(far.sgr, to));
        far.sgr = to;
    }
    // The far terminal's rendition right for a cell: exactly, or for a blank
    // only in what a blank shows.
    void SgrForCell(uint8_t rendition, bool fBlank) {
        if (fBlank)
            SendSgr(uint8_t((far.sgr & ~kShown) | (rendition & kShown)));
        else
            SendSgr(rendition);
    }
    // Before anything that brings in blank cells on the far terminal.
    void BlankSafe() { SendSgr(uint8_t(far.sgr & ~kShown)); }

    // Moves the far cursor to (r, c) with the fewest bytes. fForPrint: a glyph
    // follows, so a pending wrap that lands there does as well.
    void SendMove(int r, int c, bool fForPrint) {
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
        }
        Raw(best);
        far.MoveTo(r, c);
    }

    // Writes a glyph at the far cursor in the far rendition, keeping the
    // last cell of the screen from scrolling it.
    void SendGlyph(char32_t glyph) {
        bool fLastCell = far.row == Rows() - 1 && far.col == Cols() - 1 && !far.fWrapPending;
        if (fLastCell && far.fAutowrap) {
            Raw("\x1b[?7l");
            far.fAutowrap = false;
            AppendUtf8(out, glyph);
            far.Print(glyph);
            Raw("\x1b[?7h");
            far.fAutowrap = true;
            return;
        }
        AppendUtf8(out, glyph);
        if (far.Print(glyph))
            Scrolled();
    }

    // What the cursor is placed for: a glyph, which has to land in the same
    // cell on both screens; a control or erase, before which the far cursor
    // is never left with a wrap pending, since terminals disagree about what
    // they do with one there; or the end of a write, when the cell is enough.
    enum class For { Glyph, Control, Rest };

    // The far cursor where the VT420's is, for what follows.
    void SyncCursor(For what) {
        int r = want.row, c = want.col;
        if (what == For::Glyph && want.fWrapPending && want.fAutowrap) {
            // Glyph() has scrolled already when this is the bottom row.
            if (far.fCursorKnown && far.fWrapPending && far.fAutowrap && far.row == r && far.col == c)
                return;
            r = std::min(r + 1, Rows() - 1);
            c = 0;
        }
        if (far.fCursorKnown && far.row == r && far.col == c && (!far.fWrapPending || what == For::Rest))
            return;
        SendMove(r, c, what == For::Glyph);
    }

    // ------------------------------------------------------------ bringing rows up to date

    void SyncRow(int r) {
        const Cell* w = want.Row(r);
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

    // Brings every row that differs up to date, then puts the cursor and the
    // rendition where the driver left them.
    void Settle() {
        Before();
        if (fAnyDirty) {
            // Everything from some row down to be blank: one erase below.
            int rows = Rows(), cols = Cols();
            int blankBelow = rows;
            while (blankBelow > 0) {
                const Cell* w = want.Row(blankBelow - 1);
                if (!std::all_of(w, w + cols, [](Cell x) { return x == kBlank; }))
                    break;
                --blankBelow;
            }
            int changed = 0;
            for (int r = blankBelow; r < rows; ++r)
                if (!std::equal(want.Row(r), want.Row(r) + cols, far.Row(r)))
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

    // ------------------------------------------------------------ page size

    void SendResize(int rows, int cols) {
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
        far.fCursorKnown = false;
        dirty.assign(size_t(newRows), 0);
        MarkDirty(0, newRows - 1);
    }
    // Before anything reaches the far terminal: what is still to be decided
    // or sent, in the order it came.
    void Before() {
        ResolveScroll();
        FlushPageSize();
    }
    void FlushPageSize() {
        if (pendingPageRows > 0) {
            int rows = pendingPageRows;
            pendingPageRows = 0;
            SendResize(rows, 0);
        }
    }

    // ------------------------------------------------------------ driver input

    void Glyph(char32_t glyph) {
        Before();
        if (want.fWrapPending && want.fAutowrap && want.row == Rows() - 1) {
            // The wrap scrolls: a line feed brings the new row in, as a plain
            // blank row as on the VT420, before the glyph's rendition applies.
            SyncCursor(For::Control);
            BlankSafe();
            Raw("\r\n");
            far.CarriageReturn();
            far.Down();
            want.CarriageReturn();
            want.Down();
            Scrolled();
        }
        SyncCursor(For::Glyph);
        SgrForCell(want.sgr, glyph == U' ');
        AppendUtf8(out, glyph);
        far.Print(glyph);
        if (want.Print(glyph))
            Scrolled();
    }

    void Control(uint8_t b) {
        Before();
        switch (b) {
        case 0x0A: // LF
        case 0x0B: // VT
        case 0x0C: // FF
            SyncCursor(For::Control);
            if (want.row == Rows() - 1)
                BlankSafe();
            Raw(std::string_view(reinterpret_cast<const char*>(&b), 1));
            far.Down();
            if (want.Down())
                Scrolled();
            return;
        case 0x0D: // CR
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

    // A sequence passed on that the screens do not follow.
    void PassUnknown() {
        SyncCursor(For::Control);
        Raw(seq);
        ++stats.Unknown;
    }

    void Escape() {
        Before();
        char final = seq.back();
        if (seq.size() != 2) {
            PassUnknown();
            return;
        }
        switch (final) {
        case '7': // save cursor
            SyncCursor(For::Control);
            SendSgr(want.sgr);
            Raw(seq);
            for (Screen* s : {&want, &far}) {
                s->savedRow = s->row;
                s->savedCol = s->col;
                s->savedSgr = s->sgr;
            }
            return;
        case '8': // restore cursor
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

    static std::vector<int> Params(std::string_view body) {
        std::vector<int> params;
        int value = -1;
        for (char ch : body) {
            if (ch >= '0' && ch <= '9') {
                value = std::min(65535, (value < 0 ? 0 : value) * 10 + (ch - '0'));
            } else if (ch == ';' || ch == ':') {
                params.push_back(value);
                value = -1;
            }
        }
        params.push_back(value);
        return params;
    }
    static int Param(const std::vector<int>& p, size_t i, int fallback) {
        return i < p.size() && p[i] > 0 ? p[i] : fallback;
    }

    void Csi() {
        // seq = ESC '[' [leader] params intermediates final
        char final = seq.back();
        // A fill changes only the VT420 screen: a scroll still to be
        // decided waits for it.
        bool fFill = final == 'x' && seq.size() >= 4 && seq[seq.size() - 2] == '$' && seq[2] != '?';
        if (!fFill || pendingPageRows > 0)
            ResolveScroll();
        std::string_view body(seq);
        body.remove_prefix(2);
        body.remove_suffix(1);
        char leader = 0;
        if (!body.empty() && body.front() >= 0x3C && body.front() <= 0x3F) {
            leader = body.front();
            body.remove_prefix(1);
        }
        std::string_view inter;
        size_t paramEnd = body.find_first_not_of("0123456789;:");
        if (paramEnd != std::string_view::npos) {
            inter = body.substr(paramEnd);
            body = body.substr(0, paramEnd);
        }
        if (inter.find_first_not_of(" !\"#$%&'()*+,-./") != std::string_view::npos) {
            Before();
            PassUnknown();
            return;
        }
        std::vector<int> p = Params(body);
        if (leader == 0 && inter == "$" && final == '|') {
            PageColumns(Param(p, 0, 80));
            return;
        }
        FlushPageSize();
        if (leader == 0 && inter.empty())
            Ansi(final, p);
        else if (leader == '?' && inter.empty())
            Private(final, p);
        else if (leader == 0 && inter == "$" && final == 'x')
            Fill(p);
        else if (leader == 0 && inter == "$" && final == 'v')
            Copy(p);
        else
            PassUnknown();
    }

    void Ansi(char final, const std::vector<int>& p) {
        int n = Param(p, 0, 1);
        switch (final) {
        case 'H':
        case 'f': // cursor position
            Raw(seq);
            far.MoveTo(Param(p, 0, 1) - 1, Param(p, 1, 1) - 1);
            want.MoveTo(Param(p, 0, 1) - 1, Param(p, 1, 1) - 1);
            return;
        case 'm':
            Raw(seq);
            far.ApplySgr(p);
            want.ApplySgr(p);
            return;
        case 'J': // erase in display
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
            SyncCursor(For::Control);
            Raw(seq);
            for (Screen* s : {&want, &far}) {
                int r = s->row, c = s->col;
                switch (final) {
                case 'A': r -= n; break;
                case 'B': r += n; break;
                case 'C': c += n; break;
                case 'D': c -= n; break;
                case 'E': r += n; c = 0; break;
                case 'F': r -= n; c = 0; break;
                case 'G':
                case '`': c = n - 1; break;
                case 'd': r = n - 1; break;
                }
                s->MoveTo(r, c);
            }
            return;
        case 't':
            // DECSLPP: lines per page (24 and up; smaller values are window
            // operations of other terminals).
            if (p.size() == 1 && p[0] >= 24) {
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

    void Private(char final, const std::vector<int>& p) {
        if (final == 'r' && !p.empty() && p[0] == 1) {
            ++stats.Dropped; // DECPCTERM: the line adapter turns keys into scan codes
            return;
        }
        if (final != 'h' && final != 'l') {
            PassUnknown();
            return;
        }
        bool fSet = final == 'h';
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

    // DECCOLM: on a VT420 it resets the margins, erases the page and homes
    // the cursor; the far terminal gets the margins reset and the rest
    // comes from bringing its rows and cursor up to date.
    void ColumnMode(int cols) {
        if (options.fResizeRequests)
            SendResize(0, cols);
        else
            ++stats.Dropped;
        Raw(PageMargins());
        far.fCursorKnown = false;
        want.Clear();
        want.MoveTo(0, 0);
        MarkDirty(0, Rows() - 1);
    }

    void PageColumns(int cols) {
        if (!options.fResizeRequests) {
            FlushPageSize();
            ++stats.Dropped;
            return;
        }
        int rows = pendingPageRows;
        pendingPageRows = 0;
        SendResize(rows, cols);
    }

    // DECFRA: Pch; Pt; Pl; Pb; Pr.
    void Fill(const std::vector<int>& p) {
        // No character, or none a byte can name: the VT420 ignores the fill.
        int ch = p[0];
        if (ch <= 0 || ch > 0xFF) {
            ++stats.Dropped;
            return;
        }
        int top = Param(p, 1, 1) - 1, left = Param(p, 2, 1) - 1;
        int bottom = std::min(Param(p, 3, Rows()), Rows()) - 1;
        int right = std::min(Param(p, 4, Cols()), Cols()) - 1;
        ++stats.Fills;
        want.fWrapPending = false;
        if (top > bottom || left > right)
            return;
        Cell cell = MakeCell(GlyphOfByte(uint8_t(ch)), want.sgr);
        for (int r = top; r <= bottom; ++r)
            std::fill(want.Row(r) + left, want.Row(r) + right + 1, cell);
        MarkDirty(top, bottom);
    }

    // DECCRA: Pts; Pls; Pbs; Prs; Pps; Ptd; Pld; Ppd.
    void Copy(const std::vector<int>& p) {
        const int rows = Rows(), cols = Cols();
        int st = Param(p, 0, 1) - 1, sl = Param(p, 1, 1) - 1;
        int sb = std::min(Param(p, 2, rows), rows) - 1;
        int sr = std::min(Param(p, 3, cols), cols) - 1;
        int dt = Param(p, 5, 1) - 1, dl = Param(p, 6, 1) - 1;
        ++stats.Copies;
        want.fWrapPending = false;
        if (st > sb || sl > sr || dt >= rows || dl >= cols)
            return;
        int h = std::min(sb - st + 1, rows - dt);
        int w = std::min(sr - sl + 1, cols - dl);
        std::vector<Cell> source(size_t(h) * size_t(w));
        for (int r = 0; r < h; ++r)
            std::copy_n(want.Row(st + r) + sl, w, &source[size_t(r) * size_t(w)]);
        for (int r = 0; r < h; ++r)
            std::copy_n(&source[size_t(r) * size_t(w)], w, want.Row(dt + r) + dl);
        MarkDirty(dt, dt + h - 1);
        if (options.fScrollRegions && sl == 0 && dl == 0 && w == cols && dt != st)
            ScrollRows(st, dt, h);
    }

    // Whole rows st..st+h-1 now show at dt..dt+h-1 on the VT420. The far
    // terminal may move them too, with scrolling margins; whether that
    // leaves fewer bytes to write is decided once the fills that usually
    // follow a copy (the uncovered rows) have been seen, before anything
    // else reaches the far screen.
    // Margins around the whole page (DECSTBM 1;rows) rather than a reset to
    // the window: a far window taller than the page keeps scrolling within
    // the page's rows, as the line confines it.
    std::string PageMargins() const { return "\x1b[1;" + std::to_string(Rows()) + "r"; }

    void ScrollRows(int st, int dt, int h) {
        ResolveScroll();
        if (dt < st)
            pendingScroll = {dt, st + h - 1, st - dt, true};
        else
            pendingScroll = {st, dt + h - 1, dt - st, false};
    }

    void ResolveScroll() {
        if (pendingScroll.n == 0)
            return;
        const auto [top, bottom, n, fUp] = pendingScroll;
        pendingScroll = {};
        const int cols = Cols();
        // Bytes to bring a row up to date, roughly: a cursor move and a byte
        // per cell that differs.
        auto cost = [&](int r, const Cell* farRow) {
            int d = 0;
            const Cell* w = want.Row(r);
            for (int c = 0; c < cols; ++c)
                d += w[c] != kUnknown && w[c] != farRow[c];
            return d ? d + 6 : 0;
        };
        std::vector<Cell> blank(size_t(cols), kBlank);
        int stay = 0, scrolled = 0;
        for (int r = top; r <= bottom; ++r) {
            stay += cost(r, far.Row(r));
            int from = fUp ? r + n : r - n;
            scrolled += cost(r, from >= top && from <= bottom ? far.Row(from) : blank.data());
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
        far.fCursorKnown = false;
        far.fWrapPending = false;
        MarkDirty(top, bottom);
    }

    // ------------------------------------------------------------ parser

    void Feed(uint8_t b) {
        switch (state) {
        case State::Ground:
            if (b == 0x1B) {
                seq.assign(1, char(b));
                state = State::Escape;
            } else if (b >= 0x20 && b < 0x7F) {
                Glyph(b);
            } else if (b < 0x20) {
                Control(b);
            } else {
                Glyph(GlyphOfByte(b));
            }
            return;
        case State::Escape:
            if (b < 0x20) {
                // The monitor form: the control byte's glyph.
                state = State::Ground;
                Glyph(GlyphOfByte(b));
            } else if (b == 0x7F) {
                // ignored inside a sequence
            } else if (b >= 0x80) {
                Drop();
            } else {
                seq += char(b);
                if (b == '[') {
                    state = State::Csi;
                } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
                    // A string (OSC, DCS and the like): passed on to its end.
                    Before();
                    PassUnknown();
                    state = State::String;
                } else if (b <= 0x2F) {
                    state = State::EscapeIntermediate;
                } else {
                    state = State::Ground;
                    Escape();
                }
            }
            return;
        case State::EscapeIntermediate:
        case State::Csi:
        case State::CsiOverlong:
            if (b == 0x1B) {
                Drop(); // cut short by the next sequence
                seq.assign(1, char(b));
                state = State::Escape;
            } else if (b == 0x18 || b == 0x1A || b >= 0x80) {
                Drop(); // cancelled (CAN, SUB) or broken
            } else if (b < 0x20) {
                // A control inside a sequence acts and the sequence goes on.
                Control(b);
            } else if (b == 0x7F) {
                // ignored inside a sequence
            } else if (state == State::EscapeIntermediate) {
                seq += char(b);
                if (b >= 0x30) {
                    state = State::Ground;
                    Escape();
                } else if (seq.size() > 16) {
                    state = State::CsiOverlong;
                }
            } else if (b >= 0x40) {
                seq += char(b);
                if (state == State::CsiOverlong) {
                    Drop();
                } else {
                    state = State::Ground;
                    Csi();
                }
            } else if (state == State::Csi) {
                seq += char(b);
                if (seq.size() > 64)
                    state = State::CsiOverlong; // longer than any sequence the screens follow
            }
            return;
        case State::String:
            out += char(b);
            if (b == 0x1B)
                state = State::StringEscape;
            else if (b == 0x07 || b == 0x18 || b == 0x1A)
                state = State::Ground;
            return;
        case State::StringEscape:
            out += char(b);
            state = b == 0x1B ? State::StringEscape : b == '\\' ? State::Ground : State::String;
            return;
        }
    }

    // A sequence cancelled, cut short or too long: nothing of it goes on.
    void Drop() {
        ++stats.Dropped;
        seq.clear();
        state = State::Ground;
    }
};

Rewriter::Rewriter(int rows, int cols, RewriterOptions options)
    : impl_(std::make_unique<Impl>(rows, cols, options)) {}

Rewriter::~Rewriter() = default;

void Rewriter::Resize(int rows, int cols) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& s = *impl_;
    s.want.SetSize(rows, cols, kUnknown);
    s.far.SetSize(rows, cols, kUnknown);
    s.far.fCursorKnown = false;
    s.dirty.assign(size_t(s.want.rows), 0);
    s.fAnyDirty = false;
    s.pendingScroll = {};
    s.pendingPageRows = 0;
}

void Rewriter::EraseOnNextWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->fErasePending = true;
}

std::string Rewriter::Filter(std::string_view driverBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& s = *impl_;
    s.out.clear();
    if (s.fErasePending) {
        s.fErasePending = false;
        s.BlankSafe();
        s.Raw("\x1b[2J");
        s.far.SetSize(s.Rows(), s.Cols(), kBlank);
        s.far.fCursorKnown = false;
        s.MarkDirty(0, s.Rows() - 1);
    }
    for (char ch : driverBytes)
        s.Feed(uint8_t(ch));
    s.Settle();
    s.stats.BytesIn += driverBytes.size();
    s.stats.BytesOut += s.out.size();
    return std::move(s.out);
}

void Rewriter::Rewrite(const uint8_t* p, size_t n, std::string& out) {
    out += Filter(std::string_view(reinterpret_cast<const char*>(p), n));
}

RewriterStatistics Rewriter::Statistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->stats;
}

} // namespace host
