// Test fixture: a fake host, a scripted PD, and two ways to get an instance.
//
//   FakeHost     both critical sections, the statistics record, a client-data
//                record, a load record with a busy event, and keyboard and
//                broken-connection procedures that record their calls.
//   ScriptedPd   the PD behind pPdCall: records every call, collects every
//                PD$WRITE payload into one byte string, hands written buffers
//                back at once or when told, answers the wait for a buffer by a
//                rule, fails the Nth call of an index/class when told.
//   RawInstance  WdLoad plus hand-wired fields, a built pool and a current
//                buffer, open and connected: for unit tests of the output path
//                and the terminal operations, without WdOpen.
//   Session      drives the procedure table (load, open, connect, connected,
//                video mode, close, unload) for lifecycle and end-to-end tests.
//
// Driver code expects the host's locks: hold them with Locks (both, I/O lock
// first) or PdWdLock (the PD/WD lock only, as the PD's threads do). The
// PD's records are thread-safe; nothing here calls the driver while holding a
// lock of its own, so a test may call any of it from any thread.
//
// Compare byte streams with EXPECT_BYTES(actual, expected): failures print
// both sides readably ("\x1b[3;6H").
#pragma once

#include "rt/rt.h"
#include "wd/common/wd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wdtest {

// ---------------------------------------------------------------- bytes

// Bytes as a C string literal body: ESC as \x1b, other control and high
// bytes as \xNN, backslash and quote escaped.
std::string Printable(std::string_view Bytes);

::testing::AssertionResult BytesEqual(const char* ActualText, const char* ExpectedText,
                                      std::string_view Actual, std::string_view Expected);
#define EXPECT_BYTES(actual, expected) EXPECT_PRED_FORMAT2(::wdtest::BytesEqual, actual, expected)
#define ASSERT_BYTES(actual, expected) ASSERT_PRED_FORMAT2(::wdtest::BytesEqual, actual, expected)

// ---------------------------------------------------------------- waiting

// Generous bound that only ends a hung test.
inline constexpr std::chrono::seconds kHangBound{60};

// Waits until Condition holds (looked at again and again, yielding), at most
// kHangBound; false when the bound ran out.
bool WaitFor(const std::function<bool()>& Condition);

// ---------------------------------------------------------------- locks

// Both host locks, the I/O lock first, left in reverse order.
class Locks {
  public:
    Locks(PRTL_CRITICAL_SECTION pIo, PRTL_CRITICAL_SECTION pPdWd);
    explicit Locks(PWD pWd) : Locks(pWd->pIoCritSec, pWd->pPdWdCritSec) {}
    ~Locks();
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

  private:
    PRTL_CRITICAL_SECTION pIo_, pPdWd_;
};

// The PD/WD lock alone.
class PdWdLock {
  public:
    explicit PdWdLock(PRTL_CRITICAL_SECTION pPdWd);
    explicit PdWdLock(PWD pWd) : PdWdLock(pWd->pPdWdCritSec) {}
    ~PdWdLock();
    PdWdLock(const PdWdLock&) = delete;
    PdWdLock& operator=(const PdWdLock&) = delete;

  private:
    PRTL_CRITICAL_SECTION pPdWd_;
};

// ---------------------------------------------------------------- host

// The procedures the driver calls take no context: they reach the FakeHost
// whose PD/WD lock the calling thread holds, else the one created last.
class FakeHost {
  public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    RTL_CRITICAL_SECTION IoCritSec;
    RTL_CRITICAL_SECTION PdWdCritSec;
    WDSTATISTICS Statistics{};
    WDCLIENTDATA Client{};
    WDLOAD Load{}; // hBusyEvent: a manual-reset event

    static NTSTATUS KeyboardProcedure(PKEYBOARD_INPUT_DATA pData, ULONG Count);
    static NTSTATUS BrokenProcedure(ULONG Reason);

    // Run inside the procedures after the call is recorded (no fixture lock
    // held), e.g. to take the PD/WD lock as a real host might.
    std::function<void(const KEYBOARD_INPUT_DATA* pData, ULONG Count)> OnKeyboard;
    std::function<void(ULONG Reason)> OnBroken;

    std::vector<KEYBOARD_INPUT_DATA> Keys() const;
    std::vector<ULONG> KeyboardCallCounts() const; // Count argument of each call
    std::vector<ULONG> BrokenCalls() const;        // Reason argument of each call
    bool WaitForBrokenCalls(size_t Count) const;

    // The host's unload rule: under the PD/WD lock, BusyCount 0, else reset
    // the event, wait, look again. False when the bound ran out.
    bool WaitForIdle();

  private:
    mutable std::mutex Mutex_;
    mutable std::condition_variable Changed_;
    std::vector<KEYBOARD_INPUT_DATA> Keys_;
    std::vector<ULONG> KeyboardCounts_;
    std::vector<ULONG> Broken_;
};

