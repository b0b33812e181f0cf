// Scrolling: the VT420's rectangle moves, the whole-screen scroll and its
// fallbacks, and the scroll request with each of its kinds.
#include "support/render_support.h"
#include "support/vt420_model.h"

#include "wd/common/buffer.h"
#include "wd/common/text.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <functional>

namespace {

using namespace wdtest;

// A raw 24 x 80 instance with the VT420's scroll slots, the rendition of
// attribute 7 current and the cursor at cell 0.
struct Scroller {
    // Attribute 7 is recorded as already sent, both as the attribute and as its translated
    // terminal form. A fill in attribute 7 is therefore expected without a rendition sequence,
    // while one in 0x1F must show the change (\x1b[22m) before its bytes.
    explicit Scroller(ULONG Rows = 24) {
        EXPECT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        I.SetScreen(Rows, 80);
        I.pWd->LastAttribute = 7;
        I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
    }
    // Swaps the four rectangle slots for the x-prefixed defaults, which return
    // STATUS_NOT_SUPPORTED. Callers that go through the slots must then take their fallback: line
    // feeds in the screen scroll, a redraw in the scroll request.
    void UseDefaultSlots() {
        I.pWd->pAppendScrollRectRight = xAppendScrollRectRight;
        I.pWd->pAppendScrollRectLeft = xAppendScrollRectLeft;
        I.pWd->pAppendScrollRectDown = xAppendScrollRectDown;
        I.pWd->pAppendScrollRectUp = xAppendScrollRectUp;
    }
    // Runs a driver procedure with the instance's locks held. The guard lives until the return, so
    // the locks cover the whole call and are released before the test drains the output.
    NTSTATUS Call(const std::function<NTSTATUS(PWD)>& Procedure) {
        Locks Guard(I.pWd);
        return Procedure(I.pWd);
    }
    RawInstance I;
};

using ScrollRect = NTSTATUS (*)(PWD, const CELLRECT*, ULONG, UCHAR, USHORT);

// One direct call of a rectangle procedure and the bytes it must produce. An empty expected string
// means that the call succeeds and sends nothing.
struct RectCase {
    const char* pName;
    ScrollRect Procedure;
    // Left, top, right, bottom, counted from 0 with both corners included. The sequences count
    // from 1 and put the row first, so {0, 0, 74, 23} appears as 1;1;24;75.
    CELLRECT Rect;
    // Distance of the move in columns for right and left, in rows for up and down. It is also the
    // width or height of the strip to fill, up to the size of the rectangle.
    ULONG Count;
    // Byte 0 together with attribute 0 asks for no fill. Byte 0 with a nonzero attribute still
    // fills, and is sent as a blank (32).
    UCHAR FillByte;
    USHORT FillAttribute;
    // A copy reads top;left;bottom;right;;to-row;to-column and ends in $v; a fill reads
    // character;top;left;bottom;right and ends in $x. Moving columns 0 to 74 right by 5 copies to
    // column 6 and fills columns 1 to 5, counted from 1.
    const char* pExpected;
};

// Cells that would land off the page are cut from the source, not from the strip. Rows 2 to 23
// moved up by 5 lose rows 2 to 4, so the copy starts at row 5 (sent as 6) and lands on row 1,
// while the strip is still the rectangle's last five rows, sent as 20 to 24. A rectangle from
// column -3 moved right by 3 copies columns 0 to 10 to column 3 (sent as 4); its strip, columns -3
// to -1, is off the page and gives no fill.
const RectCase RectCases[] = {
    {"right, with the strip filled",
     AppendScrollRectRight,
     {0, 0, 74, 23},
     5,
     0x20,
     7,
     "\x1b[1;1;24;75;;1;6;;$v\x1b[32;1;1;24;5$x"},
    {"right, fill 0 and 0: no fill",
     AppendScrollRectRight,
     {0, 0, 74, 23},
     5,
     0,
     0,
     "\x1b[1;1;24;75;;1;6;;$v"},
    {"right, fill byte 0 is a blank",
     AppendScrollRectRight,
     {0, 0, 74, 23},
     5,
     0,
     7,
     "\x1b[1;1;24;75;;1;6;;$v\x1b[32;1;1;24;5$x"},
    {"left",
     AppendScrollRectLeft,
     {10, 2, 50, 10},
     3,
     0x20,
     7,
     "\x1b[3;11;11;51;;3;8;;$v\x1b[32;3;49;11;51$x"},
    {"left past column 0 copies what stays",
     AppendScrollRectLeft,
     {1, 2, 50, 10},
     3,
     0x20,
     7,
     "\x1b[3;4;11;51;;3;1;;$v\x1b[32;3;49;11;51$x"},
    {"up by one",
     AppendScrollRectUp,
     {0, 0, 79, 23},
     1,
     0x20,
     7,
     "\x1b[2;1;24;80;;1;1;;$v\x1b[32;24;1;24;80$x"},
    {"down by two",
     AppendScrollRectDown,
     {0, 20, 79, 23},
     2,
     0x20,
     7,
     "\x1b[21;1;24;80;;23;1;;$v\x1b[32;21;1;22;80$x"},
    {"up past row 0 copies what stays",
     AppendScrollRectUp,
     {0, 2, 79, 23},
     5,
     0x20,
     7,
     "\x1b[6;1;24;80;;1;1;;$v\x1b[32;20;1;24;80$x"},
    {"the strip in another attribute",
     AppendScrollRectUp,
     {0, 0, 79, 23},
     1,
     0x20,
     0x1F,
     "\x1b[2;1;24;80;;1;1;;$v\x1b[22m\x1b[32;24;1;24;80$x"},
    {"the strip in another character",
     AppendScrollRectDown,
     {5, 5, 9, 9},
     1,
     '#',
     7,
     "\x1b[6;6;10;10;;7;6;;$v\x1b[35;6;6;6;10$x"},
    // A move that takes the whole rectangle off the page copies nothing
    // (the terminal would copy onto the page's edge); the strip is filled.
    {"right off the page: only the fill",
     AppendScrollRectRight,
     {75, 0, 79, 23},
     10,
     0x20,
     7,
     "\x1b[32;1;76;24;80$x"},
    {"left off the page: only the fill",
     AppendScrollRectLeft,
     {10, 0, 50, 0},
     60,
     0x20,
     7,
     "\x1b[32;1;11;1;51$x"},
    {"up off the page: only the fill",
     AppendScrollRectUp,
     {0, 0, 79, 23},
     30,
     0x20,
     7,
     "\x1b[32;1;1;24;80$x"},
    {"down off the page: only the fill",
     AppendScrollRectDown,
     {0, 20, 79, 23},
     4,
     0x20,
     7,
     "\x1b[32;21;1;24;80$x"},
    {"off the page without a fill: nothing", AppendScrollRectDown, {0, 20, 79, 23}, 4, 0, 0, ""},
    // Rectangles that reach off the page: the copy takes only cells on the
    // page to cells on the page, the strip is cut to the page, and the
    // cells whose source lies off the page are left to the caller.
    {"right from left of the page",
     AppendScrollRectRight,
     {-3, 0, 10, 5},
     3,
     0x20,
     7,
     "\x1b[1;1;6;11;;1;4;;$v"},
    {"down from above the page",
     AppendScrollRectDown,
     {0, -2, 79, 5},
     3,
     0x20,
     7,
     "\x1b[1;1;6;80;;4;1;;$v\x1b[32;1;1;1;80$x"},
    {"up from below the page",
     AppendScrollRectUp,
     {0, 1, 79, 29},
     1,
     0x20,
     7,
     "\x1b[2;1;24;80;;1;1;;$v"},
    {"left from right of the page",
     AppendScrollRectLeft,
     {70, 0, 100, 0},
     5,
     0x20,
     7,
     "\x1b[1;71;1;80;;1;66;;$v"},
    {"wholly off the page: nothing", AppendScrollRectDown, {-5, -5, -2, -2}, 1, 0x20, 7, ""},
};

// googletest finds this overload through the parameter's type and prints the case name in its
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const RectCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

class RectScroll : public ::testing::TestWithParam<RectCase> {};

// Runs one table row against a fresh instance, so no rendition or cursor state carries over from
// an earlier case.
TEST_P(RectScroll, Bytes) {
    const RectCase& Case = GetParam();
    Scroller S;
    // Cell 333 is row 4, column 13, a place that no case has a reason to produce. If the procedure
    // recorded the copy's or the fill's position as the cursor, the last check would show it.
    S.I.pWd->CursorIndex = 333;
    EXPECT_EQ(S.Call([&](PWD pWd) {
        return Case.Procedure(pWd, &Case.Rect, Case.Count, Case.FillByte, Case.FillAttribute);
    }),
              STATUS_SUCCESS);
    EXPECT_BYTES(Drain(S.I), Case.pExpected);
    EXPECT_EQ(S.I.pWd->CursorIndex, 333u) << "a copy or fill moved the cursor record";
}

INSTANTIATE_TEST_SUITE_P(Cases, RectScroll, ::testing::ValuesIn(RectCases),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.pName); });

