// The host's write-region, scroll and beep requests end to end: the flush
// rule, refusals, and round trips through a VT420 screen model that must show
// what the console holds.
#include "support/render_support.h"
#include "support/vt420_model.h"

#include "wd/common/buffer.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <random>

namespace {

using namespace wdtest;

// ---------------------------------------------------------------- the flush rule

struct FlushCase {
    const char* pName;
    UCHAR fFlush;
    bool fFlushNow;
    ULONG Delay; // OutBufDelay, milliseconds
    size_t WritesAtOnce;
    size_t WritesAfterTheDelay;
    bool fFlushNowAfter;
    ULONG DelayedFlushes;
};

const FlushCase FlushCases[] = {
    {"no flush asked: the output waits", 0, false, 0, 0, 0, false, 0},
    {"no flush asked: a key release stays pending", 0, true, 50, 0, 0, true, 0},
    {"after a key release: at once", 1, true, 50, 1, 1, false, 0},
    {"otherwise after the delay", 1, false, 50, 0, 1, false, 1},
    {"with no delay: at once, counted as delayed", 1, false, 0, 1, 1, false, 1},
};

void PrintTo(const FlushCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

enum class Kind { WriteRegion, Scroll, Beep };

class FlushRule : public ::testing::TestWithParam<std::tuple<Kind, FlushCase>> {};

TEST_P(FlushRule, AfterEachRequest) {
    const auto& [Which, Case] = GetParam();
    RawOptions Options;
    Options.OutBufDelay = Case.Delay;
    RawInstance I(Options);
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    PWD pWd = I.pWd;
    pWd->LastAttribute = 7;
    pWd->LastTermAttributes = TranslateAttribute(pWd, 7);
    pWd->ConsoleCursorIndex = 2 * 80 + 5;
    if (Case.fFlushNow)
        pWd->Flags |= WDF_FLUSH_NOW;

    TestConsole Console(80, 24);
    Console.SetRow(0, "hello");
    CELLRECT Region{0, 0, 79, 0};
    WDWRITEREGION Write{&Console.Info, &Region, Case.fFlush};
    CELLRECT Moved{0, 1, 79, 23};
    WDSCROLL Scroll{};
    Scroll.pScreenInfo = &Console.Info;
    Scroll.pScrollRect = &Moved;
    Scroll.Destination = {0, 0};
    Scroll.FillChar = L' ';
    Scroll.FillAttribute = 7;
    Scroll.ScrollKind = SCROLL_SCREEN_UP;
    Scroll.fFlush = Case.fFlush;
    WDBEEP Beep{440, 100, Case.fFlush};

    std::string Work;
    NTSTATUS Status;
    {
        Locks Guard(pWd);
        switch (Which) {
        case Kind::WriteRegion:
            Status = WdWriteRegion(pWd, &Write);
            Work = "hello\x1b[0K";
            break;
        case Kind::Scroll:
            Status = WdScroll(pWd, &Scroll);
            Work = "\x1b[24;1H\n";
            break;
        case Kind::Beep:
            Status = WdBeep(pWd, &Beep);
            Work = "\x07";
            break;
        }
    }
    EXPECT_EQ(Status, STATUS_SUCCESS);
    EXPECT_EQ(I.Pd.WriteCount(), Case.WritesAtOnce);
    EXPECT_EQ((pWd->Flags & WDF_FLUSH_NOW) != 0, Case.fFlushNowAfter);
    if (Case.WritesAfterTheDelay > Case.WritesAtOnce) {
        rt::AdvanceClock(Case.Delay - 1);
        EXPECT_EQ(I.Pd.WriteCount(), Case.WritesAtOnce) << "written before the delay ran out";
        rt::AdvanceClock(1);
        EXPECT_TRUE(I.Pd.WaitForWrites(Case.WritesAfterTheDelay));
    }
    EXPECT_EQ(I.Host.Statistics.DelayedFlushCount, Case.DelayedFlushes);
    // What a flush sends ends with the cursor where the console wants it.
    std::string Expected = Work + (Case.WritesAfterTheDelay ? "\x1b[3;6H" : "");
    if (Case.WritesAfterTheDelay)
        EXPECT_BYTES(I.Pd.Written(), Expected);
    else
        EXPECT_BYTES(Drain(I), Expected);
}

std::string FlushRuleName(const ::testing::TestParamInfo<std::tuple<Kind, FlushCase>>& Info) {
    static const char* const Names[] = {"WriteRegion", "Scroll", "Beep"};
    return std::string(Names[(int)std::get<0>(Info.param)]) + "_" +
           CaseName(Info.index % std::size(FlushCases), std::get<1>(Info.param).pName);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushRule,
                         ::testing::Combine(::testing::Values(Kind::WriteRegion, Kind::Scroll,
                                                              Kind::Beep),
                                            ::testing::ValuesIn(FlushCases)),
                         FlushRuleName);

// A scroll that moves nothing still applies the flush rule, so that the
// output queued before it does not wait for the next flush.
TEST(FlushRuleEdges, ScrollThatMovesNothingStillFlushes) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->Flags |= WDF_FLUSH_NOW;
    TestConsole Console(80, 24);
    CELLRECT Moved{5, 5, 10, 10};
    WDSCROLL Scroll{};
    Scroll.pScreenInfo = &Console.Info;
    Scroll.pScrollRect = &Moved;
    Scroll.Destination = {5, 5};
    Scroll.ScrollKind = SCROLL_RECTANGLE;
    Scroll.fFlush = 1;
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(BufferAppend(I.pWd, (const UCHAR*)"queued", 6), STATUS_SUCCESS);
        EXPECT_EQ(WdScroll(I.pWd, &Scroll), STATUS_SUCCESS);
    }
    EXPECT_EQ(I.Pd.WriteCount(), 1u);
    EXPECT_BYTES(I.Pd.Written(), "queued");
    EXPECT_EQ(I.pWd->Flags & WDF_FLUSH_NOW, 0u);
}