// ---------------------------------------------------------------- PD

struct PdCall {
    ULONG Index;
    ULONG Class;         // the information class for PD_SETINFORMATION, else ScriptedPd::AnyClass
    const void* pData;   // PD_SETINFORMATION: pPdInformation; else the parameter pointer
    ULONG Length;        // PD_SETINFORMATION: PdInformationLength
    POUTBUF pOutBuf;     // PD_WRITE: the buffer
    std::string Payload; // PD_WRITE: its payload
    NTSTATUS Result;     // what the PD answered
};

class ScriptedPd {
  public:
    static constexpr ULONG AnyClass = 0xFFFFFFFFu;
    // The answer to a wait with nothing to hand back.
    static constexpr NTSTATUS kNothingToReturn = (NTSTATUS)0xC0000001L;

    // pPdCall; pPdContext is the ScriptedPd.
    static NTSTATUS Call(PVOID pContext, ULONG Index, PVOID pParam);

    // For instances without a registered call-up: buffers go back through
    // BufferFree(pWd, ...). The lock is the one ReturnHeld takes.
    void Attach(PWD pWd, PRTL_CRITICAL_SECTION pPdWdCritSec);

    // Written buffers go back at once (false, the default) or are held until
    // ReturnHeld/ReturnOldest.
    void HoldBuffers(bool fHold);
    // Hands back held buffers, oldest first, taking the PD/WD lock (which may
    // already be held); returns how many.
    size_t ReturnHeld();
    size_t ReturnOldest();
    size_t HeldCount() const;

    // Class 6, the wait for a free buffer:
    //   ReturnHeld  hand back every held buffer, then success; with nothing
    //               held, kNothingToReturn (a wait that could never end)
    //   CantWait    STATUS_CANT_WAIT: the driver sleeps and retries
    //   Fail        WaitFailStatus
    enum class WaitRule { ReturnHeld, CantWait, Fail };
    void SetWaitRule(WaitRule Rule, NTSTATUS WaitFailStatus = kNothingToReturn);
    // When set, answers class 6 instead of the rule (the caller holds the
    // PD/WD lock; a scripted failure of the call still comes first).
    std::function<NTSTATUS()> OnWait;
    // Called at each PD$WRITE after it is recorded, before the buffer is held
    // or handed back (the caller holds the PD/WD lock).
    std::function<void(POUTBUF pOutBuf)> OnWrite;

    // The Nth call from now (1 = the next) of Index (and Class, for
    // PD_SETINFORMATION; AnyClass matches every class) answers Status. A
    // failed PD$WRITE still owns its buffer and hands it back as usual.
    void FailCall(ULONG Index, ULONG Class, unsigned Nth, NTSTATUS Status);

    std::string Written() const; // every PD$WRITE payload, in order (failed ones too)
    std::vector<PdCall> Calls() const;
    size_t CallCount(ULONG Index, ULONG Class = AnyClass) const;
    size_t WriteCount() const { return CallCount(PD_WRITE); }
    void ClearRecord(); // forgets Written and Calls
    bool WaitForWrites(size_t Count) const;

    bool HasCallUp() const;
    WDCALLUP CallUp() const; // the copy made at class 0

  private:
    NTSTATUS Answer(ULONG Index, PVOID pParam);
    void GiveBack(POUTBUF pOutBuf); // caller holds the PD/WD lock
    size_t GiveBackHeld(bool fAll);

    mutable std::mutex Mutex_;
    mutable std::condition_variable Changed_;
    std::vector<PdCall> Calls_;
    std::string Written_;
    std::deque<POUTBUF> Held_;
    bool fHold_ = false;
    WaitRule WaitRule_ = WaitRule::ReturnHeld;
    NTSTATUS WaitFailStatus_ = kNothingToReturn;
    struct Failure {
        ULONG Index, Class;
        unsigned Remaining;
        NTSTATUS Status;
    };
    std::vector<Failure> Failures_;
    bool fCallUp_ = false;
    WDCALLUP CallUp_{};
    PWD pRawWd_ = nullptr;
    PRTL_CRITICAL_SECTION pPdWdCritSec_ = nullptr;
};

// ---------------------------------------------------------------- trace and assertions

// Captures the driver's trace lines (class 4) of the flags given, for a scope.
class TraceCapture {
  public:
    explicit TraceCapture(ULONG Flags);
    ~TraceCapture();
    std::vector<std::string> Lines() const { return rt::CapturedTrace(); }
    // Lines equal to Line (with its "\n").
    size_t Count(const std::string& Line) const;
    // Lines that contain Part.
    size_t CountContaining(const std::string& Part) const;

  private:
    ULONG Saved_;
};

