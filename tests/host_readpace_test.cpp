// The pause between reads of a child's output: long enough that a flood of
// short writes is read in fewer, larger pieces, never so long that more
// piles up than the 4 KiB the pty holds for its reader.
#include "host/readpace.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using host::ReadPace;

// The pty keeps this much for its reader; a read takes at most that.
constexpr uint64_t kPtyHolds = 4095;

// A child writing Write bytes at a time at Rate bytes per millisecond, and a
// loop that reads what has come (up to what the pty holds), spends 10 µs
// and 10 ns a byte on it, then pauses as told or, with nothing there, waits
// for the next write.
struct Flood {
    uint64_t Rate;
    uint64_t Write;
};
struct Reads {
    uint64_t Count = 0, Bytes = 0;
    uint64_t MostWaiting = 0; // the most that had come at any read
    uint64_t LongestPause = 0;
};

Reads Read(ReadPace& pace, uint64_t& nowUs, Flood flood, uint64_t forUs) {
    Reads reads;
    const uint64_t startUs = nowUs;
    uint64_t taken = 0;
    // What the child has written by a time: whole writes only.
    auto written = [&](uint64_t us) {
        return (us - startUs) * flood.Rate / 1000 / flood.Write * flood.Write;
    };
    while (nowUs < startUs + forUs) {
        const uint64_t waiting = written(nowUs) - taken;
        if (waiting == 0) {
            nowUs++;
            continue;
        }
        const uint64_t n = std::min(waiting, kPtyHolds);
        taken += n;
        reads.Count++;
        reads.Bytes += n;
        reads.MostWaiting = std::max(reads.MostWaiting, waiting);
        const uint64_t pause = pace.Read(n, nowUs);
        reads.LongestPause = std::max(reads.LongestPause, pause);
        nowUs += 10 + n / 100 + pause;
    }
    return reads;
}

TEST(ReadPace, AFloodOfShortWritesIsReadInLargerPiecesThatNeverFillThePty) {
    struct Case {
        const char* What;
        Flood Writes;
        uint64_t LeastBytesPerRead;
    } cases[] = {
        {"a slow listing", {800, 60}, 250},
        {"a colour listing's lines", {6000, 60}, 1536},
        {"numbers a line at a time", {12000, 8}, 1536},
        {"text, its lines cut apart by the pty", {35000, 80}, 1536},
        {"yes", {4000, 2}, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ReadPace pace;
        uint64_t now = 1'000'000;
        Read(pace, now, c.Writes, 20'000); // the averages settle
        const Reads reads = Read(pace, now, c.Writes, 200'000);
        EXPECT_GE(reads.Bytes / reads.Count, c.LeastBytesPerRead);
        EXPECT_LT(reads.MostWaiting, kPtyHolds);
        EXPECT_LE(reads.LongestPause, ReadPace::kMaxPauseUs);
    }
}

TEST(ReadPace, LongReadsAndSlowOutputGoOnAtOnce) {
    ReadPace pace;
    uint64_t now = 5'000'000;
    Read(pace, now, {4000, 60}, 20'000);
    // A long read: the loop is behind.
    for (uint64_t n : {(uint64_t)ReadPace::kLongRead, kPtyHolds}) {
        now += 100;
        EXPECT_EQ(pace.Read(n, now), 0u) << n << " bytes";
    }
    // Keys echoed, a prompt: a pause would gather nothing.
    ReadPace typing;
    for (uint64_t n : {1, 1, 1, 30, 1, 300, 1}) {
        now += 150'000;
        EXPECT_EQ(typing.Read(n, now), 0u) << n << " bytes";
    }
}

TEST(ReadPace, AFastFloodAfterAQuietSpellSoonPausesOnlyAsLongAsItsRateAsks) {
    ReadPace pace;
    uint64_t now = 9'000'000;
    Read(pace, now, {500, 100}, 20'000);
    now += 30'000'000; // half a minute of quiet
    EXPECT_EQ(pace.Read(800, now), ReadPace::kMaxPauseUs);
    // The first reads of the flood may let more pile up than it needs; it
    // is soon paced as a fast flood.
    Read(pace, now, {40000, 80}, 2'000);
    EXPECT_LT(Read(pace, now, {40000, 80}, 100'000).MostWaiting, kPtyHolds);
}

// Reads that find more at once: the child writes faster than the loop
// reads, and the shortest pause lets the pty move on what it holds.
TEST(ReadPace, AWriterFasterThanTheLoopGetsTheShortestPause) {
    ReadPace pace;
    const uint64_t now = 1'000'000;
    for (int i = 0; i < 32; i++)
        pace.Read(700, now);
    EXPECT_EQ(pace.Read(700, now), ReadPace::kLeastPauseUs);
}

} // namespace
