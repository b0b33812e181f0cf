// One-shot timers: a heap of pending expiries ordered by due time, one
// dispatcher thread that takes them off the heap when the real clock reaches
// them, and a pool of worker threads that run the procedures. Idle timers
// cost no thread. The pool grows at once while fewer than kParallel workers
// are running procedures that are not blocked in a runtime wait (a worker
// blocked on a critical section, an event or a sleep does not count), and
// beyond that whenever queued runs have made no progress for kStall, which
// covers procedures blocked on something the runtime cannot see. So a blocked
// procedure does not hold up other timers, and a burst of expiries does not
// start a thread each. Threads are created by the dispatcher with the
// scheduling lock let go, never under it, and a timer's creation makes the
// room its runs and its heap place take, so that nothing allocates under
// that lock either: a thread creation or an allocation can take long in a
// busy process, and everything else waits for that lock.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <new>
#include <pthread.h>
#include <unordered_map>
#include <vector>

namespace rt::detail {

namespace {

constexpr size_t kNotPending = SIZE_MAX;
// Idle workers leave after this long without work, the last one too: a
// host that has gone quiet keeps no thread for timers that no longer run,
// and the next run starts a worker as the first one did.
constexpr auto kWorkerIdleLimit = std::chrono::seconds(10);
constexpr auto kStall = std::chrono::milliseconds(5);

size_t Parallel() {
    static const size_t n = std::max<size_t>(4, std::thread::hardware_concurrency());
    return n;
}

struct Timer {
    PTIMER_PROCEDURE pProcedure = nullptr;
    PVOID pContext = nullptr;
    uint64_t Due = 0;
    uint64_t Seq = 0; // TimerStart order: breaks ties in due order
    size_t HeapIndex = kNotPending;
};

constexpr size_t kHandleShards = 64;

struct HandleShard {
    std::mutex Lock;
    std::unordered_map<uintptr_t, Timer*> Handles;
};

// A run of a procedure, queued or running. Records come from a pool that
// timer creation fills with the scheduling lock let go, so that a dispatch
// allocates nothing under it.
struct Job {
    PTIMER_PROCEDURE pProcedure = nullptr;
    PVOID pContext = nullptr;
    Job* pNext = nullptr;
    Job* pPrev = nullptr; // in the running list
};

// Run records kept per timer, and spare ones beyond that before a close
// gives records back.
constexpr size_t kJobsPerTimer = 2;
constexpr size_t kSpareJobs = 16;

struct TimerState {
    // Handles spread over shards with locks of their own, taken before the
    // scheduling lock: the table allocates under those, never under it.
    HandleShard Shards[kHandleShards];
    std::atomic<uintptr_t> LastHandle{0};
    uint64_t LastSeq = 0;
    std::vector<Timer*> Heap; // min-heap on (Due, Seq)
    // Queued runs, first to run first.
    Job* pJobsHead = nullptr;
    Job* pJobsTail = nullptr;
    size_t JobCount = 0;
    // Runs a worker has taken and not finished.
    Job* pRunning = nullptr;
    // Spare records, and the timers they are kept for.
    Job* pFreeJobs = nullptr;
    size_t FreeJobCount = 0;
    size_t LiveTimers = 0;
    size_t Workers = 0;
    size_t IdleWorkers = 0;     // waiting for a job
    size_t Wakeups = 0;         // sent to idle workers and not yet taken up
    size_t StartingWorkers = 0; // created and not yet looking for a job
    size_t BlockedWorkers = 0;  // running a procedure that waits in the runtime
    // When a worker last took a job, or a job was queued to an empty queue:
    // the queue has made no progress since.
    std::chrono::steady_clock::time_point LastProgress;
    std::condition_variable JobCv;
    // 0: no dispatcher, 1: one is being started, 2: it runs.
    std::atomic<int> Dispatcher{0};
    // Workers counted in Workers and StartingWorkers that the dispatcher is
    // still to create.
    size_t SpawnsWanted = 0;
    std::condition_variable DispatchCv;
    // The due time the dispatcher sleeps until (kForever: none); a start that
    // falls due no earlier need not wake it.
    uint64_t DispatcherDue = kForever;
    // Signalled when a run finishes.
    std::condition_variable RunsCv;
};

TimerState& State() {
    static TimerState* pState = new TimerState;
    return *pState;
}

bool Before(const Timer* a, const Timer* b) {
    return a->Due != b->Due ? a->Due < b->Due : a->Seq < b->Seq;
}

void HeapPlace(TimerState& s, size_t i, Timer* t) {
    s.Heap[i] = t;
    t->HeapIndex = i;
}

void HeapUp(TimerState& s, size_t i) {
    Timer* t = s.Heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!Before(t, s.Heap[parent]))
            break;
        HeapPlace(s, i, s.Heap[parent]);
        i = parent;
    }
    HeapPlace(s, i, t);
}

