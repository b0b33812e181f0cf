// The console model: the console's own cells against libvterm's screen layer
// fed with the same bytes, the host's record, and the requests an update
// sends. A model terminal applies each request the way a correct driver
// draws it (including the extent path that skips cells the row's extents
// call blank), so that after every update the model must show exactly what
// libvterm's screen shows.
#include "host/cast.h"
#include "host/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using host::Console;
using host::UpdatePlan;

namespace {

struct Cell {
    WCHAR Char = u' ';
    USHORT Attribute = 0x07;
    bool operator==(const Cell& other) const {
        return Char == other.Char && Attribute == other.Attribute;
    }
};

std::string Show(WCHAR c) {
    if (c >= 0x20 && c < 0x7F)
        return std::string(1, (char)c);
    char text[16];
    snprintf(text, sizeof text, "\\u%04x", c);
    return text;
}

// A terminal that draws requests from the record the way the driver does.
class ModelSink : public host::ConsoleSink {
  public:
    unsigned Columns = 0, Rows = 0;
    std::vector<Cell> Cells;
    int CursorX = -1, CursorY = -1, CursorVisible = -1;
    unsigned Beeps = 0;
    // One line per request, for tests that look at what was sent.
    std::vector<std::string> Log;
    std::vector<bool> Flushes;
    NTSTATUS FailWith = STATUS_SUCCESS;

    Cell& At(int x, int y) { return Cells[(size_t)y * Columns + x]; }

    NTSTATUS SetInformation(WDSETINFORMATION& request) override {
        if (!NT_SUCCESS(FailWith))
            return FailWith;
        Flushes.push_back(request.fFlush != 0);
        std::ostringstream line;
        switch (request.WdInformationClass) {
        case WdSetVideoMode: {
            auto* mode = static_cast<WDVIDEOMODE*>(request.pWdInformation);
            Columns = mode->Columns;
            Rows = mode->Rows;
            Cells.assign((size_t)Columns * Rows, Cell{u'#', 0x99}); // unknown until drawn
            line << "mode " << mode->Columns << "x" << mode->Rows << " #" << mode->ModeIndex;
            break;
        }
        case WdSetCursorAttributes: {
            auto* cursor = static_cast<WDCURSORATTRIBUTES*>(request.pWdInformation);
            CursorVisible = cursor->fVisible;
            line << "cursor " << (cursor->fVisible ? "on" : "off");
            break;
        }
        case WdSetCursorPosition: {
            auto* cursor = static_cast<WDCURSORPOSITION*>(request.pWdInformation);
            CursorX = cursor->X - cursor->pScreenInfo->WindowLeft;
            CursorY = cursor->Y - cursor->pScreenInfo->WindowTop;
            CursorVisible = cursor->fVisible;
            line << "at " << cursor->X << "," << cursor->Y;
            break;
        }
        default:
            line << "class " << request.WdInformationClass;
        }
        Log.push_back(line.str());
        return STATUS_SUCCESS;
    }

    NTSTATUS WriteRegion(WDWRITEREGION& request) override {
        if (!NT_SUCCESS(FailWith))
            return FailWith;
        Flushes.push_back(request.fFlush != 0);
        const SCREENINFO& info = *request.pScreenInfo;
        const CELLRECT& r = *request.pRegion;
        std::ostringstream line;
        line << "region " << r.Left << "," << r.Top << "-" << r.Right << "," << r.Bottom;
        Log.push_back(line.str());
        EXPECT_EQ(info.WindowLeft, 0);
        EXPECT_EQ(info.WindowTop, 0);
        bool blank = true;
        for (int i = 0; i < info.BufferHeight; i++)
            blank = blank && info.pRows[i].Left >= info.pRows[i].Right;
        if (blank) {
            for (Cell& cell : Cells)
                cell = Cell{u' ', info.ClearAttribute};
            return STATUS_SUCCESS;
        }
        if (r.Bottom < r.Top)
            return STATUS_SUCCESS;
        EXPECT_GE(r.Left, 0);
        EXPECT_GE(r.Top, 0);
        EXPECT_LT(r.Right, info.BufferWidth);
        EXPECT_LT(r.Bottom, info.BufferHeight);
        for (int y = r.Top; y <= r.Bottom; y++)
            DrawRow(info, info.pRows[(info.TopRowIndex + y) % info.BufferHeight], y, r);
        return STATUS_SUCCESS;
    }

    // The row's segments, drawn as the driver's two paths draw them.
    void DrawRow(const SCREENINFO& info, const SCREENROW& row, int y, const CELLRECT& r) {
        int total = 0;
        for (int i = 0; i < row.RunCount; i++)
            total += row.pRuns[i].Length;
        EXPECT_EQ(total, info.BufferWidth) << "runs of row " << y << " do not cover it";
        if (row.RunCount == 1 && (info.UpdateFlags & UPDATE_BY_EXTENT)) {
            int x = r.Left;
            int runLen = std::min<int>(info.BufferWidth, r.Right - x + 1);
            int eraseStart =
                row.OldLeft == -1 ? x : std::max<int>(std::min(row.Left, row.OldLeft), x);
            int eraseEnd;
            if (row.OldRight != -1)
                eraseEnd = std::min<int>(std::max(row.Right, row.OldRight), x + runLen);
            else {
                EXPECT_EQ(row.OldLeft, -1) << "row " << y << " has OldLeft but no OldRight";
                eraseEnd = x + runLen;
            }
            int textStart = std::max<int>(row.Left, x);
            int textEnd = std::min<int>(x + runLen, row.Right);
            int textLen = std::max(0, textEnd - textStart);
            USHORT a = row.pRuns[0].Attribute;
            for (int c = eraseStart; c < textStart; c++)
                At(c, y) = Cell{u' ', a};
            for (int c = textStart; c < textStart + textLen; c++)
                At(c, y) = Cell{row.pChars[c], a};
            for (int c = textStart + textLen; c < eraseEnd; c++)
                At(c, y) = Cell{u' ', a};
            return;
        }
        int column = 0;
        for (int i = 0; i < row.RunCount; i++) {
            for (int c = column; c < column + row.pRuns[i].Length; c++) {
                if (c >= r.Left && c <= r.Right)
                    At(c, y) =
                        Cell{c < row.Right ? row.pChars[c] : (WCHAR)u' ', row.pRuns[i].Attribute};
            }
            column += row.pRuns[i].Length;
        }
    }

