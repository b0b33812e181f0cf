// Terminal setup: the open and connect hooks, the setup string and its wait,
// the driver's record of the terminal afterwards, and the text modes.
#include "support/render_support.h"

#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <cstring>
#include <thread>

namespace {

using namespace wdtest;

const std::string kSetup = "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r"
                           "\x1b[4l\x1b[20l\x1b[?6l\x1b[?69l\x1b(B\x1b[r";

TEST(TerminalOpen, InstallsTheRectangleMovesAndTheThreshold) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    I.pWd->RepeatThreshold = 0;
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(TerminalOpen(I.pWd), STATUS_SUCCESS);
    }
    EXPECT_EQ(I.pWd->RepeatThreshold, 16u);
    EXPECT_EQ(I.pWd->pAppendScrollRectRight, AppendScrollRectRight);
    EXPECT_EQ(I.pWd->pAppendScrollRectLeft, AppendScrollRectLeft);
    EXPECT_EQ(I.pWd->pAppendScrollRectDown, AppendScrollRectDown);
    EXPECT_EQ(I.pWd->pAppendScrollRectUp, AppendScrollRectUp);
    EXPECT_EQ(I.pWd->pAppendScrollScreenUp, xAppendScrollScreenUp) << "not the hook's slot";
    EXPECT_BYTES(Drain(I), "");
}

TEST(TerminalHooks, CloseAndConnectedDoNothing) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(TerminalClose(I.pWd), STATUS_SUCCESS);
        EXPECT_EQ(TerminalConnected(I.pWd, 12345), STATUS_SUCCESS);
    }
    EXPECT_BYTES(Drain(I), "");
}

// TerminalConnect sleeps 100 ms on the runtime's clock, which the fixture
// simulates: it runs on a thread of its own while the test moves the clock.
class Connect {
  public:
    explicit Connect(RawInstance& Instance) : I_(Instance) {
        Thread_ = std::thread([this] {
            Locks Guard(I_.pWd);
            Status_ = TerminalConnect(I_.pWd);
            fDone_ = true;
        });
    }
    ~Connect() {
        if (Thread_.joinable()) {
            rt::AdvanceClock(1000);
            Thread_.join();
        }
    }
    // Waits until the connect sleeps (true) or has ended without sleeping.
    bool WaitForSleep() {
        EXPECT_TRUE(WaitFor([this] { return fDone_ || rt::SleepingThreads() == 1; }));
        return !fDone_;
    }
    NTSTATUS Finish() {
        Thread_.join();
        return Status_;
    }
    bool Done() const { return fDone_; }

  private:
    RawInstance& I_;
    std::thread Thread_;
    NTSTATUS Status_ = STATUS_PENDING_UNSET;
    std::atomic<bool> fDone_{false};
    static constexpr NTSTATUS STATUS_PENDING_UNSET = (NTSTATUS)0xDEADBEEF;
};

void FreeModule(RawInstance& I) {
    MemoryFree(I.Host.Client.pWdModule);
    I.Host.Client.pWdModule = nullptr;
}

TEST(TerminalConnect, OnANewInstance) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    Connect C(I);
    ASSERT_TRUE(C.WaitForSleep()) << "no wait after the setup string";
    rt::AdvanceClock(99);
    EXPECT_EQ(rt::SleepingThreads(), 1u) << "the wait ended before 100 ms";
    EXPECT_FALSE(C.Done());
    rt::AdvanceClock(1);
    EXPECT_EQ(C.Finish(), STATUS_SUCCESS);

    EXPECT_EQ(I.Host.Client.TextModeCount, 12u);
    EXPECT_EQ(I.Host.Client.pTextModes, TextModes);
    ASSERT_NE(I.Host.Client.pWdModule, nullptr);
    UCHAR Expected[72] = {};
    Expected[66] = 4; // a 16-bit field, little-endian
    EXPECT_EQ(memcmp(I.Host.Client.pWdModule, Expected, sizeof Expected), 0);
    EXPECT_BYTES(Drain(I), kSetup + "\x1b[?25h");
    EXPECT_EQ(I.pWd->CursorSize, 10u);
    EXPECT_NE(I.pWd->Flags & WDF_CURSOR_VISIBLE, 0u);
    FreeModule(I);
}

