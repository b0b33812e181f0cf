// Unnamed manual- and auto-reset events behind handles. A handle is looked
// up on every use, so a closed or made-up handle is refused instead of
// touching freed memory; an event closed while threads wait on it lives on
// until the last of those waits has returned. The handles are spread over
// shards, each with a lock of its own under which the lookups (and the
// allocations of the table) happen; the scheduling lock is taken only for
// an event's state, after its shard's lock, and nothing allocates under it.
#include "internal.h"

#include <atomic>
#include <new>
#include <unordered_map>

namespace rt::detail {

namespace {

struct Event {
    Event(bool fManual, bool fInitial) : fManualReset(fManual), fSignalled(fInitial) {}
    bool fManualReset;
    bool fSignalled;
    bool fClosed = false;
    // Counts SetEvent calls, so that a manual-reset event set and reset again
    // at once still releases every thread that was waiting when it was set.
    uint64_t SetCount = 0;
    size_t Waiters = 0;
    std::condition_variable Cv;
};

constexpr size_t kShards = 64;

struct Shard {
    std::mutex Lock;
    std::unordered_map<uintptr_t, Event*> Handles;
};

struct EventState {
    Shard Shards[kShards];
    std::atomic<uintptr_t> LastHandle{0};
    std::mutex InjectorLock; // the two below
    // Creations left before the one that fails; 0: the injector is off.
    unsigned FailCountdown = 0;
    NTSTATUS FailStatus = STATUS_INSUFFICIENT_RESOURCES;
};

EventState& State() {
    static EventState* pState = new EventState;
    return *pState;
}

Shard& ShardOf(EventState& s, HANDLE h) {
    return s.Shards[((uintptr_t)h >> 2) % kShards];
}

// Under the shard's lock.
Event* Lookup(Shard& shard, HANDLE h) {
    auto it = shard.Handles.find((uintptr_t)h);
    return it == shard.Handles.end() ? nullptr : it->second;
}

} // namespace

} // namespace rt::detail

using namespace rt::detail;

extern "C" HANDLE CreateEventW(PVOID lpEventAttributes, BOOLEAN bManualReset, BOOLEAN bInitialState,
                               const WCHAR* lpName) {
    EventState& s = State();
    {
        std::lock_guard<std::mutex> lk(s.InjectorLock);
        if (s.FailCountdown != 0 && --s.FailCountdown == 0) {
            SetLastNtStatus(s.FailStatus);
            return nullptr;
        }
    }
    if (lpEventAttributes != nullptr || lpName != nullptr) {
        SetLastNtStatus(STATUS_NOT_SUPPORTED);
        return nullptr;
    }
    Event* e = new (std::nothrow) Event(bManualReset != 0, bInitialState != 0);
    if (e == nullptr) {
        SetLastNtStatus(STATUS_NO_MEMORY);
        return nullptr;
    }
    // Never reused; kept apart from timer handles by the high bits.
    uintptr_t handle = (s.LastHandle.fetch_add(4) + 4) | 0x20000000u;
    Shard& shard = ShardOf(s, (HANDLE)handle);
    std::lock_guard<std::mutex> lk(shard.Lock);
    shard.Handles.emplace(handle, e);
    return (HANDLE)handle;
}

extern "C" BOOLEAN SetEvent(HANDLE hEvent) {
    Shard& shard = ShardOf(State(), hEvent);
    std::lock_guard<std::mutex> held(shard.Lock);
    Event* e = Lookup(shard, hEvent);
    if (e == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    std::lock_guard<std::mutex> lk(Lock());
    e->fSignalled = true;
    ++e->SetCount;
    // Auto-reset waiters race for the one signal under the lock; the losers
    // wait on.
    if (e->Waiters != 0)
        e->Cv.notify_all();
    return 1;
}

extern "C" BOOLEAN ResetEvent(HANDLE hEvent) {
    Shard& shard = ShardOf(State(), hEvent);
    std::lock_guard<std::mutex> held(shard.Lock);
    Event* e = Lookup(shard, hEvent);
    if (e == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    std::lock_guard<std::mutex> lk(Lock());
    e->fSignalled = false;
    return 1;
}

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Shard& shard = ShardOf(State(), hHandle);
    std::unique_lock<std::mutex> held(shard.Lock);
    Event* e = Lookup(shard, hHandle);
    if (e == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lk(Lock());
    // Counted as a waiter, the event outlives a close from here on.
    ++e->Waiters;
    held.unlock();
    uint64_t startSetCount = e->SetCount;
    auto fReleased = [&] {
        return e->fSignalled || (e->fManualReset && e->SetCount != startSetCount);
    };
    uint64_t deadline = dwMilliseconds == INFINITE ? kForever : NowLocked() + dwMilliseconds;
    WaitUntil(lk, e->Cv, deadline, [&] { return fReleased() || e->fClosed; });
    --e->Waiters;
    DWORD result;
    if (fReleased()) {
        if (!e->fManualReset)
            e->fSignalled = false;
        result = WAIT_OBJECT_0;
    } else if (e->fClosed) {
        SetLastNtStatus(kStatusInvalidHandle);
        result = WAIT_FAILED;
    } else {
        result = WAIT_TIMEOUT;
    }
    const bool fDelete = e->fClosed && e->Waiters == 0;
    lk.unlock();
    if (fDelete)
        delete e;
    return result;
}

extern "C" BOOLEAN CloseHandle(HANDLE hObject) {
    Shard& shard = ShardOf(State(), hObject);
    std::unique_lock<std::mutex> held(shard.Lock);
    auto it = shard.Handles.find((uintptr_t)hObject);
    if (it == shard.Handles.end()) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    Event* e = it->second;
    shard.Handles.erase(it);
    bool fDelete;
    {
        std::lock_guard<std::mutex> lk(Lock());
        fDelete = e->Waiters == 0;
        if (!fDelete) {
            e->fClosed = true;
            e->Cv.notify_all();
        }
    }
    held.unlock();
    if (fDelete)
        delete e;
    return 1;
}

namespace rt {

void FailEventCreationAfter(unsigned Nth, NTSTATUS Status) {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(s.InjectorLock);
    s.FailCountdown = Nth;
    s.FailStatus = Status;
}

size_t LiveEvents() {
    EventState& s = State();
    size_t count = 0;
    for (Shard& shard : s.Shards) {
        std::lock_guard<std::mutex> lk(shard.Lock);
        count += shard.Handles.size();
    }
    return count;
}

} // namespace rt