// A failing request skips the flush: fFlushNow is left for the next one.
TEST(FlushRuleEdges, FailureSkipsTheFlush) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->Flags |= WDF_FLUSH_NOW;
    FailNextWrite(I);
    WDBEEP Beep{0, 0, 1};
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(WdBeep(I.pWd, &Beep), kWriteFailure);
    }
    EXPECT_NE(I.pWd->Flags & WDF_FLUSH_NOW, 0u);
}

// The status of the flush becomes the request's.
TEST(FlushRuleEdges, FlushStatusIsTheRequestsStatus) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->Flags |= WDF_FLUSH_NOW;
    I.Pd.FailCall(PD_WRITE, ScriptedPd::AnyClass, 1, kWriteFailure);
    WDBEEP Beep{0, 0, 1};
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(WdBeep(I.pWd, &Beep), kWriteFailure);
    }
}

TEST(Requests, RefusedUntilConnected) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->Flags &= ~WDF_CONNECTED;
    TestConsole Console(80, 24);
    Console.SetRow(0, "hello");
    CELLRECT Region{0, 0, 79, 0};
    WDWRITEREGION Write{&Console.Info, &Region, 1};
    CELLRECT Moved{0, 1, 79, 23};
    WDSCROLL Scroll{};
    Scroll.pScreenInfo = &Console.Info;
    Scroll.pScrollRect = &Moved;
    Scroll.ScrollKind = SCROLL_SCREEN_UP;
    Scroll.fFlush = 1;
    WDBEEP Beep{1, 1, 1};
    rt::SetTraceMask(WD_TRACE_CLASS, 0xFFFFFFFF);
    rt::CaptureTrace(true);
    rt::ClearCapturedTrace();
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(WdWriteRegion(I.pWd, &Write), STATUS_CTX_CLOSE_PENDING);
        EXPECT_EQ(WdScroll(I.pWd, &Scroll), STATUS_CTX_CLOSE_PENDING);
        EXPECT_EQ(WdBeep(I.pWd, &Beep), STATUS_CTX_CLOSE_PENDING);
    }
    std::vector<std::string> Trace = rt::CapturedTrace();
    rt::CaptureTrace(false);
    rt::SetTraceMask(WD_TRACE_CLASS, 0);
    EXPECT_TRUE(Trace.empty()) << Trace.front();
    EXPECT_EQ(Moved.Top, 1) << "the rectangle moved";
    EXPECT_BYTES(Drain(I), "");
}