// The cursor record survives a copy when its state is known, as the table cases check, but a copy
// issued with a wrap pending must leave the state unknown. Fill 0 and 0 keeps the strip out, so
// the copy alone causes the change.
TEST(RectScrollEdges, CopyEndsAPendingWrap) {
    Scroller S;
    // Cell 80 is row 1, column 0: the cell after the last column of row 0, where the record stands
    // once that row is written to its end.
    S.I.pWd->CursorIndex = 80;
    S.I.pWd->CursorState = CURSOR_WRAP_PENDING;
    CELLRECT Rect{0, 0, 79, 23};
    EXPECT_EQ(S.Call([&](PWD pWd) { return AppendScrollRectUp(pWd, &Rect, 1, 0, 0); }),
              STATUS_SUCCESS);
    EXPECT_EQ(S.I.pWd->CursorState, CURSOR_UNKNOWN);
    EXPECT_BYTES(Drain(S.I), "\x1b[2;1;24;80;;1;1;;$v");
}

// The fill attribute differs from the current 7 on purpose. Had the procedure gone on to the fill
// after the failed copy, the rendition change would show in LastAttribute even if its bytes were
// lost.
TEST(RectScrollEdges, AFailedCopyIsNotFollowedByTheFill) {
    Scroller S;
    FailNextWrite(S.I);
    CELLRECT Rect{0, 0, 79, 23};
    EXPECT_EQ(S.Call([&](PWD pWd) { return AppendScrollRectUp(pWd, &Rect, 1, 0x20, 0x1F); }),
              kWriteFailure);
    // Clears what the port recorded around the failed write, so that the drain shows just what was
    // still waiting to be sent.
    S.I.Pd.ClearRecord();
    EXPECT_BYTES(Drain(S.I), "");
    EXPECT_EQ(S.I.pWd->LastAttribute, 7) << "the fill's rendition went out";
}

