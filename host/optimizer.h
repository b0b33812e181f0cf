// The line optimizer: an output stage that re-encodes each write of the
// driver (or of the rewriting stage) into the cheapest bytes that leave the
// far terminal in exactly the state the stage's input would have left it in:
// cells and their renditions, the cursor with its pending wrap, the current
// rendition, autowrap and the cursor's visibility.
//
// It keeps two screens (optimizer_screen.h): the one its input has made so
// far, and the one the far terminal shows. Glyphs, erases and cursor moves
// change only the first; the cells where the two differ are sent at the end
// of the write, or before anything that needs them in place (a scroll, a
// rectangle copy, a control the optimizer does not follow), by the cheapest
// means the cost model knows (optimizer_cost.h): cursor moves by CR, LF, BS,
// CUU/CUD/CUF/CUB, CUP or known cells sent again; blanks by ECH or EL; a fill
// by DECFRA only where that is shorter; renditions by the shortest SGR. Then
// the cursor, the rendition, autowrap and the cursor's visibility are put
// where the input left them. Nothing is held back past a write (a control
// sequence cut at its end goes out as it came, once everything before it is
// in place), and nothing moves from one write into another.
//
// Whenever it cannot be sure of the far terminal (a sequence it does not
// follow, a page-size or column-mode change, a byte of unknown effect,
// Forget()), the optimizer forgets what it knew and passes its input through
// unchanged until the input tells it again: a cursor position, a rendition
// reset, an erase or the cells written.
//
// Usage, one per line, called on one thread:
//   host::LineOptimizer optimizer(rows, columns, options);
//   optimizer.Rewrite(p, n, out);   // per write
#pragma once

#include "host/linepd.h"
#include "host/optimizer_screen.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host {

struct LineOptimizerOptions {
    // The far terminal has the VT420's rectangle functions: a fill may go as
    // DECFRA (and the input's DECCRA passes). Off for the rewriting stage's
    // output, which has none.
    bool fRectangles = true;
    // Glyphs are UTF-8 (the rewriting stage's output) rather than one
    // code-page byte each.
    bool fUtf8 = false;
    // The far terminal's screen is the page (a VT420, whose page the driver
    // sets): a DECCRA may leave out the page's last row and column, which
    // are its defaults. A window larger than the page (a modern terminal
    // kept to the page by margins) takes its own edges for them.
    bool fScreenIsPage = true;
};

struct LineOptimizerStatistics {
    uint64_t Writes = 0;      // calls of Rewrite
    uint64_t BytesIn = 0;     // bytes given to Rewrite
    uint64_t BytesOut = 0;    // bytes it produced
    uint64_t Forgotten = 0;   // times the far terminal's state was given up
    uint64_t PassedBytes = 0; // input bytes passed through unchanged
    uint64_t Fills = 0;       // DECFRA sent
};

class LineOptimizer final : public OutputStage {
  public:
    // rows and columns: the far terminal's page; values below 1 count as 1.
    LineOptimizer(int rows, int columns, LineOptimizerOptions options = {});

    // Appends the optimized form of one write [p, p + n) to out.
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override;

    // The far terminal's state is no longer known (a break on the line, a
    // new connection): pass through until the input tells it again. Takes
    // effect before the next write; safe from any thread.
    void Forget();
    // The far terminal's page is now rows x columns and what it shows is not
    // known (its window changed). Takes effect before the next write; safe
    // from any thread.
    void Resize(int rows, int columns);
    // The far terminal's window is columns wide (0: as wide as the page). A
    // terminal of another width than the page wraps at its own edge, not the
    // page's, so its cursor is not taken to wrap there. Takes effect before
    // the next write; safe from any thread.
    void SetWindowColumns(int columns);

    LineOptimizerStatistics Statistics() const;

  private:
    enum class Parse : uint8_t { Ground, Escape, Csi, Other, String, StringEscape };

    // Input.
    void Byte(uint8_t b);
    size_t SequenceRun(const uint8_t* p, size_t n);
    size_t WholeCsi(const uint8_t* p, size_t n);
    void Control(uint8_t b);
    void ControlInSequence(uint8_t b);
    void Glyph(uint32_t glyph);
    void CsiDispatch(uint8_t final);
    void SequenceEnd();
    unsigned Param(size_t i, unsigned fallback) const {
        return ParamEmpty(i) ? fallback : unsigned(params_[i]);
    }
    bool ParamEmpty(size_t i) const { return i >= paramCount_ || params_[i] < 0; }

