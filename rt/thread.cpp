// Thread identity and the per-thread status that failed services leave.
#include "internal.h"

#include <atomic>

namespace {

// Ids are handed out once per thread and never reused, so they stay unique
// among live threads and are never 0.
std::atomic<DWORD> gLastThreadId{0};
thread_local NTSTATUS tLastStatus = STATUS_SUCCESS;

} // namespace

// Initial-exec, as declared: the runtime is loaded with the program, never by
// dlopen, so the word sits in static TLS and the driver reads it inline.
extern "C" {
__thread DWORD RtCurrentThreadId __attribute__((tls_model("initial-exec"))) = 0;
}

extern "C" DWORD RtAssignThreadId(void) {
    if (RtCurrentThreadId == 0) {
        DWORD id;
        do
            id = gLastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
        while (id == 0);
        RtCurrentThreadId = id;
    }
    return RtCurrentThreadId;
}

extern "C" NTSTATUS RtlGetLastNtStatus(void) {
    return tLastStatus;
}

namespace rt::detail {

void SetLastNtStatus(NTSTATUS Status) {
    tLastStatus = Status;
}

} // namespace rt::detail
