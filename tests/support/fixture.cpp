/*
 * Fakes the two neighbours of a WD instance so that tests can drive it and see what it does. The
 * fake host owns the locks, the load record and the callback records; the scripted PD records each
 * call, can fail chosen ones, and decides when a written buffer goes back. An instance is either
 * filled in field by field (RawInstance) or taken through load, open, connect and close by way of
 * its procedure table (Session). Lock order is I/O lock, then PD/WD lock, then a fake's own mutex,
 * which is let go before a hook or a free procedure runs. Both kinds of instance compare the count
 * of live blocks at teardown with the one taken before loading.
 */
#include "fixture.h"

#include "wd/common/buffer.h"
#include "wd/common/callup.h"
#include "wd/common/keyboard.h"
#include "wd/common/text.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

namespace wdtest {

// ---------------------------------------------------------------- bytes

std::string Printable(std::string_view Bytes) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string Out;
    bool fAfterHex = false;
    // The loop variable is unsigned on purpose: a byte such as 0x9B in a signed char would be
    // negative, which isxdigit does not accept and which would index Hex out of range below.
    for (unsigned char c : Bytes) {
        bool fHexDigit = isxdigit(c) != 0;
        if (c == '\\' || c == '"') {
            Out += '\\';
            Out += (char)c;
        } else if (c >= 0x20 && c < 0x7F) {
            // A C hex escape swallows every hex digit after it. Bytes 1B 31 therefore come out as
            // \x1b""1, while 1B 5B needs no break and gives \x1b[.
            if (fAfterHex && fHexDigit)
                Out += "\"\""; // keeps "\x1b" "1" from reading as one escape
            Out += (char)c;
        } else if (c == '\n') {
            Out += "\\n";
        } else if (c == '\r') {
            Out += "\\r";
        } else {
            Out += "\\x";
            Out += Hex[c >> 4];
            Out += Hex[c & 15];
            fAfterHex = true;
            // Skips the reset of fAfterHex below, so the flag is still set when the next byte is
            // looked at.
            continue;
        }
        fAfterHex = false;
    }
    return Out;
}

::testing::AssertionResult BytesEqual(const char* ActualText, const char* ExpectedText,
                                      std::string_view Actual, std::string_view Expected) {
    if (Actual == Expected)
        return ::testing::AssertionSuccess();
    // When one string is the start of the other, the search stops at the shorter length: "ab"
    // against "abc" is reported as differing at byte 2.
    size_t At = 0;
    while (At < Actual.size() && At < Expected.size() && Actual[At] == Expected[At])
        At++;
    return ::testing::AssertionFailure()
           << ActualText << " differs from " << ExpectedText << " at byte " << At << "\n"
           << "  actual   (" << Actual.size() << " bytes): \"" << Printable(Actual) << "\"\n"
           << "  expected (" << Expected.size() << " bytes): \"" << Printable(Expected) << "\"";
}

// ---------------------------------------------------------------- waiting

bool WaitFor(const std::function<bool()>& Condition) {
    // The bound runs on the real clock, so it also ends a wait while the simulated clock stands
    // still. Condition is called again and again on this thread and must not use up what it tests
    // for.
    auto End = std::chrono::steady_clock::now() + kHangBound;
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > End)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// ---------------------------------------------------------------- trace and assertions

TraceCapture::TraceCapture(ULONG Flags) : Saved_(rt::TraceMask(WD_TRACE_CLASS)) {
    // Cleared before capture starts, so lines from earlier tests are not counted. The old mask was
    // already read into Saved_ by the initialiser, before it is replaced here.
    rt::ClearCapturedTrace();
    rt::CaptureTrace(true);
    rt::SetTraceMask(WD_TRACE_CLASS, Flags);
}

TraceCapture::~TraceCapture() {
    rt::SetTraceMask(WD_TRACE_CLASS, Saved_);
    rt::CaptureTrace(false);
    // The captured lines go with the object, so a test has to read them while it is still alive.
    rt::ClearCapturedTrace();
}

size_t TraceCapture::Count(const std::string& Line) const {
    auto All = Lines();
    return (size_t)std::count(All.begin(), All.end(), Line);
}

// A line counts once however often Part occurs in it, and an empty Part matches every line.
size_t TraceCapture::CountContaining(const std::string& Part) const {
    auto All = Lines();
    return (size_t)std::count_if(All.begin(), All.end(), [&](const std::string& Line) {
        return Line.find(Part) != std::string::npos;
    });
}