    // Both screens at once: what the far terminal gets unchanged.
    void PassThrough(const char* p, size_t n);
    enum : unsigned {
        kForgetCells = 1,
        kForgetCursor = 2,
        kForgetRendition = 4,
        kForgetModes = 8,
        kForgetAll = 15,
    };
    void ForgetBoth(unsigned what = kForgetAll);

    // Output (optimizer_encode.cpp).
    // Columns from..to of row may differ from the far terminal's.
    void MarkDirty(int row, int from, int to) {
        int16_t& lo = dirtyLo_[size_t(row)];
        int16_t& hi = dirtyHi_[size_t(row)];
        if (lo < 0 || from < lo)
            lo = int16_t(from);
        if (to > hi)
            hi = int16_t(to);
        fDirty_ = true;
    }
    void SyncCells();
    void ErasePageIfShorter(bool fForce);
    void EraseBelowIfShorter();
    void CopyRowsIfShorter();
    void SyncRow(int row);
    void SyncModes();
    void SyncCursor();
    void SyncRendition();
    void SyncAll();
    bool SaveCursorIfShorter();
    void Fill(int top, int left, int bottom, int right, uint32_t glyph);
    void WriteCell(int row, int column);
    void ScrollAtBottom();

    bool Optimizing() const {
        return want_.fCursorKnown && want_.RenditionFullyKnown() &&
               want_.Autowrap != opt::Mode::Unknown;
    }
    // The last row and column a DECCRA may leave out as its defaults; 0
    // (none may be left out) where the far screen is not the page.
    int DefaultBottom() const { return options_.fScreenIsPage ? want_.Rows : 0; }
    int DefaultRight() const { return options_.fScreenIsPage ? want_.Columns : 0; }

    LineOptimizerOptions options_;
    opt::OptScreen want_;                    // what the input has made of the screen
    opt::OptScreen far_;                     // what the far terminal shows
    std::vector<int16_t> dirtyLo_, dirtyHi_; // per row: columns that may differ, or -1
    bool fDirty_ = false;
    bool fPageErased_ = false; // the input erased the page since the cells were last sent
    // The far cursor saved by DECSC before the cells went, to come back to
    // by DECRC; never once the input saves or restores a cursor itself.
    bool fInputSavesCursor_ = false;
    int savedRow_ = 0, savedColumn_ = 0;
    uint8_t savedRendition_ = 0;
    // Rows copied on the far terminal: per row of the input, the far row
    // that holds it already (-1: none).
    std::vector<int16_t> rowSource_;
    // Scrolling (top/bottom) or left/right margins that leave part of the
    // page out are in force: everything passes unchanged.
    bool fMarginRows_ = false, fMarginColumns_ = false;
    std::string* pOut_ = nullptr; // the current write's output

    // The control sequence being read: its bytes so far (bounded) and its
    // parameters.
    Parse parse_ = Parse::Ground;
    std::string sequence_;
    bool fSequenceSent_ = false; // cut at the end of a write: already sent as it came
    char private_ = 0;
    std::string intermediates_;
    static constexpr size_t kMaxParams = 16;
    int params_[kMaxParams];
    size_t paramCount_ = 0;
    bool fParamsBad_ = false;
    // A UTF-8 glyph being read (UTF-8 mode).
    uint32_t utf8Glyph_ = 0;
    int utf8Left_ = 0;

    void TakeRequests();

    mutable std::mutex statsMutex_; // guards the statistics and the requests
    bool fForgetWanted_ = false;
    int resizeRows_ = 0, resizeColumns_ = 0; // 0: none wanted
    int windowColumns_ = 0;                  // SetWindowColumns' width, 0: the page's
    LineOptimizerStatistics stats_;
    LineOptimizerStatistics pending_; // this write's, merged at its end
};

// Two stages one after the other, as one: what the first makes of a write is
// what the second gets.
class ChainedStage final : public OutputStage {
  public:
    ChainedStage(OutputStage* pFirst, OutputStage* pSecond) : pFirst_(pFirst), pSecond_(pSecond) {}
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override {
        middle_.clear();
        pFirst_->Rewrite(p, n, middle_);
        pSecond_->Rewrite((const uint8_t*)middle_.data(), middle_.size(), out);
    }

  private:
    OutputStage* pFirst_;
    OutputStage* pSecond_;
    std::string middle_;
};

} // namespace host