    NTSTATUS Scroll(WDSCROLL& request) override {
        if (!NT_SUCCESS(FailWith))
            return FailWith;
        Flushes.push_back(request.fFlush != 0);
        const CELLRECT s = *request.pScrollRect;
        int dx = request.Destination.X - s.Left, dy = request.Destination.Y - s.Top;
        std::ostringstream line;
        line << (request.ScrollKind == SCROLL_SCREEN_UP ? "screen-up " : "rect ") << s.Left << ","
             << s.Top << "-" << s.Right << "," << s.Bottom << " by " << dx << "," << dy;
        Log.push_back(line.str());
        EXPECT_TRUE(dx == 0 || dy == 0) << line.str();
        if (request.ScrollKind == SCROLL_SCREEN_UP) {
            EXPECT_EQ(dx, 0);
            EXPECT_LT(dy, 0);
            EXPECT_EQ(s.Left, 0);
            EXPECT_EQ(s.Right, (SHORT)(Columns - 1));
            EXPECT_EQ(s.Bottom, (SHORT)(Rows - 1));
        }
        if (request.ScrollKind == SCROLL_SCREEN_UP) {
            // The whole screen scrolls: the rows that come in are the fill.
            std::vector<Cell> before = Cells;
            for (int y = 0; y < (int)Rows; y++)
                for (int x = 0; x < (int)Columns; x++)
                    At(x, y) = y - dy < (int)Rows ? before[(size_t)(y - dy) * Columns + x]
                                                  : Cell{request.FillChar, request.FillAttribute};
            return STATUS_SUCCESS;
        }
        // As the terminal's rectangle copy does it: the rectangle moves; the
        // cells of it that the destination does not cover become the fill
        // (when the fill rectangle of the move's direction is valid); every
        // other cell stays.
        const CELLRECT* fill = dx != 0 ? request.pFillRectX : request.pFillRectY;
        bool fFill = request.ScrollKind == SCROLL_SCREEN_UP ||
                     (fill && fill->Left <= fill->Right && fill->Top <= fill->Bottom);
        std::vector<Cell> before = Cells;
        for (int y = s.Top; y <= s.Bottom; y++)
            for (int x = s.Left; x <= s.Right; x++)
                if (x + dx >= 0 && y + dy >= 0 && x + dx < (int)Columns && y + dy < (int)Rows)
                    At(x + dx, y + dy) = before[(size_t)y * Columns + x];
        if (fFill) {
            for (int y = s.Top; y <= s.Bottom; y++)
                for (int x = s.Left; x <= s.Right; x++) {
                    bool covered = x >= s.Left + dx && x <= s.Right + dx && y >= s.Top + dy &&
                                   y <= s.Bottom + dy;
                    if (!covered)
                        At(x, y) = Cell{request.FillChar, request.FillAttribute};
                }
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS Beep(WDBEEP& request) override {
        if (!NT_SUCCESS(FailWith))
            return FailWith;
        Flushes.push_back(request.fFlush != 0);
        Log.push_back("beep");
        Beeps++;
        return STATUS_SUCCESS;
    }

    void ClearLog() {
        Log.clear();
        Flushes.clear();
    }
};

// libvterm's own screen, fed with what the console is fed: the reference
// for the console's cells.
class ReferenceScreen {
  public:
    ReferenceScreen(unsigned columns, unsigned rows) {
        vt_ = vterm_new((int)rows, (int)columns);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
        columns_ = columns;
        rows_ = rows;
    }
    ~ReferenceScreen() { vterm_free(vt_); }
    ReferenceScreen(const ReferenceScreen&) = delete;
    ReferenceScreen& operator=(const ReferenceScreen&) = delete;

    void Feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); i += 4096)
            vterm_input_write(vt_, bytes.data() + i, std::min<size_t>(4096, bytes.size() - i));
    }
    // As the console resizes: the scroll region reset, the cursor kept.
    void Resize(unsigned columns, unsigned rows) {
        vterm_set_size(vt_, (int)rows, (int)columns);
        columns_ = columns;
        rows_ = rows;
        Feed("\x1b[r" + host::CursorPositionAfterResize(vterm_obtain_state(vt_), columns, rows));
    }
    // The cell as the console must hold it: blank outside the screen.
    Cell At(unsigned x, unsigned y) const {
        if (x >= columns_ || y >= rows_)
            return Cell{};
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{(int)y, (int)x}, &cell);
        return Cell{glyphs_.Convert(cell.chars), host::MapCellAttribute(screen_, cell)};
    }

  private:
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    unsigned columns_, rows_;
    mutable host::Glyphs glyphs_;
};

