// How long a session's loop waits after a read of the child's output before
// the next one.
//
// A child writing a line at a time (stdio on a terminal, or any writer whose
// lines the pty's output processing cuts apart) hands a loop that reads as
// soon as anything is there a few hundred bytes per wake-up, and the
// kernel's wake-ups then cost several times what the console spends on the
// bytes. A pause after such a read lets the next one find more.
//
// The pause is sized from the rate the output has been coming at, so that
// about kGatherBytes wait for the next read: a fixed pause long enough for a
// listing's lines held a program writing numbers a line at a time back. It
// is never shorter than kLeastPauseUs: a writer faster than the loop (`cat`
// of a file) is read in pieces of what the pty's own flush has moved on
// since the last read, and a short pause lets it move up to the 4 KiB the
// pty holds for its reader.
//
// A long read (the loop is behind) is not followed by a pause, nor is output
// so slow that a pause would gather next to nothing (an echo, an answer, a
// program at a prompt).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace host {

class ReadPace {
  public:
    // What a pause aims to let pile up; the shortest and the longest pause.
    static constexpr uint64_t kGatherBytes = 2048;
    static constexpr uint64_t kLeastPauseUs = 50;
    static constexpr uint64_t kMaxPauseUs = 400;
    // A read of this much or more (of the 4 KiB the pty holds) may have
    // left more behind: the next read comes at once.
    static constexpr uint64_t kLongRead = 3072;
    // No pause when even the longest would gather less than this.
    static constexpr uint64_t kLeastGathered = 64;
    // A quiet spell counts as this long: a read after it says only that the
    // output is slow.
    static constexpr uint64_t kMaxIntervalUs = 1000;

    // A read of n bytes (> 0) at nowUs; returns the pause before the next
    // read in microseconds, 0 for none.
    uint64_t Read(size_t n, uint64_t nowUs) {
        const uint64_t interval = std::min(nowUs - lastUs_, kMaxIntervalUs);
        lastUs_ = nowUs;
        // The bytes and the time between reads over the last eight reads or
        // so, kept as eight times their average.
        bytes_ = bytes_ - bytes_ / 8 + n;
        intervalUs_ = intervalUs_ - intervalUs_ / 8 + interval;
        if (n >= kLongRead || bytes_ * kMaxPauseUs < kLeastGathered * intervalUs_)
            return 0;
        return std::clamp(kGatherBytes * intervalUs_ / bytes_, kLeastPauseUs, kMaxPauseUs);
    }

  private:
    uint64_t lastUs_ = 0;
    uint64_t bytes_ = 0, intervalUs_ = 0;
};

} // namespace host