void HeapDown(TimerState& s, size_t i) {
    Timer* t = s.Heap[i];
    size_t n = s.Heap.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && Before(s.Heap[child + 1], s.Heap[child]))
            ++child;
        if (!Before(s.Heap[child], t))
            break;
        HeapPlace(s, i, s.Heap[child]);
        i = child;
    }
    HeapPlace(s, i, t);
}

void HeapRemove(TimerState& s, Timer* t) {
    size_t i = t->HeapIndex;
    Timer* last = s.Heap.back();
    s.Heap.pop_back();
    t->HeapIndex = kNotPending;
    if (last == t)
        return;
    HeapPlace(s, i, last);
    HeapUp(s, i);
    HeapDown(s, last->HeapIndex);
}

HandleShard& ShardOf(TimerState& s, HANDLE h) {
    return s.Shards[((uintptr_t)h >> 2) % kHandleShards];
}

// Under the shard's lock.
Timer* Lookup(HandleShard& shard, HANDLE h) {
    auto it = shard.Handles.find((uintptr_t)h);
    return it == shard.Handles.end() ? nullptr : it->second;
}

void* WorkerMain(void*);

// Asks the dispatcher for one more worker; it counts as starting from now.
void SpawnWorkerLocked(TimerState& s) {
    ++s.SpawnsWanted;
    ++s.Workers;
    ++s.StartingWorkers;
    s.DispatchCv.notify_all();
}

// On the dispatcher: creates the workers asked for, with the lock let go.
void CreateWantedWorkers(TimerState& s, std::unique_lock<std::mutex>& lk) {
    while (s.SpawnsWanted) {
        const size_t wanted = s.SpawnsWanted;
        s.SpawnsWanted = 0;
        lk.unlock();
        size_t failed = 0;
        for (size_t i = 0; i < wanted; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, WorkerMain, nullptr) == 0)
                pthread_detach(thread);
            else
                ++failed;
        }
        lk.lock();
        s.Workers -= failed;
        s.StartingWorkers -= failed;
        // The stall check asks again for runs still waiting.
        if (failed && s.Workers == 0)
            RtlAssert((PVOID) "timer worker thread created", (PVOID)__FILE__, __LINE__, nullptr);
    }
}

// Makes sure a worker is on its way for every queued run: wakes idle workers,
// and starts new ones while fewer than Parallel() workers run unblocked
// procedures. Runs beyond that wait for a worker to come free, or for the
// dispatcher's stall check.
void ServeLocked(TimerState& s) {
    for (;;) {
        if (s.JobCount <= s.Wakeups + s.StartingWorkers)
            return;
        if (s.IdleWorkers > s.Wakeups) {
            ++s.Wakeups;
            s.JobCv.notify_one();
            continue;
        }
        size_t running = s.Workers - (s.IdleWorkers - s.Wakeups) - s.BlockedWorkers;
        if (running >= Parallel())
            break;
        SpawnWorkerLocked(s);
    }
    // Runs still waiting: the dispatcher watches them for a stall.
    s.DispatchCv.notify_all();
}

bool RunsWaitingLocked(const TimerState& s) {
    return s.JobCount > s.Wakeups + s.StartingWorkers;
}

