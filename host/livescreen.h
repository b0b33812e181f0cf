// The console's live screen: libvterm's state layer (parser, cursor, modes,
// pen) fed with the child's output, writing into the host's own cells. The
// page is a ring of rows, so that a scroll of the whole console is a new top
// row plus the blank rows that come in. A row gets cells of its own only
// when something other than a blank is put in it, and gives them up when it
// is cleared whole; the alternate screen exists only while a program uses it
// (entering it always clears it). Damage is kept per row (the first
// and last changed column), and the scrolls and moves libvterm made are kept
// for the console's next update, which repeats them on the record the driver
// reads and copies over only the damaged cells.
//
// Text is most of what programs write, and libvterm spends far more on a
// character than the cell it fills is worth. A run of printable ASCII with
// its returns and line feeds, where nothing but the cursor, the wrap and a
// scroll of the whole screen can happen, is put into the cells here: the
// scan of the output follows the few modes that would make such a run do
// anything else, libvterm puts the run's first character (which proves its
// parser stands in text and shows the pen), and the cursor is handed back
// to it before the run's last character, so that it goes on exactly as if
// it had put every one.
//
// Threads: everything here runs under the console owner's libvterm-side lock.
#pragma once

#include "wd/host/records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <vterm.h>

namespace host {

// A cell's colours and rendition before the screen's reverse video is
// applied: bits 0-3 the console foreground (bold already brightened), 4-7
// the console background (all four bits, which a reversed cell needs),
// bit 8 blink, bit 9 reverse.
using PenCode = uint16_t;
inline constexpr PenCode kPenBlink = 0x100;
inline constexpr PenCode kPenReverse = 0x200;
// Bit 10: a character a selective erase leaves (DECSCA), never shown.
inline constexpr PenCode kPenProtected = 0x400;
// The pen of a cleared screen: light grey on black.
inline constexpr PenCode kBlankPen = 0x07;

// The console attribute a pen shows: the foreground in bits 0-3, the
// background's colour (without intensity) in bits 4-6, blink in bit 7.
inline USHORT PenAttribute(PenCode pen, bool fScreenReversed) {
    unsigned fg = pen & 0xF, bg = (pen >> 4) & 0xF;
    if (((pen & kPenReverse) != 0) != fScreenReversed) {
        unsigned t = fg;
        fg = bg;
        bg = t;
    }
    return (USHORT)(fg | ((bg & 0x7) << 4) | ((pen & kPenBlink) ? 0x80 : 0));
}

// The console colour (0-15) of a libvterm colour; pState converts palette
// and RGB values.
unsigned ConsoleColour(const VTermState* pState, VTermColor colour);

// A cell nothing was written to since it was cleared; it shows as a blank.
inline constexpr WCHAR kErased = 0;
inline WCHAR ShownChar(WCHAR c) {
    return c == kErased ? u' ' : c;
}

// A move libvterm made: the region it happened in (exclusive ends, console
// coordinates) and the distance, composed with the moves before it where
// possible.
struct ScreenMove {
    int Top, Bottom, Left, Right;
    int Down, RightBy;
};

// What changed in the cells of one row: columns First to Last (inclusive);
// First > Last when nothing did.
struct RowDamage {
    uint16_t First, Last;
};

// A cursor position control (CUP) for a cell (from 0), written to buffer
// (kPositionBytes at most); its length.
inline constexpr size_t kPositionBytes = 24;
size_t FormatPosition(char* buffer, unsigned row, unsigned column);

// The cursor position control (CUP) that puts libvterm's cursor back where a
// resize to columns x rows left it, inside the screen; sent after the scroll
// region is reset at a resize.
std::string CursorPositionAfterResize(VTermState* pState, unsigned columns, unsigned rows);

// Converts the characters of a cell (a base and any combining marks, zero
// ended) into the one 16-bit character the console holds. Printable ASCII
// alone in a cell is taken as itself without a call.
using GlyphConverter = WCHAR (*)(const uint32_t* pChars, void* pContext);

class LiveScreen {
  public:
    LiveScreen(unsigned columns, unsigned rows, GlyphConverter convert, void* pConvertContext);
    ~LiveScreen();
    LiveScreen(const LiveScreen&) = delete;
    LiveScreen& operator=(const LiveScreen&) = delete;

    // The child's output, any amount at once.
    void Write(const void* pBytes, size_t count);
    void Key(int vtermKey, int vtermModifier);
    void Char(uint32_t codepoint, int vtermModifier);
    // Bytes libvterm produced for the child (keys, answers to queries).
    std::string TakeInput();
    // A new size: the cells that still fit stay, as libvterm's own screen
    // keeps them (rows shrinking below the cursor scroll up); the scroll
    // region becomes the whole screen.
    void Resize(unsigned columns, unsigned rows);