std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1b)
            out += "\\e";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += (char)c;
    }
    return out;
}

class ConsoleTest : public ::testing::Test {
  protected:
    std::unique_ptr<Console> console;
    std::unique_ptr<ReferenceScreen> reference;
    ModelSink model;

    void Start(unsigned columns = 80, unsigned rows = 24) {
        console = std::make_unique<Console>(columns, rows);
        reference = std::make_unique<ReferenceScreen>(console->Columns(), console->Rows());
        Update();
        model.ClearLog();
    }

    void Feed(const std::string& bytes) {
        console->Write(bytes.data(), bytes.size());
        reference->Feed(bytes);
    }

    bool Resize(unsigned columns, unsigned rows) {
        bool fChange = columns != console->Columns() || rows != console->Rows();
        if (!console->Resize(columns, rows))
            return false;
        if (fChange)
            reference->Resize(columns, rows);
        return true;
    }

    // One update, then the model must match libvterm and only the last
    // request may ask for a flush.
    void Update() {
        size_t first = model.Flushes.size();
        ASSERT_EQ(console->Update(model), STATUS_SUCCESS);
        CheckFlushes(first);
        ExpectModelMatches();
    }

    void CheckFlushes(size_t first) {
        for (size_t i = first; i < model.Flushes.size(); i++)
            EXPECT_EQ(model.Flushes[i], i + 1 == model.Flushes.size())
                << "request " << i << " of " << model.Flushes.size() << ": " << Joined();
    }

    std::string Joined() const {
        std::string all;
        for (const std::string& line : model.Log)
            all += line + "; ";
        return all;
    }

    void ExpectModelMatches() {
        ASSERT_EQ(model.Columns, console->PageColumns());
        ASSERT_EQ(model.Rows, console->PageRows());
        int mismatches = 0;
        for (unsigned y = 0; y < model.Rows && mismatches < 5; y++) {
            for (unsigned x = 0; x < model.Columns && mismatches < 5; x++) {
                Cell live;
                console->LiveCell(x, y, live.Char, live.Attribute);
                Cell expected = reference->At(x, y);
                if (!(live == expected)) {
                    mismatches++;
                    ADD_FAILURE() << "cell " << x << "," << y << ": libvterm's screen has '"
                                  << Show(expected.Char) << "'/" << std::hex << expected.Attribute
                                  << ", the console '" << Show(live.Char) << "'/" << live.Attribute
                                  << std::dec;
                }
                Cell shown = model.At((int)x, (int)y);
                if (!(live == shown)) {
                    mismatches++;
                    ADD_FAILURE() << "cell " << x << "," << y << ": terminal shows '"
                                  << Show(shown.Char) << "'/" << std::hex << shown.Attribute
                                  << ", console has '" << Show(live.Char) << "'/" << live.Attribute
                                  << std::dec << " after " << Joined();
                }
                const SCREENROW& row = console->RecordRow(y);
                Cell recorded{row.pChars[x], 0};
                int column = 0;
                for (int i = 0; i < row.RunCount; i++) {
                    if ((int)x < column + row.pRuns[i].Length) {
                        recorded.Attribute = row.pRuns[i].Attribute;
                        break;
                    }
                    column += row.pRuns[i].Length;
                }
                if (!(recorded == live)) {
                    mismatches++;
                    ADD_FAILURE() << "record cell " << x << "," << y << " differs from libvterm";
                }
            }
        }
    }

    std::string RowText(unsigned y) {
        const SCREENROW& row = console->RecordRow(y);
        std::string text;
        for (unsigned x = 0; x < console->PageColumns(); x++)
            text += Show(row.pChars[x]);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }
};

TEST_F(ConsoleTest, FirstUpdateSetsTheModeAndClearsTheScreen) {
    console = std::make_unique<Console>(80, 24);
    reference = std::make_unique<ReferenceScreen>(80, 24);
    ASSERT_EQ(console->Update(model), STATUS_SUCCESS);
    EXPECT_EQ(Joined(), "mode 80x24 #9; cursor on; at 0,0; region 0,0-79,23; ");
    ExpectModelMatches();
    EXPECT_FALSE(console->Dirty());
    model.ClearLog();
    ASSERT_EQ(console->Update(model), STATUS_SUCCESS);
    EXPECT_TRUE(model.Log.empty()) << Joined();
}

TEST_F(ConsoleTest, PageIsTheSmallestTextModeHoldingTheConsole) {
    struct Case {
        unsigned Columns, Rows;
        unsigned PageColumns, PageRows, ModeIndex;
    };
    const Case cases[] = {
        {80, 24, 80, 24, 9},    {80, 25, 80, 25, 1},      {81, 24, 132, 24, 14},
        {100, 30, 132, 36, 15}, {132, 144, 132, 144, 18}, {40, 10, 80, 24, 9},
        {80, 49, 80, 72, 12},
    };
    for (const Case& c : cases) {
        const host::TextMode* mode = host::EnclosingTextMode(c.Columns, c.Rows);
        ASSERT_NE(mode, nullptr) << c.Columns << "x" << c.Rows;
        EXPECT_EQ(mode->Columns, c.PageColumns) << c.Columns << "x" << c.Rows;
        EXPECT_EQ(mode->Rows, c.PageRows) << c.Columns << "x" << c.Rows;
        EXPECT_EQ(mode->ModeIndex, c.ModeIndex) << c.Columns << "x" << c.Rows;
    }
    EXPECT_EQ(host::EnclosingTextMode(133, 24), nullptr);
    EXPECT_EQ(host::EnclosingTextMode(80, 145), nullptr);
    EXPECT_EQ(host::EnclosingTextMode(0, 24), nullptr);
    EXPECT_EQ(host::ExactTextMode(100, 30), nullptr);
}