void QueueJobLocked(TimerState& s, PTIMER_PROCEDURE pProcedure, PVOID pContext) {
    Job* job = s.pFreeJobs;
    if (job) {
        s.pFreeJobs = job->pNext;
        --s.FreeJobCount;
    } else {
        // More runs at once than the pool was filled for (a timer restarted
        // while its last run still waits): the one allocation left here.
        job = new (std::nothrow) Job;
        if (!job) {
            RtlAssert((PVOID) "timer run record allocated", (PVOID)__FILE__, __LINE__, nullptr);
            return;
        }
    }
    job->pProcedure = pProcedure;
    job->pContext = pContext;
    job->pNext = nullptr;
    if (!RunsWaitingLocked(s))
        s.LastProgress = std::chrono::steady_clock::now();
    if (s.pJobsTail)
        s.pJobsTail->pNext = job;
    else
        s.pJobsHead = job;
    s.pJobsTail = job;
    ++s.JobCount;
    RunDispatchedLocked();
    ServeLocked(s);
}

// Runs of pContext queued or running.
size_t RunsOfLocked(const TimerState& s, PVOID pContext) {
    size_t count = 0;
    for (const Job* job = s.pJobsHead; job; job = job->pNext)
        count += job->pContext == pContext;
    for (const Job* job = s.pRunning; job; job = job->pNext)
        count += job->pContext == pContext;
    return count;
}

void* WorkerMain(void*) {
    TimerState& s = State();
    std::unique_lock<std::mutex> lk(Lock());
    --s.StartingWorkers;
    for (;;) {
        while (!s.JobCount) {
            ++s.IdleWorkers;
            auto status = s.JobCv.wait_for(lk, kWorkerIdleLimit);
            --s.IdleWorkers;
            // Any waking worker takes up a wakeup that was sent: they are
            // all alike.
            if (s.Wakeups > 0) {
                --s.Wakeups;
            } else if (status == std::cv_status::timeout && !s.JobCount) {
                --s.Workers;
                return nullptr;
            }
        }
        Job* job = s.pJobsHead;
        s.pJobsHead = job->pNext;
        if (!s.pJobsHead)
            s.pJobsTail = nullptr;
        --s.JobCount;
        job->pPrev = nullptr;
        job->pNext = s.pRunning;
        if (s.pRunning)
            s.pRunning->pPrev = job;
        s.pRunning = job;
        s.LastProgress = std::chrono::steady_clock::now();
        SetTimerThreadRunning(true, job->pContext);
        lk.unlock();
        job->pProcedure(job->pContext);
        lk.lock();
        SetTimerThreadRunning(false, nullptr);
        if (job->pPrev)
            job->pPrev->pNext = job->pNext;
        else
            s.pRunning = job->pNext;
        if (job->pNext)
            job->pNext->pPrev = job->pPrev;
        job->pNext = s.pFreeJobs;
        s.pFreeJobs = job;
        ++s.FreeJobCount;
        s.RunsCv.notify_all();
        RunFinishedLocked();
    }
}

// Starts the expiries the real clock has reached (the simulated clock leaves
// that to AdvanceClock), and adds a worker whenever queued runs have waited
// kStall without any worker taking one.
void* DispatcherMain(void*) {
    TimerState& s = State();
    std::unique_lock<std::mutex> lk(Lock());
    for (;;) {
        CreateWantedWorkers(s, lk);
        auto wake = std::chrono::steady_clock::time_point::max();
        s.DispatcherDue = kForever;
        if (!ClockIsSimulatedLocked()) {
            uint64_t now = NowLocked();
            while (DispatchDueTimerLocked(now)) {
            }
            if (!s.Heap.empty()) {
                s.DispatcherDue = s.Heap.front()->Due;
                wake = RealTime(s.DispatcherDue);
            }
        }
        // Only checked between dispatches: while the dispatcher holds the lock
        // no worker could have taken a job.
        if (RunsWaitingLocked(s)) {
            auto stallAt = s.LastProgress + kStall;
            if (std::chrono::steady_clock::now() >= stallAt) {
                SpawnWorkerLocked(s);
                s.LastProgress = std::chrono::steady_clock::now();
                continue; // created at the top, then everything is looked at afresh
            }
            wake = std::min(wake, stallAt);
        }
        if (s.SpawnsWanted)
            continue;
        if (wake == std::chrono::steady_clock::time_point::max())
            s.DispatchCv.wait(lk);
        else
            s.DispatchCv.wait_until(lk, wake);
    }
}

