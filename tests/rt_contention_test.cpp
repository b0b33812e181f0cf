// What the runtime does without its scheduling lock: while another thread
// holds that lock, ordinary threads still hand critical sections over and
// create events; only what touches the clock's, a timer's or an event's
// state waits for it.
#include "rt/internal.h"
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Runs work on a thread while this one holds the scheduling lock; true when
// it finished within the bound (generous: it only ends a hung case). The
// lock is let go either way so that the thread can end.
bool FinishesWhileTheLockIsHeld(const std::function<void()>& work) {
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool fDone = false;
    std::unique_lock<std::mutex> scheduling(rt::detail::Lock());
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> lk(doneLock);
        fDone = true;
        doneCv.notify_all();
    });
    bool fFinished;
    {
        std::unique_lock<std::mutex> lk(doneLock);
        fFinished = doneCv.wait_for(lk, std::chrono::seconds(10), [&] { return fDone; });
    }
    scheduling.unlock();
    worker.join();
    return fFinished;
}

TEST(RtContention, ACriticalSectionChangesHandsWithoutTheSchedulingLock) {
    RTL_CRITICAL_SECTION section;
    ASSERT_EQ(RtlInitializeCriticalSection(&section), STATUS_SUCCESS);
    std::atomic<bool> fHeld{false}, fRelease{false};
    std::thread owner([&] {
        RtlEnterCriticalSection(&section);
        fHeld = true;
        while (!fRelease)
            std::this_thread::yield();
        RtlLeaveCriticalSection(&section);
    });
    while (!fHeld)
        std::this_thread::yield();
    // The entry is contended: it waits for the owner, not for the runtime.
    EXPECT_TRUE(FinishesWhileTheLockIsHeld([&] {
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            fRelease = true;
        });
        RtlEnterCriticalSection(&section);
        RtlLeaveCriticalSection(&section);
        releaser.join();
    }));
    owner.join();
    EXPECT_EQ(RtlDeleteCriticalSection(&section), STATUS_SUCCESS);
}

TEST(RtContention, EventsAreCreatedWithoutTheSchedulingLock) {
    HANDLE hEvent = nullptr;
    EXPECT_TRUE(FinishesWhileTheLockIsHeld([&] { hEvent = CreateEventW(nullptr, 1, 0, nullptr); }));
    ASSERT_NE(hEvent, nullptr);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(hEvent));
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(hEvent));
}

} // namespace
