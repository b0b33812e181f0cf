// Recursive critical sections, their owner field and the thread ids that the
// driver's lock checks compare with it.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Checks that a critical section records its owner and depth, keeps other threads out, and reports
// misuse through a status and the runtime's assertion count. An owner of 0 means free, which works
// only because no thread has id 0; the last test covers that and the uniqueness of ids. Tests on
// the fixture get a freshly initialised section and must leave it free for the deletion at the
// end. Tests that misuse a section quiet the assertions and reset their count first, then undo
// both, since that state outlives the test.
DWORD Owner(const RTL_CRITICAL_SECTION& cs) {
    return (DWORD)cs.OwningThread.load();
}

// The teardown also checks each test's balance of entries and leaves: a section still held by
// another thread would refuse deletion.
class CritSecTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(RtlInitializeCriticalSection(&cs), STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_SUCCESS); }
    RTL_CRITICAL_SECTION cs;
};

TEST_F(CritSecTest, OwnerAndRecursionFollowEnterAndLeave) {
    const DWORD self = GetCurrentThreadId();
    EXPECT_EQ(Owner(cs), 0u);
    EXPECT_EQ(cs.RecursionCount, 0);
    // Enter three times, then leave three times: owner stays until the last.
    for (LONG depth = 1; depth <= 3; ++depth) {
        ASSERT_EQ(RtlEnterCriticalSection(&cs), STATUS_SUCCESS);
        EXPECT_EQ(Owner(cs), self);
        EXPECT_EQ(cs.RecursionCount, depth);
    }
    // Leaving at depth 3 and 2 must keep the owner, since the thread still holds the section; just
    // the leave that brings the count to 0 clears it.
    for (LONG depth = 2; depth >= 0; --depth) {
        ASSERT_EQ(RtlLeaveCriticalSection(&cs), STATUS_SUCCESS);
        EXPECT_EQ(cs.RecursionCount, depth);
        EXPECT_EQ(Owner(cs), depth > 0 ? self : 0u);
    }
}

TEST_F(CritSecTest, LockCheckFormsWorkFromBothSides) {
    // The driver's checks: owner equals the current thread while held by it,
    // and differs on any other thread.
    ASSERT_EQ(RtlEnterCriticalSection(&cs), STATUS_SUCCESS);
    PRTL_CRITICAL_SECTION pCs = &cs;
    EXPECT_TRUE(GetCurrentThreadId() == (DWORD)(pCs)->OwningThread);
    // A plain bool is enough here, because the join comes before the read.
    bool fOtherSeesForeignOwner = false;
    std::thread([&] {
        fOtherSeesForeignOwner = GetCurrentThreadId() != (DWORD)(pCs)->OwningThread;
    }).join();
    EXPECT_TRUE(fOtherSeesForeignOwner);
    ASSERT_EQ(RtlLeaveCriticalSection(&cs), STATUS_SUCCESS);
    EXPECT_TRUE(GetCurrentThreadId() != (DWORD)(pCs)->OwningThread);
}

TEST_F(CritSecTest, ExcludesOtherThreads) {
    constexpr int kThreads = 8, kRounds = 5000;
    // An update lost between threads would leave the total below 8 * 5000 = 40000.
    long counter = 0; // plain on purpose: the lock alone protects it
    bool fOwnerWrong = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                (void)RtlEnterCriticalSection(&cs);
                (void)RtlEnterCriticalSection(&cs);
                // After two entries the count must be exactly 2. Another thread inside at the same
                // time would disturb the owner or the count. The flag is set under the lock and
                // read after the joins, so it needs no protection of its own.
                if (Owner(cs) != GetCurrentThreadId() || cs.RecursionCount != 2)
                    fOwnerWrong = true;
                ++counter;
                (void)RtlLeaveCriticalSection(&cs);
                (void)RtlLeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    EXPECT_FALSE(fOwnerWrong);
    EXPECT_EQ(Owner(cs), 0u);
}