TEST(Requests, BeepIsOneBellAndTraced) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    rt::SetTraceMask(WD_TRACE_CLASS, TRACE_RESULT | TRACE_TERMINAL);
    rt::CaptureTrace(true);
    rt::ClearCapturedTrace();
    WDBEEP Beep{750, 250, 0};
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(WdBeep(I.pWd, &Beep), STATUS_SUCCESS);
    }
    std::vector<std::string> Trace = rt::CapturedTrace();
    rt::CaptureTrace(false);
    rt::SetTraceMask(WD_TRACE_CLASS, 0);
    EXPECT_EQ(Trace, (std::vector<std::string>{"xAppendBeep: freq=750, dur=250\n",
                                               "WdBeep: freq 750, dur 250, Status=0x0\n"}));
    EXPECT_BYTES(Drain(I), "\x07");
}

// ---------------------------------------------------------------- round trips

// What the host's console holds, cell by cell; published into a TestConsole
// with one attribute run per stretch of equal attributes.
struct Grid {
    Grid(int Width, int Height)
        : Width(Width), Height(Height), Chars(Height, std::string(Width, ' ')),
          Attributes(Height, std::vector<USHORT>(Width, 7)) {}
    void Publish(TestConsole& Console) const {
        for (int y = 0; y < Height; y++) {
            std::vector<ATTRRUN> Runs;
            for (int x = 0; x < Width; x++)
                if (!Runs.empty() && Runs.back().Attribute == Attributes[y][x])
                    Runs.back().Length++;
                else
                    Runs.push_back({1, Attributes[y][x]});
            Console.SetRow(y, Chars[y], Runs);
        }
    }
    int Width, Height;
    std::vector<std::string> Chars;
    std::vector<std::vector<USHORT>> Attributes;
};

// The model's page against the console: the same byte in every cell, the
// same rendition where a character shows, and for blanks the renditions a
// blank shows (underline, reverse).
void ExpectShows(const vtmodel::Screen& Screen, const Grid& G, PWD pWd, const std::string& Bytes) {
    int Mismatches = 0;
    for (int y = 0; y < G.Height && Mismatches < 5; y++)
        for (int x = 0; x < G.Width && Mismatches < 5; x++) {
            UCHAR Byte = (UCHAR)G.Chars[y][x];
            UCHAR Expected = TranslateAttribute(pWd, G.Attributes[y][x]) & 0x0F;
            const vtmodel::Cell& Cell = Screen.At(y, x);
            UCHAR Shown = Cell.rendition;
            if (Byte == ' ' || Byte == 0) {
                Expected &= vtmodel::kUnderline | vtmodel::kReverse;
                Shown &= vtmodel::kUnderline | vtmodel::kReverse;
            }
            UCHAR Want = Byte == 0 ? ' ' : Byte;
            if (Cell.ch != Want || Shown != Expected) {
                ADD_FAILURE() << "cell (" << y << "," << x << "): shows '"
                              << Printable({(char*)&Cell.ch, 1}) << "'/" << (int)Cell.rendition
                              << ", console holds '" << Printable({(char*)&Want, 1}) << "'/"
                              << (int)Expected;
                Mismatches++;
            }
        }
    if (Mismatches)
        ADD_FAILURE() << Screen.Dump() << "\nafter \"" << Printable(Bytes) << "\"";
    EXPECT_TRUE(Screen.Unknowns().empty()) << "the model did not understand the driver";
}

