// Recursive critical sections. OwningThread and RecursionCount live in the
// caller's record so that lock checks can read them; the mutex behind them is
// the runtime's own.
#include "internal.h"

#include <mutex>
#include <new>

struct RtCriticalSectionImpl {
    std::mutex Mutex;
};

namespace {

// A timer procedure that has to wait for a lock counts as blocked, so that a
// simulated clock advance does not wait for it (its caller may hold the lock).
// Any other thread just waits: the scheduling lock is not taken for it.
void LockBlocking(std::mutex& Mutex) {
    if (!rt::detail::OnTimerProcedureThread()) {
        Mutex.lock();
        return;
    }
    {
        std::lock_guard<std::mutex> lk(rt::detail::Lock());
        rt::detail::BlockBegin();
    }
    Mutex.lock();
    {
        std::lock_guard<std::mutex> lk(rt::detail::Lock());
        rt::detail::BlockEnd();
    }
}

} // namespace

extern "C" NTSTATUS RtlInitializeCriticalSection(PRTL_CRITICAL_SECTION CriticalSection) {
    if (CriticalSection == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* pImpl = new (std::nothrow) RtCriticalSectionImpl;
    if (pImpl == nullptr)
        return STATUS_NO_MEMORY;
    CriticalSection->OwningThread.store(0, std::memory_order_relaxed);
    CriticalSection->RecursionCount = 0;
    CriticalSection->pImpl = pImpl;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlDeleteCriticalSection(PRTL_CRITICAL_SECTION CriticalSection) {
    if (CriticalSection == nullptr || CriticalSection->pImpl == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG_PTR owner = CriticalSection->OwningThread.load(std::memory_order_relaxed);
    if (owner != 0) {
        RtlAssert((PVOID) "CriticalSection->OwningThread == 0", (PVOID)__FILE__, __LINE__, nullptr);
        // Freed under another thread that holds it, the lock would be used
        // after free when that thread leaves it: keep it instead.
        if (owner != GetCurrentThreadId())
            return STATUS_INVALID_PARAMETER;
        CriticalSection->pImpl->Mutex.unlock();
    }
    delete CriticalSection->pImpl;
    CriticalSection->pImpl = nullptr;
    CriticalSection->OwningThread.store(0, std::memory_order_relaxed);
    CriticalSection->RecursionCount = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlEnterCriticalSection(PRTL_CRITICAL_SECTION CriticalSection) {
    if (CriticalSection == nullptr || CriticalSection->pImpl == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG_PTR self = GetCurrentThreadId();
    if (CriticalSection->OwningThread.load(std::memory_order_relaxed) == self) {
        ++CriticalSection->RecursionCount;
        return STATUS_SUCCESS;
    }
    std::mutex& mutex = CriticalSection->pImpl->Mutex;
    if (!mutex.try_lock())
        LockBlocking(mutex);
    CriticalSection->OwningThread.store(self, std::memory_order_relaxed);
    CriticalSection->RecursionCount = 1;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS RtlLeaveCriticalSection(PRTL_CRITICAL_SECTION CriticalSection) {
    if (CriticalSection == nullptr || CriticalSection->pImpl == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (CriticalSection->OwningThread.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
        // Leaving a lock one does not hold would corrupt it for its owner.
        RtlAssert((PVOID) "CriticalSection->OwningThread == GetCurrentThreadId()", (PVOID)__FILE__,
                  __LINE__, nullptr);
        return STATUS_INVALID_PARAMETER;
    }
    if (--CriticalSection->RecursionCount == 0) {
        CriticalSection->OwningThread.store(0, std::memory_order_relaxed);
        CriticalSection->pImpl->Mutex.unlock();
    }
    return STATUS_SUCCESS;
}