// Starts the dispatcher once, without the scheduling lock; false when it
// cannot be started. A timer started meanwhile is found on its first look.
bool StartDispatcher(TimerState& s) {
    int expected = 0;
    if (!s.Dispatcher.compare_exchange_strong(expected, 1))
        return true; // running, or on its way
    pthread_t thread;
    if (pthread_create(&thread, nullptr, DispatcherMain, nullptr) != 0) {
        s.Dispatcher.store(0);
        return false;
    }
    pthread_detach(thread);
    s.Dispatcher.store(2);
    return true;
}

} // namespace

uint64_t NextTimerDueLocked() {
    TimerState& s = State();
    return s.Heap.empty() ? kForever : s.Heap.front()->Due;
}

bool DispatchDueTimerLocked(uint64_t Now) {
    TimerState& s = State();
    if (s.Heap.empty() || s.Heap.front()->Due > Now)
        return false;
    Timer* t = s.Heap.front();
    HeapRemove(s, t);
    QueueJobLocked(s, t->pProcedure, t->pContext);
    return true;
}

void RebaseTimersLocked(uint64_t OldNow, uint64_t NewNow) {
    TimerState& s = State();
    for (Timer* t : s.Heap)
        t->Due = NewNow + (t->Due > OldNow ? t->Due - OldNow : 0);
    // Clamping may have made due times equal; restore the heap order.
    for (size_t i = s.Heap.size(); i-- > 0;)
        HeapDown(s, i);
}

void WakeDispatcherLocked() {
    State().DispatchCv.notify_all();
}

void WorkerBlockedLocked(bool fBlocked) {
    TimerState& s = State();
    if (fBlocked) {
        ++s.BlockedWorkers;
        ServeLocked(s);
    } else {
        --s.BlockedWorkers;
    }
}

} // namespace rt::detail

using namespace rt::detail;