AssertionWatch::AssertionWatch() {
    rt::QuietAssertions(true);
    rt::ResetAssertionCount();
}

AssertionWatch::~AssertionWatch() {
    // Assertions a test provoked on purpose are wiped here, so they do not turn up in a later
    // count.
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
}

// ---------------------------------------------------------------- locks

Locks::Locks(PRTL_CRITICAL_SECTION pIo, PRTL_CRITICAL_SECTION pPdWd) : pIo_(pIo), pPdWd_(pPdWd) {
    // The I/O lock comes first and the PD/WD lock second. Code that takes both has to keep this
    // order, or two threads can each wait for the lock the other holds.
    RtlEnterCriticalSection(pIo_);
    RtlEnterCriticalSection(pPdWd_);
}

Locks::~Locks() {
    RtlLeaveCriticalSection(pPdWd_);
    RtlLeaveCriticalSection(pIo_);
}

// Takes the inner lock alone. A thread inside this guard must not go on to take the I/O lock
// unless it holds that one already.
PdWdLock::PdWdLock(PRTL_CRITICAL_SECTION pPdWd) : pPdWd_(pPdWd) {
    RtlEnterCriticalSection(pPdWd_);
}

PdWdLock::~PdWdLock() {
    RtlLeaveCriticalSection(pPdWd_);
}

// ---------------------------------------------------------------- host

namespace {

// Guards Registry, whose pointers are not owned: a host enters itself on construction and removes
// itself on destruction.
std::mutex RegistryMutex;
std::vector<FakeHost*> Registry;

// The host whose PD/WD lock this thread holds, else the newest.
FakeHost* CurrentHost() {
    // The callbacks get no context argument, so the host is found by lock ownership. With host A
    // made before B, a thread holding A's PD/WD lock gets A, and a thread holding neither gets B.
    // Only this thread can hold a lock under its own id, so a match does not change during the
    // search.
    std::lock_guard<std::mutex> Guard(RegistryMutex);
    DWORD Me = GetCurrentThreadId();
    for (auto it = Registry.rbegin(); it != Registry.rend(); ++it)
        if ((DWORD)(*it)->PdWdCritSec.OwningThread == Me)
            return *it;
    return Registry.empty() ? nullptr : Registry.back();
}

} // namespace

FakeHost::FakeHost() {
    RtlInitializeCriticalSection(&IoCritSec);
    RtlInitializeCriticalSection(&PdWdCritSec);
    Load.hBusyEvent = CreateEventW(nullptr, 1 /* manual reset */, 0, nullptr);
    // Registered last, once the locks and the event exist, because from here on a callback on
    // another thread can find this host.
    std::lock_guard<std::mutex> Guard(RegistryMutex);
    Registry.push_back(this);
}

FakeHost::~FakeHost() {
    {
        // Leaves the registry before the locks are deleted, since CurrentHost reads the PD/WD lock
        // of the hosts listed there.
        std::lock_guard<std::mutex> Guard(RegistryMutex);
        Registry.erase(std::remove(Registry.begin(), Registry.end(), this), Registry.end());
    }
    if (Load.hBusyEvent)
        CloseHandle(Load.hBusyEvent);
    RtlDeleteCriticalSection(&PdWdCritSec);
    RtlDeleteCriticalSection(&IoCritSec);
}

NTSTATUS FakeHost::KeyboardProcedure(PKEYBOARD_INPUT_DATA pData, ULONG Count) {
    FakeHost* pHost = CurrentHost();
    if (!pHost) {
        ADD_FAILURE() << "keyboard procedure called with no FakeHost alive";
        return STATUS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> Guard(pHost->Mutex_);
        // One entry per call, kept apart from the keys themselves: calls with 2 and then 3 records
        // leave the counts {2, 3} and five keys.
        pHost->KeyboardCounts_.push_back(Count);
        for (ULONG i = 0; i < Count; i++)
            pHost->Keys_.push_back(pData[i]);
    }
    pHost->Changed_.notify_all();
    // The hook runs without Mutex_, so it can call Keys and the like, but still under whatever
    // locks the caller of this procedure holds.
    if (pHost->OnKeyboard)
        pHost->OnKeyboard(pData, Count);
    return STATUS_SUCCESS;
}

