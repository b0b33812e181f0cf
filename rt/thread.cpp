// Thread identity and the per-thread status that failed services leave.
#include "internal.h"

#include <atomic>

namespace {

// Ids are handed out once per thread and never reused, so they stay unique
// among live threads and are never 0 (0 means "no owner" in a critical
// section).
std::atomic<DWORD> gLastThreadId{0};
// Initial-exec: the runtime is loaded with the program, never by dlopen, so
// its thread-local words can sit in static TLS and GetCurrentThreadId, which
// the driver's lock checks call on every append, needs no __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local DWORD tThreadId = 0;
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
