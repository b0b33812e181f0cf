// wdhost as a listener when things run short or end: a burst above the
// descriptor limit and a thread limit each refuse sessions but never end the
// listener; a churn of connections leaves threads, descriptors and mappings
// where they were, and the memory of ended sessions is given back; SIGHUP
// ends every session and its child.
#include "support/host_server_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace hosttest;

// ---------------------------------------------------------------- running short

TEST(HostLimits, ABurstAboveTheDescriptorLimitDoesNotEndTheListener) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's runtime fails first without descriptors";
    constexpr unsigned kLimit = 40;
    Host host;
    std::vector<std::string> command = {"prlimit", "--nofile=" + std::to_string(kLimit)};
    for (const std::string& word : HostCommand(
             "127.0.0.1:0", {"--terminal", "basic", "--detach-timeout", "0", "--", "/bin/sh", "-c",
                             std::string("echo ") + kInSession + "; exec sleep 600"}))
        command.push_back(word);
    ASSERT_TRUE(host.Start(command)) << host.Log();
    const std::string address = "tcp:" + std::to_string(host.Port());
    std::vector<int> clients;
    for (unsigned i = 0; i < kLimit; i++) {
        int fd = Dial(address);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    // Some get a session; then accept(2) runs out of descriptors and the
    // listener backs off, or the line or the lookup of a peer's user does and
    // that connection is refused.
    ASSERT_TRUE(WaitForLog(host, [](const std::string& log) {
        return Has(log, "Too many open files") || Has(log, "the user it comes from cannot be told");
    })) << host.Log();
    // A peer whose user could not be looked up for want of descriptors is
    // told so, not taken for a stranger.
    std::istringstream log(host.Log());
    for (std::string line; std::getline(log, line);) {
        if (Has(line, "cannot be told")) {
            EXPECT_TRUE(Has(line, "cannot be told now: Too many open files")) << line;
        }
    }
    for (int fd : clients)
        close(fd);
    // With the burst gone, a connection gets its session again.
    std::string got;
    bool fSession = false;
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline && !fSession;) {
        int fd = Dial(address);
        ASSERT_GE(fd, 0) << host.Log();
        got.clear();
        ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
        fSession = Has(got, kInSession);
        close(fd);
    }
    EXPECT_TRUE(fSession) << got << "\n" << host.Log();
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// The soft descriptor limit (1024 on most systems) would hold only a few
// hundred sessions: the listener raises it as far as --max-sessions needs,
// within the hard limit and no further, and says at the start when the hard
// limit holds fewer sessions than asked for.
TEST(HostLimits, TheDescriptorLimitIsRaisedAsFarAsTheSessionsNeed) {
    struct Case {
        const char* Limits;   // prlimit's soft:hard
        const char* Sessions; // --max-sessions
        long Soft;            // the listener's soft limit then
        bool fWarned;
    } cases[] = {
        {"100:4000", "300", 300 * 4 + 64, false},
        {"100:400", "300", 400, true},
        {"2000:4000", "10", 2000, false}, // never lowered
    };
    for (const Case& c : cases) {
        Host host;
        std::vector<std::string> command = {"prlimit", std::string("--nofile=") + c.Limits};
        for (const std::string& word : HostCommand(
                 "127.0.0.1:0", {"--max-sessions", c.Sessions, "--", "/bin/sh", "-c", "exit"}))
            command.push_back(word);
        ASSERT_TRUE(host.Start(command)) << host.Log();
        std::ifstream limits("/proc/" + std::to_string(host.Pid()) + "/limits");
        long soft = -1;
        for (std::string line; std::getline(limits, line);)
            if (line.rfind("Max open files", 0) == 0)
                soft = std::stol(line.substr(26));
        EXPECT_EQ(soft, c.Soft) << c.Limits << " " << c.Sessions;
        EXPECT_EQ(Has(host.Log(), "will be refused"), c.fWarned) << host.Log();
        EXPECT_EQ(host.Stop(), 0) << host.Log();
    }
}

// A user id of this test's own, so that the thread limit counts nobody
// else's processes.
uid_t LoneUser() {
    return 50000 + (uid_t)(getpid() % 10000);
}