// A refusal must leave the output untouched, because callers answer it by drawing the same change
// another way and a half-sent move would spoil that result.
TEST(RectScrollEdges, DefaultsRefuseAndSendNothing) {
    Scroller S;
    CELLRECT Rect{0, 0, 79, 23};
    for (ScrollRect Procedure : {xAppendScrollRectRight, xAppendScrollRectLeft,
                                 xAppendScrollRectDown, xAppendScrollRectUp})
        EXPECT_EQ(S.Call([&](PWD pWd) { return Procedure(pWd, &Rect, 1, 0x20, 7); }),
                  STATUS_NOT_SUPPORTED);
    EXPECT_BYTES(Drain(S.I), "");
}

// ---------------------------------------------------------------- whole screen up

struct ScreenUpCase {
    // One whole-screen scroll. The cases fix the choice of method at 3 lines (line feeds) and 10
    // lines (a rectangle move), not the exact count at which it changes.
    const char* pName;
    ULONG Lines;
    UCHAR FillByte;
    USHORT FillAttribute;
    bool fDefaultSlots;
    // A std::string and not a pointer, since one case builds its bytes by joining in a run of 30
    // line feeds.
    std::string Expected;
    // Optional change to the instance. It runs after the default cursor position is set, so it can
    // override that position as well as the page size.
    std::function<void(RawInstance&)> Setup = nullptr;
};

// On a 25-row page with the cursor in row 5, column 12.
const ScreenUpCase ScreenUpCases[] = {
    {"a few blank lines in attribute 7 are line feeds at the bottom", 3, 0x20, 7, false,
     "\x1b[25;13H\n\n\n"},
    {"ten lines are a rectangle move", 10, 0x20, 7, false,
     "\x1b[11;1;25;80;;1;1;;$v\x1b[32;16;1;25;80$x"},
    {"another attribute is a rectangle move", 1, 0x20, 0x1F, false,
     "\x1b[2;1;25;80;;1;1;;$v\x1b[22m\x1b[32;25;1;25;80$x"},
    {"another character is a rectangle move", 1, '.', 7, false,
     "\x1b[2;1;25;80;;1;1;;$v\x1b[46;25;1;25;80$x"},
    {"without rectangle moves: line feeds, then the fill", 2, 0x20, 0x1F, true,
     "\x1b[25;13H\n\n\x1b[22m\x1b[32;24;1;25;80$x"},
    {"without rectangle moves, more lines than rows: the fill stays on the screen", 30, 0x20, 0x1F,
     true, "\x1b[25;13H" + std::string(30, '\n') + "\x1b[22m\x1b[32;1;1;25;80$x"},
    // A row written to its last column leaves the cursor there with the
    // wrap pending: a line feed would move it down a row instead of
    // scrolling, so it is placed first.
    {"after a row written to its last column", 1, 0x20, 7, false, "\x1b[25;1H\n",
     [](RawInstance& I) {
         // The index already names row 24, column 0, on the bottom row. Only the pending state
         // tells that the terminal's cursor is still at the end of row 23, so a test of the row
         // alone would skip the placement.
         I.pWd->CursorIndex = 24 * 80;
         I.pWd->CursorState = CURSOR_WRAP_PENDING;
     }},
    {"with the cursor unknown, from column 0", 1, 0x20, 7, false, "\x1b[25;1H\n",
     [](RawInstance& I) { I.pWd->CursorState = CURSOR_UNKNOWN; }},
    {"no page: nothing", 3, 0x20, 7, false, "", [](RawInstance& I) { I.SetScreen(0, 0); }},
};