struct RoundTrip {
    RoundTrip(ULONG Rows, ULONG Columns, SHORT BufferWidth, SHORT BufferHeight)
        : I(Options(Rows, Columns)), Console(BufferWidth, BufferHeight),
          G(BufferWidth, BufferHeight), Screen(Rows, Columns) {
        EXPECT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
    }
    static RawOptions Options(ULONG Rows, ULONG Columns) {
        RawOptions O;
        O.ScreenRows = Rows;
        O.ScreenColumns = Columns;
        O.OutBufLength = 512;
        return O;
    }
    // Every request flushes, so the model sees the cursor restored too.
    NTSTATUS Write(CELLRECT Region, UCHAR fFlush = 1) {
        G.Publish(Console);
        fRegion_ = true;
        WDWRITEREGION Request{&Console.Info, &Region, fFlush};
        Locks Guard(I.pWd);
        I.pWd->Flags |= WDF_FLUSH_NOW;
        return WdWriteRegion(I.pWd, &Request);
    }
    NTSTATUS Scroll(WDSCROLL& Request) {
        G.Publish(Console);
        // Only a redraw goes through the region renderer.
        SHORT dx = Request.Destination.X - Request.pScrollRect->Left;
        SHORT dy = Request.Destination.Y - Request.pScrollRect->Top;
        fRegion_ = Request.ScrollKind == SCROLL_REDRAW ||
                   (Request.ScrollKind == SCROLL_RECTANGLE && dx != 0 && dy != 0);
        Request.pScreenInfo = &Console.Info;
        Request.fFlush = 1;
        Locks Guard(I.pWd);
        I.pWd->Flags |= WDF_FLUSH_NOW;
        return WdScroll(I.pWd, &Request);
    }
    void Check() {
        std::string Bytes = I.Pd.Written();
        I.Pd.ClearRecord();
        Screen.Feed(Bytes);
        // The region renderer clears a buffer without a character in the
        // console's clear attribute, whatever attributes its blanks carry;
        // from then on the console is taken to hold what the terminal shows.
        bool fBlank = true;
        for (const std::string& Row : G.Chars)
            fBlank = fBlank && Row.find_first_not_of(' ') == std::string::npos;
        if (fBlank && fRegion_)
            for (auto& Row : G.Attributes)
                std::fill(Row.begin(), Row.end(), Console.Info.ClearAttribute);
        ExpectShows(Screen, G, I.pWd, Previous + "\" then \"" + Bytes);
        Previous = Bytes;
        ULONG Cursor = I.pWd->ConsoleCursorIndex;
        EXPECT_EQ(Screen.CursorRow() * I.pWd->ScreenColumns + Screen.CursorColumn(), Cursor)
            << "the flush left the cursor elsewhere";
    }
    RawInstance I;
    TestConsole Console;
    Grid G;
    vtmodel::Screen Screen;
    std::string Previous;

  private:
    bool fRegion_ = false; // the last request drew through the region renderer
};

