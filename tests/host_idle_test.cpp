// Idle sessions of a listening wdhost wait on its event loop with no thread
// of their own, and come back for whatever wakes them: keys, a take-over,
// the program's end, the host's stop.
#include "support/host_server_process.h"
#include "tools/procfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace hosttest;

long ThreadsOf(pid_t pid) {
    return tools::ProcNumber(pid, "status", "Threads:");
}

// Waits until the host runs at most `most` threads; false at the bound.
bool ThreadsDropTo(Host& host, long most) {
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline; usleep(20000))
        if (ThreadsOf(host.Pid()) <= most)
            return true;
    return false;
}

// The host's children: the sessions' programs.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;)
        children.push_back(child);
    return children;
}

class IdleSessions : public ::testing::Test {
  protected:
    static constexpr int kSessions = 6;

    void SetUp() override {
        ASSERT_TRUE(host_.Start(
            HostCommand("127.0.0.1:0", {"--terminal", "basic", "--", "/bin/sh", "-c",
                                        std::string("echo ") + kInSession + "; exec /bin/sh"})))
            << host_.Log();
        address_ = "tcp:" + std::to_string(host_.Port());
        // What the listener runs with no session, once its start has settled.
        baseline_ = ThreadsOf(host_.Pid());
        for (int i = 0; i < kSessions; i++) {
            const int fd = Dial(address_);
            ASSERT_GE(fd, 0) << host_.Log();
            std::string got;
            ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
            ASSERT_TRUE(Has(got, kInSession)) << got << "\n" << host_.Log();
            fds_.push_back(fd);
        }
    }
    void TearDown() override {
        for (int fd : fds_)
            close(fd);
    }

    // Parked: fewer threads than one per session above the bare listener
    // (a busy session runs four); the runtime's timer worker may linger.
    bool Parked() { return ThreadsDropTo(host_, baseline_ + 2); }

    bool Answers(int fd, const std::string& tag) {
        const std::string command = "echo " + tag + "-$((6*7))\r";
        (void)!write(fd, command.data(), command.size());
        std::string got;
        ReadUntil(fd, got, [&](const std::string& s) { return Has(s, tag + "-42"); });
        return Has(got, tag + "-42");
    }

    Host host_;
    std::string address_;
    long baseline_ = 0;
    std::vector<int> fds_;
};

TEST_F(IdleSessions, KeepNoThreadAndAnswerEveryKeyAfterwards) {
    ASSERT_TRUE(Parked()) << ThreadsOf(host_.Pid()) << " threads, " << baseline_
                          << " with no session\n"
                          << host_.Log();
    for (int i = 0; i < kSessions; i++)
        EXPECT_TRUE(Answers(fds_[i], "alive" + std::to_string(i))) << host_.Log();
    // Quiet again, they park again, and still answer.
    ASSERT_TRUE(Parked()) << host_.Log();
    EXPECT_TRUE(Answers(fds_.front(), "again")) << host_.Log();
    for (int fd : fds_)
        (void)!write(fd, "exit\r", 5);
    EXPECT_TRUE(WaitForCount(host_, " end: ", kSessions)) << host_.Log();
    EXPECT_EQ(Count(host_.Log(), "exit status 0"), (size_t)kSessions) << host_.Log();
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
}