void PrintTo(const ScreenUpCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

class ScreenUp : public ::testing::TestWithParam<ScreenUpCase> {};

// Calls the screen scroll directly and not through the scroll request, so the expected bytes are
// the scroll and its fill without rows drawn from a console buffer.
TEST_P(ScreenUp, Bytes) {
    const ScreenUpCase& Case = GetParam();
    Scroller S(25);
    if (Case.fDefaultSlots)
        S.UseDefaultSlots();
    // Row 5, column 12. The placement before the line feeds changes the row and keeps the column,
    // which is why the expected bytes say 25;13.
    S.I.pWd->CursorIndex = 5 * 80 + 12;
    if (Case.Setup)
        Case.Setup(S.I);
    EXPECT_EQ(S.Call([&](PWD pWd) {
        return xAppendScrollScreenUp(pWd, Case.Lines, Case.FillByte, Case.FillAttribute);
    }),
              STATUS_SUCCESS);
    EXPECT_BYTES(Drain(S.I), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScreenUp, ::testing::ValuesIn(ScreenUpCases),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.pName); });

// ---------------------------------------------------------------- the scroll request

// A request over a 80 x 24 console whose window is at the buffer's origin.
struct Request {
    // The request record points at this object's own members, so a copied Request would still
    // refer to the first one's console and rectangle. The fill pointers start null, and a test
    // links FillX or FillY when it wants a fill.
    Request() {
        R.pScreenInfo = &Console.Info;
        R.pScrollRect = &ScrollRect;
        R.FillChar = L' ';
        R.FillAttribute = 7;
    }
    // The destination is where the top left cell goes, not a distance: {0, 3, 79, 23} with 0, 0
    // moves up by three rows. The scroll request writes the moved position back into ScrollRect,
    // so call this again before reusing a request.
    void Move(CELLRECT Rect, SHORT X, SHORT Y) {
        ScrollRect = Rect;
        R.Destination = {X, Y};
    }
    TestConsole Console{80, 24};
    CELLRECT ScrollRect{};
    CELLRECT FillX{}, FillY{};
    WDSCROLL R{};
};

// A destination equal to the rectangle's own corner must return before anything is traced, queued
// or written.
TEST(ScrollRequest, NoMoveDrawsNothing) {
    Scroller S;
    Request Q;
    Q.Move({10, 10, 20, 20}, 10, 10);
    Q.R.ScrollKind = SCROLL_RECTANGLE;
    rt::SetTraceMask(WD_TRACE_CLASS, 0xFFFFFFFF);
    rt::CaptureTrace(true);
    // Cleared after capture is turned on, so that the list holds only lines from the call below.
    // Capture and mask are switched off again before the checks, as they are not part of this
    // test's instance.
    rt::ClearCapturedTrace();
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
    std::vector<std::string> Trace = rt::CapturedTrace();
    rt::CaptureTrace(false);
    rt::SetTraceMask(WD_TRACE_CLASS, 0);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Trace.empty()) << Trace.front();
    EXPECT_BYTES(Drain(S.I), "");
    EXPECT_EQ(S.I.Pd.WriteCount(), 0u);
}

// The line count comes from the move: source row 3 to row 0 is three lines. They go out as three
// line feeds from the bottom row, with the cursor's column 12 kept.
TEST(ScrollRequest, ScreenUpScrollsTheWholeScreen) {
    Scroller S;
    S.I.pWd->CursorIndex = 5 * 80 + 12;
    Request Q;
    Q.Move({0, 3, 79, 23}, 0, 0);
    Q.R.ScrollKind = SCROLL_SCREEN_UP;
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
    EXPECT_BYTES(Drain(S.I), "\x1b[24;13H\n\n\n");
}

// A screen-up request must have no horizontal change and a negative vertical one. Otherwise the
// assertions fire, nothing is drawn and the status is still success. Going from row 0 to row 3
// breaks the vertical rule alone; going from column 0 to 5 in the same row breaks both, and the
// texts must come in that order.
TEST(ScrollRequest, ScreenUpThatIsNoUpwardMoveIsReportedAndScrollsNothing) {
    struct Case {
        const char* pName;
        CELLRECT Rect;
        SHORT X, Y;
        std::vector<std::string> Assertions;
    } Cases[] = {
        {"downwards", {0, 0, 79, 20}, 0, 3, {"YChange < 0"}},
        {"sideways", {0, 0, 70, 23}, 5, 0, {"XChange == 0", "YChange < 0"}},
    };
    rt::QuietAssertions(true);
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Scroller S;
        Request Q;
        Q.Move(C.Rect, C.X, C.Y);
        Q.R.ScrollKind = SCROLL_SCREEN_UP;
        // Reset before each case so that the list compared below belongs to this call alone.
        rt::ResetAssertionCount();
        EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
        EXPECT_EQ(rt::AssertionTexts(), C.Assertions);
        EXPECT_BYTES(Drain(S.I), "");
    }
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
}