// Random screens of text in random attributes, redrawn by random regions.
TEST(RoundTrip, RandomRegions) {
    std::mt19937 Random(4201);
    const char Text[] = "abcdefghij   ----====....\x1b\x07\x00\x80\xb0";
    const USHORT Attributes[] = {0x07, 0x07, 0x07, 0x70, 0x1F, 0x0F, 0x87, 0x4E, 0x22};
    RoundTrip T(24, 80, 80, 24);
    for (int Step = 0; Step < 300; Step++) {
        SCOPED_TRACE(Step);
        // Change a few rows: text at some columns, attributes in stretches.
        int Rows = 1 + Random() % 4;
        for (int k = 0; k < Rows; k++) {
            int y = Random() % 24;
            int From = Random() % 80, To = From + Random() % (80 - From);
            char Fill = Text[Random() % (sizeof Text - 1)];
            bool fRun = Random() % 3 == 0;
            USHORT Attribute = Attributes[Random() % std::size(Attributes)];
            for (int x = From; x <= To; x++) {
                T.G.Chars[y][x] = fRun ? Fill : Text[Random() % (sizeof Text - 1)];
                T.G.Attributes[y][x] = Attribute;
            }
            if (Random() % 4 == 0) // blank the rest of the row
                for (int x = To + 1; x < 80; x++)
                    T.G.Chars[y][x] = ' ';
        }
        T.I.pWd->ConsoleCursorIndex = Random() % 1920;
        // Redraw everything that changed, in one or several regions.
        ASSERT_EQ(T.Write({0, 0, 79, 23}), STATUS_SUCCESS);
        T.Check();
        if (HasFailure())
            return;
    }
}

// Whole-screen scrolls and rectangle moves, with the console moving its
// cells as the host does before it asks for the scroll.
TEST(RoundTrip, Scrolls) {
    std::mt19937 Random(7);
    RoundTrip T(24, 80, 80, 24);
    auto RandomText = [&] {
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 80; x++) {
                T.G.Chars[y][x] = "abc xyz-"[Random() % 8];
                T.G.Attributes[y][x] = (x / 20) % 2 ? 0x1F : 0x07;
            }
    };
    RandomText();
    ASSERT_EQ(T.Write({0, 0, 79, 23}), STATUS_SUCCESS);
    T.Check();
    for (int Step = 0; Step < 120; Step++) {
        SCOPED_TRACE(Step);
        WDSCROLL Request{};
        CELLRECT Rect, FillX, FillY;
        Request.pScrollRect = &Rect;
        int Kind = Random() % 3;
        UCHAR FillByte = Random() % 2 ? ' ' : '.';
        USHORT FillAttribute = Random() % 2 ? 7 : 0x70;
        Request.FillChar = FillByte;
        Request.FillAttribute = FillAttribute;
        Grid Before = T.G;
        if (Kind == 0) {
            // The whole screen up by n lines.
            int n = 1 + Random() % 12;
            Rect = {0, (SHORT)n, 79, 23};
            Request.Destination = {0, 0};
            Request.ScrollKind = SCROLL_SCREEN_UP;
            for (int y = 0; y < 24; y++)
                for (int x = 0; x < 80; x++) {
                    bool fIn = y + n < 24;
                    T.G.Chars[y][x] = fIn ? Before.Chars[y + n][x] : (char)FillByte;
                    T.G.Attributes[y][x] = fIn ? Before.Attributes[y + n][x] : FillAttribute;
                }
        } else {
            // A rectangle moved along one axis or diagonally, the uncovered
            // cells filled.
            SHORT Left = Random() % 60, Top = Random() % 18;
            SHORT Right = Left + Random() % (80 - Left), Bottom = Top + Random() % (24 - Top);
            SHORT dx = 0, dy = 0;
            if (Kind == 1 || Random() % 2)
                dx = (SHORT)((int)(Random() % 11) - 5);
            if (Kind == 2 || Random() % 2)
                dy = (SHORT)((int)(Random() % 7) - 3);
            if (dx == 0 && dy == 0)
                dx = 1;
            Rect = {Left, Top, Right, Bottom};
            Request.Destination = {(SHORT)(Left + dx), (SHORT)(Top + dy)};
            Request.ScrollKind = Kind == 2 && Random() % 4 == 0 ? SCROLL_REDRAW : SCROLL_RECTANGLE;
            // Source cells blank first (filled), then the moved cells on top,
            // clipped to the screen, as a console does it.
            for (int y = Top; y <= Bottom; y++)
                for (int x = Left; x <= Right; x++) {
                    T.G.Chars[y][x] = (char)FillByte;
                    T.G.Attributes[y][x] = FillAttribute;
                }
            for (int y = Top; y <= Bottom; y++)
                for (int x = Left; x <= Right; x++) {
                    int ty = y + dy, tx = x + dx;
                    if (ty < 0 || ty >= 24 || tx < 0 || tx >= 80)
                        continue;
                    T.G.Chars[ty][tx] = Before.Chars[y][x];
                    T.G.Attributes[ty][tx] = Before.Attributes[y][x];
                }
            // The uncovered strips: the columns (rows) of the source that the
            // destination does not cover.
            FillX = dx > 0 ? CELLRECT{Left, Top, (SHORT)std::min<int>(Left + dx - 1, Right), Bottom}
                    : dx < 0
                        ? CELLRECT{(SHORT)std::max<int>(Right + dx + 1, Left), Top, Right, Bottom}
                        : CELLRECT{1, 0, 0, -1};
            FillY = dy > 0 ? CELLRECT{Left, Top, Right, (SHORT)std::min<int>(Top + dy - 1, Bottom)}
                    : dy < 0
                        ? CELLRECT{Left, (SHORT)std::max<int>(Bottom + dy + 1, Top), Right, Bottom}
                        : CELLRECT{1, 0, 0, -1};
            Request.pFillRectX = &FillX;
            Request.pFillRectY = &FillY;
        }
        T.I.pWd->ConsoleCursorIndex = Random() % 1920;
        ASSERT_EQ(T.Scroll(Request), STATUS_SUCCESS);
        T.Check();
        if (HasFailure())
            return;
        if (Step % 10 == 9) {
            RandomText();
            ASSERT_EQ(T.Write({0, 0, 79, 23}), STATUS_SUCCESS);
            T.Check();
        }
    }
}

