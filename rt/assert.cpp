// Failed consistency checks: reported on stderr and on the trace, counted,
// the first texts kept, and then execution goes on.
#include "rt.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

struct AssertState {
    std::mutex Lock;
    std::vector<std::string> Texts;
};

AssertState& State() {
    static AssertState* pState = new AssertState;
    return *pState;
}

std::atomic<size_t> gCount{0};
std::atomic<bool> gQuiet{false};

// The class and flag word the driver's error lines use, so that a failed
// check shows whenever its trace is on at all.
constexpr ULONG kTraceClass = 4;
constexpr ULONG kTraceFlags = 0xFFFFFFFF;

const char* Text(PVOID p) {
    return p != nullptr ? static_cast<const char*>(p) : "(null)";
}

} // namespace

extern "C" void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message) {
    const char* expression = Text(FailedAssertion);
    const char* file = Text(FileName);
    {
        AssertState& s = State();
        std::lock_guard<std::mutex> lk(s.Lock);
        if (s.Texts.size() < rt::kAssertionTextLimit)
            s.Texts.emplace_back(expression);
        gCount.fetch_add(1, std::memory_order_relaxed);
    }
    if (!gQuiet.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "RtlAssert: %s, %s(%u)%s%s\n", expression, file, LineNumber,
                     Message != nullptr ? ": " : "", Message != nullptr ? Message : "");
    }
    DbgTrace(kTraceClass, kTraceFlags, "RtlAssert: %s, %s(%u)%s%s\n", expression, file, LineNumber,
             Message != nullptr ? ": " : "", Message != nullptr ? Message : "");
}

namespace rt {

size_t AssertionCount() {
    return gCount.load(std::memory_order_relaxed);
}

void ResetAssertionCount() {
    AssertState& s = State();
    std::lock_guard<std::mutex> lk(s.Lock);
    s.Texts.clear();
    gCount.store(0, std::memory_order_relaxed);
}

std::vector<std::string> AssertionTexts() {
    AssertState& s = State();
    std::lock_guard<std::mutex> lk(s.Lock);
    return s.Texts;
}

void QuietAssertions(bool fQuiet) {
    gQuiet.store(fQuiet, std::memory_order_relaxed);
}

} // namespace rt