NTSTATUS FakeHost::BrokenProcedure(ULONG Reason) {
    FakeHost* pHost = CurrentHost();
    if (!pHost) {
        ADD_FAILURE() << "broken procedure called with no FakeHost alive";
        return STATUS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> Guard(pHost->Mutex_);
        pHost->Broken_.push_back(Reason);
    }
    pHost->Changed_.notify_all();
    if (pHost->OnBroken)
        pHost->OnBroken(Reason);
    return STATUS_SUCCESS;
}

std::vector<KEYBOARD_INPUT_DATA> FakeHost::Keys() const {
    // The result is a copy made under the mutex, so it stays as it is while other threads add
    // keys.
    std::lock_guard<std::mutex> Guard(Mutex_);
    return Keys_;
}

std::vector<ULONG> FakeHost::KeyboardCallCounts() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return KeyboardCounts_;
}

std::vector<ULONG> FakeHost::BrokenCalls() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return Broken_;
}

bool FakeHost::WaitForBrokenCalls(size_t Count) const {
    std::unique_lock<std::mutex> Guard(Mutex_);
    // Count is a total of recorded calls, not of new ones: if enough are there already, this
    // returns at once.
    return Changed_.wait_for(Guard, kHangBound, [&] { return Broken_.size() >= Count; });
}

bool FakeHost::WaitForIdle() {
    // Call this without the PD/WD lock. The guard below would only nest, and the lock would stay
    // held through the wait, shutting out a thread that needs it to finish its work.
    auto End = std::chrono::steady_clock::now() + kHangBound;
    for (;;) {
        {
            PdWdLock Guard(&PdWdCritSec);
            if (Load.BusyCount == 0)
                return true;
            // Reset in the same hold of the lock in which the count was seen above zero. With the
            // lock let go in between, a signal for the drop to zero could come first and be wiped
            // here, and the wait would run to its bound.
            ResetEvent(Load.hBusyEvent);
        }
        // Worked out afresh on each turn, so wakeups that find the count still above zero do not
        // stretch the total time.
        auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
            End - std::chrono::steady_clock::now());
        if (Left.count() <= 0)
            return false;
        // On the simulated clock a timed wait would only end when the test
        // advanced the clock, so the bound is kept here on the real clock.
        if (rt::ClockIsSimulated())
            WaitFor([&] { return WaitForSingleObject(Load.hBusyEvent, 0) == WAIT_OBJECT_0; });
        else
            WaitForSingleObject(Load.hBusyEvent, (DWORD)Left.count());
    }
}

// ---------------------------------------------------------------- PD

NTSTATUS ScriptedPd::Call(PVOID pContext, ULONG Index, PVOID pParam) {
    // The context has to be the ScriptedPd itself; RawInstance and Session both store &Pd next to
    // this function.
    return static_cast<ScriptedPd*>(pContext)->Answer(Index, pParam);
}

void ScriptedPd::Attach(PWD pWd, PRTL_CRITICAL_SECTION pPdWdCritSec) {
    std::lock_guard<std::mutex> Guard(Mutex_);
    // May be null, as it is for a Session; buffers can then go back only through the call-up
    // record.
    pRawWd_ = pWd;
    pPdWdCritSec_ = pPdWdCritSec;
}