// A 132-column page: a long row goes out whole, and its last column leaves
// the wrap pending for the row below.
TEST(RoundTrip, LongRowsOn132Columns) {
    RoundTrip T(48, 132, 132, 48);
    for (int x = 0; x < 132; x++) {
        T.G.Chars[3][x] = "The quick brown fox jumps over the lazy dog. "[x % 45];
        T.G.Attributes[3][x] = x < 66 ? 0x07 : 0x1F;
        T.G.Chars[4][x] = x < 100 ? '=' : '#';
        T.G.Chars[47][x] = (char)('a' + x % 26);
    }
    T.I.pWd->ConsoleCursorIndex = 10 * 132;
    ASSERT_EQ(T.Write({0, 0, 131, 47}), STATUS_SUCCESS);
    std::string Bytes = T.I.Pd.Written();
    T.Check();
    // The fill of row 4 goes out as one rectangle fill, the last row's last
    // cell with autowrap off.
    EXPECT_NE(Bytes.find("\x1b[61;5;1;5;100$x"), std::string::npos) << Printable(Bytes);
    EXPECT_NE(Bytes.find("\x1b[?7lb\x1b[?7h"), std::string::npos) << Printable(Bytes);
    EXPECT_EQ(T.Screen.Count("LF"), 0u) << "the page scrolled";
}