TEST_F(CritSecTest, LeavingALockOneDoesNotHoldIsReportedAndHarmless) {
    rt::QuietAssertions(true);
    rt::ResetAssertionCount();
    ASSERT_EQ(RtlEnterCriticalSection(&cs), STATUS_SUCCESS);
    const DWORD self = GetCurrentThreadId();
    NTSTATUS foreignLeave = STATUS_SUCCESS;
    // The temporary thread leaves a section that this thread holds. The call must fail, add one
    // assertion and change neither owner nor count, or this thread would lose its lock.
    std::thread([&] { foreignLeave = RtlLeaveCriticalSection(&cs); }).join();
    EXPECT_FALSE(NT_SUCCESS(foreignLeave));
    EXPECT_EQ(rt::AssertionCount(), 1u);
    EXPECT_EQ(Owner(cs), self) << "the owner keeps its lock";
    EXPECT_EQ(cs.RecursionCount, 1);
    ASSERT_EQ(RtlLeaveCriticalSection(&cs), STATUS_SUCCESS);
    // The section is free by now, so this is the second misuse and brings the assertion count to
    // 2.
    EXPECT_FALSE(NT_SUCCESS(RtlLeaveCriticalSection(&cs))) << "leaving a free lock";
    EXPECT_EQ(rt::AssertionCount(), 2u);
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
}

TEST(CritSecRecord, DeletingAHeldLockIsReported) {
    rt::QuietAssertions(true);
    rt::ResetAssertionCount();
    // Held by another thread: refused and kept, so that its owner can still
    // leave it.
    RTL_CRITICAL_SECTION cs;
    ASSERT_EQ(RtlInitializeCriticalSection(&cs), STATUS_SUCCESS);
    std::mutex m;
    std::condition_variable cv;
    // The steps are declared in the order they happen, because waiting compares with >=. A thread
    // that arrives late and finds a later step already set goes straight on instead of waiting for
    // good.
    enum { Start, Held, Deleted, Left } step = Start;
    auto go = [&](decltype(step) next) {
        std::lock_guard<std::mutex> lk(m);
        step = next;
        cv.notify_all();
    };
    auto until = [&](decltype(step) wanted) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return step >= wanted; });
    };
    // Starts as a failure so that success at the end can come only from the owner's own leave.
    NTSTATUS leftStatus = STATUS_NOT_SUPPORTED;
    std::thread owner([&] {
        (void)RtlEnterCriticalSection(&cs);
        go(Held);
        until(Deleted);
        leftStatus = RtlLeaveCriticalSection(&cs);
        go(Left);
    });
    until(Held);
    // The owner is parked between Held and Deleted, so the section is certainly held during this
    // call. A refusal must leave it usable, which the owner's later leave confirms.
    EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_INVALID_PARAMETER);
    go(Deleted);
    until(Left);
    owner.join();
    EXPECT_EQ(leftStatus, STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_SUCCESS) << "free now";

    // Held by the caller: released and deleted.
    ASSERT_EQ(RtlInitializeCriticalSection(&cs), STATUS_SUCCESS);
    // The same thread holds and deletes here, so the call succeeds and clears pImpl, but it still
    // counts as misuse.
    ASSERT_EQ(RtlEnterCriticalSection(&cs), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_SUCCESS);
    EXPECT_EQ(cs.pImpl, nullptr);
    // Two texts for three deletions: the refused one and the one by the holder each add an entry,
    // the deletion of the free section adds none.
    EXPECT_EQ(rt::AssertionTexts(),
              (std::vector<std::string>{"CriticalSection->OwningThread == 0",
                                        "CriticalSection->OwningThread == 0"}));
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
}

TEST(CritSecRecord, UninitialisedOrNullIsRefused) {
    // Never passed to RtlInitializeCriticalSection, so entering must return an error instead of
    // waiting.
    RTL_CRITICAL_SECTION cs{};
    EXPECT_EQ(RtlEnterCriticalSection(&cs), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlEnterCriticalSection(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlInitializeCriticalSection(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(ThreadId, NonZeroStableAndUniqueAmongLiveThreads) {
    const DWORD self = GetCurrentThreadId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(GetCurrentThreadId(), self);

    // Every thread reads its id while all of them are alive.
    constexpr size_t kThreads = 32;
    std::mutex m;
    std::condition_variable cv;
    size_t arrived = 0;
    std::vector<DWORD> ids(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            DWORD id = GetCurrentThreadId();
            std::unique_lock<std::mutex> lk(m);
            // Written under the mutex, each thread to its own slot of a vector sized beforehand.
            ids[i] = id;
            ++arrived;
            cv.notify_all();
            cv.wait(lk, [&] { return arrived == kThreads; });
            EXPECT_EQ(GetCurrentThreadId(), id);
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<DWORD> distinct(ids.begin(), ids.end());
    // This thread is alive too, so 33 different ids are expected.
    distinct.insert(self);
    EXPECT_EQ(distinct.size(), kThreads + 1);
    EXPECT_EQ(distinct.count(0), 0u);
}

} // namespace