NTSTATUS ScriptedPd::Answer(ULONG Index, PVOID pParam) {
    // Class stays AnyClass for anything but a set-information call, so a failure scripted for a
    // particular class does not match such calls.
    PdCall Record{Index, AnyClass, pParam, 0, nullptr, {}, STATUS_SUCCESS};
    PPDSETINFORMATION pInfo = nullptr;
    if (Index == PD_SETINFORMATION && pParam) {
        pInfo = static_cast<PPDSETINFORMATION>(pParam);
        Record.Class = pInfo->PdInformationClass;
        Record.pData = pInfo->pPdInformation;
        Record.Length = pInfo->PdInformationLength;
    }
    if (Index == PD_WRITE && pParam) {
        Record.pOutBuf = *static_cast<POUTBUF*>(pParam);
        // The bytes are copied before the buffer is handed on, because it may be freed or reused
        // by the time a test looks. The pointer kept in the record is then good for comparison
        // only.
        if (Record.pOutBuf)
            Record.Payload.assign(reinterpret_cast<const char*>(Record.pOutBuf->pData),
                                  Record.pOutBuf->ByteCount);
    }

    NTSTATUS Status = STATUS_SUCCESS;
    bool fScriptedFailure = false;
    bool fHold;
    WaitRule Rule;
    NTSTATUS WaitFail;
    {
        std::lock_guard<std::mutex> Guard(Mutex_);
        // Only the first matching rule is counted down on a call, so rules for the same call work
        // one after the other: Nth 3 followed by Nth 1 fails the third and the fourth call.
        for (auto it = Failures_.begin(); it != Failures_.end(); ++it) {
            if (it->Index != Index || (it->Class != AnyClass && it->Class != Record.Class))
                continue;
            if (--it->Remaining == 0) {
                Status = it->Status;
                fScriptedFailure = true;
                // The iterator is invalid after the erase; the break below leaves the loop before
                // it is used again.
                Failures_.erase(it);
            }
            break;
        }
        // Script settings are copied out so that the rest runs without the mutex. Hooks and free
        // procedures can then call into this object, which would deadlock on a mutex already held.
        fHold = fHold_;
        Rule = WaitRule_;
        WaitFail = WaitFailStatus_;
    }

    if (Index == PD_WRITE && Record.pOutBuf) {
        // The buffer is the PD's whatever the answer.
        {
            std::lock_guard<std::mutex> Guard(Mutex_);
            Written_ += Record.Payload;
        }
        // Runs while the buffer is still the PD's, before it is held or given back. The hold
        // setting was read earlier, so a hook that calls HoldBuffers affects the next write, not
        // this one.
        if (OnWrite)
            OnWrite(Record.pOutBuf);
        if (fHold) {
            std::lock_guard<std::mutex> Guard(Mutex_);
            Held_.push_back(Record.pOutBuf);
        } else
            GiveBack(Record.pOutBuf);
    } else if (pInfo && !fScriptedFailure) {
        switch (pInfo->PdInformationClass) {
        case PdClassCallUp:
            // A missing or too short record is ignored, and the call still succeeds. The record is
            // copied, so the caller's need not outlive the call.
            if (pInfo->pPdInformation && pInfo->PdInformationLength >= sizeof(WDCALLUP)) {
                std::lock_guard<std::mutex> Guard(Mutex_);
                memcpy(&CallUp_, pInfo->pPdInformation, sizeof(WDCALLUP));
                fCallUp_ = true;
            }
            break;
        case PdClassDetach:
            GiveBackHeld(true);
            break;
        // OnWait goes before the rule. Otherwise, unless the rule refuses, every held buffer is
        // returned inside this call, and having none gives kNothingToReturn. No lock is taken for
        // this, so the caller's hold of the PD/WD lock has to cover it.
        case PdClassWaitOutBuf:
            if (OnWait)
                Status = OnWait();
            else if (Rule == WaitRule::CantWait)
                Status = STATUS_CANT_WAIT;
            else if (Rule == WaitRule::Fail)
                Status = WaitFail;
            else if (GiveBackHeld(true) == 0)
                Status = kNothingToReturn;
            break;
        default:
            break;
        }
    } else if (pInfo && pInfo->PdInformationClass == PdClassDetach) {
        GiveBackHeld(true); // a failing close still hands everything back
    }

    // The call is recorded after its work is done, so a test woken by WaitForWrites finds the
    // payload in Written and the buffer held or returned. Calls made from within a hook or free
    // procedure therefore stand before the outer one.
    Record.Result = Status;
    {
        std::lock_guard<std::mutex> Guard(Mutex_);
        Calls_.push_back(std::move(Record));
    }
    Changed_.notify_all();
    return Status;
}

void ScriptedPd::GiveBack(POUTBUF pOutBuf) {
    WDCALLUP CallUp;
    bool fCallUp;
    PWD pRawWd;
    {
        // The way back is chosen from copies, so Mutex_ is free while the buffer is released. The
        // free procedure from the call-up record goes first, and the attached raw instance serves
        // when there is none.
        std::lock_guard<std::mutex> Guard(Mutex_);
        CallUp = CallUp_;
        fCallUp = fCallUp_ && CallUp_.pOutBufFreeProcedure;
        pRawWd = pRawWd_;
    }
    if (fCallUp)
        CallUp.pOutBufFreeProcedure(CallUp.pWd, pOutBuf);
    else if (pRawWd)
        BufferFree(pRawWd, pOutBuf);
    else
        ADD_FAILURE() << "ScriptedPd has no way to hand a buffer back";
}

