// The rewriting stage's state and procedures, shared by its units: the
// parser of the driver's bytes (rewriter.cpp), what each control does to the
// two screens (rewriter_controls.cpp) and how the far terminal is brought up
// to date (rewriter_output.cpp).
#pragma once

#include "host/rewriter.h"
#include "host/rewriter_screen.h"

#include <string>
#include <string_view>
#include <vector>

namespace host {

struct Rewriter::Impl {
    using Screen = rewrite::Screen;
    using Cell = rewrite::Cell;
    static constexpr Cell kUnknown = rewrite::kUnknown;
    static constexpr uint8_t kShown = rewrite::kShown;
    RewriterOptions options;
    Screen want;                // what a VT420 shows for the driver's bytes
    Screen far;                 // what the far terminal shows for the bytes sent to it
    std::vector<uint8_t> dirty; // per row: want and far may differ
    bool fAnyDirty = false;
    RewriterStatistics stats;
    std::string out;

    enum class State { Ground, Escape, EscapeIntermediate, Csi, CsiOverlong, String, StringEscape };
    State state = State::Ground;
    std::string seq;            // bytes of the control sequence being read
    int pendingPageRows = 0;    // DECSLPP seen, its resize request not yet sent
    bool fErasePending = false; // EraseOnNextWrite: the window goes blank first
    // The far terminal's window width; 0: not known, taken as the page's.
    int windowCols = 0;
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
    // The far terminal wraps somewhere other than the page's right edge (a
    // window of another width, whose terminal may ignore left and right
    // margins): nothing relies on its autowrap there.
    bool EdgeWrapUnreliable() const { return windowCols != 0 && windowCols != Cols(); }

    char32_t GlyphOfByte(uint8_t b) const;

    // ------------------------------------------------------------ dirty rows

    void MarkDirty(int r0, int r1);
    // Both screens scrolled alike: rows that differed have moved.
    void Scrolled();

    // ------------------------------------------------------------ far side

    void Raw(std::string_view bytes) { out.append(bytes); }

    void SendSgr(uint8_t to);
    // The far terminal's rendition right for a cell: exactly, or for a blank
    // only in what a blank shows.
    void SgrForCell(uint8_t rendition, bool fBlank);
    // Before anything that brings in blank cells on the far terminal.
    void BlankSafe() { SendSgr(uint8_t(far.sgr & ~kShown)); }

    // Moves the far cursor to (r, c) with the fewest bytes. fForPrint: a glyph
    // follows, so a pending wrap that lands there does as well.
    void SendMove(int r, int c, bool fForPrint);

    // Writes a glyph at the far cursor in the far rendition, keeping the
    // last cell of the screen from scrolling it.
    void SendGlyph(char32_t glyph);
    // A glyph written at the far cursor: its screen changed as the far
    // terminal's does; true when it scrolled.
    bool FarPrint(char32_t glyph);

    // What the cursor is placed for: a glyph, which has to land in the same
    // cell on both screens; a control or erase, before which the far cursor
    // is never left with a wrap pending, since terminals disagree about what
    // they do with one there; or the end of a write, when the cell is enough.
    enum class For { Glyph, Control, Rest };

    // The far cursor where the VT420's is, for what follows.
    void SyncCursor(For what);

    // ------------------------------------------------------------ bringing rows up to date

    void SyncRow(int r);

    // Brings every row that differs up to date, then puts the cursor and the
    // rendition where the driver left them.
    void Settle();

    // ------------------------------------------------------------ page size

    void SendResize(int rows, int cols);
    // Before anything reaches the far terminal: what is still to be decided
    // or sent, in the order it came.
    void Before();
    void FlushPageSize();

    // ------------------------------------------------------------ driver input

    void Glyph(char32_t glyph);

    void Control(uint8_t b);

    // A sequence passed on that the screens do not follow.
    void PassUnknown();

    void Escape();

    static std::vector<int> Params(std::string_view body);
    static int Param(const std::vector<int>& p, size_t i, int fallback);

    void Csi();

    void Ansi(char final, const std::vector<int>& p);

    void Private(char final, const std::vector<int>& p);

    // DECCOLM: on a VT420 it resets the margins, erases the page and homes
    // the cursor; the far terminal gets the margins reset and the rest
    // comes from bringing its rows and cursor up to date.
    void ColumnMode(int cols);

    void PageColumns(int cols);

    // DECFRA: Pch; Pt; Pl; Pb; Pr.
    void Fill(const std::vector<int>& p);

    // DECCRA: Pts; Pls; Pbs; Prs; Pps; Ptd; Pld; Ppd.
    void Copy(const std::vector<int>& p);

    // Whole rows st..st+h-1 now show at dt..dt+h-1 on the VT420. The far
    // terminal may move them too, with scrolling margins; whether that
    // leaves fewer bytes to write is decided once the fills that usually
    // follow a copy (the uncovered rows) have been seen, before anything
    // else reaches the far screen.
    // Margins around the whole page (DECSTBM 1;rows) rather than a reset to
    // the window: a far window taller than the page keeps scrolling within
    // the page's rows, as the line confines it.
    std::string PageMargins() const { return "\x1b[1;" + std::to_string(Rows()) + "r"; }

    void ScrollRows(int st, int dt, int h);

    void ResolveScroll();

    // ------------------------------------------------------------ parser

    void Feed(uint8_t b);

    // A sequence cancelled, cut short or too long: nothing of it goes on.
    void Drop();
};

} // namespace host
