// The runtime clock, real or simulated, the threads that wait on it, and the
// stepping of the simulated clock.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <sched.h>

namespace rt::detail {

namespace {

struct ClockState {
    std::mutex Lock;
    std::chrono::steady_clock::time_point Epoch = std::chrono::steady_clock::now();
    std::atomic<bool> fSimulated{false};
    std::atomic<uint64_t> SimNow{0};
    // Timed waits in progress, in no particular order.
    Sleeper* pSleepers = nullptr;
    size_t SleeperCount = 0;
    uint64_t LastSleeperSeq = 0;
    // Sleepers the simulated clock has woken that have not left their wait.
    size_t WokenPending = 0;
    // Timer runs dispatched and not finished whose thread is not blocked.
    size_t ActiveRuns = 0;
    // Signalled when ActiveRuns or WokenPending falls to 0.
    std::condition_variable SettleCv;
    // Signalled when a thread starts a timed wait.
    std::condition_variable SleeperAddedCv;
    bool fAdvancing = false;
    std::condition_variable AdvanceCv;
};

// Never destroyed: timer threads may still use it while the process exits.
ClockState& State() {
    static ClockState* pState = new ClockState;
    return *pState;
}

uint64_t RealNow(const ClockState& s) {
    auto elapsed = std::chrono::steady_clock::now() - s.Epoch;
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The calling thread is a timer thread running a procedure; BlockDepth counts
// nested blocking (a lock wait cannot nest in a wait, but be safe).
thread_local bool tRunning = false;
thread_local PVOID tRunContext = nullptr;
thread_local int tBlockDepth = 0;

// Wakes the one sleeper that is due first on the simulated clock (equal
// deadlines in the order the waits began); true when there was one. One at a
// time, with the clock settling in between, keeps the order of what woken
// timer procedures do the same on every run.
bool WakeDueSleeperLocked(ClockState& s, uint64_t Now) {
    Sleeper* pFirst = nullptr;
    for (Sleeper* p = s.pSleepers; p != nullptr; p = p->pNext) {
        if (!p->fWoken && p->Deadline <= Now &&
            (pFirst == nullptr || p->Deadline < pFirst->Deadline ||
             (p->Deadline == pFirst->Deadline && p->Seq < pFirst->Seq)))
            pFirst = p;
    }
    if (pFirst == nullptr)
        return false;
    pFirst->fWoken = true;
    ++s.WokenPending;
    pFirst->pCv->notify_all();
    return true;
}

uint64_t NextSleeperDeadlineLocked(const ClockState& s) {
    uint64_t next = kForever;
    for (const Sleeper* p = s.pSleepers; p != nullptr; p = p->pNext)
        if (!p->fWoken && p->Deadline < next)
            next = p->Deadline;
    return next;
}

} // namespace

std::mutex& Lock() {
    return State().Lock;
}

uint64_t NowLocked() {
    ClockState& s = State();
    return s.fSimulated.load(std::memory_order_relaxed) ? s.SimNow.load(std::memory_order_relaxed)
                                                        : RealNow(s);
}

bool ClockIsSimulatedLocked() {
    return State().fSimulated.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point RealTime(uint64_t Deadline) {
    return State().Epoch + std::chrono::milliseconds(Deadline);
}

void AddSleeper(Sleeper* pSleeper) {
    ClockState& s = State();
    pSleeper->Seq = ++s.LastSleeperSeq;
    pSleeper->pPrev = nullptr;
    pSleeper->pNext = s.pSleepers;
    if (s.pSleepers != nullptr)
        s.pSleepers->pPrev = pSleeper;
    s.pSleepers = pSleeper;
    ++s.SleeperCount;
    s.SleeperAddedCv.notify_all();
}

void RemoveSleeper(Sleeper* pSleeper) {
    ClockState& s = State();
    if (pSleeper->pPrev != nullptr)
        pSleeper->pPrev->pNext = pSleeper->pNext;
    else
        s.pSleepers = pSleeper->pNext;
    if (pSleeper->pNext != nullptr)
        pSleeper->pNext->pPrev = pSleeper->pPrev;
    --s.SleeperCount;
    if (pSleeper->fWoken && --s.WokenPending == 0)
        s.SettleCv.notify_all();
}

void BlockBegin() {
    if (!tRunning || tBlockDepth++ != 0)
        return;
    ClockState& s = State();
    if (--s.ActiveRuns == 0)
        s.SettleCv.notify_all();
    WorkerBlockedLocked(true);
}

void BlockEnd() {
    if (!tRunning || --tBlockDepth != 0)
        return;
    ++State().ActiveRuns;
    WorkerBlockedLocked(false);
}

void RunDispatchedLocked() {
    ++State().ActiveRuns;
}

void RunFinishedLocked() {
    ClockState& s = State();
    if (--s.ActiveRuns == 0)
        s.SettleCv.notify_all();
}

void SetTimerThreadRunning(bool fRunning, PVOID pContext) {
    tRunning = fRunning;
    tRunContext = fRunning ? pContext : nullptr;
    tBlockDepth = 0;
}

bool OnTimerProcedureThread() {
    return tRunning;
}

bool CurrentRunContext(PVOID* ppContext) {
    *ppContext = tRunContext;
    return tRunning;
}

} // namespace rt::detail

using namespace rt::detail;

extern "C" void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    std::unique_lock<std::mutex> lk(Lock());
    std::condition_variable cv;
    uint64_t deadline = dwMilliseconds == INFINITE ? kForever : NowLocked() + dwMilliseconds;
    WaitUntil(lk, cv, deadline, [] { return false; });
}

namespace rt {

uint64_t Now() {
    return NowLocked();
}

bool ClockIsSimulated() {
    return ClockIsSimulatedLocked();
}

void UseSimulatedClock(bool fSimulated) {
    ClockState& s = State();
    std::lock_guard<std::mutex> lk(s.Lock);
    uint64_t oldNow = NowLocked();
    uint64_t newNow = fSimulated ? 0 : RealNow(s);
    s.SimNow.store(0, std::memory_order_relaxed);
    s.fSimulated.store(fSimulated, std::memory_order_relaxed);
    // Every pending timer and timed wait keeps the time it had left.
    for (Sleeper* p = s.pSleepers; p != nullptr; p = p->pNext) {
        p->Deadline = newNow + (p->Deadline > oldNow ? p->Deadline - oldNow : 0);
        p->pCv->notify_all();
    }
    RebaseTimersLocked(oldNow, newNow);
    WakeDispatcherLocked();
}

void AdvanceClock(uint64_t Milliseconds) {
    ClockState& s = State();
    PVOID pContext;
    if (CurrentRunContext(&pContext)) {
        // It would wait for the procedure that called it.
        RtlAssert((PVOID) "AdvanceClock outside timer procedures", (PVOID)__FILE__, __LINE__,
                  nullptr);
        return;
    }
    std::unique_lock<std::mutex> lk(s.Lock);
    if (!s.fSimulated.load(std::memory_order_relaxed)) {
        lk.unlock();
        RtlAssert((PVOID) "rt::ClockIsSimulated()", (PVOID)__FILE__, __LINE__, nullptr);
        return;
    }
    s.AdvanceCv.wait(lk, [&] { return !s.fAdvancing; });
    s.fAdvancing = true;
    uint64_t now = s.SimNow.load(std::memory_order_relaxed);
    uint64_t target = Milliseconds > kForever - now ? kForever - 1 : now + Milliseconds;
    for (;;) {
        s.SettleCv.wait(lk, [&] { return s.ActiveRuns == 0 && s.WokenPending == 0; });
        if (WakeDueSleeperLocked(s, now))
            continue;
        if (DispatchDueTimerLocked(now))
            continue;
        uint64_t next = std::min(NextTimerDueLocked(), NextSleeperDeadlineLocked(s));
        if (next > target)
            break;
        now = next;
        s.SimNow.store(now, std::memory_order_relaxed);
    }
    s.SimNow.store(target, std::memory_order_relaxed);
    s.fAdvancing = false;
    s.AdvanceCv.notify_all();
}

size_t SleepingThreads() {
    ClockState& s = State();
    std::lock_guard<std::mutex> lk(s.Lock);
    return s.SleeperCount - s.WokenPending;
}

bool WaitForSleepingThreads(size_t Count, uint64_t RealMilliseconds) {
    ClockState& s = State();
    std::unique_lock<std::mutex> lk(s.Lock);
    return s.SleeperAddedCv.wait_for(lk, std::chrono::milliseconds(RealMilliseconds),
                                     [&] { return s.SleeperCount - s.WokenPending >= Count; });
}

} // namespace rt