size_t ScriptedPd::GiveBackHeld(bool fAll) {
    size_t Count = 0;
    for (;;) {
        POUTBUF pOutBuf;
        {
            std::lock_guard<std::mutex> Guard(Mutex_);
            if (Held_.empty())
                break;
            // Oldest first, and taken off the list before it is handed back, so a nested return
            // cannot hand back the same buffer. Buffers that become held during the loop are
            // returned too when fAll is set.
            pOutBuf = Held_.front();
            Held_.pop_front();
        }
        GiveBack(pOutBuf);
        Count++;
        if (!fAll)
            break;
    }
    return Count;
}

namespace {

// The lock the PD holds while it hands buffers back.
PRTL_CRITICAL_SECTION ReturnLock(PRTL_CRITICAL_SECTION pAttached, const WDCALLUP& CallUp,
                                 bool fCallUp) {
    // The attached lock wins. The call-up record is looked at only once one has arrived, and gives
    // the lock through its instance.
    if (pAttached)
        return pAttached;
    return fCallUp && CallUp.pWd ? CallUp.pWd->pPdWdCritSec : nullptr;
}

} // namespace

size_t ScriptedPd::ReturnHeld() {
    PRTL_CRITICAL_SECTION pLock;
    {
        std::lock_guard<std::mutex> Guard(Mutex_);
        pLock = ReturnLock(pPdWdCritSec_, CallUp_, fCallUp_);
    }
    if (!pLock) {
        ADD_FAILURE() << "ScriptedPd::ReturnHeld: no PD/WD lock known";
        return 0;
    }
    // Mutex_ has been let go by now. Answer takes it while its caller holds the PD/WD lock, so
    // taking the two the other way round here could deadlock.
    PdWdLock Guard(pLock);
    return GiveBackHeld(true);
}

// Returns 1, or 0 when nothing is held, which lets a test release buffers one by one in the order
// they were written.
size_t ScriptedPd::ReturnOldest() {
    PRTL_CRITICAL_SECTION pLock;
    {
        std::lock_guard<std::mutex> Guard(Mutex_);
        pLock = ReturnLock(pPdWdCritSec_, CallUp_, fCallUp_);
    }
    if (!pLock) {
        ADD_FAILURE() << "ScriptedPd::ReturnOldest: no PD/WD lock known";
        return 0;
    }
    PdWdLock Guard(pLock);
    return GiveBackHeld(false);
}

void ScriptedPd::HoldBuffers(bool fHold) {
    std::lock_guard<std::mutex> Guard(Mutex_);
    // Switching this off returns nothing by itself; buffers already held wait for ReturnHeld,
    // ReturnOldest, a detach or a wait call.
    fHold_ = fHold;
}

size_t ScriptedPd::HeldCount() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return Held_.size();
}

void ScriptedPd::SetWaitRule(WaitRule Rule, NTSTATUS WaitFailStatus) {
    std::lock_guard<std::mutex> Guard(Mutex_);
    WaitRule_ = Rule;
    WaitFailStatus_ = WaitFailStatus;
}

void ScriptedPd::FailCall(ULONG Index, ULONG Class, unsigned Nth, NTSTATUS Status) {
    std::lock_guard<std::mutex> Guard(Mutex_);
    // Nth counts matching calls from 1: with 3, two calls pass and the third gets Status, after
    // which the rule is gone.
    Failures_.push_back({Index, Class, Nth, Status});
}

std::string ScriptedPd::Written() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return Written_;
}

std::vector<PdCall> ScriptedPd::Calls() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return Calls_;
}

size_t ScriptedPd::CallCount(ULONG Index, ULONG Class) const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return (size_t)std::count_if(Calls_.begin(), Calls_.end(), [&](const PdCall& c) {
        return c.Index == Index && (Class == AnyClass || c.Class == Class);
    });
}

void ScriptedPd::ClearRecord() {
    std::lock_guard<std::mutex> Guard(Mutex_);
    // Only the record is emptied. Held buffers, pending failures and the call-up record stay, and
    // WaitForWrites counts from zero again.
    Calls_.clear();
    Written_.clear();
}

