// The rewriting output stage: the driver's VT420 byte stream made fit for a
// terminal that lacks the VT420's rectangle functions, page-size controls and
// PC-Term mode and shows UTF-8 instead of code-page bytes (xterm in its
// default mode, GNOME Terminal, Konsole, the Linux console, tmux).
//
// The stage keeps two screens of the same size, each with every cell's glyph
// and rendition, the cursor (with the pending wrap after a write into the last
// column), autowrap and the current rendition:
//   - the screen a VT420 would show for the driver's bytes unchanged, and
//   - the screen the far terminal shows, fed only by the bytes sent to it.
// What the far terminal understands passes byte for byte and changes both.
// The rest is turned into something it understands:
//   - DECFRA (fill) and DECCRA (copy) change only the VT420 screen; before the
//     call returns, the rows that differ are brought up to date with plain
//     writes of their glyphs in their renditions (ECH or EL for blanks where
//     that is shorter; the last cell of the screen with autowrap off, so that
//     the terminal never scrolls). A copy takes its cells as they stood before
//     it, so overlapping copies are right in either direction; a copy that
//     moves whole rows up or down also moves them on the far terminal with
//     scrolling margins and delete/insert line, so that only the rows it
//     uncovers have to be written (decided after the fills that follow the
//     copy in the same write). Then the cursor and the rendition are put back
//     where the driver's next bytes expect them.
//   - DECSLPP, DECSCPP and DECCOLM become one resize request (CSI 8;r;c t)
//     when the far terminal honours them (an option), else they are dropped;
//     DECCOLM also does what it does on a VT420: resets the margins, erases
//     the page and homes the cursor.
//   - DECPCTERM and KAM set (keyboard locked) are dropped; KAM reset and
//     DECAWM pass.
//   - code-page bytes (0x80 to 0xFF and 0x7F), control bytes the VT420 shows
//     as glyphs (those that are not monitor bytes) and the two-byte monitor
//     form (ESC and a control byte) become the UTF-8 of their glyph in the
//     current code page (rt::ByteToWide, or the function given in the
//     options).
//   - erases and scrolls that would bring in blank cells while underline or
//     reverse is in force are preceded by switching those off, since modern
//     terminals disagree about which renditions blank cells take and a VT420
//     gives them none; the rendition comes back before the next glyph.
//   - terminals also disagree about a pending wrap (tmux keeps the cursor
//     past the last column, where an erase erases nothing): before a control
//     or an erase the far cursor is put on the cell itself, and before a
//     glyph where the VT420's next glyph lands.
//   - a far window of another width than the page's wraps at its own edge,
//     whatever margins it was given: there a glyph in the page's last column
//     is followed by an explicit move to the next row (CR LF where that
//     lands), never by the terminal's own wrap (SetWindowColumns).
// Glyphs show one cell wide. A fill's character is taken as a byte of the
// code page even where the VT420 only fills with its graphic sets (it
// ignores code-page letters 0x80-0x9F as fill characters, and shows nothing
// for control bytes other than monitor bytes): the far terminal shows what
// the console holds.
// Nothing is held back past a call except an incomplete control sequence at
// its very end, which is completed by the next call.
//
// Usage, one per line (as the line PD's OutputStage, built by its
// MakeRewriter with the far terminal's size):
//   host::Rewriter rewriter(rows, cols, options);
//   std::string line = rewriter.Filter(driverBytes);   // per driver write
//   rewriter.Resize(rows, cols);                        // the terminal's window changed
// Filter, Resize and Statistics may be called from different threads; they
// are serialised inside.
#pragma once

#include "host/linepd.h"
#include "wd/host/nt.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

struct RewriterOptions {
    // The far terminal honours xterm's resize request "\x1b[8;rows;colst":
    // page-size and column-mode controls are sent as one. Otherwise they are
    // dropped and the session learns the terminal's size from the host.
    bool fResizeRequests = false;
    // The far terminal has scrolling margins and delete/insert line (DECSTBM,
    // DL, IL), as every VT100-class terminal does: whole-row copies are
    // scrolled on it instead of written out.
    bool fScrollRegions = true;
    // The far terminal is a modern one: the driver's bold is turned around
    // (modern_sgr.h), so that normal text shows plain and bright text bold.
    bool fBrightBold = false;
    // The glyph a code-page byte shows; null means rt::ByteToWide.
    WCHAR (*pByteToWide)(UCHAR Byte) = nullptr;
};

struct RewriterStatistics {
    uint64_t BytesIn = 0;        // driver bytes given to Filter
    uint64_t BytesOut = 0;       // bytes Filter returned
    uint64_t Fills = 0;          // DECFRA rewritten
    uint64_t Copies = 0;         // DECCRA rewritten
    uint64_t ScrolledCopies = 0; // of those, moved on the far terminal by scrolling
    uint64_t ResizeRequests = 0; // resize requests sent
    uint64_t Dropped = 0;        // controls dropped (page size without resize, PC-Term, KAM set)
    uint64_t Unknown = 0;        // sequences passed on that the screens do not follow
    uint64_t RowsWritten = 0;    // rows brought up to date by writes
};

class Rewriter final : public OutputStage {
  public:
    // rows and cols: the far terminal's size; values below 1 count as 1.
    Rewriter(int rows, int cols, RewriterOptions options = {});
    ~Rewriter() override;
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // The far terminal's window changed to rows x cols. What it shows now is
    // not known: cells are taken as unknown until written or erased, and the
    // next cursor-relative output is preceded by a cursor position.
    void Resize(int rows, int cols);

    // The far terminal's window may show more than the page, and what lies
    // outside it is not known (a terminal that grows its window may bring
    // back lines it had scrolled off): the next write starts by erasing the
    // whole window, with no rendition that shows on a blank.
    void EraseOnNextWrite();

    // The far terminal's window is cols wide (0: not known, taken as the
    // page's width). Where that differs from the page's width, the far
    // terminal wraps at its own edge (tmux and VT100-class terminals ignore
    // left and right margins): a glyph in the page's last column is never
    // left to wrap, and the cursor goes to the next row by itself.
    void SetWindowColumns(int cols);

    // The bytes of one driver write in, the bytes for the far terminal out.
    std::string Filter(std::string_view driverBytes);

    // OutputStage: appends Filter's result for [p, p + n) to out.
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override;

    RewriterStatistics Statistics() const;

  private:
    struct Impl;
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

} // namespace host