TEST_F(ConsoleTest, AttributesMapToSixteenConsoleColours) {
    struct Case {
        const char* Sgr;
        USHORT Attribute;
    };
    const Case cases[] = {
        {"", 0x07},                 // default: light grey on black
        {"1", 0x0F},                // bold brightens the foreground
        {"7", 0x70},                // reverse swaps
        {"1;7", 0x70},              // the bright foreground loses intensity as a background
        {"31", 0x04},               // ANSI red is console red (bit 2)
        {"34", 0x01},               // ANSI blue is console blue (bit 0)
        {"33;44", 0x16},            // brown on blue
        {"1;32", 0x0A},             // bold green is bright green
        {"92", 0x0A},               // bright green by number
        {"107", 0x77},              // a bright background keeps only its colour
        {"5", 0x87},                // blink is bit 7
        {"38;5;196", 0x0C},         // 256 colours: pure red is bright red
        {"38;5;21", 0x09},          // pure blue is bright blue
        {"38;5;244", 0x08},         // mid grey is dark grey
        {"38;5;250", 0x07},         // light grey
        {"48;5;232", 0x07},         // near black background
        {"38;2;250;250;250", 0x0F}, // RGB near white
        {"38;2;0;120;0", 0x02},     // RGB dark green
        {"48;2;0;0;130", 0x17},     // RGB dark blue background
        {"31;7", 0x40},             // reverse of red on default: black on red
    };
    for (const Case& c : cases) {
        Start();
        Feed(std::string("\x1b[") + c.Sgr + "mX");
        Update();
        WCHAR ch;
        USHORT attribute;
        console->LiveCell(0, 0, ch, attribute);
        EXPECT_EQ(ch, u'X') << c.Sgr;
        EXPECT_EQ(attribute, c.Attribute) << "SGR " << c.Sgr << " gave 0x" << std::hex << attribute;
    }
}

TEST_F(ConsoleTest, RowsCarryRunsAndExtents) {
    Start();
    Feed("   \x1b[31mred\x1b[0m plain \x1b[44mblue bg\x1b[0m");
    Update();
    const SCREENROW& row = console->RecordRow(0);
    EXPECT_EQ(row.Left, 3);
    EXPECT_EQ(row.Right, 20);
    ASSERT_EQ(row.RunCount, 5);
    const ATTRRUN expected[] = {{3, 0x07}, {3, 0x04}, {7, 0x07}, {7, 0x17}, {60, 0x07}};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(row.pRuns[i].Length, expected[i].Length) << "run " << i;
        EXPECT_EQ(row.pRuns[i].Attribute, expected[i].Attribute) << "run " << i;
    }
    const SCREENROW& blank = console->RecordRow(1);
    EXPECT_GE(blank.Left, blank.Right);
    EXPECT_EQ(blank.RunCount, 1);
}

TEST_F(ConsoleTest, ExtentsRememberTheRowBeforeItsChange) {
    Start();
    Feed("\x1b[1;11Hhello world\x1b[1;31Hx");
    Update();
    const SCREENROW& row = console->RecordRow(0);
    EXPECT_EQ(row.Left, 10);
    EXPECT_EQ(row.Right, 31);
    // Shorter on both sides: the old extents say which cells lost characters.
    Feed("\x1b[2K\x1b[1;15Hab");
    Update();
    EXPECT_EQ(row.Left, 14);
    EXPECT_EQ(row.Right, 16);
    EXPECT_EQ(row.OldLeft, 10);
    EXPECT_EQ(row.OldRight, 31);
    // A change of the row's only attribute makes every blank change too.
    Feed("\x1b[44m\x1b[2K\x1b[0m");
    Update();
    EXPECT_EQ(row.OldLeft, -1);
    EXPECT_EQ(row.OldRight, -1);
}

TEST_F(ConsoleTest, WholeScreenScrollMovesTheRingNotTheRows) {
    Start();
    for (int i = 0; i < 23; i++)
        Feed("line " + std::to_string(i) + "\r\n");
    Update();
    const SCREENROW& row7 = console->RecordRow(7);
    const WCHAR* chars7 = row7.pChars;
    EXPECT_EQ(console->ScreenInfo().TopRowIndex, 0);
    model.ClearLog();
    for (int i = 23; i < 30; i++)
        Feed("line " + std::to_string(i) + "\r\n");
    Update();
    EXPECT_EQ(console->ScreenInfo().TopRowIndex, 7);
    EXPECT_EQ(console->RecordRow(0).pChars, chars7);
    EXPECT_EQ(RowText(0), "line 7");
    ASSERT_FALSE(model.Log.empty());
    EXPECT_EQ(model.Log[0], "screen-up 0,7-79,23 by 0,-7") << Joined();
    // Only the rows that came in are drawn again.
    for (size_t i = 1; i < model.Log.size(); i++)
        if (model.Log[i].rfind("region", 0) == 0) {
            EXPECT_NE(model.Log[i].find(",16-"), std::string::npos) << Joined();
        }
}