TEST(HostLimits, OutOfThreadsOneSessionIsRefusedAndTheOthersGoOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a host of another user needs root";
    const uid_t user = LoneUser();
    ScratchDirectory scratch(user);
    ASSERT_FALSE(scratch.Path().empty());
    const std::string socketPath = scratch.Path() + "/wdhost";
    Host host;
    std::vector<std::string> command = {"prlimit", "--nproc=40"};
    for (const std::string& word : HostCommand(
             "unix:" + socketPath, {"--terminal", "basic", "--detach-timeout", "0", "--", "/bin/sh",
                                    "-c", std::string("echo ") + kInSession + "; exec /bin/sh"}))
        command.push_back(word);
    ASSERT_TRUE(host.Start(AsUser(user, command))) << host.Log();
    const std::string address = "unix:" + socketPath;
    std::vector<int> sessions;
    bool fRefused = false;
    for (int i = 0; i < 40 && !fRefused; i++) {
        int fd = Dial(address);
        ASSERT_GE(fd, 0) << host.Log();
        std::string got;
        ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
        if (Has(got, kInSession)) {
            sessions.push_back(fd);
        } else {
            fRefused = true;
            close(fd);
        }
    }
    ASSERT_TRUE(fRefused) << "the limit was never reached\n" << host.Log();
    ASSERT_GE(sessions.size(), 2u) << host.Log();
    EXPECT_TRUE(host.Running());
    // The sessions that run still answer.
    for (int fd : {sessions.front(), sessions.back()}) {
        (void)!write(fd, "echo alive-$((6*7))\r", 20);
        std::string got;
        ReadUntil(fd, got, [](const std::string& s) { return Has(s, "alive-42"); });
        EXPECT_TRUE(Has(got, "alive-42")) << got << "\n" << host.Log();
    }
    for (int fd : sessions)
        close(fd);
    // The refused one was told in the log: without a thread it never
    // started; with one it ended at once with the error.
    EXPECT_TRUE(WaitForLog(host, [](const std::string& log) {
        return Has(log, "refused: peer unix") || Has(log, ", error: ");
    })) << host.Log();
    ASSERT_TRUE(WaitForLog(host, [](const std::string& log) {
        return Count(log, " end: ") == Count(log, " start: ");
    })) << host.Log();
    // What the ended sessions held is back: a new one starts.
    std::string got;
    bool fSession = false;
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline && !fSession;) {
        int fd = Dial(address);
        ASSERT_GE(fd, 0) << host.Log();
        got.clear();
        ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
        fSession = Has(got, kInSession);
        close(fd);
    }
    EXPECT_TRUE(fSession) << got << "\n" << host.Log();
    EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// ---------------------------------------------------------------- nothing kept

// What a process holds: threads, descriptors, mappings.
struct Holdings {
    unsigned Threads = 0, Fds = 0, Mappings = 0;
    unsigned long RssKiB = 0;
};

Holdings HoldingsOf(pid_t pid) {
    Holdings h;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        sscanf(line.c_str(), "Threads: %u", &h.Threads);
        sscanf(line.c_str(), "VmRSS: %lu", &h.RssKiB);
    }
    if (DIR* fds = opendir((dir + "/fd").c_str())) {
        while (struct dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.')
                h.Fds++;
        closedir(fds);
    }
    std::ifstream maps(dir + "/maps");
    while (std::getline(maps, line))
        h.Mappings++;
    return h;
}

std::string Describe(const Holdings& h) {
    return std::to_string(h.Threads) + " threads, " + std::to_string(h.Fds) + " descriptors, " +
           std::to_string(h.Mappings) + " mappings, " + std::to_string(h.RssKiB) + " KiB resident";
}

TEST(HostLimits, AChurnOfConnectionsLeavesNothingBehind) {
    Host host;
    ASSERT_TRUE(host.Start(HostCommand("127.0.0.1:0", {"--terminal", "basic", "--", "/bin/sh", "-c",
                                                       std::string("echo ") + kInSession})))
        << host.Log();
    const std::string address = "tcp:" + std::to_string(host.Port());
    unsigned served = 0;
    // Some sessions at once, then each client leaves; every session ends.
    auto churn = [&](unsigned count) {
        for (unsigned i = 0; i < count; i += 4) {
            int fds[4];
            for (int& fd : fds)
                fd = Dial(address);
            for (int fd : fds) {
                std::string got;
                if (fd >= 0)
                    ReadUntil(fd, got, [](const std::string&) { return false; });
                EXPECT_TRUE(Has(got, kInSession)) << got;
                close(fd);
            }
            served += 4;
            // The log is read as it comes: a full pipe would hold the host up.
            if (!WaitForLog(host,
                            [&](const std::string& log) { return Count(log, " end: ") >= served; }))
                return false;
        }
        return true;
    };
    // The first sessions grow what stays for every later one: the driver's
    // timer threads, the allocator's arenas, the cache of thread stacks.
    ASSERT_TRUE(churn(40)) << host.Log();
    // Each ended session thread is joined just after its end line.
    auto settled = [&](const Holdings& before) {
        Holdings now = HoldingsOf(host.Pid());
        for (auto deadline = Clock::now() + kHangBound;
             Clock::now() < deadline && (now.Threads > before.Threads || now.Fds > before.Fds);
             now = HoldingsOf(host.Pid()))
            usleep(10000);
        return now;
    };
    // The last ended sessions may still be joining: the start is taken once
    // the count of threads has held for a while.
    Holdings before = HoldingsOf(host.Pid());
    for (unsigned steady = 0, n = 0; steady < 20 && n < 6000; n++) {
        usleep(10000);
        Holdings now = HoldingsOf(host.Pid());
        steady = now.Threads == before.Threads && now.Fds == before.Fds ? steady + 1 : 0;
        before = now;
    }
    ASSERT_TRUE(churn(400)) << host.Log();
    const Holdings after = settled(before);
    EXPECT_LE(after.Threads, before.Threads) << Describe(before) << " before, " << Describe(after);
    EXPECT_LE(after.Fds, before.Fds) << Describe(before) << " before, " << Describe(after);
    // A session kept would keep two mappings (its stack and guard page).
    if (!kSanitized) {
        EXPECT_LE(after.Mappings, before.Mappings + 8)
            << Describe(before) << " before, " << Describe(after);
        EXPECT_LE(after.RssKiB, before.RssKiB + 4096)
            << Describe(before) << " before, " << Describe(after);
    }
    EXPECT_EQ(host.Stop(), 0);
}