bool ScriptedPd::WaitForWrites(size_t Count) const {
    std::unique_lock<std::mutex> Guard(Mutex_);
    return Changed_.wait_for(Guard, kHangBound, [&] {
        return (size_t)std::count_if(Calls_.begin(), Calls_.end(),
                                     [](const PdCall& c) { return c.Index == PD_WRITE; }) >= Count;
    });
}

bool ScriptedPd::HasCallUp() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return fCallUp_;
}

WDCALLUP ScriptedPd::CallUp() const {
    std::lock_guard<std::mutex> Guard(Mutex_);
    return CallUp_;
}

// ---------------------------------------------------------------- raw instance

RawInstance::RawInstance(const RawOptions& Options) : fClock_(Options.fSimulatedClock) {
    if (fClock_)
        rt::UseSimulatedClock(true);
    // Taken before WdLoad, so the instance and all it allocates must be gone again when the
    // destructor compares.
    LiveBefore_ = rt::LiveBlocks();
    SetupStatus = WdLoad(&Host.Load);
    if (!NT_SUCCESS(SetupStatus))
        return;
    pWd = static_cast<PWD>(Host.Load.pWd);
    // An empty circular list points to itself. This has to be in place before the pool is built,
    // as null links would break the first insertion.
    pWd->OutBufFreeList.Flink = pWd->OutBufFreeList.Blink = &pWd->OutBufFreeList;
    pWd->pIoCritSec = &Host.IoCritSec;
    pWd->pPdWdCritSec = &Host.PdWdCritSec;
    pWd->pClient = &Host.Client;
    pWd->pStatus = &Host.Statistics;
    pWd->pKeyboardProcedure = FakeHost::KeyboardProcedure;
    pWd->pBrokenProcedure = FakeHost::BrokenProcedure;
    pWd->pPdContext = &Pd;
    pWd->pPdCall = ScriptedPd::Call;
    pWd->OutBufHeader = Options.OutBufHeader;
    pWd->OutBufTrailer = Options.OutBufTrailer;
    pWd->OutBufParamLength = Options.OutBufParamLength;
    pWd->OutBufDelay = Options.OutBufDelay;
    pWd->RepeatThreshold = 16;
    InstallDefaultProcedures(pWd);
    SetScreen(Options.ScreenRows, Options.ScreenColumns);
    Pd.Attach(pWd, &Host.PdWdCritSec);

    PVOID pConvert = nullptr;
    SetupStatus = MemoryAllocate(200, &pConvert);
    if (!NT_SUCCESS(SetupStatus))
        return;
    pWd->pConvertBuffer = static_cast<PUCHAR>(pConvert);
    pWd->ConvertBufferLength = 200;

    // The pool routines run under both locks, as they do at teardown. The steps above need none,
    // since no other thread has been given the instance yet.
    Locks Guard(pWd);
    SetupStatus = BufferPoolAlloc(pWd, Options.OutBufCount, Options.OutBufLength);
    if (NT_SUCCESS(SetupStatus) && Options.fTakeCurrent)
        SetupStatus = BufferAlloc(pWd, 1, 0, &pWd->pOutBufCurrent);
    pWd->Flags |= WDF_OPEN | WDF_CONNECTED;
}

void RawInstance::SetScreen(ULONG Rows, ULONG Columns) {
    pWd->ScreenRows = Rows;
    pWd->ScreenColumns = Columns;
    // Index of the last cell counted from 0: 24 rows of 80 columns give 1919. Both values must be
    // at least 1, because a product of 0 would wrap round to the largest ULONG.
    pWd->LastCellIndex = Rows * Columns - 1;
}