// Counts consistency-check violations from construction on, silently.
class AssertionWatch {
  public:
    AssertionWatch();
    ~AssertionWatch();
    size_t Count() const { return rt::AssertionCount(); }
    std::vector<std::string> Texts() const { return rt::AssertionTexts(); }
};

// ---------------------------------------------------------------- clock

// The simulated clock for a scope (on at construction, real again after).
class SimulatedClock {
  public:
    SimulatedClock() { rt::UseSimulatedClock(true); }
    ~SimulatedClock() { rt::UseSimulatedClock(false); }
};

// ---------------------------------------------------------------- raw instance

struct RawOptions {
    ULONG OutBufCount = 4;
    ULONG OutBufLength = 256;
    ULONG OutBufHeader = 0;
    ULONG OutBufTrailer = 0;
    ULONG OutBufParamLength = 0;
    ULONG OutBufDelay = 0;
    ULONG ScreenRows = 24;
    ULONG ScreenColumns = 80;
    bool fTakeCurrent = true;    // take the first current buffer, as WdOpen does
    bool fSimulatedClock = true; // timers run only when the test advances the clock
};

// An instance wired by hand: WdLoad, the host's records and the PD, the
// default device procedures, RepeatThreshold 16, a 200-byte conversion
// buffer, the pool (BufferPoolAlloc) and a current buffer, fOpen|fConnected.
// Teardown hands back what the PD holds, checks that nobody else holds a
// buffer, frees the pool, waits for the busy count to reach 0, unloads and
// checks that every block allocated since construction is freed.
class RawInstance {
  public:
    explicit RawInstance(const RawOptions& Options = {});
    ~RawInstance();
    RawInstance(const RawInstance&) = delete;
    RawInstance& operator=(const RawInstance&) = delete;

    // Sets ScreenRows, ScreenColumns and LastCellIndex.
    void SetScreen(ULONG Rows, ULONG Columns);
    std::string Written() const { return Pd.Written(); }

    FakeHost Host;
    ScriptedPd Pd;
    PWD pWd = nullptr;
    NTSTATUS SetupStatus = STATUS_SUCCESS; // of WdLoad, the pool build and the first take

  private:
    bool fClock_;
    size_t LiveBefore_ = 0;
};

// ---------------------------------------------------------------- session

struct SessionOptions {
    ULONG OutBufCount = 6;
    ULONG OutBufLength = 2048;
    ULONG OutBufHeader = 0;
    ULONG OutBufTrailer = 0;
    ULONG OutBufParamLength = 0;
    ULONG OutBufDelay = 0;
    ULONG InputBufferLength = 2048;
    UCHAR fRestricted = 0;
    ULONG Rows = 24;
    ULONG Columns = 80;
    ULONG CodePage = 437;
    bool fSimulatedClock = true;
};

// Calls the procedure table like a host: each call holds both locks. The
// destructor closes what is still open, waits for the busy count, unloads
// and checks that every block allocated since construction is freed.
class Session {
  public:
    explicit Session(const SessionOptions& Options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    NTSTATUS Load();
    NTSTATUS Open(); // with OpenRecord, filled from the options by Load
    // With ConnectRecord (all three capability records). On the simulated
    // clock, time moves on (1 ms steps) while the connecting thread sleeps.
    NTSTATUS Connect();
    NTSTATUS Connected(PVOID Value = nullptr);
    // Class 2 through WdSetInformation; the mode index is the text-mode
    // table's entry of that size (0 when there is none).
    NTSTATUS SetVideoMode(ULONG Rows, ULONG Columns, UCHAR fFlush = 0);
    // Load, Open, Connect, Connected and the options' video mode, stopping at
    // the first failure.
    NTSTATUS StartUp();
    NTSTATUS Close();
    bool WaitForIdle() { return Host.WaitForIdle(); }
    NTSTATUS Unload(); // the host's rule: idle, both locks once more, WdUnload

    // Gives the client-data record a settings record (a MemoryAllocate block,
    // freed by the driver at the next connect).
    void SetClientSettings(USHORT InputBufferLength, USHORT OutBufCount, USHORT OutBufDelay);

    NTSTATUS Call(ULONG Slot, PVOID pArgument); // holding both locks
    NTSTATUS Query(ULONG Class, PVOID pData, ULONG Length);
    NTSTATUS Set(ULONG Class, PVOID pData, ULONG Length, UCHAR fFlush = 0);

    FakeHost Host;
    ScriptedPd Pd;
    PWD pWd = nullptr;
    WDOPEN OpenRecord{};
    WDCAPS1 Caps1{};
    WDCAPS2 Caps2{};
    WDCAPS3 Caps3{};
    WDCONNECT ConnectRecord{};
    WDCLOSE CloseRecord{};

  private:
    SessionOptions Options_;
    bool fLoaded_ = false, fOpen_ = false, fClock_;
    size_t LiveBefore_ = 0;
};

} // namespace wdtest