TEST_F(ConsoleTest, ScrollDetection) {
    struct Case {
        const char* Name;
        std::string Setup;
        std::string Bytes;
        std::vector<std::string> Scrolls; // the scroll requests, in order
    };
    std::string reverse20;
    for (int i = 0; i < 20; i++)
        reverse20 += "\x1bM";
    std::string full;
    for (int i = 0; i < 24; i++)
        full += "\x1b[" + std::to_string(i + 1) + ";1Hrow " + std::to_string(i);
    const Case cases[] = {
        {"one line feed at the bottom", full, "\x1b[24;1H\n", {"screen-up 0,1-79,23 by 0,-1"}},
        {"three line feeds compose", full, "\x1b[24;1H\n\n\n", {"screen-up 0,3-79,23 by 0,-3"}},
        {"a whole screen of line feeds is a redraw",
         full,
         "\x1b[24;1H" + std::string(24, '\n'),
         {}},
        {"scroll region up", full, "\x1b[5;10r\x1b[10;1H\n\x1b[r", {"rect 0,5-79,9 by 0,-1"}},
        {"scroll region down by reverse index",
         full,
         "\x1b[5;10r\x1b[5;1H\x1bM\x1bM\x1b[r",
         {"rect 0,4-79,7 by 0,2"}},
        {"insert lines", full, "\x1b[3;1H\x1b[2L", {"rect 0,2-79,21 by 0,2"}},
        {"delete lines", full, "\x1b[3;1H\x1b[4M", {"rect 0,6-79,23 by 0,-4"}},
        {"insert characters", full, "\x1b[2;3H\x1b[5@", {"rect 2,1-74,1 by 5,0"}},
        {"delete characters", full, "\x1b[2;3H\x1b[2P", {"rect 4,1-79,1 by -2,0"}},
        {"reverse index past half the screen",
         full,
         "\x1b[1;1H" + reverse20,
         {"rect 0,0-79,3 by 0,20"}},
        {"insert characters past half the line",
         full,
         "\x1b[3;1H\x1b[50@",
         {"rect 0,2-29,2 by 50,0"}},
        {"scroll up then down: two requests",
         full,
         "\x1b[24;1H\n\x1b[1;1H\x1bM",
         {"screen-up 0,1-79,23 by 0,-1", "rect 0,0-79,22 by 0,1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        Feed(c.Setup);
        Update();
        model.ClearLog();
        Feed(c.Bytes);
        Update();
        std::vector<std::string> scrolls;
        for (const std::string& line : model.Log)
            if (line.rfind("screen-up", 0) == 0 || line.rfind("rect", 0) == 0)
                scrolls.push_back(line);
        EXPECT_EQ(scrolls, c.Scrolls) << Joined();
    }
}

TEST_F(ConsoleTest, ConsoleSmallerThanItsPage) {
    // 100x30 lives on a 132x36 page: a full console scroll is a rectangle.
    Start(100, 30);
    EXPECT_EQ(console->PageColumns(), 132u);
    EXPECT_EQ(console->PageRows(), 36u);
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "line " + std::to_string(i) + std::string(90, '.') + "\r\n";
    Feed(text.substr(0, text.size() / 2));
    Update();
    Feed(text.substr(text.size() / 2));
    Update();
    for (const std::string& line : model.Log)
        EXPECT_EQ(line.rfind("screen-up", 0), std::string::npos) << line;
    WCHAR ch;
    USHORT attribute;
    console->LiveCell(100, 5, ch, attribute);
    EXPECT_EQ(ch, u' ');
}

TEST_F(ConsoleTest, WideAndAstralCharactersKeepColumnsAligned) {
    Start();
    Feed("a\xe4\xb8\xad\xe6\x96\x87"
         "b\xf0\x9f\x98\x80"
         "c\xc3\xa9\xe2\x94\x80");
    Update();
    const SCREENROW& row = console->RecordRow(0);
    // Characters code page 437 lacks are the default character.
    const WCHAR expected[] = {u'a', u'?', u' ', u'?',      u' ',      u'b',
                              u'?', u' ', u'c', u'\u00e9', u'\u2500', u' '};
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; i++)
        EXPECT_EQ(row.pChars[i], expected[i]) << "column " << i << ": " << Show(row.pChars[i]);
    int x, y;
    x = model.CursorX;
    y = model.CursorY;
    EXPECT_EQ(x, 11);
    EXPECT_EQ(y, 0);
}

TEST_F(ConsoleTest, BellsOfOneIntervalAreOneBeepThatFlushes) {
    Start();
    Feed("\a\a\a");
    Update();
    EXPECT_EQ(Joined(), "beep; ");
    EXPECT_EQ(model.Beeps, 1u);
    ASSERT_EQ(model.Flushes.size(), 1u);
    EXPECT_TRUE(model.Flushes[0]);
}

TEST_F(ConsoleTest, CursorOnlyChangesStillEndWithAFlush) {
    Start();
    Feed("hello");
    Update();
    model.ClearLog();
    Feed("\x1b[5;10H");
    Update();
    EXPECT_EQ(Joined(), "at 9,4; region 0,0-0,-1; ");
    EXPECT_EQ(model.CursorX, 9);
    EXPECT_EQ(model.CursorY, 4);
    model.ClearLog();
    Feed("\x1b[?25l");
    Update();
    EXPECT_EQ(Joined(), "cursor off; region 0,0-0,-1; ");
    EXPECT_EQ(model.CursorVisible, 0);
}

TEST_F(ConsoleTest, NetChangeOfABurstIsOneScreen) {
    Start();
    std::string burst;
    for (int i = 0; i < 2000; i++)
        burst += "burst line " + std::to_string(i) + "\r\n";
    Feed(burst);
    Update();
    // No scroll survives a burst longer than the screen; at most one request
    // per row, and the screen is the burst's last 23 lines.
    EXPECT_LE(model.Log.size(), 26u) << Joined();
    EXPECT_EQ(RowText(0), "burst line 1977");
    EXPECT_EQ(RowText(22), "burst line 1999");
}

// A burst of megabytes in one write (as a replayed trace gives it) goes
// through whole, cut sequences and characters included.
TEST_F(ConsoleTest, MegabytesInOneWrite) {
    Start();
    std::string burst;
    for (int i = 1; i <= 500000; i++)
        burst += "\x1b[1m" + std::to_string(i) + "\x1b[0m \xc3\xa9\r\n";
    ASSERT_GT(burst.size(), 4u << 20);
    Feed(burst);
    Update();
    EXPECT_EQ(RowText(22), "500000 \\u00e9");
    EXPECT_EQ(console->Statistics().BytesIn, burst.size());
}

TEST_F(ConsoleTest, AlternateScreenComesBack) {
    Start();
    Feed("primary text\r\n$ ");
    Update();
    Feed("\x1b[?1049h\x1b[H\x1b[2Jfull screen program\x1b[10;10Hmiddle");
    Update();
    EXPECT_EQ(RowText(0), "full screen program");
    Feed("\x1b[?1049l");
    Update();
    EXPECT_EQ(RowText(0), "primary text");
    EXPECT_EQ(RowText(1), "$");
}

TEST_F(ConsoleTest, ResizeToAnotherPageSendsTheModeAndRedraws) {
    Start();
    Feed("before resize");
    Update();
    model.ClearLog();
    ASSERT_TRUE(Resize(132, 48));
    Update();
    ASSERT_FALSE(model.Log.empty());
    EXPECT_EQ(model.Log[0], "mode 132x48 #16");
    EXPECT_EQ(RowText(0), "before resize");
    EXPECT_FALSE(Resize(200, 50));
    EXPECT_EQ(console->Columns(), 132u);
    // Within the same page: no mode, the cells outside the console go blank.
    Feed("\x1b[1;120Hedge");
    Update();
    model.ClearLog();
    ASSERT_TRUE(Resize(100, 40));
    Update();
    for (const std::string& line : model.Log)
        EXPECT_EQ(line.rfind("mode", 0), std::string::npos) << line;
    WCHAR ch;
    USHORT attribute;
    console->LiveCell(120, 0, ch, attribute);
    EXPECT_EQ(ch, u' ');
}

// A scroll region the program set for a larger size does not outlive a
// resize: the new size starts with the whole screen as the region (as xterm
// does), the cursor where it was. Kept, the old region reaches past the new
// bottom, and scrolling in it wrote outside libvterm's rows.
TEST_F(ConsoleTest, AResizeEndsTheScrollRegion) {
    for (const char* region : {"\x1b[5;20r", "\x1b[2;24r", "\x1b[1;3r"}) {
        SCOPED_TRACE(Printable(region));
        Start();
        Feed(std::string(region) + "\x1b[20;1Hbottom");
        Update();
        ASSERT_TRUE(Resize(80, 8));
        Feed(" more");
        Update();
        for (int i = 0; i < 12; i++)
            Feed("\x1b[8;1Hline " + std::to_string(i) + "\n\x1bM\x1b[2L\x1b[3M");
        Update();
        ASSERT_TRUE(Resize(40, 3));
        Feed("\r\n\r\n\r\nend\x1b[5S\x1b[5T");
        Update();
        ASSERT_TRUE(Resize(80, 24));
        Feed("\x1b[24;1H\n\nlast");
        Update();
        EXPECT_EQ(RowText(23), "last");
    }
}

// A repeat of the last character (REP) repeats it; before any character,
// or after a mark with nothing to join, there is nothing to repeat, and it
// must end (libvterm alone would step by a width of 0 for ever).
TEST_F(ConsoleTest, ARepeatRepeatsTheLastCharacterOrNothing) {
    struct Case {
        std::string Stream;
        std::string Row; // row 0 afterwards
    };
    const Case cases[] = {
        {"x\x1b[3b", "xxxx"},
        {"\xe4\xb8\xad\x1b[2b", "? ?"}, // a count of columns: one more wide character
        {"\x1b[b", ""},
        {"\x1b[5b", ""},
        {"x\x1b"
         "c\x1b[3b",
         "xxx"},                  // a reset keeps the last character
        {"\xcc\x81\x1b[4b", "?"}, // the lone mark is a cell of its own
        {"\x1b[2J\x1b[H\x1b[b", ""},
        {"y\r\n\xcc\x81\x1b[1;2\x1b[b", "y"}, // cut short by another sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Printable(c.Stream));
        // Not fed to the reference: libvterm's own screen hangs on some.
        Console fresh(80, 24);
        // One byte at a time as well as whole: the scan keeps its place.
        for (size_t i = 0; i < c.Stream.size(); i++)
            fresh.Write(&c.Stream[i], 1);
        ModelSink sink;
        ASSERT_EQ(fresh.Update(sink), STATUS_SUCCESS);
        std::string row;
        for (int x = 0; x < 80; x++)
            row += Show(fresh.RecordRow(0).pChars[x]);
        EXPECT_EQ(row.substr(0, row.find_last_not_of(' ') + 1), c.Row);
        Console whole(80, 24);
        whole.Write(c.Stream.data(), c.Stream.size());
        ASSERT_EQ(whole.Update(sink), STATUS_SUCCESS);
    }
}

TEST_F(ConsoleTest, AFailedSendRedrawsEverythingNextTime) {
    Start();
    Feed("first");
    Update();
    model.FailWith = STATUS_CTX_CLOSE_PENDING;
    Feed("\r\nsecond");
    EXPECT_EQ(console->Update(model), STATUS_CTX_CLOSE_PENDING);
    model.FailWith = STATUS_SUCCESS;
    model.ClearLog();
    // The model terminal may be anything now; the redraw must fix all of it.
    for (auto& cell : model.Cells)
        cell = Cell{u'!', 0x4F};
    Update();
    EXPECT_NE(Joined().find("region 0,0-79,23"), std::string::npos) << Joined();
}

TEST_F(ConsoleTest, KeysComeOutThroughLibvtermsEncoding) {
    Start();
    console->Char('a', 0);
    console->Key(VTERM_KEY_UP, 0);
    EXPECT_EQ(console->TakeInput(), "a\x1b[A");
    // Application cursor keys, as a full-screen program asks for them.
    Feed("\x1b[?1h");
    console->Key(VTERM_KEY_UP, 0);
    console->Char('c', VTERM_MOD_CTRL);
    EXPECT_EQ(console->TakeInput(), "\x1bOA\x03");
    // Answers to the child's queries go back the same way.
    Feed("\x1b[6n");
    EXPECT_EQ(console->TakeInput(), "\x1b[1;1R");
}

// The sequences full-screen programs use, for random streams.
const std::vector<std::string>& Vocabulary() {
    static const std::vector<std::string> vocabulary = {
        "hello ",
        "\r\n",
        "\n",
        "\r",
        "\b",
        "\t",
        "\x1b[K",
        "\x1b[1K",
        "\x1b[2K",
        "\x1b[J",
        "\x1b[1J",
        "\x1b[2J",
        "\x1b[H",
        "\x1b[10;5H",
        "\x1b[24;80H",
        "\x1b[A",
        "\x1b[3B",
        "\x1b[5C",
        "\x1b[2D",
        "\x1b[31m",
        "\x1b[1;44m",
        "\x1b[7m",
        "\x1b[0m",
        "\x1b[38;5;123m",
        "\x1b[3L",
        "\x1b[2M",
        "\x1b[4@",
        "\x1b[3P",
        "\x1b[5X",
        "\x1b[4;12r",
        "\x1b[r",
        "\x1bM",
        "\x1b"
        "D",
        "\x1b[2S",
        "\x1b[3T",
        "\xe4\xb8\xad",
        "\xc3\xa9",
        "\xf0\x9f\x98\x80",
        "\x1b[?25l",
        "\x1b[?25h",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\a",
        "0123456789abcdef",
        std::string(100, 'x'),
        "\x1b[1;1H\x1b[2J",
        "\x1b[?7l",
        "\x1b[?7h",
        "\x1b[5G",
        "\x1b[42m\x1b[K",
        "\x1b[45;1m\x1b[2J",
        "\x1b[?5h",
        "\x1b[?5l",
        "e\xcc\x81",
        "\x1b(0lqqk\x1b(B",
        "\x1b[?1047h",
        "\x1b[?1047l",
        "\x1b[10;20r\x1b[20;1H\n\n",
        "\x1b[1\"qkeep\x1b[0\"q",
        "\x1b[?K",
        "\x1b[?1J",
    };
    return vocabulary;
}

// One to twelve pieces of the vocabulary, drawn at random.
std::string RandomPieces(const std::vector<std::string>& vocabulary, std::mt19937& random) {
    const int pieces = 1 + (int)(random() % 12);
    std::string fed;
    for (int i = 0; i < pieces; i++)
        fed += vocabulary[random() % vocabulary.size()];
    return fed;
}

// Random streams of the sequences full-screen programs use, updated at
// random points: after every update the terminal must show libvterm's screen.
TEST_F(ConsoleTest, RandomStreamsAlwaysEndOnTheConsolesScreen) {
    const std::vector<std::string>& vocabulary = Vocabulary();
    std::mt19937 random(20240607);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Start(round % 4 == 3 ? 100 : 80, round % 5 == 4 ? 30 : 24);
        for (int step = 0; step < 60; step++) {
            const std::string fed = RandomPieces(vocabulary, random);
            Feed(fed);
            SCOPED_TRACE("fed " + Printable(fed));
            model.ClearLog();
            if (random() % 16 == 0) {
                // A resize within the page, or to another one.
                static const unsigned sizes[][2] = {{80, 24}, {70, 20}, {80, 30}, {100, 24}};
                const unsigned* size = sizes[random() % 4];
                ASSERT_TRUE(Resize(size[0], size[1]));
            }
            Update();
            if (HasFailure())
                return;
            ASSERT_EQ(model.CursorX >= 0, true);
            EXPECT_LT(model.CursorX, (int)console->PageColumns());
            EXPECT_LT(model.CursorY, (int)console->PageRows());
        }
    }
}