RawInstance::~RawInstance() {
    if (pWd) {
        {
            Locks Guard(pWd);
            // Takes the PD/WD lock a second time on this thread, which a critical section allows.
            // Held buffers have to be back before the count of buffers still out is checked.
            Pd.ReturnHeld();
            EXPECT_EQ(BufferOutCount(pWd), 0u) << "a buffer is still out at teardown";
            EXPECT_EQ(pWd->OutBufOrphanCount, 0) << "a buffer of a torn-down pool never came back";
            BufferPoolFree(pWd);
            pWd->Flags &= ~(WDF_OPEN | WDF_CONNECTED);
            // Null when setup stopped before the conversion buffer was allocated.
            if (pWd->pConvertBuffer)
                MemoryFree(pWd->pConvertBuffer);
            pWd->pConvertBuffer = nullptr;
        }
        // Stands outside the locks, so that a thread which needs them to finish its work can get
        // in.
        EXPECT_TRUE(Host.WaitForIdle()) << "busy count stuck at " << Host.Load.BusyCount;
        // After the timer procedures have ended, the locks are taken and dropped once more:
        // whoever was still inside them has then left before the instance is unloaded.
        rt::WaitForTimerProcedures(pWd);
        { Locks Guard(&Host.IoCritSec, &Host.PdWdCritSec); }
        EXPECT_EQ(Host.Load.BusyCount, 0);
        EXPECT_EQ(pWd->OutBufTimerArmed, 0);
    }
    (void)WdUnload(&Host.Load);
    EXPECT_EQ(rt::LiveBlocks(), LiveBefore_) << "blocks leaked";
    if (fClock_)
        rt::UseSimulatedClock(false);
}

// ---------------------------------------------------------------- session

Session::Session(const SessionOptions& Options)
    : Options_(Options), fClock_(Options.fSimulatedClock) {
    if (fClock_)
        rt::UseSimulatedClock(true);
    LiveBefore_ = rt::LiveBlocks();
}

Session::~Session() {
    // The flags tell which steps are still to be undone, so a test may close or unload by itself,
    // or stop halfway through StartUp.
    if (fOpen_)
        (void)Close();
    if (fLoaded_)
        (void)Unload();
    // What the client-data record still holds belongs to the host here.
    ClientDataFree(&Host.Client);
    EXPECT_EQ(rt::LiveBlocks(), LiveBefore_) << "blocks leaked";
    if (fClock_)
        rt::UseSimulatedClock(false);
}

NTSTATUS Session::Load() {
    NTSTATUS Status = WdLoad(&Host.Load);
    if (!NT_SUCCESS(Status))
        return Status;
    fLoaded_ = true;
    pWd = static_cast<PWD>(Host.Load.pWd);
    // No raw instance is given, so buffers come back only by the free procedure the instance
    // passes down in its call-up record, once that has arrived.
    Pd.Attach(nullptr, &Host.PdWdCritSec);

    // The records are members filled here and not in Open, so a test can change a field between
    // Load and Open.
    OpenRecord = {};
    OpenRecord.pIoCritSec = &Host.IoCritSec;
    OpenRecord.pPdWdCritSec = &Host.PdWdCritSec;
    OpenRecord.pClient = &Host.Client;
    OpenRecord.pStatus = &Host.Statistics;
    OpenRecord.InputBufferLength = Options_.InputBufferLength;
    OpenRecord.OutBufLength = Options_.OutBufLength;
    OpenRecord.OutBufCount = Options_.OutBufCount;
    OpenRecord.OutBufDelay = Options_.OutBufDelay;
    OpenRecord.OutBufHeader = Options_.OutBufHeader;
    OpenRecord.OutBufTrailer = Options_.OutBufTrailer;
    OpenRecord.OutBufParamLength = Options_.OutBufParamLength;
    OpenRecord.pKeyboardProcedure = FakeHost::KeyboardProcedure;
    OpenRecord.pBrokenProcedure = FakeHost::BrokenProcedure;
    OpenRecord.pPdContext = &Pd;
    OpenRecord.pPdCall = ScriptedPd::Call;
    OpenRecord.Result0 = OpenRecord.Result1 = 0xFFFFFFFFu; // a successful open clears both
    OpenRecord.fRestricted = Options_.fRestricted;

    ConnectRecord = {};
    ConnectRecord.pCaps1 = &Caps1;
    ConnectRecord.pCaps2 = &Caps2;
    ConnectRecord.pCaps3 = &Caps3;
    return Status;
}

NTSTATUS Session::Call(ULONG Slot, PVOID pArgument) {
    // Slot is used as an index without a check, and the table exists only after a successful Load.
    auto pTable = static_cast<PWDPROCEDURE*>(Host.Load.pProcedures);
    Locks Guard(&Host.IoCritSec, &Host.PdWdCritSec);
    return pTable[Slot](pWd, pArgument);
}

NTSTATUS Session::Open() {
    NTSTATUS Status = Call(WD_OPEN, &OpenRecord);
    // Stays false on failure, so the destructor does not close an instance that never opened.
    if (NT_SUCCESS(Status))
        fOpen_ = true;
    return Status;
}