// A move along one axis uses the fill rectangle of that axis and ignores the other. Going up by
// two rows with just the horizontal rectangle given therefore sends a copy and no fill.
TEST(ScrollRequest, RectangleMovesAlongOneAxisThroughTheSlot) {
    struct Case {
        const char* pName;
        CELLRECT Rect;
        SHORT X, Y;
        bool fFillX, fFillY;
        const char* pExpected;
        CELLRECT After;
    } Cases[] = {
        {"right without a fill rectangle",
         {0, 0, 9, 3},
         3,
         0,
         false,
         false,
         "\x1b[1;1;4;10;;1;4;;$v",
         {3, 0, 12, 3}},
        {"right with its fill rectangle",
         {0, 0, 9, 3},
         3,
         0,
         true,
         false,
         "\x1b[1;1;4;10;;1;4;;$v\x1b[32;1;1;4;3$x",
         {3, 0, 12, 3}},
        {"down uses the vertical fill only",
         {0, 0, 9, 3},
         0,
         2,
         true,
         true,
         "\x1b[1;1;4;10;;3;1;;$v\x1b[32;1;1;2;10$x",
         {0, 2, 9, 5}},
        {"up without a vertical fill rectangle",
         {0, 5, 9, 8},
         0,
         3,
         true,
         false,
         "\x1b[6;1;9;10;;4;1;;$v",
         {0, 3, 9, 6}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Scroller S;
        Request Q;
        Q.Move(C.Rect, C.X, C.Y);
        Q.R.ScrollKind = SCROLL_RECTANGLE;
        // The same two rectangles serve all cases; whether a pointer to them is passed decides if
        // there is a fill. They match the strips left by three columns right and two rows down.
        Q.FillX = {0, 0, 2, 3};
        Q.FillY = {0, 0, 9, 1};
        Q.R.pFillRectX = C.fFillX ? &Q.FillX : nullptr;
        Q.R.pFillRectY = C.fFillY ? &Q.FillY : nullptr;
        EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
        EXPECT_BYTES(Drain(S.I), C.pExpected);
        // The request updates the caller's rectangle to where the cells now are: {0, 0, 9, 3}
        // moved to column 3 becomes {3, 0, 12, 3}.
        EXPECT_EQ(Q.ScrollRect.Left, C.After.Left);
        EXPECT_EQ(Q.ScrollRect.Top, C.After.Top);
        EXPECT_EQ(Q.ScrollRect.Right, C.After.Right);
        EXPECT_EQ(Q.ScrollRect.Bottom, C.After.Bottom);
    }
}

// Redraws: the valid fill rectangles are filled and the destination is drawn
// from the buffer, which already holds the moved cells.
TEST(ScrollRequest, Redraws) {
    // Fills come before text, the horizontal one first. A 5 x 2 rectangle sent to column 2, row 1
    // is drawn from row 2, column 3, counted from 1, one positioned run for each row.
    struct Case {
        const char* pName;
        ULONG Kind;
        SHORT X, Y;
        bool fDefaultSlots;
        CELLRECT FillX, FillY;
        const char* pExpected;
    } Cases[] = {
        {"a diagonal move",
         SCROLL_RECTANGLE,
         2,
         1,
         false,
         {0, 0, 1, 2},
         {2, 0, 6, 0},
         "\x1b[32;1;1;3;2$x\x1b[32;1;3;1;7$x\x1b[2;3Habcde\x1b[3;3Hfghij"},
        {"a straight move the slots refuse",
         SCROLL_RECTANGLE,
         2,
         0,
         true,
         {0, 0, 1, 1},
         {0, 0, -1, -1},
         "\x1b[32;1;1;2;2$x\x1b[1;3Habcde\x1b[2;3Hfghij"},
        {"the redraw kind",
         SCROLL_REDRAW,
         2,
         1,
         false,
         {0, 0, 1, 2},
         {2, 0, 6, 0},
         "\x1b[32;1;1;3;2$x\x1b[32;1;3;1;7$x\x1b[2;3Habcde\x1b[3;3Hfghij"},
        {"fill rectangles empty across or down are absent",
         SCROLL_REDRAW,
         2,
         1,
         false,
         {0, 0, -1, 2},
         {2, 0, 6, -1},
         "\x1b[2;3Habcde\x1b[3;3Hfghij"},
        {"a fill rectangle empty on its other axis is absent too",
         SCROLL_REDRAW,
         2,
         1,
         false,
         {0, 2, 1, 1},
         {6, 0, 2, 0},
         "\x1b[2;3Habcde\x1b[3;3Hfghij"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Scroller S;
        if (C.fDefaultSlots)
            S.UseDefaultSlots();
        Request Q;
        // The buffer after the move: the rectangle's cells at the destination.
        Q.Console.SetRow(C.Y, std::string(C.X, ' ') + "abcde");
        Q.Console.SetRow(C.Y + 1, std::string(C.X, ' ') + "fghij");
        Q.Move({0, 0, 4, 1}, C.X, C.Y);
        Q.R.ScrollKind = C.Kind;
        Q.FillX = C.FillX;
        Q.FillY = C.FillY;
        // Both pointers are set in every case, so an absent fill is expressed by its corners
        // alone: right before left, or bottom before top. Either one is enough to drop the
        // rectangle.
        Q.R.pFillRectX = &Q.FillX;
        Q.R.pFillRectY = &Q.FillY;
        EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
        EXPECT_BYTES(Drain(S.I), C.pExpected);
    }
}

// The fill character arrives wide and must be turned back into its byte, here 0xB0, which the fill
// sequence carries as the decimal number 176.
TEST(ScrollRequest, FillCharacterGoesThroughTheCodePage) {
    Scroller S;
    Request Q;
    Q.Move({0, 1, 79, 23}, 0, 0);
    Q.R.ScrollKind = SCROLL_RECTANGLE;
    Q.R.FillChar = rt::ByteToWide(0xB0); // a shade block in the code page
    Q.FillY = {0, 23, 79, 23};
    Q.R.pFillRectY = &Q.FillY;
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
    EXPECT_BYTES(Drain(S.I), "\x1b[2;1;24;80;;1;1;;$v\x1b[176;24;1;24;80$x");
}

TEST(ScrollRequest, UnknownKindIsRefusedAndDrawsNothing) {
    Scroller S;
    Request Q;
    Q.Move({0, 1, 79, 23}, 0, 0);
    Q.R.ScrollKind = 3;
    // With the flush flag set and six bytes waiting, a refusal that came too late would push them
    // out.
    Q.R.fFlush = 1;
    EXPECT_EQ(S.Call([](PWD pWd) { return BufferAppend(pWd, (const UCHAR*)"queued", 6); }),
              STATUS_SUCCESS);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_INVALID_PARAMETER);
    // Checked before the drain, which itself brings the queued bytes out. The drain then shows
    // that they were kept and that nothing was added.
    EXPECT_EQ(S.I.Pd.WriteCount(), 0u) << "the flush rule ran";
    EXPECT_BYTES(Drain(S.I), "queued");
}

// The move's status must reach the caller even with a flush requested. The rectangle starts at row
// 1 and is still updated to row 0 after the failure.
TEST(ScrollRequest, FailureOfTheMoveIsReturned) {
    Scroller S;
    Request Q;
    Q.Move({0, 1, 79, 23}, 0, 0);
    Q.R.ScrollKind = SCROLL_RECTANGLE;
    Q.R.fFlush = 1;
    FailNextWrite(S.I);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), kWriteFailure);
    EXPECT_EQ(Q.ScrollRect.Top, 0) << "the rectangle follows the move whatever its status";
}

