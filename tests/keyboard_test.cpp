// Scan codes from the terminal into keyboard records for the host: one
// record per call, prefixes kept across blocks, the PD/WD lock released
// around every delivery.
#include "support/fixture.h"
#include "support/lifecycle.h"

#include "wd/common/callup.h"
#include "wd/common/keyboard.h"
#include "wd/common/wdapi.h"

#include <atomic>
#include <sstream>
#include <thread>

using namespace wdtest;

namespace {

struct Key {
    USHORT MakeCode;
    USHORT Flags;
    bool operator==(const Key&) const = default;
};

std::string Show(const std::vector<Key>& Keys) {
    std::ostringstream Out;
    Out << std::hex;
    for (const Key& k : Keys) {
        Out << "{0x" << k.MakeCode;
        if (k.Flags & KEY_BREAK)
            Out << " BREAK";
        if (k.Flags & KEY_E0)
            Out << " E0";
        if (k.Flags & KEY_E1)
            Out << " E1";
        Out << "} ";
    }
    return Out.str();
}

// The records the host received; every other field must be zero.
std::vector<Key> Received(const FakeHost& Host) {
    std::vector<Key> Keys;
    for (const KEYBOARD_INPUT_DATA& k : Host.Keys()) {
        EXPECT_EQ(k.UnitId, 0);
        EXPECT_EQ(k.Reserved, 0);
        EXPECT_EQ(k.ExtraInformation, 0u);
        Keys.push_back({k.MakeCode, k.Flags});
    }
    return Keys;
}

// As the PD delivers input: on its own thread, holding only the PD/WD lock.
void Deliver(PWD pWd, std::vector<UCHAR> Bytes) {
    PdWdLock Guard(pWd);
    EXPECT_EQ(WdProcessInputProcedure(pWd, Bytes.data(), (ULONG)Bytes.size()), STATUS_SUCCESS);
}

struct KeyCase {
    const char* Name;
    std::vector<std::vector<UCHAR>> Blocks;
    std::vector<Key> Expected;
    bool fFlushNow;     // a release was seen
    ULONG PendingAfter; // prefix flags left pending
};

const KeyCase KeyCases[] = {
    {"make then break", {{0x1E, 0x9E}}, {{0x1E, 0}, {0x9E, KEY_BREAK}}, true, 0},
    {"make only", {{0x1E, 0x30}}, {{0x1E, 0}, {0x30, 0}}, false, 0},
    {"E0 prefix", {{0xE0, 0x48}}, {{0x48, KEY_E0}}, false, 0},
    {"E0 release keeps the high bit", {{0xE0, 0xC8}}, {{0xC8, KEY_E0 | KEY_BREAK}}, true, 0},
    {"E0 at the end of one block, key in the next", {{0xE0}, {0x48}}, {{0x48, KEY_E0}}, false, 0},
    {"E1 prefix applies to one key only",
     {{0xE1, 0x1D, 0x45}},
     {{0x1D, KEY_E1}, {0x45, 0}},
     false,
     0},
    {"both pending: E0 first, E1 stays",
     {{0xE0, 0xE1, 0x1D}},
     {{0x1D, KEY_E0}},
     false,
     WDF_PENDING_E1},
    {"both pending: E1 goes to the next key",
     {{0xE0, 0xE1, 0x1D}, {0x45}},
     {{0x1D, KEY_E0}, {0x45, KEY_E1}},
     false,
     0},
    {"a prefix alone delivers nothing", {{0xE1}}, {}, false, WDF_PENDING_E1},
    {"an empty block", {{}}, {}, false, 0},
    {"the pause key sequence",
     {{0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}},
     {{0x1D, KEY_E1}, {0x45, 0}, {0x9D, KEY_E1 | KEY_BREAK}, {0xC5, KEY_BREAK}},
     true,
     0},
};

class KeyboardCases : public ::testing::TestWithParam<KeyCase> {};

} // namespace

