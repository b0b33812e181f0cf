// The listener's event loop: a watch is called back once, for a readable
// or hung-up descriptor or a deadline; a watch forgotten in time is never
// called; what epoll refuses is refused whole.
#include "host/clock.h"
#include "host/eventloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using host::EventLoop;
using host::NowMs;
using Clock = std::chrono::steady_clock;
constexpr auto kHangBound = std::chrono::seconds(30);

bool Eventually(const std::function<bool()>& condition) {
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

struct Pipe {
    int Read = -1, Write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            Read = fds[0];
            Write = fds[1];
        }
    }
    ~Pipe() {
        if (Read >= 0)
            close(Read);
        if (Write >= 0)
            close(Write);
    }
};

class EventLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(loop_.Start(error)) << error;
    }
    EventLoop loop_;
};

TEST_F(EventLoopTest, EachWakeCallsBackOnceAndOnlyItsOwnWatch) {
    Pipe data, hangup, quiet;
    std::atomic<int> readable{0}, hungUp{0}, due{0}, never{0};
    ASSERT_NE(loop_.Watch({quiet.Read, data.Read}, 0, [&] { readable++; }), 0u);
    ASSERT_NE(loop_.Watch({hangup.Read}, 0, [&] { hungUp++; }), 0u);
    ASSERT_NE(loop_.Watch({}, NowMs() + 20, [&] { due++; }), 0u);
    ASSERT_NE(loop_.Watch({}, NowMs() + 3600 * 1000, [&] { never++; }), 0u);
    ASSERT_EQ(write(data.Write, "x", 1), 1);
    close(hangup.Write);
    hangup.Write = -1;
    EXPECT_TRUE(Eventually([&] { return readable && hungUp && due; }));
    // The data is still unread and the pipe still hung up: nothing calls
    // twice, and the far deadline waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readable.load(), 1);
    EXPECT_EQ(hungUp.load(), 1);
    EXPECT_EQ(due.load(), 1);
    EXPECT_EQ(never.load(), 0);
    EXPECT_EQ(loop_.Watched(), 1u);
}

TEST_F(EventLoopTest, AWatchForgottenInTimeIsNeverCalledAndOneUnderWayIsWaitedFor) {
    Pipe early;
    std::atomic<int> called{0};
    EventLoop::Ticket ticket = loop_.Watch({early.Read}, 0, [&] { called++; });
    ASSERT_NE(ticket, 0u);
    EXPECT_TRUE(loop_.Forget(ticket));
    ASSERT_EQ(write(early.Write, "x", 1), 1);
    // The descriptor may be watched again once forgotten.
    std::atomic<bool> fInside{false}, fLetGo{false}, fDone{false};
    ticket = loop_.Watch({early.Read}, 0, [&] {
        fInside = true;
        while (!fLetGo)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fDone = true;
    });
    ASSERT_NE(ticket, 0u);
    ASSERT_TRUE(Eventually([&] { return fInside.load(); }));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fLetGo = true;
    });
    EXPECT_FALSE(loop_.Forget(ticket)); // returns only once the call-back has
    EXPECT_TRUE(fDone.load());
    release.join();
    EXPECT_EQ(called.load(), 0);
    EXPECT_FALSE(loop_.Forget(ticket)); // nothing left to forget
}

TEST_F(EventLoopTest, WhatEpollRefusesIsRefusedWhole) {
    Pipe pipe;
    std::atomic<int> called{0};
    // A descriptor that is not open, after one that is: neither is watched.
    EXPECT_EQ(loop_.Watch({pipe.Read, 1000000}, 0, [&] { called++; }), 0u);
    // So the good one can be watched on its own, once.
    EventLoop::Ticket ticket = loop_.Watch({pipe.Read}, 0, [&] { called++; });
    EXPECT_NE(ticket, 0u);
    EXPECT_EQ(loop_.Watch({pipe.Read}, 0, [&] { called++; }), 0u) << "watched twice";
    EXPECT_EQ(loop_.Watched(), 1u);
    EXPECT_TRUE(loop_.Forget(ticket));
    // Nothing to wait for at all is no watch; a stopped loop watches nothing.
    EXPECT_EQ(loop_.Watch({}, 0, [&] { called++; }), 0u);
    loop_.Stop();
    EXPECT_EQ(loop_.Watch({pipe.Read}, 0, [&] { called++; }), 0u);
    EXPECT_EQ(called.load(), 0);
}

} // namespace
