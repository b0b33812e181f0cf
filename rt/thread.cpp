// Thread identity and the per-thread status that failed services leave.
#include "internal.h"

#include <atomic>

namespace {

// Ids are handed out once per thread and never reused, so they stay unique
// among live threads and are never 0 (0 means "no owner" in a critical
// section).
std::atomic<DWORD> gLastThreadId{0};
thread_local DWORD tThreadId = 0;
thread_local NTSTATUS tLastStatus = STATUS_SUCCESS;

} // namespace

extern "C" DWORD GetCurrentThreadId(void) {
    if (tThreadId == 0) {
        DWORD id;
        do
            id = gLastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
        while (id == 0);
        tThreadId = id;
    }
    return tThreadId;
}

extern "C" NTSTATUS RtlGetLastNtStatus(void) {
    return tLastStatus;
}

namespace rt::detail {

void SetLastNtStatus(NTSTATUS Status) {
    tLastStatus = Status;
}

} // namespace rt::detail