TEST_P(KeyboardCases, RecordsFlagsAndCounters) {
    const KeyCase& Case = GetParam();
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    ULONG Bytes = 0;
    for (const auto& Block : Case.Blocks) {
        Deliver(I.pWd, Block);
        Bytes += (ULONG)Block.size();
    }

    std::vector<Key> Keys = Received(I.Host);
    EXPECT_EQ(Keys, Case.Expected)
        << "received: " << Show(Keys) << "\nexpected: " << Show(Case.Expected);
    // One record per call, never a batch.
    EXPECT_EQ(I.Host.KeyboardCallCounts(), std::vector<ULONG>(Case.Expected.size(), 1u));

    PdWdLock Guard(I.pWd);
    EXPECT_EQ((I.pWd->Flags & WDF_FLUSH_NOW) != 0, Case.fFlushNow);
    EXPECT_EQ(I.pWd->Flags & (WDF_PENDING_E0 | WDF_PENDING_E1), Case.PendingAfter);
    EXPECT_EQ(I.Host.Statistics.InByteCount, Bytes);
    EXPECT_EQ(I.Host.Statistics.InBlockCount, (ULONG)Case.Blocks.size());
    EXPECT_EQ(I.Host.Load.BusyCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Keyboard, KeyboardCases, ::testing::ValuesIn(KeyCases),
                         [](const auto& Info) {
                             std::string Name;
                             for (const char* p = Info.param.Name; *p; p++)
                                 Name += isalnum((unsigned char)*p) ? *p : '_';
                             return Name;
                         });

// Without a host keyboard procedure nothing is delivered, but the byte stream
// still drives the release and prefix flags, and no busy reference is taken
// for a delivery that does not happen.
TEST(Keyboard, NoHostProcedureStillTracksFlags) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    I.pWd->pKeyboardProcedure = nullptr;
    TraceCapture Trace(TRACE_LOCK);

    Deliver(I.pWd, {0x1E, 0x9E, 0xE0});

    EXPECT_TRUE(I.Host.Keys().empty());
    EXPECT_EQ(Trace.Count("UNLOCK: pWd->pPdWdCritSec\n"), 0u);
    PdWdLock Guard(I.pWd);
    EXPECT_TRUE(I.pWd->Flags & WDF_FLUSH_NOW);
    EXPECT_TRUE(I.pWd->Flags & WDF_PENDING_E0);
    EXPECT_EQ(I.Host.Statistics.InByteCount, 3u);
    EXPECT_EQ(I.Host.Statistics.InBlockCount, 1u);
    EXPECT_EQ(I.Host.Load.BusyCount, 0);
}

// While the host has a record, the PD/WD lock is free: another thread takes it
// and runs a table procedure, and the delivering thread holds a busy
// reference for the delivery besides the one of the input call-up.
TEST(Keyboard, LockIsReleasedAroundEveryDelivery) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    TraceCapture Trace(TRACE_LOCK);
    std::vector<LONG> BusyDuring;
    std::atomic<int> OtherThreadLocked{0};
    I.Host.OnKeyboard = [&](const KEYBOARD_INPUT_DATA*, ULONG) {
        EXPECT_NE((DWORD)I.Host.PdWdCritSec.OwningThread, GetCurrentThreadId());
        BusyDuring.push_back(I.Host.Load.BusyCount); // changed only by this thread meanwhile
        // The host's own thread takes both locks and asks for something.
        std::thread Host([&] {
            Locks Guard(I.pWd);
            WDSETINFORMATION Set{WdKeyboardIndicators, nullptr, 0, 0};
            EXPECT_EQ(WdSetInformation(I.pWd, &Set), STATUS_SUCCESS);
            OtherThreadLocked++;
        });
        Host.join();
        // And the host's keyboard code itself may take the PD/WD lock.
        PdWdLock Guard(I.pWd);
    };

    Deliver(I.pWd, {0x1E, 0x9E, 0x2C});

    EXPECT_EQ(OtherThreadLocked.load(), 3);
    EXPECT_EQ(BusyDuring, (std::vector<LONG>{2, 2, 2}));
    EXPECT_EQ(Trace.Count("UNLOCK: pWd->pPdWdCritSec\n"), 3u);
    EXPECT_EQ(Trace.Count("LOCK:   pWd->pPdWdCritSec\n"), 3u);
    PdWdLock Guard(I.pWd);
    EXPECT_EQ(I.Host.Load.BusyCount, 0);
}

// The lock checks: the PD's thread holds the PD/WD lock and not the I/O lock.
TEST(Keyboard, WrongLockStateIsReported) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    I.pWd->pKeyboardProcedure = nullptr;
    AssertionWatch Watch;
    UCHAR Byte = 0x1E;
    {
        Locks Guard(I.pWd); // a host thread, holding the I/O lock too
        (void)ProcessKeyboardInput(I.pWd, &Byte, 1);
    }
    auto Texts = Watch.Texts();
    ASSERT_EQ(Texts.size(), 1u);
    EXPECT_EQ(Texts[0], "GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread");
}

// Once the host has closed the instance during a delivery, what is left of the
// block belongs to a session that is gone: it is dropped.
TEST(Keyboard, KeysAfterACloseAreDropped) {
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    bool fClosed = false;
    S.Host.OnKeyboard = [&](const KEYBOARD_INPUT_DATA*, ULONG) {
        if (!fClosed) {
            fClosed = true;
            EXPECT_EQ(S.Close(), STATUS_SUCCESS);
        }
    };
    WDCALLUP CallUp = S.Pd.CallUp();
    std::vector<UCHAR> Block = {0x1E, 0x9E, 0x30, 0xB0};
    {
        PdWdLock Guard(S.pWd);
        EXPECT_EQ(CallUp.pProcessInputProcedure(CallUp.pWd, Block.data(), (ULONG)Block.size()),
                  STATUS_SUCCESS);
        EXPECT_EQ(S.Host.Load.BusyCount, 0);
    }
    EXPECT_EQ(Received(S.Host), (std::vector<Key>{{0x1E, 0}}));
}