extern "C" NTSTATUS TimerCreate(ULONG Reserved, HANDLE* phTimer) {
    (void)Reserved;
    if (phTimer == nullptr)
        return STATUS_INVALID_PARAMETER;
    TimerState& s = State();
    if (!StartDispatcher(s))
        return STATUS_INSUFFICIENT_RESOURCES;
    PVOID pBlock;
    NTSTATUS status = MemoryAllocate(sizeof(Timer), &pBlock);
    if (!NT_SUCCESS(status))
        return status;
    Timer* t = new (pBlock) Timer;
    // Room for this timer's runs and for its place in the heap, made here
    // with the scheduling lock let go, so that starting and dispatching it
    // allocate nothing under that lock.
    Job* spare[kJobsPerTimer];
    size_t made = 0;
    for (size_t i = 0; i < kJobsPerTimer; ++i)
        if ((spare[made] = new (std::nothrow) Job) != nullptr)
            ++made;
    std::vector<Timer*> storage;
    {
        std::unique_lock<std::mutex> lk(Lock());
        ++s.LiveTimers;
        for (size_t i = 0; i < made; ++i) {
            spare[i]->pNext = s.pFreeJobs;
            s.pFreeJobs = spare[i];
            ++s.FreeJobCount;
        }
        while (s.Heap.capacity() < s.LiveTimers) {
            const size_t capacity = std::max<size_t>(16, 2 * s.LiveTimers);
            lk.unlock();
            storage.clear();
            storage.reserve(capacity);
            lk.lock();
            if (s.Heap.capacity() >= s.LiveTimers || storage.capacity() < s.LiveTimers)
                continue;
            storage.assign(s.Heap.begin(), s.Heap.end()); // within its capacity
            s.Heap.swap(storage); // the old storage goes with the lock let go
        }
    }
    // Handles are never reused, so a stale one is recognised as invalid.
    uintptr_t handle = (s.LastHandle.fetch_add(4) + 4) | 0x10000000u;
    HandleShard& shard = ShardOf(s, (HANDLE)handle);
    std::lock_guard<std::mutex> lk(shard.Lock);
    shard.Handles.emplace(handle, t);
    *phTimer = (HANDLE)handle;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN TimerStart(HANDLE hTimer, PTIMER_PROCEDURE pProcedure, PVOID pContext,
                              ULONG Milliseconds) {
    TimerState& s = State();
    HandleShard& shard = ShardOf(s, hTimer);
    std::lock_guard<std::mutex> held(shard.Lock);
    Timer* t = Lookup(shard, hTimer);
    if (t == nullptr || pProcedure == nullptr) {
        SetLastNtStatus(t == nullptr ? kStatusInvalidHandle : STATUS_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lk(Lock());
    bool fWasPending = t->HeapIndex != kNotPending;
    t->pProcedure = pProcedure;
    t->pContext = pContext;
    t->Due = NowLocked() + Milliseconds;
    t->Seq = ++s.LastSeq;
    if (fWasPending) {
        HeapUp(s, t->HeapIndex);
        HeapDown(s, t->HeapIndex);
    } else {
        s.Heap.push_back(t);
        t->HeapIndex = s.Heap.size() - 1;
        HeapUp(s, t->HeapIndex);
    }
    if (t->Due < s.DispatcherDue && !ClockIsSimulatedLocked()) {
        s.DispatcherDue = t->Due; // one wake is enough until it has looked
        s.DispatchCv.notify_all();
    }
    return fWasPending;
}

extern "C" BOOLEAN TimerCancel(HANDLE hTimer) {
    TimerState& s = State();
    HandleShard& shard = ShardOf(s, hTimer);
    std::lock_guard<std::mutex> held(shard.Lock);
    Timer* t = Lookup(shard, hTimer);
    if (t == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    std::lock_guard<std::mutex> lk(Lock());
    if (t->HeapIndex == kNotPending)
        return 0;
    HeapRemove(s, t);
    return 1;
}

extern "C" BOOLEAN TimerClose(HANDLE hTimer) {
    TimerState& s = State();
    Timer* t;
    bool fWasPending;
    Job* surplus = nullptr;
    {
        HandleShard& shard = ShardOf(s, hTimer);
        std::lock_guard<std::mutex> held(shard.Lock);
        auto it = shard.Handles.find((uintptr_t)hTimer);
        if (it == shard.Handles.end()) {
            SetLastNtStatus(kStatusInvalidHandle);
            return 0;
        }
        t = it->second;
        shard.Handles.erase(it);
        std::lock_guard<std::mutex> lk(Lock());
        fWasPending = t->HeapIndex != kNotPending;
        if (fWasPending)
            HeapRemove(s, t);
        // Run records beyond what the live timers keep go back.
        --s.LiveTimers;
        while (s.FreeJobCount > kJobsPerTimer * s.LiveTimers + kSpareJobs) {
            Job* job = s.pFreeJobs;
            s.pFreeJobs = job->pNext;
            --s.FreeJobCount;
            job->pNext = surplus;
            surplus = job;
        }
    }
    while (surplus) {
        Job* job = surplus;
        surplus = job->pNext;
        delete job;
    }
    // A run already dispatched copied what it needs; the record can go.
    t->~Timer();
    MemoryFree(t);
    return fWasPending;
}

namespace rt {

void WaitForTimerProcedures(PVOID pContext) {
    TimerState& s = State();
    PVOID pOwnContext;
    size_t own = CurrentRunContext(&pOwnContext) && pOwnContext == pContext ? 1 : 0;
    std::unique_lock<std::mutex> lk(Lock());
    WaitUntil(lk, s.RunsCv, kForever, [&] { return RunsOfLocked(s, pContext) <= own; });
}

} // namespace rt