// A parked session's program that ends (killed here, as by its user from
// elsewhere) ends the session and closes its line; the others stay parked
// and a stop of the host ends them all.
TEST_F(IdleSessions, EndWithTheirProgramAndWithTheHost) {
    ASSERT_TRUE(Parked()) << host_.Log();
    const std::vector<pid_t> children = ChildrenOf(host_.Pid());
    ASSERT_EQ(children.size(), (size_t)kSessions);
    // Any one of them: the sessions start their programs side by side, so
    // which session a program is comes from the log.
    ASSERT_EQ(kill(children.front(), SIGKILL), 0);
    ASSERT_TRUE(WaitForCount(host_, " end: ", 1)) << host_.Log();
    const std::string log = host_.Log();
    const size_t end = log.find(" end: ");
    const size_t number = log.rfind("session ", end);
    ASSERT_NE(number, std::string::npos) << log;
    const int session = std::atoi(log.c_str() + number + 8);
    ASSERT_TRUE(session >= 1 && session <= kSessions) << log;
    EXPECT_TRUE(Has(log.substr(end, log.find('\n', end) - end), "exit status 137")) << log;
    // Sessions are numbered from 1 in the order they came.
    std::string got;
    EXPECT_TRUE(ReadUntil(fds_[session - 1], got, [](const std::string&) { return false; }));
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    EXPECT_EQ(Count(host_.Log(), " end: "), (size_t)kSessions) << host_.Log();
}

// A connection that takes over a parked session gets its screen, and the
// first line is closed.
TEST_F(IdleSessions, ATakeOverWakesThem) {
    ASSERT_TRUE(Answers(fds_[2], "before"));
    ASSERT_TRUE(Parked()) << host_.Log();
    // Sessions are numbered from 1 in the order they came.
    const int fd = Dial(address_);
    ASSERT_GE(fd, 0);
    (void)!write(fd, "attach 3\r\n", 10);
    std::string got;
    ReadUntil(fd, got, [](const std::string& s) { return Has(s, "before-42"); });
    EXPECT_TRUE(Has(got, "before-42")) << got << "\n" << host_.Log();
    std::string rest;
    EXPECT_TRUE(ReadUntil(fds_[2], rest, [](const std::string&) { return false; }));
    EXPECT_TRUE(Answers(fd, "after")) << host_.Log();
    close(fd);
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
}

// Detached sessions park too: one is taken up again, the other ends at its
// time-out, which the loop keeps for it.
TEST(IdleDetachedSessions, ParkAndAreTakenUpOrEndAtTheirTimeOut) {
    Host host;
    ASSERT_TRUE(host.Start(HostCommand(
        "127.0.0.1:0", {"--terminal", "basic", "--detach-timeout", "15", "--", "/bin/sh", "-c",
                        std::string("echo ") + kInSession + "; exec /bin/sh"})))
        << host.Log();
    const std::string address = "tcp:" + std::to_string(host.Port());
    const long baseline = ThreadsOf(host.Pid());
    // Both start before either line goes: a user with a detached session
    // would be offered it first.
    std::vector<int> lines;
    for (int i = 0; i < 2; i++) {
        const int fd = Dial(address);
        ASSERT_GE(fd, 0);
        std::string got;
        ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
        ASSERT_TRUE(Has(got, kInSession)) << got << "\n" << host.Log();
        lines.push_back(fd);
    }
    for (int fd : lines)
        close(fd);
    ASSERT_TRUE(WaitForCount(host, " detached: ", 2)) << host.Log();
    ASSERT_TRUE(ThreadsDropTo(host, baseline + 2)) << ThreadsOf(host.Pid()) << " threads\n"
                                                   << host.Log();
    const int fd = Dial(address);
    ASSERT_GE(fd, 0);
    (void)!write(fd, "attach 1\r\n", 10);
    std::string got;
    ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
    EXPECT_TRUE(Has(got, kInSession)) << got << "\n" << host.Log();
    (void)!write(fd, "echo back-$((6*7))\r", 19);
    ReadUntil(fd, got, [](const std::string& s) { return Has(s, "back-42"); });
    EXPECT_TRUE(Has(got, "back-42")) << got << "\n" << host.Log();
    EXPECT_TRUE(WaitForLog(host, [](const std::string& log) {
        return Has(log, "session 2 ended: no connection took it up within 15 s");
    })) << host.Log();
    EXPECT_FALSE(Has(host.Log(), "session 1 end")) << host.Log();
    close(fd);
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

} // namespace