// An update cut short after some rows leaves the terminal behind; the next
// whole update must still bring it to the console's screen, whatever
// scrolls, moves, erases and bells came between. Random streams, with every
// third update cut after one to five rows, and a line slow enough that long
// updates draw the cursor's row first.
TEST_F(ConsoleTest, CutUpdatesAreMadeGoodByTheNext) {
    const std::vector<std::string>& vocabulary = Vocabulary();
    std::mt19937 random(20261225);
    unsigned cuts = 0, bells = 0;
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Start(round % 4 == 3 ? 100 : 80, round % 5 == 4 ? 30 : 24);
        console->SetLineSpeed(round % 2 ? 960 : 0);
        bool fBellOwed = false;
        for (int step = 0; step < 60; step++) {
            const std::string fed = RandomPieces(vocabulary, random);
            Feed(fed);
            SCOPED_TRACE("fed " + Printable(fed));
            model.ClearLog();
            const unsigned beepsBefore = model.Beeps;
            if (random() % 3 == 0) {
                unsigned rows = 0, limit = 1 + (unsigned)(random() % 5);
                UpdatePlan plan = console->Sync();
                ASSERT_EQ(console->Send(plan, model, [&] { return ++rows > limit; }),
                          STATUS_SUCCESS);
                CheckFlushes(0);
                if (console->Owing()) {
                    cuts++;
                    EXPECT_TRUE(console->Dirty());
                    EXPECT_EQ(model.Beeps, beepsBefore) << "a cut update beeped";
                    fBellOwed = fBellOwed || plan.Bells;
                } else {
                    EXPECT_EQ(model.Beeps, beepsBefore + (plan.Bells ? 1 : 0));
                    fBellOwed = false;
                }
                continue;
            }
            Update();
            if (HasFailure())
                return;
            EXPECT_FALSE(console->Dirty());
            if (fBellOwed) {
                EXPECT_EQ(model.Beeps, beepsBefore + 1) << "the owed bell was not rung";
                bells++;
            }
            fBellOwed = false;
        }
    }
    // The cases did what they are for.
    EXPECT_GT(cuts, 100u);
    EXPECT_GT(bells, 0u);
}