    unsigned Columns() const { return columns_; }
    unsigned Rows() const { return rows_; }

    // Row y of the screen: its characters (kErased for cleared cells) and
    // pens, Columns() long. A blank row shows the screen's shared blanks.
    const WCHAR* RowChars(unsigned y) const {
        const uint16_t* cells = page_->Rows[Slot(y)].get();
        return cells ? cells : blank_.data();
    }
    const PenCode* RowPens(unsigned y) const {
        const uint16_t* cells = page_->Rows[Slot(y)].get();
        return (cells ? cells : blank_.data()) + columns_;
    }
    bool Reversed() const { return fReversed_; }
    // The cell's character and console attribute; blank outside the screen.
    void Cell(unsigned x, unsigned y, WCHAR& ch, USHORT& attribute) const;

    // Changes since the last TakeChanges: the damage of row y, the moves in
    // order (empty after too many: then every row is damaged), the bells.
    RowDamage Damage(unsigned y) const { return damage_[Slot(y)]; }
    bool AnyDamage() const { return fAnyDamage_; }
    const std::vector<ScreenMove>& Moves() const { return moves_; }
    unsigned Bells() const { return bells_; }
    // Moves given up on because there were too many.
    uint64_t MovesDropped() const { return movesDropped_; }
    // Forgets the damage, the moves and the bells.
    void TakeChanges();
    // Every row is damaged in full (a move was not repeated on the record).
    void DamageAll();

    void Cursor(int& x, int& y) const;
    bool CursorVisible() const { return fCursorVisible_; }
    // Runs of text through libvterm alone (false), for comparisons.
    void SetFastText(bool fOn) { fFastText_ = fOn; }
    // Bytes of text put into the cells without libvterm.
    uint64_t FastTextBytes() const { return fastBytes_; }
    // Cells the rows of both pages hold of their own, for size checks.
    size_t CellCount() const;
    bool AlternateActive() const { return page_ == &alternate_; }

  private:
    // A row's cells: Columns() characters, then Columns() pens.
    using RowCells = std::unique_ptr<uint16_t[]>;
    // One page: rows in ring order, Top the slot of row 0; a null row is
    // blank (every cell kErased in kBlankPen).
    struct Page {
        std::vector<RowCells> Rows;
        unsigned Top = 0;
    };

    static int OnPutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user);
    static int OnMoveCursor(VTermPos pos, VTermPos oldpos, int visible, void* user);
    static int OnScrollRect(VTermRect rect, int downward, int rightward, void* user);
    static int OnMoveRect(VTermRect dest, VTermRect src, void* user);
    static int OnErase(VTermRect rect, int selective, void* user);
    static int OnSetPenAttr(VTermAttr attr, VTermValue* val, void* user);
    static int OnSetTermProp(VTermProp prop, VTermValue* val, void* user);
    static int OnBell(void* user);
    static int OnResize(int rows, int cols, VTermPos* delta, void* user);
    static void OnOutput(const char* s, size_t len, void* user);

    void Feed(const char* pBytes, size_t count);
    void Scan(const char* bytes, size_t count);
    // The scan of the child's output (what the fast path needs to know of
    // libvterm's modes, and what libvterm must not be given).
    void Escape(unsigned char c, const char* bytes, size_t i, size_t& start);
    void String(unsigned char c);
    void ControlSequence(unsigned char c, const char* bytes, size_t i, size_t& start);
    void EscapeDone(unsigned char final);
    bool ControlSequenceDone(unsigned char final);
    void KeepCursorOnScreen(const char* bytes, size_t i, size_t& start);
    void Control(unsigned char c);
    void HardReset();
    bool FastTextAllowed() const;
    // Puts the run of text bytes[i, end) into the cells where it can; bytes
    // before start are libvterm's already. Returns how far libvterm has
    // been given or has been brought; stopped is that place when the fast
    // path stopped there before the run's end and may go on after it (0
    // otherwise).
    size_t FastText(const char* bytes, size_t start, size_t i, size_t end, size_t& stopped);
    // libvterm's cursor to a cell, with no wrap pending there.
    void PlaceCursor(unsigned row, unsigned column);
    // A scroll of the whole screen, up (lines > 0: a line feed at the
    // bottom) or down.
    void ScrollPage(int lines);

