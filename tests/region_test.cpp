// Region rendering: a changed rectangle of the console's buffer drawn as
// strings, runs and erases, on the plain and the extent path.
#include "support/render_support.h"
#include "support/vt420_model.h"

#include "wd/common/text.h"
#include "wd/vt420/terminal.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace wdtest;

std::string Distinct(int Count, int From = 0) {
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string Text;
    for (int k = From; k < From + Count; k++)
        Text += Letters[k % 62];
    return Text;
}

// A raw 24 x 80 instance with the rendition of attribute 7 current and the
// cursor at cell 0.
struct Renderer {
    Renderer() {
        EXPECT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        I.pWd->LastAttribute = 7;
        I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
        I.pWd->CursorIndex = 0;
    }
    std::string Draw(TestConsole& Console, CELLRECT Region) {
        {
            Locks Guard(I.pWd);
            EXPECT_EQ(AppendWriteRegion(I.pWd, &Console.Info, &Region), STATUS_SUCCESS);
        }
        return Drain(I);
    }
    RawInstance I;
};

// The row with characters in columns 10 to 19 that the cases below share.
void TenToNineteen(TestConsole& Console, int y, SHORT OldLeft, SHORT OldRight) {
    Console.SetRow(y, std::string(10, ' ') + "abcdefghij");
    Console.Row(y).OldLeft = OldLeft;
    Console.Row(y).OldRight = OldRight;
}

TEST(Region, PlainPathSendsBlanksInsideTheTextAndErasesAfterIt) {
    Renderer R;
    TestConsole Console(80, 24);
    TenToNineteen(Console, 2, 5, 30);
    EXPECT_BYTES(R.Draw(Console, {0, 2, 79, 2}), "\x1b[3;1H          abcdefghij\x1b[0K");
    EXPECT_EQ(Console.Console.WriteAttribute, 7);
}

