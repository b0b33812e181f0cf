// The steady clock in microseconds and milliseconds: what the host's time-outs,
// deadlines and recordings are measured in.
#pragma once

#include <chrono>
#include <cstdint>

namespace host {

inline uint64_t NowUs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline uint64_t NowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace host
