// Private to the runtime: the one scheduling lock that the clock, the sleepers,
// the events and the timers share, and the wait that every blocking service
// goes through so that the simulated clock can wake it and can tell a timer
// procedure that is blocked from one that is still running.
#pragma once

#include "rt.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rt::detail {

// Invalid-handle status for waits and closes on handles that are not (or no
// longer) open.
inline constexpr NTSTATUS kStatusInvalidHandle = STATUS_INVALID_HANDLE;

// Deadline meaning "no time-out".
inline constexpr uint64_t kForever = UINT64_MAX;

// The scheduling lock.
std::mutex& Lock();

// Runtime clock in milliseconds; caller holds Lock() or accepts a racy read.
uint64_t NowLocked();

// Leaves Status for the calling thread (RtlGetLastNtStatus reads it).
void SetLastNtStatus(NTSTATUS Status);

// A thread waiting with a time-out, linked into the clock's list so that the
// simulated clock can wake it when its time comes.
struct Sleeper {
    uint64_t Deadline = kForever;
    std::condition_variable* pCv = nullptr;
    uint64_t Seq = 0;    // order of the waits: breaks ties between equal deadlines
    bool fWoken = false; // the simulated clock has reached Deadline
    Sleeper* pNext = nullptr;
    Sleeper* pPrev = nullptr;
};

// Under Lock(): a timer procedure's thread is about to block or has stopped
// blocking (no-ops on other threads). The simulated clock only moves on while
// every procedure it started has returned or is blocked.
void BlockBegin();
void BlockEnd();

// Under Lock(): bookkeeping of the timer procedures in progress. A run
// counts from the moment its expiry is dispatched; the worker thread marks
// itself while it runs one (BlockBegin/BlockEnd look at that mark).
void RunDispatchedLocked();
void RunFinishedLocked();
void SetTimerThreadRunning(bool fRunning, PVOID pContext);
// The calling thread runs a timer procedure (no lock needed: per thread).
bool OnTimerProcedureThread();
// The context of the procedure the calling thread is running, if any.
bool CurrentRunContext(PVOID* ppContext);

// Implemented by the timers for the clock, under Lock(): the earliest due time
// (kForever when none is pending), start the one earliest expiry if it is due
// at Now (returns false when none is), move pending due times when the clock
// is switched, wake the real-clock dispatcher.
uint64_t NextTimerDueLocked();
bool DispatchDueTimerLocked(uint64_t Now);
void RebaseTimersLocked(uint64_t OldNow, uint64_t NewNow);
void WakeDispatcherLocked();
// A worker running a procedure starts or stops blocking in a runtime wait.
void WorkerBlockedLocked(bool fBlocked);

void AddSleeper(Sleeper* pSleeper);
void RemoveSleeper(Sleeper* pSleeper);
bool ClockIsSimulatedLocked();
// The real-clock instant of a runtime-clock deadline.
std::chrono::steady_clock::time_point RealTime(uint64_t Deadline);

// Waits on Cv (always with Lock() held in Lk) until fDone() is true or the
// runtime clock reaches Deadline (kForever: no time-out). Returns fDone().
template <class Done>
bool WaitUntil(std::unique_lock<std::mutex>& Lk, std::condition_variable& Cv, uint64_t Deadline,
               Done fDone) {
    if (fDone())
        return true;
    if (Deadline != kForever && NowLocked() >= Deadline)
        return false;
    Sleeper sleeper;
    sleeper.Deadline = Deadline;
    sleeper.pCv = &Cv;
    if (Deadline != kForever)
        AddSleeper(&sleeper);
    BlockBegin();
    while (!fDone()) {
        if (sleeper.Deadline != kForever && NowLocked() >= sleeper.Deadline)
            break;
        if (sleeper.Deadline == kForever || ClockIsSimulatedLocked())
            Cv.wait(Lk);
        else
            Cv.wait_until(Lk, RealTime(sleeper.Deadline));
    }
    BlockEnd();
    if (Deadline != kForever)
        RemoveSleeper(&sleeper);
    return fDone();
}

} // namespace rt::detail