// The setup string resets the terminal: 80 columns, no renditions, the page
// erased and the cursor home. The record follows, so that the next video
// mode and the next rendition go out even where they equal the old ones.
TEST(TerminalConnect, RecordFollowsTheResetTerminal) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(AppendVideoMode(I.pWd, 48, 132, 16, 437), STATUS_SUCCESS);
        ASSERT_EQ(AppendAttribute(I.pWd, 0x70), STATUS_SUCCESS);
        ASSERT_EQ(AppendCursorPosition(I.pWd, 20, 100), STATUS_SUCCESS);
    }
    Drain(I);
    I.pWd->Flags |= WDF_CURSOR_VISIBLE;
    I.pWd->CursorSize = 10;

    Connect C(I);
    ASSERT_TRUE(C.WaitForSleep());
    rt::AdvanceClock(100);
    EXPECT_EQ(C.Finish(), STATUS_SUCCESS);
    EXPECT_BYTES(Drain(I), kSetup) << "a cursor already shown is not shown again";
    EXPECT_EQ(I.pWd->ScreenRows, 0u);
    EXPECT_EQ(I.pWd->ScreenColumns, 0u);
    EXPECT_EQ(I.pWd->LastCellIndex, 0xFFFFFFFFu);
    EXPECT_EQ(I.pWd->LastAttribute, 0);
    EXPECT_EQ(I.pWd->LastTermAttributes, 0);
    EXPECT_EQ(I.pWd->CursorIndex, 0u);
    EXPECT_EQ(I.pWd->CursorState, CURSOR_KNOWN);
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendVideoMode(I.pWd, 48, 132, 16, 437), STATUS_SUCCESS);
        EXPECT_EQ(AppendAttribute(I.pWd, 0x70), STATUS_SUCCESS);
    }
    EXPECT_BYTES(Drain(I), "\x1b[48t\x1b[132$|\x1b[1;7m");
    FreeModule(I);
}

TEST(TerminalConnect, AnEarlierModuleRecordIsReportedAndReplaced) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    PVOID pEarlier = nullptr;
    ASSERT_EQ(MemoryAllocate(72, &pEarlier), STATUS_SUCCESS);
    I.Host.Client.pWdModule = pEarlier;
    rt::QuietAssertions(true);
    rt::ResetAssertionCount();
    Connect C(I);
    ASSERT_TRUE(C.WaitForSleep());
    rt::AdvanceClock(100);
    EXPECT_EQ(C.Finish(), STATUS_SUCCESS);
    EXPECT_EQ(rt::AssertionTexts(), std::vector<std::string>{"pWd->pClient->pWdModule == NULL"});
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
    EXPECT_NE(I.Host.Client.pWdModule, pEarlier);
    MemoryFree(pEarlier);
    FreeModule(I);
    Drain(I);
}

TEST(TerminalConnect, AllocationFailureSendsNothingAndDoesNotWait) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    rt::FailAllocationAfter(1);
    Connect C(I);
    EXPECT_FALSE(C.WaitForSleep()) << "it waited";
    EXPECT_EQ(C.Finish(), STATUS_NO_MEMORY);
    rt::FailAllocationAfter(0);
    EXPECT_EQ(I.Host.Client.TextModeCount, 12u);
    EXPECT_EQ(I.Host.Client.pTextModes, TextModes);
    EXPECT_EQ(I.Host.Client.pWdModule, nullptr);
    EXPECT_BYTES(Drain(I), "");
}

TEST(TerminalConnect, FailedSetupStringStillWaitsAndLeavesTheCursor) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    FailNextWrite(I);
    Connect C(I);
    ASSERT_TRUE(C.WaitForSleep()) << "no wait after the failed append";
    rt::AdvanceClock(100);
    EXPECT_EQ(C.Finish(), kWriteFailure);
    EXPECT_EQ(I.pWd->Flags & WDF_CURSOR_VISIBLE, 0u);
    EXPECT_EQ(I.pWd->CursorSize, 0u);
    EXPECT_EQ(I.pWd->ScreenColumns, 80u) << "the record changed for a setup that did not go out";
    FreeModule(I);
}

// ---------------------------------------------------------------- text modes

