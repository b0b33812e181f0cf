// Memory blocks for the driver and the host on the C allocator, with a fault
// injector and a live-block count shared by everything in the process.
#include "rt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<size_t> gLiveBlocks{0};
std::atomic<size_t> gAllocationCalls{0};
// Allocations left before the one that fails; 0 means the injector is off.
std::atomic<unsigned> gFailCountdown{0};
std::atomic<bool> gFailAll{false};

// Filling new blocks with this byte makes code that relies on zeroed memory
// misbehave in tests instead of by chance in the field.
constexpr int kFreshFill = 0xA5;

// True when this allocation is the one the injector was told to fail.
bool TakeInjectedFailure() {
    unsigned left = gFailCountdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (gFailCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

} // namespace

extern "C" NTSTATUS MemoryAllocate(ULONG Size, PVOID* ppBlock) {
    gAllocationCalls.fetch_add(1, std::memory_order_relaxed);
    if (ppBlock == nullptr)
        return STATUS_INVALID_PARAMETER;
    bool fInjected = TakeInjectedFailure();
    if (fInjected || gFailAll.load(std::memory_order_relaxed))
        return STATUS_NO_MEMORY;
    // malloc(0) may answer null; every successful call hands out a block.
    void* pBlock = std::malloc(Size != 0 ? Size : 1);
    if (pBlock == nullptr)
        return STATUS_NO_MEMORY;
    std::memset(pBlock, kFreshFill, Size);
    gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    *ppBlock = pBlock;
    return STATUS_SUCCESS;
}

extern "C" void MemoryFree(PVOID pBlock) {
    if (pBlock == nullptr)
        return;
    std::free(pBlock);
    gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

namespace rt {

size_t LiveBlocks() {
    return gLiveBlocks.load(std::memory_order_relaxed);
}

void FailAllocationAfter(unsigned Nth) {
    gFailCountdown.store(Nth, std::memory_order_relaxed);
}

void FailAllAllocations(bool fFail) {
    gFailAll.store(fFail, std::memory_order_relaxed);
}

size_t AllocationCalls() {
    return gAllocationCalls.load(std::memory_order_relaxed);
}

} // namespace rt