// ---------------------------------------------------------------- scrolls through a window

// A console of text rows larger than the 24 x 80 page, the window anywhere
// in it: the page is drawn, the buffer moves as the host moves it, and the
// scroll request must leave the page showing the window again.
struct WindowedConsole {
    // A cell's letter is (x + 7 * y) % 26, in lower case on odd rows. Row 0 starts with A and row
    // 1 with h, so text drawn one row or one column off does not match.
    WindowedConsole(SHORT Width, SHORT Height, SHORT Left, SHORT Top) : Console(Width, Height) {
        for (int y = 0; y < Height; y++) {
            std::string Line;
            for (int x = 0; x < Width; x++)
                Line += (char)('A' + (x + 7 * y) % 26 + (y % 2 ? 'a' - 'A' : 0));
            Lines.push_back(Line);
            Console.SetRow(y, Line);
        }
        Console.SetWindow(Left, Top);
    }
    // The host's move: the rectangle's cells go to the destination (what
    // leaves the buffer is lost) and the cells they leave become blanks.
    void Move(const CELLRECT& From, SHORT X, SHORT Y) {
        // Source and destination may overlap, so the moved cells are read from a copy taken before
        // anything is blanked or written.
        std::vector<std::string> Before = Lines;
        for (int y = From.Top; y <= From.Bottom; y++)
            for (int x = From.Left; x <= From.Right; x++)
                Lines[y][x] = ' ';
        // Must follow the blanking: where the destination overlaps the source, the moved cell has
        // to win over the blank.
        for (int y = From.Top; y <= From.Bottom; y++)
            for (int x = From.Left; x <= From.Right; x++) {
                int ToX = x + X - From.Left, ToY = y + Y - From.Top;
                // Only the destination is checked against the buffer. The source rectangle must
                // lie wholly inside it.
                if (ToX >= 0 && ToY >= 0 && ToY < (int)Lines.size() && ToX < (int)Lines[0].size())
                    Lines[ToY][ToX] = Before[y][x];
            }
        for (size_t y = 0; y < Lines.size(); y++)
            Console.SetRow((int)y, Lines[y]);
    }
    // The host's whole-screen scroll: every row up by Lines, blanks below.
    void Up(int Count) {
        // Count must be less than the number of rows, because the width of the new blank rows is
        // taken from the first row that remains.
        Lines.erase(Lines.begin(), Lines.begin() + Count);
        Lines.resize(Lines.size() + Count, std::string(Lines[0].size(), ' '));
        for (size_t y = 0; y < Lines.size(); y++)
            Console.SetRow((int)y, Lines[y]);
    }
    // The 80 characters that the page must show in this row, cut from the buffer at the window's
    // position.
    std::string WindowRow(int Row) const {
        return Lines[Console.Info.WindowTop + Row].substr(Console.Info.WindowLeft, 80);
    }
    TestConsole Console;
    std::vector<std::string> Lines;
};

