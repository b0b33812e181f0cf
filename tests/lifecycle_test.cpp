// One instance through its whole life, with the threads a host and a PD
// bring: load, open, connect, connected, video mode, screen updates while the
// PD's thread delivers keys, a virtual write, a delayed flush that fires,
// close and unload with nothing busy and nothing left allocated.
#include "support/lifecycle.h"
#include "support/fixture.h"
#include "support/render_support.h"
#include "support/vt420_model.h"

#include <atomic>
#include <string>
#include <thread>

using namespace wdtest;

namespace {

std::string RowLabel(int Row) {
    return "row " + std::to_string(Row) + " of the session";
}

std::string Padded(std::string Text, size_t Width) {
    Text.resize(Width, ' ');
    return Text;
}

} // namespace

TEST(Lifecycle, WholeLifeWithHostAndPdThreads) {
    constexpr int kKeyBlocks = 200;
    SessionOptions Options;
    Options.OutBufDelay = 30;
    Options.OutBufLength = 256; // small buffers, so updates span several
    Session S(Options);
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    {
        Locks Guard(S.pWd);
        S.pWd->pAppendVirtualData = AppendChannelData;
    }
    WDCALLUP CallUp = S.Pd.CallUp();
    ASSERT_EQ(CallUp.pWd, S.pWd);

    // The host's keyboard code takes the session's PD/WD lock, as a real host
    // may when it queues the record for the session.
    std::atomic<int> KeysSeen{0};
    S.Host.OnKeyboard = [&](const KEYBOARD_INPUT_DATA*, ULONG) {
        PdWdLock Guard(&S.Host.PdWdCritSec);
        KeysSeen++;
    };

    // The PD's thread: one key press and release per block.
    std::thread Pd([&] {
        for (int i = 0; i < kKeyBlocks; i++) {
            UCHAR Block[] = {UCHAR(0x10 + i % 16), UCHAR(0x90 + i % 16)};
            PdWdLock Guard(&S.Host.PdWdCritSec);
            EXPECT_EQ(CallUp.pProcessInputProcedure(CallUp.pWd, Block, sizeof Block),
                      STATUS_SUCCESS);
        }
    });

    // The host's thread meanwhile: every row of the screen, a beep and a
    // write on channel 9, each asking for a flush.
    TestConsole Console(80, 24);
    for (int Row = 0; Row < 24; Row++) {
        Console.SetRow(Row, RowLabel(Row));
        CELLRECT Region{0, SHORT(Row), 79, SHORT(Row)};
        WDWRITEREGION Request{&Console.Info, &Region, 1};
        EXPECT_EQ(S.Call(WD_WRITEREGION, &Request), STATUS_SUCCESS) << "row " << Row;
        if (Row == 12) {
            WDBEEP Beep{440, 100, 1};
            EXPECT_EQ(S.Call(WD_BEEP, &Beep), STATUS_SUCCESS);
            std::string Data = "channel nine";
            WDVIRTUALWRITE Write{9, Data.data(), (ULONG)Data.size(), 1, 0};
            EXPECT_EQ(S.Call(WD_VIRTUALWRITE, &Write), STATUS_SUCCESS);
        }
    }
    Pd.join();

    // With the keys done, a flushing update waits for the delay (the first
    // one may still use up a key release's flush-now) and the timer fires.
    for (int i = 0; i < 2; i++) {
        Console.SetRow(23, "the last row, drawn again");
        CELLRECT Region{0, 23, 79, 23};
        WDWRITEREGION Request{&Console.Info, &Region, 1};
        EXPECT_EQ(S.Call(WD_WRITEREGION, &Request), STATUS_SUCCESS);
    }
    {
        Locks Guard(S.pWd);
        EXPECT_EQ(S.pWd->OutBufTimerArmed, 1) << "the delayed flush is pending";
        EXPECT_GE(S.Host.Load.BusyCount, 1);
    }
    rt::AdvanceClock(30);
    {
        Locks Guard(S.pWd);
        EXPECT_EQ(S.pWd->OutBufTimerArmed, 0) << "the delayed flush has run";
        EXPECT_GT(S.Host.Statistics.DelayedFlushCount, 0u);
        POUTBUF p = S.pWd->pOutBufCurrent;
        EXPECT_TRUE(!p || p->ByteCount == 0) << "output left behind";
    }

    // Every key arrived, in order, one record per call.
    std::vector<KEYBOARD_INPUT_DATA> Keys = S.Host.Keys();
    ASSERT_EQ(Keys.size(), size_t(2 * kKeyBlocks));
    for (int i = 0; i < kKeyBlocks; i++) {
        EXPECT_EQ(Keys[2 * i].MakeCode, 0x10 + i % 16);
        EXPECT_EQ(Keys[2 * i].Flags, 0);
        EXPECT_EQ(Keys[2 * i + 1].MakeCode, 0x90 + i % 16);
        EXPECT_EQ(Keys[2 * i + 1].Flags, KEY_BREAK);
    }
    EXPECT_EQ(KeysSeen.load(), 2 * kKeyBlocks);
    EXPECT_EQ(S.Host.Statistics.InBlockCount, ULONG(kKeyBlocks));
    EXPECT_EQ(S.Host.Statistics.InByteCount, ULONG(2 * kKeyBlocks));

    // What went over the line draws the console on a terminal.
    // The channel's bytes are for the client, not the screen.
    std::string Written = S.Pd.Written();
    size_t At = Written.find(ChannelBytes(9, "channel nine"));
    ASSERT_NE(At, std::string::npos);
    Written.erase(At, ChannelBytes(9, "channel nine").size());
    vtmodel::Screen Model(24, 80);
    Model.Feed(Written);
    for (int Row = 0; Row < 23; Row++)
        EXPECT_EQ(Model.RowText(Row), Padded(RowLabel(Row), 80)) << Model.Dump();
    EXPECT_EQ(Model.RowText(23), Padded("the last row, drawn again", 80)) << Model.Dump();
    EXPECT_EQ(Model.BellCount(), 1u);
    EXPECT_TRUE(Model.PcTerm());

    EXPECT_EQ(S.Close(), STATUS_SUCCESS);
    EXPECT_TRUE(S.WaitForIdle());
    EXPECT_EQ(S.Unload(), STATUS_SUCCESS);
    EXPECT_EQ(S.Host.Load.BusyCount, 0);
}