// On a slow line a long update draws the cursor's row first and the rest in
// order; a short one, or one on a line of no known speed, keeps the order.
TEST_F(ConsoleTest, ALongUpdateOnASlowLineDrawsTheCursorRowFirst) {
    struct Case {
        const char* Name;
        unsigned BytesPerSecond;
        int Lines; // lines of 70 characters, then the prompt
        const char* Regions;
    };
    const Case cases[] = {
        {"slow line, a screenful", 960, 30, "region 0,23-5,23; region 0,0-70,22; "},
        {"slow line, the prompt mid-screen", 960, 10, "region 0,10-5,10; region 0,0-69,9; "},
        {"slow line, one short row", 960, 0, "region 0,0-5,0; "},
        {"unknown speed, a screenful", 0, 30, "region 0,0-70,22; region 0,23-5,23; "},
        {"fast line, a screenful", 1000000, 30, "region 0,0-70,22; region 0,23-5,23; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        console->SetLineSpeed(c.BytesPerSecond);
        std::string text;
        for (int i = 0; i < c.Lines; i++)
            text += "line " + std::to_string(i) + " " + std::string(63, 'a' + i % 26) + "\r\n";
        Feed(text + "ready> ");
        Update();
        std::string regions;
        for (const std::string& line : model.Log)
            if (line.rfind("region", 0) == 0)
                regions += line + "; ";
        EXPECT_EQ(regions, c.Regions) << Joined();
    }
}

// A cut update owes the rows it did not draw, not the ones it did, and the
// next update draws them whole even where nothing changed since.
TEST_F(ConsoleTest, ACutUpdateOwesTheRowsItDidNotDraw) {
    Start();
    std::string text;
    for (int i = 0; i < 5; i++)
        text += "row " + std::to_string(i) + "\r\n";
    Feed(text);
    unsigned rows = 0;
    UpdatePlan plan = console->Sync();
    ASSERT_EQ(console->Send(plan, model, [&] { return ++rows > 2; }), STATUS_SUCCESS);
    EXPECT_EQ(Joined(),
              "at 0,5; region 0,0-4,0; region 0,1-4,1; region 0,2-4,2; region 0,0-0,-1; ");
    ASSERT_TRUE(console->Owing());
    model.ClearLog();
    Update();
    EXPECT_EQ(Joined(), "region 0,3-79,4; ");
    EXPECT_FALSE(console->Owing());
    // Owed rows scroll with the screen: a line feed at the bottom moves
    // them up one.
    Start();
    Feed("\x1b[23;1Hupper\x1b[24;1Hbottom");
    rows = 0;
    plan = console->Sync();
    ASSERT_EQ(console->Send(plan, model, [&] { return ++rows > 0; }), STATUS_SUCCESS);
    ASSERT_TRUE(console->Owing());
    model.ClearLog();
    Feed("\r\n");
    Update();
    EXPECT_EQ(Joined(), "at 0,23; screen-up 0,1-79,23 by 0,-1; region 0,22-79,22; ");
}

// Recorded real programs fed to the console in their own pieces, updated
// after every piece: the console's cells, the record and the model terminal
// must show libvterm's screen all the way.
TEST_F(ConsoleTest, RecordedProgramsMatchLibvtermsScreen) {
    for (const char* name :
         {"ls-color.cast", "less.cast", "vi.cast", "dialog.cast", "vim36.cast"}) {
        SCOPED_TRACE(name);
        host::Cast cast;
        std::string why;
        ASSERT_TRUE(host::ReadTrace(std::string(WD_TEST_DATA_DIR) + "/" + name, cast, why)) << why;
        Start(cast.Width, cast.Height);
        for (const host::CastEvent& event : cast.Events) {
            unsigned columns, rows;
            if (event.Code == 'o')
                Feed(event.Data);
            else if (event.Code == 'r' && host::ParseSize(event.Data, columns, rows))
                ASSERT_TRUE(Resize(columns, rows));
            else
                continue;
            SCOPED_TRACE("line " + std::to_string(event.Line));
            model.ClearLog();
            Update();
            if (HasFailure())
                return;
        }
    }
}

} // namespace