TEST(TextModes, TableIsConsistent) {
    const UCHAR Indices[] = {9, 1, 10, 11, 12, 13, 14, 5, 15, 16, 17, 18};
    const USHORT Rows[] = {24, 25, 36, 48, 72, 144};
    for (int k = 0; k < TEXTMODE_COUNT; k++) {
        const WD_TEXTMODE& Mode = TextModes[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(Mode.ModeIndex, Indices[k]);
        EXPECT_EQ(Mode.Reserved, 0);
        EXPECT_EQ(Mode.Columns, k < 6 ? 80 : 132);
        EXPECT_EQ(Mode.Rows, Rows[k % 6]);
        EXPECT_EQ(Mode.PixelWidth, Mode.Columns * Mode.CellWidth);
        EXPECT_EQ(Mode.CellWidth, 9);
        EXPECT_EQ(Mode.CellHeight, Mode.PixelHeight / Mode.Rows);
    }
    EXPECT_EQ(TextModes[0].PixelHeight, 480);
    EXPECT_EQ(TextModes[1].PixelHeight, 400);
    EXPECT_EQ(TextModes[5].PixelHeight, 864);
    EXPECT_EQ(TextModes[10].PixelHeight, 576);
}

TEST(TextModes, EveryModeSetsItsPageSize) {
    for (const WD_TEXTMODE& Mode : TextModes) {
        RawInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        I.SetScreen(0, 0);
        {
            Locks Guard(I.pWd);
            EXPECT_EQ(AppendVideoMode(I.pWd, Mode.Rows, Mode.Columns, Mode.ModeIndex, 437),
                      STATUS_SUCCESS);
        }
        EXPECT_BYTES(Drain(I), "\x1b[" + std::to_string(Mode.Rows) + "t\x1b[" +
                                   std::to_string(Mode.Columns) + "$|");
        EXPECT_EQ(I.pWd->ScreenRows, Mode.Rows);
        EXPECT_EQ(I.pWd->ScreenColumns, Mode.Columns);
        EXPECT_EQ(I.pWd->LastCellIndex, (ULONG)Mode.Rows * Mode.Columns - 1);
    }
}

TEST(TextModes, VideoModeRequests) {
    struct Case {
        const char* pName;
        ULONG RowsBefore, ColumnsBefore;
        ULONG Rows, Columns, ModeIndex;
        NTSTATUS Status;
        const char* pExpected;
        ULONG RowsAfter, ColumnsAfter;
    } Cases[] = {
        {"from no page", 0, 0, 25, 80, 1, STATUS_SUCCESS, "\x1b[25t\x1b[80$|", 25, 80},
        {"the same size again", 25, 80, 25, 80, 1, STATUS_SUCCESS, "", 25, 80},
        {"to 132 columns", 25, 80, 48, 132, 16, STATUS_SUCCESS, "\x1b[48t\x1b[132$|", 48, 132},
        {"an index in no entry", 25, 80, 36, 80, 3, STATUS_INVALID_PARAMETER, "", 25, 80},
        {"an index in no entry, same size", 25, 80, 25, 80, 3, STATUS_INVALID_PARAMETER, "", 25,
         80},
        {"a size that is not the entry's", 25, 80, 30, 100, 9, STATUS_INVALID_PARAMETER, "", 25,
         80},
        {"rows of another entry", 25, 80, 48, 80, 9, STATUS_INVALID_PARAMETER, "", 25, 80},
        {"the entry's own size", 25, 80, 24, 80, 9, STATUS_SUCCESS, "\x1b[24t\x1b[80$|", 24, 80},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        RawInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        I.SetScreen(C.RowsBefore, C.ColumnsBefore);
        {
            Locks Guard(I.pWd);
            EXPECT_EQ(AppendVideoMode(I.pWd, C.Rows, C.Columns, C.ModeIndex, 437), C.Status);
        }
        EXPECT_BYTES(Drain(I), C.pExpected);
        EXPECT_EQ(I.pWd->ScreenRows, C.RowsAfter);
        EXPECT_EQ(I.pWd->ScreenColumns, C.ColumnsAfter);
    }
}

// A new page size leaves the cursor where the driver cannot follow it: the
// next placement sends a position even to the cell the record names.
TEST(TextModes, ModeChangeLeavesTheCursorUnknown) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->CursorIndex = 0;
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendVideoMode(I.pWd, 25, 80, 1, 437), STATUS_SUCCESS);
        EXPECT_EQ(AppendCursorIndex(I.pWd, 0), STATUS_SUCCESS);
        EXPECT_EQ(AppendCursorIndex(I.pWd, 0), STATUS_SUCCESS);
    }
    EXPECT_BYTES(Drain(I), "\x1b[25t\x1b[80$|\x1b[1;1H");
}

TEST(TextModes, FailedAppendKeepsTheSize) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    FailNextWrite(I);
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendVideoMode(I.pWd, 48, 132, 16, 437), kWriteFailure);
    }
    EXPECT_EQ(I.pWd->ScreenRows, 24u);
    EXPECT_EQ(I.pWd->ScreenColumns, 80u);
}

} // namespace