// Many sessions at once leave their memory spread over the allocator's
// arenas when they end; the listener gives it back instead of staying at
// its peak size.
TEST(HostLimits, MemoryOfEndedSessionsIsGivenBack) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed memory for its own checks";
    Host host;
    ASSERT_TRUE(host.Start(
        HostCommand("127.0.0.1:0",
                    {"--terminal", "vt420", "--detach-timeout", "0", "--max-sessions", "200", "--",
                     "/bin/sh", "-c", std::string("echo ") + kInSession + "; exec sleep 60"})))
        << host.Log();
    const std::string address = "tcp:" + std::to_string(host.Port());
    const Holdings start = HoldingsOf(host.Pid());
    constexpr unsigned kSessions = 96;
    std::vector<int> fds;
    for (unsigned i = 0; i < kSessions; ++i)
        fds.push_back(Dial(address));
    for (int fd : fds) {
        std::string got;
        ASSERT_TRUE(ReadUntil(fd, got, [](const std::string& g) { return Has(g, kInSession); }));
        ASSERT_TRUE(Has(got, kInSession)) << got;
    }
    const Holdings peak = HoldingsOf(host.Pid());
    for (int fd : fds)
        close(fd);
    ASSERT_TRUE(WaitForCount(host, " end: ", kSessions)) << host.Log();
    // Given back within a second or so of the last end; the bound only ends
    // a host that never does.
    Holdings after = HoldingsOf(host.Pid());
    const unsigned long half = start.RssKiB + (peak.RssKiB - start.RssKiB) / 2;
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline && after.RssKiB > half;
         after = HoldingsOf(host.Pid()))
        usleep(50000);
    EXPECT_LE(after.RssKiB, half) << Describe(start) << " at the start, " << Describe(peak)
                                  << " with " << kSessions << " sessions, " << Describe(after)
                                  << " after they ended";
    EXPECT_EQ(host.Stop(), 0);
}

// ---------------------------------------------------------------- signals

TEST(HostLimits, SighupEndsEverySessionAndItsChildEvenOneThatIgnoresIt) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string pidFile = scratch.Path() + "/child";
    Host host;
    ASSERT_TRUE(
        host.Start(HostCommand("127.0.0.1:0", {"--terminal", "basic", "--", "/bin/sh", "-c",
                                               "trap '' HUP; echo $$ > " + pidFile + "; echo " +
                                                   kInSession + "; exec sleep 600"})))
        << host.Log();
    int fd = Dial("tcp:" + std::to_string(host.Port()));
    ASSERT_GE(fd, 0);
    std::string got;
    ReadUntil(fd, got, [](const std::string& s) { return Has(s, kInSession); });
    ASSERT_TRUE(Has(got, kInSession)) << got << host.Log();
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(host.Stop(SIGHUP), 0) << host.Log();
    EXPECT_TRUE(Has(host.Log(), "session 1 end:")) << host.Log();
    // Reaped by the host before it ended: no such process, not even a zombie.
    EXPECT_NE(kill(child, 0), 0) << "the child " << child << " outlived the host";
    // The line was closed.
    std::string rest;
    EXPECT_TRUE(ReadUntil(fd, rest, [](const std::string&) { return false; }));
    close(fd);
}

} // namespace
