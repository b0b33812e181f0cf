// The session's console: the child's output goes into the live screen
// (libvterm's state layer writing into the host's own cells), and the host
// keeps apart from it the screen-information record (SCREENINFO) the driver
// reads. An update brings that record up to date with the live screen and
// hands the driver the net change since the last update: whole-screen and
// rectangle scrolls, changed regions, one beep, the cursor, a new video mode.
// Between updates the live screen may run on freely, so a slow line never
// holds up the child and a burst costs one update per interval.
//
// Threads: Write, Key, Char, Resize and TakeInput change or read the live
// screen; Sync reads it and writes the record; Send reads the record and
// calls the sink. The owner serialises the live side with its own lock; Sync
// and Send run on one thread (the one that calls the driver), so the record
// never changes while the driver reads it.
#pragma once

#include "glyphs.h"
#include "livescreen.h"
#include "wd/host/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <vterm.h>

namespace host {

// The driver requests a console update produces, one call each. The session
// passes them to the driver's table; tests record them.
class ConsoleSink {
  public:
    virtual ~ConsoleSink() = default;
    virtual NTSTATUS WriteRegion(WDWRITEREGION& request) = 0;
    virtual NTSTATUS Scroll(WDSCROLL& request) = 0;
    virtual NTSTATUS Beep(WDBEEP& request) = 0;
    virtual NTSTATUS SetInformation(WDSETINFORMATION& request) = 0;
};

// One of the twelve text modes a page can have.
struct TextMode {
    unsigned ModeIndex;
    unsigned Columns;
    unsigned Rows;
};
// The smallest text mode that holds columns x rows, or null when none does.
const TextMode* EnclosingTextMode(unsigned columns, unsigned rows);
// The text mode of exactly this size, or null.
const TextMode* ExactTextMode(unsigned columns, unsigned rows);
// The largest text mode (by cells) that a terminal of columns x rows shows
// whole; a terminal smaller than every mode gets the smallest, 80x24, and
// *pfTooSmall (when given) says so.
const TextMode& FittingTextMode(unsigned columns, unsigned rows, bool* pfTooSmall = nullptr);

// The console attribute a cell of a libvterm screen maps to, the mapping the
// console's own cells follow: 16 colours (bold brightens the foreground,
// reverse swaps, 256-colour and RGB values go to the nearest of the 16),
// blink in bit 7.
USHORT MapCellAttribute(const VTermScreen* pScreen, const VTermScreenCell& cell);
// The nearest of the 16 console colours to an RGB value.
unsigned NearestConsoleColour(uint8_t red, uint8_t green, uint8_t blue);

// The character every console cell shows for a character the 16-bit cells
// cannot hold.
inline constexpr WCHAR kDefaultChar = u'?';
// Attribute of blank cells, fills and the cleared screen: light grey on black.
inline constexpr USHORT kBlankAttribute = 0x07;
// Cursor size recorded with every cursor request (only visibility is sent).
inline constexpr ULONG kCursorSize = 10;

// A scroll the driver is told about.
struct PlannedScroll {
    ULONG Kind;      // SCROLL_SCREEN_UP or SCROLL_RECTANGLE
    CELLRECT Region; // the area the move happens in (page coordinates)
    SHORT Down;      // rows moved down (negative: up)
    SHORT Right;     // columns moved right (negative: left)
};

// The net change of one update, in the order it is sent.
struct UpdatePlan {
    bool fVideoMode = false;
    unsigned PageColumns = 0, PageRows = 0, ModeIndex = 0;
    bool fCursorVisibility = false; // visibility changed
    bool fCursorPosition = false;   // position changed
    SHORT CursorX = 0, CursorY = 0;
    bool fCursorVisible = true;
    std::vector<PlannedScroll> Scrolls;
    std::vector<CELLRECT> Regions;
    unsigned Bells = 0;
    bool Empty() const {
        return !fVideoMode && !fCursorVisibility && !fCursorPosition && Scrolls.empty() &&
               Regions.empty() && Bells == 0;
    }
};

struct ConsoleStatistics {
    uint64_t BytesIn = 0;       // child output fed in
    uint64_t Updates = 0;       // Sends that produced requests
    uint64_t Regions = 0;       // write-region requests
    uint64_t ScreenScrolls = 0; // whole-screen scroll-up requests
    uint64_t RectScrolls = 0;   // rectangle scroll requests
    uint64_t Beeps = 0;
    uint64_t MovesDropped = 0; // libvterm moves redrawn instead of scrolled
    uint64_t Cuts = 0;         // updates cut short for a newer one
};

class Console {
  public:
    // columns x rows is the console's size, the size the child sees; the
    // page is the smallest text mode that holds it. The caller checks the
    // size with EnclosingTextMode first.
    Console(unsigned columns, unsigned rows);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The child's output.
    void Write(const void* pBytes, size_t count);
    // Keys from the keyboard map, through libvterm's keyboard encoding.
    void Key(int vtermKey, int vtermModifier);
    void Char(uint32_t codepoint, int vtermModifier);
    // Bytes libvterm produced for the child (keys, answers to queries).
    std::string TakeInput();
    // A new console size; false (and nothing changed) when no text mode
    // holds it.
    bool Resize(unsigned columns, unsigned rows);

