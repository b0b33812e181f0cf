// Unnamed manual- and auto-reset events behind handles. A handle is looked
// up on every use, so a closed or made-up handle is refused instead of
// touching freed memory; an event closed while threads wait on it lives on
// until the last of those waits has returned.
#include "internal.h"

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

struct EventState {
    std::unordered_map<uintptr_t, Event*> Handles;
    uintptr_t LastHandle = 0;
    // Creations left before the one that fails; 0: the injector is off.
    unsigned FailCountdown = 0;
    NTSTATUS FailStatus = STATUS_INSUFFICIENT_RESOURCES;
};

EventState& State() {
    static EventState* pState = new EventState;
    return *pState;
}

Event* Lookup(EventState& s, HANDLE h) {
    auto it = s.Handles.find((uintptr_t)h);
    return it == s.Handles.end() ? nullptr : it->second;
}

} // namespace

} // namespace rt::detail

using namespace rt::detail;

extern "C" HANDLE CreateEventW(PVOID lpEventAttributes, BOOLEAN bManualReset, BOOLEAN bInitialState,
                               const WCHAR* lpName) {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(Lock());
    if (s.FailCountdown != 0 && --s.FailCountdown == 0) {
        SetLastNtStatus(s.FailStatus);
        return nullptr;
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
    uintptr_t handle = (s.LastHandle += 4) | 0x20000000u;
    s.Handles.emplace(handle, e);
    return (HANDLE)handle;
}

extern "C" BOOLEAN SetEvent(HANDLE hEvent) {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(Lock());
    Event* e = Lookup(s, hEvent);
    if (e == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    e->fSignalled = true;
    ++e->SetCount;
    // Auto-reset waiters race for the one signal under the lock; the losers
    // wait on.
    if (e->Waiters != 0)
        e->Cv.notify_all();
    return 1;
}

extern "C" BOOLEAN ResetEvent(HANDLE hEvent) {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(Lock());
    Event* e = Lookup(s, hEvent);
    if (e == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    e->fSignalled = false;
    return 1;
}

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    EventState& s = State();
    std::unique_lock<std::mutex> lk(Lock());
    Event* e = Lookup(s, hHandle);
    if (e == nullptr) {
        SetLastNtStatus(kStatusInvalidHandle);
        return WAIT_FAILED;
    }
    uint64_t startSetCount = e->SetCount;
    auto fReleased = [&] {
        return e->fSignalled || (e->fManualReset && e->SetCount != startSetCount);
    };
    uint64_t deadline = dwMilliseconds == INFINITE ? kForever : NowLocked() + dwMilliseconds;
    ++e->Waiters;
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
    if (e->fClosed && e->Waiters == 0)
        delete e;
    return result;
}

extern "C" BOOLEAN CloseHandle(HANDLE hObject) {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(Lock());
    auto it = s.Handles.find((uintptr_t)hObject);
    if (it == s.Handles.end()) {
        SetLastNtStatus(kStatusInvalidHandle);
        return 0;
    }
    Event* e = it->second;
    s.Handles.erase(it);
    if (e->Waiters == 0) {
        delete e;
    } else {
        e->fClosed = true;
        e->Cv.notify_all();
    }
    return 1;
}

namespace rt {

void FailEventCreationAfter(unsigned Nth, NTSTATUS Status) {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(Lock());
    s.FailCountdown = Nth;
    s.FailStatus = Status;
}

size_t LiveEvents() {
    EventState& s = State();
    std::lock_guard<std::mutex> lk(Lock());
    return s.Handles.size();
}

} // namespace rt
