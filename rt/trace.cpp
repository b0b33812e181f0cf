// The trace channel: printf-style lines, enabled per class by a flag mask,
// written to stderr or captured for tests. A disabled line costs one load and
// one test.
#include "rt.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr ULONG kClasses = 32;
// The driver's trace class; WD_TRACE sets its mask.
constexpr ULONG kDriverClass = 4;

std::atomic<ULONG> gMasks[kClasses];
std::atomic<bool> gCapture{false};

struct CaptureState {
    std::mutex Lock;
    std::vector<std::string> Lines;
};

CaptureState& Captured() {
    static CaptureState* pState = new CaptureState;
    return *pState;
}

// WD_TRACE=0x35 (any base strtoul understands) enables those flags of the
// driver's class when the library is loaded.
[[gnu::constructor]] void ReadTraceSetting() {
    const char* setting = std::getenv("WD_TRACE");
    if (setting == nullptr || *setting == '\0')
        return;
    char* end = nullptr;
    unsigned long mask = std::strtoul(setting, &end, 0);
    if (end != nullptr && *end == '\0')
        gMasks[kDriverClass].store(ULONG(mask), std::memory_order_relaxed);
    else
        std::fprintf(stderr, "WD_TRACE=%s is not a number; trace stays off\n", setting);
}

} // namespace

extern "C" BOOLEAN DbgTraceEnabled(ULONG Class, ULONG Flags) {
    return Class < kClasses && (gMasks[Class].load(std::memory_order_relaxed) & Flags) != 0;
}

extern "C" void DbgTrace(ULONG Class, ULONG Flags, const char* Format, ...) {
    if (!DbgTraceEnabled(Class, Flags) || Format == nullptr)
        return;
    char small[512];
    std::string line;
    va_list args;
    va_start(args, Format);
    int length = std::vsnprintf(small, sizeof small, Format, args);
    va_end(args);
    if (length < 0)
        return;
    if (size_t(length) < sizeof small) {
        line.assign(small, size_t(length));
    } else {
        line.resize(size_t(length));
        va_start(args, Format);
        std::vsnprintf(line.data(), line.size() + 1, Format, args);
        va_end(args);
    }
    if (gCapture.load(std::memory_order_relaxed)) {
        CaptureState& s = Captured();
        std::lock_guard<std::mutex> lk(s.Lock);
        s.Lines.push_back(std::move(line));
        return;
    }
    // One write per line keeps lines of different threads apart.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace rt {

void SetTraceMask(ULONG Class, ULONG Flags) {
    if (Class < kClasses)
        gMasks[Class].store(Flags, std::memory_order_relaxed);
}

ULONG TraceMask(ULONG Class) {
    return Class < kClasses ? gMasks[Class].load(std::memory_order_relaxed) : 0;
}

void CaptureTrace(bool fCapture) {
    gCapture.store(fCapture, std::memory_order_relaxed);
}

std::vector<std::string> CapturedTrace() {
    CaptureState& s = Captured();
    std::lock_guard<std::mutex> lk(s.Lock);
    return s.Lines;
}

void ClearCapturedTrace() {
    CaptureState& s = Captured();
    std::lock_guard<std::mutex> lk(s.Lock);
    s.Lines.clear();
}

} // namespace rt