TEST(Region, ExtentPathSendsOnlyCellsThatChanged) {
    struct Case {
        const char* pName;
        SHORT OldLeft, OldRight;
        CELLRECT Region;
        USHORT Attribute;
        const char* pExpected;
    } Cases[] = {
        {"lost cells on both sides",
         5,
         30,
         {0, 2, 79, 2},
         7,
         "\x1b[32;3;6;3;10$x\x1b[3;11Habcdefghij\x1b[0K"},
        {"no old edges: the whole segment",
         -1,
         -1,
         {0, 2, 79, 2},
         7,
         "\x1b[32;3;1;3;10$x\x1b[3;11Habcdefghij\x1b[0K"},
        {"old left alone: the erase ends with the segment",
         5,
         -1,
         {0, 2, 39, 2},
         0x1F,
         "\x1b[22m\x1b[32;3;6;3;10$x\x1b[3;11Habcdefghij\x1b[32;3;21;3;40$x"},
        {"lost cells on the right only",
         -1,
         30,
         {0, 2, 79, 2},
         0x1F,
         "\x1b[22m\x1b[32;3;1;3;10$x\x1b[3;11Habcdefghij\x1b[32;3;21;3;30$x"},
        {"a region inside the text", 5, 30, {12, 2, 15, 2}, 7, "\x1b[3;13Hcdef"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Renderer R;
        TestConsole Console(80, 24, C.Attribute);
        Console.Info.UpdateFlags = UPDATE_BY_EXTENT;
        TenToNineteen(Console, 2, C.OldLeft, C.OldRight);
        EXPECT_BYTES(R.Draw(Console, C.Region), C.pExpected);
    }
}

// Characters all right of the region: none is sent, but the cells that lost
// their characters on the left are erased, also right of the region.
TEST(Region, ExtentPathErasesLostCellsBeyondTheRegion) {
    Renderer R;
    TestConsole Console(80, 24);
    Console.Info.UpdateFlags = UPDATE_BY_EXTENT;
    Console.SetRow(2, std::string(20, ' ') + "klmnopqrst");
    Console.Row(2).OldLeft = 15;
    Console.Row(2).OldRight = 30;
    EXPECT_BYTES(R.Draw(Console, {0, 2, 9, 2}), "\x1b[32;3;16;3;20$x");
}

// Segments follow the runs; the erase-to-end-of-line is never used on a row
// of several runs, and WriteAttribute names each segment's attribute.
TEST(Region, SegmentsFollowTheAttributeRuns) {
    struct Case {
        const char* pName;
        CELLRECT Region;
        std::string Expected;
    } Cases[] = {
        {"from inside a run",
         {15, 2, 60, 2},
         "\x1b[3;16H\x1b[22m" + Distinct(35, 15) + "\x1b[1;7m" + Distinct(6, 50) +
             "\x1b[32;3;57;3;61$x"},
        {"from the start of a run",
         {10, 2, 79, 2},
         "\x1b[3;11H\x1b[22m" + Distinct(40, 10) + "\x1b[1;7m" + Distinct(6, 50) +
             "\x1b[32;3;57;3;80$x"},
        {"a region in one run", {0, 2, 5, 2}, "\x1b[3;1H" + Distinct(6)},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Renderer R;
        TestConsole Console(80, 24);
        Console.SetRow(2, Distinct(56), {{10, 0x07}, {40, 0x1F}, {30, 0x70}});
        EXPECT_BYTES(R.Draw(Console, C.Region), C.Expected);
        if (C.Region.Right >= 50) {
            EXPECT_EQ(Console.Console.WriteAttribute, 0x70);
        }
    }
}

TEST(Region, WhollyBlankBufferIsOneClear) {
    Renderer R;
    R.I.pWd->CursorIndex = 500;
    TestConsole Console(80, 24);
    Console.Info.ClearAttribute = 0x1F;
    Console.SetRow(3, "", {{40, 0x70}, {40, 0x4E}}); // attributes do not matter
    EXPECT_BYTES(R.Draw(Console, {20, 5, 30, 9}), "\x1b[22m\x1b[32;1;1;24;80$x\x1b[1;1H");
    EXPECT_EQ(R.I.pWd->CursorIndex, 0u);
}

TEST(Region, TopRowIndexWrapsAroundTheRowArray) {
    Renderer R;
    R.I.SetScreen(25, 80);
    TestConsole Console(80, 25);
    Console.SetTopRowIndex(5);
    Console.SetRow(0, "row zero");
    Console.SetRow(19, "nineteen");
    Console.SetRow(20, "twenty");
    ASSERT_EQ(&Console.Row(0), &Console.Info.pRows[5]);
    ASSERT_EQ(&Console.Row(19), &Console.Info.pRows[24]);
    ASSERT_EQ(&Console.Row(20), &Console.Info.pRows[0]);
    EXPECT_BYTES(R.Draw(Console, {0, 19, 79, 20}),
                 "\x1b[20;1Hnineteen\x1b[0K\x1b[21;1Htwenty\x1b[0K");
    EXPECT_BYTES(R.Draw(Console, {0, 0, 79, 0}), "\x1b[1;1Hrow zero\x1b[0K");
}

TEST(Region, EmptyRegionsDrawNothing) {
    CELLRECT Regions[] = {{0, 5, 79, 4}, {10, 2, 9, 3}};
    for (const CELLRECT& Region : Regions) {
        Renderer R;
        TestConsole Console(80, 24);
        Console.SetRow(2, "text");
        Console.SetRow(3, "text");
        EXPECT_BYTES(R.Draw(Console, Region), "");
    }
}

TEST(Region, NothingIsDrawnWithoutAPageSize) {
    Renderer R;
    R.I.SetScreen(0, 0);
    TestConsole Console(80, 24);
    Console.SetRow(2, "text");
    EXPECT_BYTES(R.Draw(Console, {0, 0, 79, 23}), "");
    TestConsole Blank(80, 24);
    EXPECT_BYTES(R.Draw(Blank, {0, 0, 79, 23}), "");
}

TEST(Region, NotATextModeBufferIsReportedAndNotDrawn) {
    Renderer R;
    TestConsole Console(80, 24);
    Console.SetRow(2, "text");
    Console.Info.Flags = 0;
    rt::QuietAssertions(true);
    rt::ResetAssertionCount();
    EXPECT_BYTES(R.Draw(Console, {0, 0, 79, 23}), "");
    EXPECT_EQ(rt::AssertionTexts(),
              std::vector<std::string>{"pScreenInfo->Flags & CONSOLE_TEXTMODE_BUFFER"});
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
}

// A region left over from a larger mode is clipped to the window the page
// shows: no row below the page, no column past it (where a cell index would
// run into the next row), and the bottom row's last cell without scrolling.
TEST(Region, ClippedToTheWindow) {
    struct Case {
        const char* pName;
        SHORT WindowLeft, WindowTop;
    } Cases[] = {{"window at the buffer's origin", 0, 0}, {"window inside the buffer", 10, 5}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Renderer R;
        TestConsole Console(100, 40);
        Console.SetWindow(C.WindowLeft, C.WindowTop);
        std::string Long = Distinct(100);
        for (int y = 0; y < 40; y++)
            Console.SetRow(
                y, y == C.WindowTop || y == C.WindowTop + 23 || y >= C.WindowTop + 24 ? Long : "");
        std::string Shown = Long.substr(C.WindowLeft, 80);
        // The top row fills the page's width and leaves the wrap pending,
        // so the next row's erase places the cursor first.
        std::string Expected = Shown; // the cursor is home already
        for (int Row = 2; Row <= 23; Row++)
            Expected += "\x1b[" + std::to_string(Row) + ";1H\x1b[0K";
        Expected += "\x1b[24;1H" + Shown.substr(0, 79) + "\x1b[?7l" + Shown.substr(79) + "\x1b[?7h";
        EXPECT_BYTES(R.Draw(Console, {0, 0, 99, 39}), Expected);
        EXPECT_EQ(R.I.pWd->CursorIndex, 1919u);
    }
}

// Rows whose runs do not cover them are drawn only as far as the runs reach;
// rows without runs are skipped.
TEST(Region, RunsThatDoNotCoverTheRow) {
    struct Case {
        const char* pName;
        std::vector<ATTRRUN> Runs;
        std::string Expected;
    } Cases[] = {
        {"two runs over 30 columns",
         {{10, 0x07}, {20, 0x1F}},
         "\x1b[3;1H" + Distinct(10) + "\x1b[22m" + Distinct(20, 10)},
        {"one run over 30 columns", {{30, 0x07}}, "\x1b[3;1H" + Distinct(30)},
        {"a negative length ends the runs",
         {{10, 0x07}, {-5, 0x1F}, {70, 0x70}},
         "\x1b[3;1H" + Distinct(10)},
        {"a zero length is passed over",
         {{10, 0x07}, {0, 0x1F}, {70, 0x70}},
         "\x1b[3;1H" + Distinct(10) + "\x1b[7m" + Distinct(70, 10)},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Renderer R;
        TestConsole Console(80, 24);
        Console.SetRow(2, Distinct(80), C.Runs);
        EXPECT_BYTES(R.Draw(Console, {0, 2, 79, 2}), C.Expected);
    }
    Renderer R;
    TestConsole Console(80, 24);
    Console.SetRow(2, Distinct(80));
    Console.SetRow(3, Distinct(5));
    Console.Row(2).RunCount = 0;
    EXPECT_BYTES(R.Draw(Console, {0, 2, 79, 3}), "\x1b[4;1H" + Distinct(5) + "\x1b[0K");
}

// A failing step ends the region at once with its status.
TEST(Region, FailureEndsTheRegion) {
    Renderer R;
    TestConsole Console(80, 24);
    Console.SetRow(2, "abc");
    Console.SetRow(3, "def");
    FailNextWrite(R.I);
    {
        Locks Guard(R.I.pWd);
        CELLRECT Region{0, 2, 79, 3};
        EXPECT_EQ(AppendWriteRegion(R.I.pWd, &Console.Info, &Region), kWriteFailure);
    }
    R.I.Pd.ClearRecord();
    EXPECT_BYTES(Drain(R.I), "");
}

// Whatever the host's record says within the memory it really has (edges,
// old edges, run lengths, row ring index, window, region, flags), the
// renderer reads nothing outside its rows, characters and runs (the
// sanitizer builds check that), sends only what the terminal understands,
// and keeps its record of the cursor true to where the terminal has it.
TEST(RegionHostile, RandomRecords) {
    std::mt19937 Random(31337);
    auto Pick = [&](int From, int To) { return From + (int)(Random() % (To - From + 1)); };
    for (int Round = 0; Round < 300; Round++) {
        SCOPED_TRACE(Round);
        Renderer R;
        ULONG Rows = Random() % 2 ? 24 : 48, Columns = Random() % 2 ? 80 : 132;
        R.I.SetScreen(Rows, Columns);
        SHORT Width = (SHORT)Pick(1, 160), Height = (SHORT)Pick(1, 60);
        TestConsole Console(Width, Height, (USHORT)Pick(0, 0xFF));
        for (int y = 0; y < Height; y++) {
            std::string Text;
            for (int x = 0, n = Pick(0, Width); x < n; x++)
                Text += "ab \x1b\x07-="[Random() % 7];
            std::vector<ATTRRUN> Runs(Pick(1, 6));
            for (ATTRRUN& Run : Runs)
                Run = {(SHORT)Pick(-3, Width), (USHORT)Pick(0, 0xFF)};
            Console.SetRow(y, Text, Runs);
            SCREENROW& Row = Console.Row(y);
            if (Random() % 2) {
                Row.Left = (SHORT)Pick(-5, Width + 5);
                Row.Right = (SHORT)Pick(-5, Width + 5);
            }
            Row.OldLeft = (SHORT)(Random() % 3 ? -1 : Pick(-5, Width + 5));
            Row.OldRight = (SHORT)(Random() % 3 ? -1 : Pick(-5, Width + 5));
            Row.RunCount = (SHORT)Pick(0, (int)Runs.size()); // never more than there are
        }
        Console.Info.TopRowIndex = (SHORT)Pick(-100, 100);
        Console.SetWindow((SHORT)Pick(-3, Width), (SHORT)Pick(-3, Height));
        Console.Info.UpdateFlags = Random() % 2 ? UPDATE_BY_EXTENT : 0;
        vtmodel::Screen Screen(Rows, Columns);
        for (int Call = 0; Call < 4; Call++) {
            CELLRECT Region{(SHORT)Pick(-10, Width + 10), (SHORT)Pick(-10, Height + 10),
                            (SHORT)Pick(-10, Width + 10), (SHORT)Pick(-10, Height + 10)};
            std::string Bytes = R.Draw(Console, Region);
            Screen.Feed(Bytes);
            ASSERT_TRUE(Screen.Unknowns().empty()) << Printable(Bytes);
            PWD pWd = R.I.pWd;
            ASSERT_LE(pWd->CursorIndex, pWd->LastCellIndex);
            ULONG At = Screen.CursorRow() * Columns + Screen.CursorColumn();
            if (pWd->CursorState == CURSOR_KNOWN) {
                EXPECT_EQ(At, pWd->CursorIndex) << Printable(Bytes);
                EXPECT_FALSE(Screen.WrapPending() && Screen.Autowrap()) << Printable(Bytes);
            } else if (pWd->CursorState == CURSOR_WRAP_PENDING) {
                EXPECT_EQ(At + 1, pWd->CursorIndex) << Printable(Bytes);
                EXPECT_TRUE(Screen.WrapPending()) << Printable(Bytes);
            }
            EXPECT_TRUE(Screen.Autowrap()) << "autowrap left off";
            if (HasFailure())
                return;
        }
    }
}

TEST(FindAttrRun, RunUnderAColumn) {
    const ATTRRUN Runs[] = {{10, 1}, {40, 2}, {30, 3}};
    struct Case {
        SHORT Column;
        int Run;
        SHORT Cells;
    } Cases[] = {{0, 0, 10},  {5, 0, 5},  {9, 0, 1},   {10, 1, 40},
                 {15, 1, 35}, {49, 1, 1}, {50, 2, 30}, {79, 2, 1}};
    for (const Case& C : Cases) {
        const ATTRRUN* pRun = nullptr;
        SHORT Cells = 0;
        EXPECT_TRUE(FindAttrRun(Runs, 3, C.Column, &pRun, &Cells)) << "column " << C.Column;
        EXPECT_EQ(pRun, &Runs[C.Run]) << "column " << C.Column;
        EXPECT_EQ(Cells, C.Cells) << "column " << C.Column;
    }
}

// The search stops at the row's run count: runs that end short of the
// column, a negative length or a negative column find nothing, and an empty
// run is never the one under a column. The runs sit at the end of a block
// so that a read past the count would be seen by the address checker.
TEST(FindAttrRun, StaysInsideTheRuns) {
    struct Case {
        const char* pName;
        std::vector<ATTRRUN> Runs;
        SHORT Column;
        int Run; // -1: nothing found
        SHORT Cells;
    } Cases[] = {
        {"past the last run", {{10, 1}, {20, 2}}, 30, -1, 0},
        {"far past the last run", {{10, 1}}, 5000, -1, 0},
        {"a negative length ends the runs", {{10, 1}, {-5, 2}, {20, 3}}, 12, -1, 0},
        {"before a negative length", {{10, 1}, {-5, 2}}, 9, 0, 1},
        {"a negative column", {{10, 1}}, -1, -1, 0},
        {"an empty run is skipped", {{10, 1}, {0, 2}, {5, 3}}, 10, 2, 5},
        {"no runs", {}, 0, -1, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        std::unique_ptr<ATTRRUN[]> Runs(new ATTRRUN[C.Runs.size()]);
        std::copy(C.Runs.begin(), C.Runs.end(), Runs.get());
        const ATTRRUN* pRun = nullptr;
        SHORT Cells = 0;
        bool fFound = FindAttrRun(Runs.get(), (LONG)C.Runs.size(), C.Column, &pRun, &Cells);
        EXPECT_EQ(fFound, C.Run >= 0);
        if (fFound && C.Run >= 0) {
            EXPECT_EQ(pRun, &Runs[C.Run]);
            EXPECT_EQ(Cells, C.Cells);
        }
    }
}

} // namespace