    // Something is waiting to be sent.
    bool Dirty() const;
    // Brings the record up to date with the live screen and returns what to
    // send.
    UpdatePlan Sync();
    // Sends a plan: every request without a flush but the last, which asks
    // for one. On a failure the next Sync redraws the whole screen.
    //
    // With fnCut, the plan's regions go one row per request and fnCut is
    // asked before every row but the first: true ends the update there with
    // a flush, and the rows not sent (and the bells) are owed to the next
    // Sync, which draws them whole. That next update is the one the screen
    // is consistent at, so a slow line need not finish drawing a screen
    // that is already out of date before it shows the answer to a key.
    NTSTATUS Send(const UpdatePlan& plan, ConsoleSink& sink,
                  const std::function<bool()>& fnCut = {});
    NTSTATUS Update(ConsoleSink& sink);
    // The next Sync redraws everything.
    void Invalidate();
    // How many bytes a second the line carries (0: not known, or fast).
    // A plan that holds more than a quarter of a second of line time sends
    // the cursor's row (where the prompt and the typing are) first.
    void SetLineSpeed(unsigned bytesPerSecond) { lineBytesPerSecond_ = bytesPerSecond; }
    // The last Send was cut short: rows are owed to the next Sync.
    bool Owing() const { return fOwing_; }
    // A new terminal on a new driver instance: the next Sync sets the video
    // mode again and redraws everything.
    void Reconnect() {
        fVideoModePending_ = true;
        Invalidate();
    }

    const SCREENINFO& ScreenInfo() const { return info_; }
    SCREENINFO& ScreenInfo() { return info_; }
    unsigned Columns() const { return columns_; }
    unsigned Rows() const { return rows_; }
    unsigned PageColumns() const { return pageColumns_; }
    unsigned PageRows() const { return pageRows_; }
    const ConsoleStatistics& Statistics() const { return stats_; }

    // What the live screen shows at a cell, mapped the way the record holds it.
    void LiveCell(unsigned x, unsigned y, WCHAR& ch, USHORT& attribute) const;
    // The record's row y (buffer coordinates).
    const SCREENROW& RecordRow(unsigned y) const;
    // Cells the record's rows hold of their own (a blank row holds none),
    // and the live screen's, for size checks.
    size_t RecordCellCount() const;
    size_t LiveCellCount() const { return live_.CellCount(); }

  private:
    using Move = ScreenMove;

    void BuildRecord();
    bool ApplyMove(const Move& move);
    void MoveCells(const Move& move);
    void BlankRow(SCREENROW& row);
    // The characters of a row to change, made (spaces) if it had none, and
    // its attributes by cell in pAttributes.
    WCHAR* EditRow(SCREENROW& row, USHORT* pAttributes);
    void LoadAttributes(const SCREENROW& row, USHORT* pAttributes) const;
    void FinishRow(SCREENROW& row, const USHORT* pAttributes);
    bool SyncRow(unsigned y, unsigned from, unsigned to, int& firstChanged, int& lastChanged);
    void PlanRegions(const std::vector<CELLRECT>& changed, UpdatePlan& plan) const;
    void CursorRowFirst(int cursorY, UpdatePlan& plan) const;
    void Owe(const CELLRECT& region, SHORT fromRow);
    void GetCursor(int& x, int& y) const;
    SCREENROW& Row(unsigned y);
    const SCREENROW& Row(unsigned y) const;
    size_t Storage(const SCREENROW& row) const;

    Glyphs glyphs_; // before live_, which converts with it
    LiveScreen live_;
    unsigned columns_, rows_;         // the live screen's size
    unsigned pageColumns_, pageRows_; // the record's size, a text mode
    unsigned modeIndex_ = 0;

    // What a record row that shows something holds of its own: its
    // characters and its runs. A blank row (spaces in the blank attribute)
    // holds nothing and shows blankChars_ in blankRun_.
    struct RowStore {
        std::unique_ptr<WCHAR[]> Chars;
        std::vector<ATTRRUN> Runs;
    };

    // The record: SCREENINFO, its rows in ring order, and per storage row
    // what it holds.
    CONSOLE consoleRecord_{};
    SCREENINFO info_{};
    std::vector<SCREENROW> recordRows_;
    std::vector<RowStore> stores_;
    std::vector<RowStore> spare_; // a few given up by rows that became blank
    std::vector<WCHAR> blankChars_;
    ATTRRUN blankRun_{};
    std::vector<USHORT> attributeScratch_; // two rows' attributes by cell
    std::vector<bool> movedRows_;          // buffer rows a rectangle move of this Sync touched
    // Buffer rows a cut update did not draw (the terminal shows something
    // older there), and its bells.
    std::vector<bool> owedRows_;
    unsigned owedBells_ = 0;
    bool fOwing_ = false;
    unsigned lineBytesPerSecond_ = 0;

    bool fVideoModePending_ = true;
    bool fRedrawAll_ = true;

    // What the driver was last told about the cursor; -1: nothing yet.
    int sentCursorX_ = -1, sentCursorY_ = -1;
    int sentCursorVisible_ = -1;

    ConsoleStatistics stats_;
};

} // namespace host