    // The storage row of screen row y (< rows_): no division on the hot path.
    unsigned Slot(unsigned y) const {
        unsigned slot = page_->Top + y;
        return slot >= rows_ ? slot - rows_ : slot;
    }
    void BlankPage(Page& page);
    // The cells of screen row y, made (blank) if the row had none.
    uint16_t* OwnRow(unsigned y) {
        RowCells& cells = page_->Rows[Slot(y)];
        return cells ? cells.get() : MakeRow(cells);
    }
    uint16_t* MakeRow(RowCells& cells);
    // Row y becomes blank: its cells are given up.
    void ReleaseRow(unsigned y);
    void Fill(int top, int bottom, int left, int right, PenCode pen, bool fSelective = false);
    // Cuts a rectangle to the screen; false when nothing is left.
    bool OnScreen(VTermRect& rect) const;
    void Copy(VTermRect dest, VTermRect src);
    void Rotate(int up);
    void MarkCells(unsigned y, unsigned first, unsigned last);
    void MarkRowsWhole(int top, int bottom);
    void AddMove(const ScreenMove& move);
    void ResizePage(Page& page, unsigned columns, unsigned rows, int scrolledUp);
    bool RowBlank(unsigned y) const;
    // libvterm's screen clears cells in the whole pen, rendition included.
    PenCode ErasePen() const { return pen_; }

    VTerm* vt_ = nullptr;
    VTermState* state_ = nullptr;
    unsigned columns_, rows_;
    GlyphConverter convert_;
    void* pConvertContext_;

    Page primary_, alternate_; // alternate_ has rows only while active
    Page* page_ = &primary_;
    // The cells of a blank row (as RowCells), and a few cells given up,
    // kept for the next row that needs them (a line feed at the bottom
    // clears one row and writes into it).
    std::vector<uint16_t> blank_;
    std::vector<RowCells> spare_;

    // The pen libvterm writes with.
    unsigned foreground_ = 7, background_ = 0; // console colours
    bool fBold_ = false, fBlink_ = false, fReverse_ = false;
    PenCode pen_ = kBlankPen;

    bool fReversed_ = false; // the whole screen in reverse video
    bool fCursorVisible_ = true;

    std::vector<RowDamage> damage_; // by slot of the active page
    bool fAnyDamage_ = false;
    std::vector<ScreenMove> moves_;
    bool fMovesOverflow_ = false;
    unsigned bells_ = 0;
    uint64_t movesDropped_ = 0;

    std::string input_;

    // Where the child's output stands in an escape sequence, and the width
    // of the last character libvterm put (what a repeat steps by).
    // Swallow: a control sequence with more parameters than libvterm holds,
    // cancelled and dropped up to its final byte. String: an OSC or DCS.
    enum class Scan : uint8_t { Ground, Escape, Csi, Swallow, String } scan_ = Scan::Ground;
    unsigned csiSeparators_ = 0; // ';' and ':' in the control sequence so far
    int lastGlyphWidth_ = 0;

    // The sequence being scanned: an escape's intermediates (the first and
    // how many), a control sequence's leader, part (0: leader, 1:
    // parameters, 2: intermediates), parameters and intermediates.
    static constexpr unsigned kMaxScanned = 17;
    unsigned char escapeFirst_ = 0;
    uint8_t escapeIntermediates_ = 0;
    unsigned char csiLeader_ = 0;
    uint8_t csiLeaders_ = 0, csiPart_ = 0, csiIntermediates_ = 0;
    bool fCsiLong_ = false; // a parameter too long to be sure of its value
    uint32_t csiParameters_[kMaxScanned] = {};
    bool csiGiven_[kMaxScanned] = {};

    // What the scan knows of libvterm's modes. Each errs only towards what
    // keeps the fast path off.
    struct TextModes {
        bool G0Ascii = true;      // G0 holds ASCII
        bool GlIsG0 = true;       // and is the set text is taken from
        bool Insert = false;      // IRM
        bool AutoWrap = true;     // DECAWM
        bool NewLine = false;     // LNM: a line feed returns too
        bool LeftRight = false;   // DECLRMM
        bool WholeRegion = true;  // the scroll region is the whole screen
        bool DoubleLines = false; // a line may be double width or height
        bool DefaultTabs = true;  // tab stops every eight columns
        bool Unsure = false;      // a mode sequence the scan could not read
    } modes_;
    bool fFastText_ = true;
    // The last text byte the scan saw was not ASCII: libvterm may be in the
    // middle of a character.
    bool fHighText_ = false;
    uint64_t fastBytes_ = 0;
    // A UTF-8 character the last write cut short (with the few high bytes
    // before it).
    char held_[8] = {};
    uint8_t heldCount_ = 0;

    // The last glyph libvterm put, for the check of a fast run's first one.
    struct PutGlyph {
        bool Seen = false;
        bool Plain = false; // one character, one cell wide
        bool Protected = false;
        uint32_t Char = 0;
        int Row = 0, Column = 0;
    } put_;
};

} // namespace host