// The terminal's setup waits (Sleep) after its reset string. On the
// simulated clock nobody else would move time on, so a helper thread advances
// it whenever the connecting thread sleeps.
NTSTATUS Session::Connect() {
    if (!rt::ClockIsSimulated())
        return Call(WD_CONNECT, &ConnectRecord);
    std::atomic<bool> fDone{false};
    std::thread Pump([&] {
        // Time moves by one step, and only while some thread sleeps, so the clock stands still
        // during the rest of the connect.
        while (!fDone.load()) {
            if (rt::SleepingThreads() > 0)
                rt::AdvanceClock(1);
            else
                std::this_thread::yield();
        }
    });
    NTSTATUS Status = Call(WD_CONNECT, &ConnectRecord);
    // Set whatever the status was. The helper uses fDone by reference, so it must be joined before
    // this function returns.
    fDone = true;
    Pump.join();
    return Status;
}

NTSTATUS Session::Connected(PVOID Value) {
    return Call(WD_CONNECTED, Value);
}

NTSTATUS Session::Query(ULONG Class, PVOID pData, ULONG Length) {
    WDQUERYINFORMATION Query{Class, pData, Length};
    return Call(WD_QUERYINFORMATION, &Query);
}

NTSTATUS Session::Set(ULONG Class, PVOID pData, ULONG Length, UCHAR fFlush) {
    WDSETINFORMATION Set{Class, pData, Length, fFlush};
    return Call(WD_SETINFORMATION, &Set);
}

NTSTATUS Session::SetVideoMode(ULONG Rows, ULONG Columns, UCHAR fFlush) {
    // Stays 0 when no table entry has this size; Rows and Columns are passed on in either case.
    ULONG Index = 0;
    for (const WD_TEXTMODE& Mode : TextModes)
        if (Mode.Rows == Rows && Mode.Columns == Columns) {
            Index = Mode.ModeIndex;
            break;
        }
    WDVIDEOMODE Mode{0, Rows, Columns, Index, Options_.CodePage};
    return Set(WdSetVideoMode, &Mode, sizeof Mode, fFlush);
}

NTSTATUS Session::StartUp() {
    // The first failing step ends the sequence and its status is returned; what was reached is
    // undone by the destructor.
    WD_RETURN_IF_FAILED(Load());
    WD_RETURN_IF_FAILED(Open());
    WD_RETURN_IF_FAILED(Connect());
    WD_RETURN_IF_FAILED(Connected());
    return SetVideoMode(Options_.Rows, Options_.Columns);
}

NTSTATUS Session::Close() {
    NTSTATUS Status = Call(WD_CLOSE, &CloseRecord);
    // Cleared even when the close fails, so the destructor does not close a second time.
    fOpen_ = false;
    return Status;
}

NTSTATUS Session::Unload() {
    // Work still under way has to end before the unload. The locks are then passed through once,
    // so a thread that was just leaving them is out.
    EXPECT_TRUE(Host.WaitForIdle()) << "busy count stuck at " << Host.Load.BusyCount;
    { Locks Guard(&Host.IoCritSec, &Host.PdWdCritSec); }
    NTSTATUS Status = WdUnload(&Host.Load);
    rt::WaitForTimerProcedures(pWd);
    // Cleared only now, because the wait above still needs the pointer to name the instance.
    pWd = nullptr;
    fLoaded_ = false;
    return Status;
}

void Session::SetClientSettings(USHORT InputBufferLength, USHORT OutBufCount, USHORT OutBufDelay) {
    PVOID pBlock = nullptr;
    // A failed allocation returns from here and leaves the earlier settings in place.
    ASSERT_TRUE(NT_SUCCESS(MemoryAllocate(sizeof(WDSETTINGS), &pBlock)));
    auto pSettings = static_cast<PWDSETTINGS>(pBlock);
    *pSettings = {};
    pSettings->InputBufferLength = InputBufferLength;
    pSettings->OutBufCount = OutBufCount;
    pSettings->OutBufDelay = OutBufDelay;
    // The earlier block is released before its pointer is overwritten, so repeated calls do not
    // leak. The new one belongs to the client record, which the destructor frees.
    if (Host.Client.pClientWdSettings)
        MemoryFree(Host.Client.pClientWdSettings);
    Host.Client.pClientWdSettings = pSettings;
}

} // namespace wdtest