// Checks the result and not just the bytes: a terminal model is fed the first drawing and then the
// scroll, and its page must equal the window over the moved buffer.
TEST(ScrollRequest, ThroughAWindowTheBufferMovesUnderTheTerminalShowsIt) {
    struct Case {
        const char* pName;
        SHORT Width, Height, WindowLeft, WindowTop;
        ULONG Kind;
        // Buffer coordinates, not page ones. With the window at row 26, rows 30 to 49 sent to row
        // 29 are page rows 4 to 23 sent to page row 3, hence 5;1;24;80 copied to row 4. Buffer row
        // 49 is the page's last row and gets the fill.
        CELLRECT Rect;
        SHORT X, Y;
        CELLRECT FillX, FillY; // Left > Right: none
        // In the taller buffer moved up, old row 24 enters the page from below, so no copy can
        // supply it and it is drawn from the buffer. It starts with M, since 7 * 24 % 26 is 12.
        // Its last cell, in the page's bottom corner, is written with autowrap off.
        const char* pExpected; // null: only the page is compared
    } Cases[] = {
        {"rows up in a window low in a taller buffer",
         80,
         50,
         0,
         26,
         SCROLL_RECTANGLE,
         {0, 30, 79, 49},
         0,
         29,
         {1, 0, 0, 0},
         {0, 49, 79, 49},
         "\x1b[5;1;24;80;;4;1;;$v\x1b[32;24;1;24;80$x"},
        {"the whole of a taller buffer up",
         80,
         30,
         0,
         0,
         SCROLL_RECTANGLE,
         {0, 1, 79, 29},
         0,
         0,
         {1, 0, 0, 0},
         {0, 29, 79, 29},
         "\x1b[2;1;24;80;;1;1;;$v\x1b[24;1H"
         "MNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM"
         "\x1b[?7lN\x1b[?7h"},
        {"right from left of a window in a wider buffer",
         120,
         24,
         10,
         0,
         SCROLL_RECTANGLE,
         {5, 2, 40, 4},
         8,
         2,
         {5, 2, 7, 4},
         {1, 0, 0, 0},
         nullptr},
        {"left from right of the window",
         120,
         24,
         0,
         0,
         SCROLL_RECTANGLE,
         {10, 0, 100, 3},
         5,
         0,
         {96, 0, 100, 3},
         {1, 0, 0, 0},
         nullptr},
        {"down from above the window",
         80,
         40,
         0,
         10,
         SCROLL_RECTANGLE,
         {0, 5, 79, 20},
         0,
         8,
         {1, 0, 0, 0},
         {0, 5, 79, 7},
         nullptr},
        {"up from below the window",
         90,
         40,
         5,
         5,
         SCROLL_RECTANGLE,
         {0, 20, 89, 35},
         0,
         12,
         {1, 0, 0, 0},
         {0, 28, 89, 35},
         nullptr},
        {"a source wholly off the page onto it",
         80,
         50,
         0,
         20,
         SCROLL_RECTANGLE,
         {0, 0, 79, 9},
         0,
         25,
         {1, 0, 0, 0},
         {0, 0, 79, 9},
         nullptr},
        {"a source on the page moved wholly off it",
         80,
         50,
         0,
         0,
         SCROLL_RECTANGLE,
         {0, 0, 79, 9},
         0,
         30,
         {1, 0, 0, 0},
         {0, 0, 79, 9},
         nullptr},
        {"a redraw in a window off the origin",
         120,
         40,
         20,
         8,
         SCROLL_REDRAW,
         {25, 10, 60, 20},
         30,
         12,
         {25, 10, 29, 20},
         {25, 10, 60, 11},
         nullptr},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Scroller S;
        WindowedConsole W(C.Width, C.Height, C.WindowLeft, C.WindowTop);
        vtmodel::Screen Model(24, 80);
        CELLRECT Window{C.WindowLeft, C.WindowTop, (SHORT)(C.WindowLeft + 79),
                        (SHORT)(C.WindowTop + 23)};
        // Draws the window before the move so that the model starts with what the terminal would
        // show. If this fails the later comparison means nothing, so the test stops here.
        ASSERT_EQ(S.Call([&](PWD pWd) { return AppendWriteRegion(pWd, &W.Console.Info, &Window); }),
                  STATUS_SUCCESS);
        Model.Feed(Drain(S.I));

        Request Q;
        // The request's own console is left unused; the record is pointed at the one whose buffer
        // and window this case sets up.
        Q.R.pScreenInfo = &W.Console.Info;
        Q.Move(C.Rect, C.X, C.Y);
        Q.R.ScrollKind = C.Kind;
        Q.FillX = C.FillX;
        Q.FillY = C.FillY;
        Q.R.pFillRectX = C.FillX.Left <= C.FillX.Right ? &Q.FillX : nullptr;
        Q.R.pFillRectY = C.FillY.Left <= C.FillY.Right ? &Q.FillY : nullptr;
        // The buffer has to move before the request is made, because cells that the terminal
        // cannot copy are drawn from the buffer as it stands then.
        W.Move(C.Rect, C.X, C.Y);
        ASSERT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
        std::string Bytes = Drain(S.I);
        if (C.pExpected) {
            EXPECT_BYTES(Bytes, C.pExpected);
        }
        Model.Feed(Bytes);
        // A sequence the model does not know would leave its page out of step with the output, so
        // the row comparison is trusted only when there are none.
        EXPECT_TRUE(Model.Unknowns().empty()) << Printable(Bytes);
        for (int r = 0; r < 24; r++)
            EXPECT_EQ(Model.RowText(r), W.WindowRow(r)) << "page row " << r << "\n"
                                                        << Printable(Bytes);
    }
}