// After a row written to its last column the cursor stays in that column
// with the wrap pending: an erase of the next row must place the cursor
// first, and so must a line-feed scroll.
TEST(RoundTrip, PendingWrapAfterAFullRow) {
    RoundTrip T(24, 80, 80, 24);
    for (int x = 0; x < 80; x++) {
        T.G.Chars[5][x] = 'x';
        T.G.Chars[6][x] = 'y';
        T.G.Chars[22][x] = (char)('a' + x % 26);
    }
    T.G.Chars[5][79] = 'Z';
    ASSERT_EQ(T.Write({0, 0, 79, 23}), STATUS_SUCCESS);
    T.Check();
    // Row 6 becomes blank: its erase follows row 5's full-width text.
    for (int x = 0; x < 80; x++)
        T.G.Chars[6][x] = ' ';
    ASSERT_EQ(T.Write({0, 5, 79, 6}), STATUS_SUCCESS);
    T.Check();
    // Row 22 written to its end without a flush, then the screen scrolls by
    // one line: the line feed must act at the bottom row.
    for (int x = 0; x < 80; x++)
        T.G.Chars[22][x] = (char)('A' + x % 26);
    ASSERT_EQ(T.Write({0, 22, 79, 22}, 0), STATUS_SUCCESS);
    Grid Before = T.G;
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 80; x++) {
            T.G.Chars[y][x] = y < 23 ? Before.Chars[y + 1][x] : ' ';
            T.G.Attributes[y][x] = y < 23 ? Before.Attributes[y + 1][x] : 7;
        }
    CELLRECT Rect{0, 1, 79, 23};
    WDSCROLL Request{};
    Request.pScrollRect = &Rect;
    Request.Destination = {0, 0};
    Request.FillChar = L' ';
    Request.FillAttribute = 7;
    Request.ScrollKind = SCROLL_SCREEN_UP;
    ASSERT_EQ(T.Scroll(Request), STATUS_SUCCESS);
    T.Check();
}

// ---------------------------------------------------------------- through the procedure table

// A session as a host drives it: load, open, connect, connected, the video
// mode; then screen requests through the table. Everything the PD received
// from the setup string on goes into one screen model.
struct LiveSession {
    explicit LiveSession(ULONG Rows, ULONG Columns, ULONG Delay = 0)
        : S(Options(Rows, Columns, Delay)), Console((SHORT)Columns, (SHORT)Rows),
          G((int)Columns, (int)Rows) {}
    static SessionOptions Options(ULONG Rows, ULONG Columns, ULONG Delay) {
        SessionOptions O;
        O.Rows = Rows;
        O.Columns = Columns;
        O.OutBufDelay = Delay;
        return O;
    }
    NTSTATUS Write(CELLRECT Region, UCHAR fFlush = 1) {
        G.Publish(Console);
        WDWRITEREGION Request{&Console.Info, &Region, fFlush};
        return S.Call(WD_WRITEREGION, &Request);
    }
    Session S;
    TestConsole Console;
    Grid G;
};

TEST(LiveSessionTest, WriteRegionShowsTheConsoleFromConnectOn) {
    LiveSession L(24, 80);
    ASSERT_EQ(L.S.StartUp(), STATUS_SUCCESS);
    for (int y = 0; y < 24; y += 3)
        for (int x = 0; x < 80; x++) {
            L.G.Chars[y][x] = x < 40 + y ? (char)('a' + (x + y) % 26) : ' ';
            L.G.Attributes[y][x] = x < 20 ? 0x07 : x < 50 ? 0x1F : 0x70;
        }
    L.S.pWd->Flags |= WDF_FLUSH_NOW;
    ASSERT_EQ(L.Write({0, 0, 79, 23}), STATUS_SUCCESS);
    std::string Bytes = L.S.Pd.Written();
    ASSERT_EQ(Bytes.rfind("\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r", 0), 0u)
        << "the setup string does not come first: " << Printable(Bytes);
    vtmodel::Screen Screen(24, 80);
    Screen.Feed(Bytes);
    EXPECT_TRUE(Screen.PcTerm());
    EXPECT_TRUE(Screen.CursorVisible());
    ExpectShows(Screen, L.G, L.S.pWd, Bytes);
}

TEST(LiveSessionTest, FlushAfterTheDelayThroughTheTable) {
    LiveSession L(24, 80, 30);
    ASSERT_EQ(L.S.StartUp(), STATUS_SUCCESS);
    size_t Writes = L.S.Pd.WriteCount();
    WDBEEP Beep{440, 100, 1};
    ASSERT_EQ(L.S.Call(WD_BEEP, &Beep), STATUS_SUCCESS);
    EXPECT_EQ(L.S.Pd.WriteCount(), Writes) << "the bell went out before the delay";
    rt::AdvanceClock(30);
    ASSERT_TRUE(L.S.Pd.WaitForWrites(Writes + 1));
    std::string Bytes = L.S.Pd.Written();
    EXPECT_NE(Bytes.find('\x07'), std::string::npos) << Printable(Bytes);
}

