// Cases that the differential tests and the fuzzers found, each cut down to
// the smallest input that showed the fault, replayed as plain tests.
#include "support/render_support.h"
#include "support/vt420_model.h"

#include "fuzz/driver_inputs.h"

#include "wd/common/buffer.h"
#include "wd/common/text.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

namespace {

using namespace wdtest;

// The delayed flush puts the cursor back where the console wants it even
// when all output since it was asked for left in full buffers, so that no
// current buffer is left when the delay runs out.
TEST(Found, DelayedFlushAfterFullBuffersStillPutsTheCursorBack) {
    RawInstance I({.OutBufDelay = 30});
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    {
        Locks Guard(I.pWd);
        I.pWd->ConsoleCursorIndex = 0;
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        ASSERT_EQ(AppendCursorPosition(I.pWd, 5, 10), STATUS_SUCCESS);
        POUTBUF pOutBuf = I.pWd->pOutBufCurrent;
        ASSERT_NE(pOutBuf, nullptr);
        ASSERT_EQ(BufferAppendRepeat(I.pWd, '.', pOutBuf->MaxByteCount - pOutBuf->ByteCount),
                  STATUS_SUCCESS);
        ASSERT_EQ(I.pWd->pOutBufCurrent, nullptr) << "the buffer went out full";
        I.Pd.ClearRecord();
    }
    rt::AdvanceClock(30);
    EXPECT_BYTES(I.Written(), "\x1b[1;1H");
}

// A scroll whose fill is NUL in attribute 0 blanks the cells it uncovers,
// on the rectangle copy and on the whole-screen scroll alike: NUL shows as a
// blank, and a fill of byte 0 and attribute 0 would tell the terminal's
// scroll procedures not to fill at all.
TEST(Found, ScrollWithNulFillInAttributeZeroBlanksTheUncoveredCells) {
    struct Case {
        const char* pName;
        ULONG Kind;
        CELLRECT Scroll;
        CELLPOS Destination;
        const char* pExpected;
    };
    const Case Cases[] = {
        {"rectangle up by one",
         SCROLL_RECTANGLE,
         {0, 0, 79, 23},
         {0, -1},
         "\x1b[2;1;24;80;;1;1;;$v\x1b[32;24;1;24;80$x"},
        {"screen up by twelve",
         SCROLL_SCREEN_UP,
         {0, 12, 79, 23},
         {0, 0},
         "\x1b[13;1;24;80;;1;1;;$v\x1b[32;13;1;24;80$x"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        RawInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        TestConsole Console(80, 24);
        CELLRECT Scroll = C.Scroll;
        CELLRECT FillY{0, 23, 79, 23};
        WDSCROLL Request{};
        Request.pScreenInfo = &Console.Info;
        Request.pScrollRect = &Scroll;
        Request.pFillRectY = &FillY;
        Request.Destination = C.Destination;
        Request.FillChar = 0;
        Request.FillAttribute = 0;
        Request.ScrollKind = C.Kind;
        {
            Locks Guard(I.pWd);
            ASSERT_EQ(WdScroll(I.pWd, &Request), STATUS_SUCCESS);
        }
        EXPECT_BYTES(Drain(I), C.pExpected);
    }
}

// A rectangle scroll whose rectangle lies some twenty thousand cells off
// the page: the rectangle copy's parameters, ten digits each, ran past the
// end of the buffer the control sequence is built in. The console fuzz
// target's input, made as small as it would go.
TEST(Found, ScrollOfAFarOffRectangleStaysInsideTheSequenceBuffer) {
    static const uint8_t Input[] = {
        0x00, 0x00, 0x3e, 0xbe, 0x00, 0x00, 0x01, 0x25, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
        0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae, 0xae,
        0xff, 0x83, 0x93, 0xea, 0x50, 0x4f, 0x17, 0xb3, 0x0a, 0x07, 0xae, 0xae, 0xae, 0xea};
    EXPECT_EQ(fuzz::ConsoleInput(Input, sizeof Input), "");
}

// A whole-buffer scroll with the window at the top of a taller buffer: the
// rows that come in at the bottom of the page hold buffer rows from below
// the window, drawn from the buffer. The terminal shows the fill there, not
// what the rows' extents describe, so the rows are drawn whole; drawn by
// their extents, the fill stayed beside the text. Found by the differential
// scroll test once its windows left the origin.
TEST(Found, RowsFromBelowTheWindowAreDrawnWholeAfterAScreenScroll) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    // Slots that refuse: the scroll is line feeds and a fill of the rows
    // that come in.
    I.pWd->pAppendScrollRectUp = xAppendScrollRectUp;
    TestConsole Console(80, 30);
    Console.Info.UpdateFlags = UPDATE_BY_EXTENT;
    for (int y = 0; y < 30; y++)
        Console.SetRow(y, std::string(y % 5, ' ') + "row " + std::to_string(y));
    vtmodel::Screen Model(24, 80);
    CELLRECT Window{0, 0, 79, 23};
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(AppendWriteRegion(I.pWd, &Console.Info, &Window), STATUS_SUCCESS);
    }
    Model.Feed(Drain(I));

    // The host's scroll: every row up by two; each row's extents are those
    // it had, as the rows keep them when the ring turns.
    for (int y = 0; y < 30; y++) {
        int From = y + 2;
        Console.SetRow(y,
                       From < 30 ? std::string(From % 5, ' ') + "row " + std::to_string(From) : "");
        Console.Row(y).OldLeft = Console.Row(y).Left;
        Console.Row(y).OldRight = Console.Row(y).Right;
    }
    CELLRECT Scroll{0, 2, 79, 29};
    WDSCROLL Request{};
    Request.pScreenInfo = &Console.Info;
    Request.pScrollRect = &Scroll;
    Request.Destination = {0, 0};
    Request.FillChar = L'#';
    Request.FillAttribute = 7;
    Request.ScrollKind = SCROLL_SCREEN_UP;
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(WdScroll(I.pWd, &Request), STATUS_SUCCESS);
    }
    std::string Bytes = Drain(I);
    Model.Feed(Bytes);
    for (int r = 22; r < 24; r++) {
        std::string Expected = std::string((r + 2) % 5, ' ') + "row " + std::to_string(r + 2);
        Expected.resize(80, ' ');
        EXPECT_EQ(Model.RowText(r), Expected) << Printable(Bytes);
    }
}

} // namespace