// Scrolling the terminal leaves blank rows at the bottom of the page, which is right only if the
// buffer's new blank rows are there. In a 30-row buffer scrolled by 2 with the window at the top,
// page rows 22 and 23 must show old rows 24 and 25. With the window at row 6 they are buffer rows
// 28 and 29, which are blank.
TEST(ScrollRequest, ScreenUpDrawsTheRowsThatCameFromBelowTheWindow) {
    struct Case {
        const char* pName;
        SHORT Height, WindowTop;
        SHORT Lines;
        USHORT FillAttribute;
    } Cases[] = {
        {"line feeds, window at the top of a taller buffer", 30, 0, 2, 7},
        {"line feeds, window in the middle", 40, 8, 3, 7},
        {"a rectangle move, window at the top", 30, 0, 12, 7},
        {"more lines than the page", 60, 0, 30, 0x1F},
        {"window at the bottom: the fill is right", 30, 6, 2, 7},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        Scroller S;
        WindowedConsole W(80, C.Height, 0, C.WindowTop);
        vtmodel::Screen Model(24, 80);
        CELLRECT Window{0, C.WindowTop, 79, (SHORT)(C.WindowTop + 23)};
        ASSERT_EQ(S.Call([&](PWD pWd) { return AppendWriteRegion(pWd, &W.Console.Info, &Window); }),
                  STATUS_SUCCESS);
        Model.Feed(Drain(S.I));

        Request Q;
        Q.R.pScreenInfo = &W.Console.Info;
        // The source runs to the last row of the buffer, not of the window, so the request
        // describes the whole buffer moving up by Lines.
        Q.Move({0, C.Lines, 79, (SHORT)(C.Height - 1)}, 0, 0);
        Q.R.ScrollKind = SCROLL_SCREEN_UP;
        Q.R.FillAttribute = C.FillAttribute;
        // The buffer scrolls first, as in the windowed test above, so that rows entering from
        // below are read from their new places.
        W.Up(C.Lines);
        ASSERT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &Q.R); }), STATUS_SUCCESS);
        std::string Bytes = Drain(S.I);
        Model.Feed(Bytes);
        for (int r = 0; r < 24; r++)
            EXPECT_EQ(Model.RowText(r), W.WindowRow(r)) << "page row " << r << "\n"
                                                        << Printable(Bytes);
    }
}

// Requests without their records are refused before anything is read.
TEST(ScrollRequest, MissingRecordsAreRefused) {
    Scroller S;
    Request Q;
    // Copies of a complete record, each with one pointer cleared, so that a refusal can be put
    // down to that pointer.
    WDSCROLL NoScreen = Q.R;
    NoScreen.pScreenInfo = nullptr;
    WDSCROLL NoRect = Q.R;
    NoRect.pScrollRect = nullptr;
    CELLRECT Region{0, 0, 79, 23};
    // The write-region records follow the same plan: one lacks the region list and the other the
    // screen information, with a count of 1 in both.
    WDWRITEREGION NoRegion{&Q.Console.Info, nullptr, 1};
    WDWRITEREGION NoInfo{nullptr, &Region, 1};
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, nullptr); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &NoScreen); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdScroll(pWd, &NoRect); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdWriteRegion(pWd, nullptr); }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdWriteRegion(pWd, &NoRegion); }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdWriteRegion(pWd, &NoInfo); }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.Call([&](PWD pWd) { return WdBeep(pWd, nullptr); }), STATUS_INVALID_PARAMETER);
    // One drain after the whole series is enough, since none of the refused calls may add a byte.
    EXPECT_BYTES(Drain(S.I), "");
}

} // namespace