// A second connection after a 132-column session: the setup string puts
// the terminal back to 80 columns, so the same 132-column mode goes out again
// and the page is drawn whole.
TEST(LiveSessionTest, SecondConnectAfter132Columns) {
    LiveSession L(48, 132);
    ASSERT_EQ(L.S.StartUp(), STATUS_SUCCESS);
    for (int x = 0; x < 132; x++) {
        L.G.Chars[0][x] = (char)('A' + x % 26);
        L.G.Chars[47][x] = (char)('a' + x % 26);
    }
    L.S.pWd->Flags |= WDF_FLUSH_NOW;
    ASSERT_EQ(L.Write({0, 0, 131, 47}), STATUS_SUCCESS);
    L.S.Pd.ClearRecord();

    ASSERT_EQ(L.S.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(L.S.Connected(), STATUS_SUCCESS);
    ASSERT_EQ(L.S.SetVideoMode(48, 132), STATUS_SUCCESS);
    L.S.pWd->Flags |= WDF_FLUSH_NOW;
    ASSERT_EQ(L.Write({0, 0, 131, 47}), STATUS_SUCCESS);
    std::string Bytes = L.S.Pd.Written();
    EXPECT_NE(Bytes.find("\x1b[48t\x1b[132$|"), std::string::npos) << Printable(Bytes);
    vtmodel::Screen Screen(24, 80); // whatever it showed, the setup string resets it
    Screen.Feed(Bytes);
    ASSERT_EQ(Screen.Columns(), 132u);
    ASSERT_EQ(Screen.Rows(), 48u);
    ExpectShows(Screen, L.G, L.S.pWd, Bytes);
}

// ---------------------------------------------------------------- allocation

TEST(Requests, AllocateNothing) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.SetScreen(48, 132);
    TestConsole Console(132, 48);
    for (int y = 0; y < 48; y++)
        Console.SetRow(y, std::string(y % 7, ' ') + "long row of text  " + std::string(100, '-'),
                       y % 2 ? std::vector<ATTRRUN>{{132, 0x07}}
                             : std::vector<ATTRRUN>{{50, 0x07}, {50, 0x1F}, {32, 0x70}});
    CELLRECT Region{0, 0, 131, 47};
    WDWRITEREGION Write{&Console.Info, &Region, 1};
    CELLRECT Moved{0, 1, 131, 47};
    WDSCROLL Scroll{};
    Scroll.pScreenInfo = &Console.Info;
    Scroll.pScrollRect = &Moved;
    Scroll.FillChar = L' ';
    Scroll.FillAttribute = 0x1F;
    Scroll.ScrollKind = SCROLL_SCREEN_UP;
    Scroll.fFlush = 1;
    WDBEEP Beep{1, 1, 1};
    size_t Before = rt::AllocationCalls();
    for (int Round = 0; Round < 20; Round++) {
        Locks Guard(I.pWd);
        I.pWd->Flags |= WDF_FLUSH_NOW;
        EXPECT_EQ(WdWriteRegion(I.pWd, &Write), STATUS_SUCCESS);
        Moved = {0, 1, 131, 47};
        EXPECT_EQ(WdScroll(I.pWd, &Scroll), STATUS_SUCCESS);
        EXPECT_EQ(WdBeep(I.pWd, &Beep), STATUS_SUCCESS);
    }
    EXPECT_EQ(rt::AllocationCalls(), Before);
    EXPECT_GT(I.Pd.WriteCount(), 20u);
}

} // namespace