// With the PD/WD lock held twice a delivery could not free the lock for the
// host's keyboard procedure. Nothing is delivered and nothing is lost: the
// bytes wait in the input buffer, prefixes included, and the next delivery
// with the lock held once hands them over first, in order.
TEST(Keyboard, LockHeldTwiceKeepsTheKeysForTheNextDelivery) {
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    TraceCapture Trace(TRACE_ERROR | TRACE_LOCK);
    {
        PdWdLock Guard(S.pWd);
        PdWdLock Again(S.pWd);
        UCHAR First[] = {0x1E, 0xE0};
        EXPECT_EQ(ProcessKeyboardInput(S.pWd, First, sizeof First), STATUS_IO_TIMEOUT);
        UCHAR Second[] = {0x48, 0x9E};
        EXPECT_EQ(ProcessKeyboardInput(S.pWd, Second, sizeof Second), STATUS_IO_TIMEOUT);
        EXPECT_TRUE(Received(S.Host).empty());
        EXPECT_EQ(S.pWd->InputCount, 4u);
        EXPECT_FALSE(S.pWd->Flags & (WDF_PENDING_E0 | WDF_FLUSH_NOW))
            << "handled only when delivered";
    }
    EXPECT_EQ(Trace.CountContaining("PD/WD lock held 2 times"), 2u);
    EXPECT_EQ(Trace.CountContaining("UNLOCK"), 0u);

    Deliver(S.pWd, {0x30});

    EXPECT_EQ(Received(S.Host),
              (std::vector<Key>{{0x1E, 0}, {0x48, KEY_E0}, {0x9E, KEY_BREAK}, {0x30, 0}}))
        << Show(Received(S.Host));
    PdWdLock Guard(S.pWd);
    EXPECT_EQ(S.pWd->InputCount, 0u);
    EXPECT_TRUE(S.pWd->Flags & WDF_FLUSH_NOW);
    EXPECT_EQ(S.Host.Load.BusyCount, 0);
}

// Kept keys are bounded by the input buffer: what does not fit is dropped
// with a trace, and a close forgets what was kept for the closed session.
TEST(Keyboard, KeptKeysAreBoundedAndDoNotOutliveTheSession) {
    SessionOptions Options;
    Options.InputBufferLength = 3;
    Session S(Options);
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    TraceCapture Trace(TRACE_ERROR);
    {
        PdWdLock Guard(S.pWd);
        PdWdLock Again(S.pWd);
        UCHAR Block[] = {0x10, 0x11, 0x12, 0x13, 0x14};
        EXPECT_EQ(ProcessKeyboardInput(S.pWd, Block, sizeof Block), STATUS_IO_TIMEOUT);
        EXPECT_EQ(S.pWd->InputCount, 3u);
    }
    EXPECT_EQ(Trace.Count("ProcessKeyboardInput: input buffer full, 2 bytes dropped\n"), 1u);

    ASSERT_EQ(S.Close(), STATUS_SUCCESS);
    AssertionWatch Watch;
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(S), STATUS_SUCCESS);
    ASSERT_EQ(S.Connected(), STATUS_SUCCESS);
    Deliver(S.pWd, {0x20});
    EXPECT_EQ(Received(S.Host), (std::vector<Key>{{0x20, 0}}));
    EXPECT_EQ(Watch.Count(), 0u) << (Watch.Texts().empty() ? "" : Watch.Texts()[0]);
}

// Keys kept before the connection is complete do not move into an input
// buffer of another length: they are dropped with a trace, and the buffer is
// replaced without a failed check.
TEST(Keyboard, KeptKeysAreDroppedWhenTheInputBufferIsReplaced) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(S), STATUS_SUCCESS);
    {
        PdWdLock Guard(S.pWd);
        PdWdLock Again(S.pWd);
        UCHAR Block[] = {0x1E, 0x9E};
        EXPECT_EQ(ProcessKeyboardInput(S.pWd, Block, sizeof Block), STATUS_IO_TIMEOUT);
    }
    S.SetClientSettings(1024, 6, 0xFFFF);
    AssertionWatch Watch;
    TraceCapture Trace(TRACE_ERROR);

    ASSERT_EQ(S.Connected(), STATUS_SUCCESS);

    EXPECT_EQ(Trace.Count("WdConnected: 2 kept input bytes dropped\n"), 1u);
    EXPECT_EQ(Watch.Count(), 0u) << (Watch.Texts().empty() ? "" : Watch.Texts()[0]);
    Deliver(S.pWd, {0x30});
    EXPECT_EQ(Received(S.Host), (std::vector<Key>{{0x30, 0}}));
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->InputBufferLength, 1024u);
}
