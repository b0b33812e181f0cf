// Live sessions over TCP on loopback, with wdhost as a separate process and
// a client that plays a modern terminal: two sessions at once each get their
// own keys and output; a client that leaves in the middle of a burst ends its
// session and hangs up its child; a slow line under a child that writes a
// megabyte ends on the final screen with far fewer bytes, and an interrupt
// typed meanwhile reaches the child.
#include "support/host_listener.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

// The answer of an xterm started with "-ti vt420" to the device attributes
// query: a VT420 with rectangular editing (28).
const char kDeviceAttributes[] = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";

using Host = hosttest::ListeningHost;

// A terminal at the far end: answers the attribute query, types keys, and
// shows what the driver sent in a VT420 screen model.
class Terminal {
  public:
    bool Connect(unsigned port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (struct sockaddr*)&address, sizeof address) != 0)
            return false;
        // The host asks first; answer once the question is here.
        if (!WaitFor([&] { return received_.find("\x1b[c") != std::string::npos; }))
            return false;
        Type(kDeviceAttributes);
        return true;
    }

    void Type(const std::string& keys) { (void)!write(fd_, keys.data(), keys.size()); }

    // Reads whatever has arrived, waiting at most timeoutMs for the first byte.
    bool Pump(int timeoutMs) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return true;
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            fClosed_ = true;
            return false;
        }
        received_.append(chunk, (size_t)n);
        screen_.Feed(chunk, (size_t)n);
        return true;
    }

    // Reads until condition holds or the line closes; false when it did not
    // come within the bound.
    bool WaitFor(const std::function<bool()>& condition) {
        auto deadline = Clock::now() + kHangBound;
        while (!condition()) {
            if (fClosed_ || Clock::now() > deadline)
                return false;
            Pump(200);
        }
        return true;
    }

    // Reads until the host closes the line.
    bool WaitClosed() {
        WaitFor([] { return false; });
        return fClosed_;
    }

    bool ShowsText(const std::string& text) const {
        for (unsigned row = 0; row < screen_.Rows(); row++)
            if (screen_.RowText(row).find(text) != std::string::npos)
                return true;
        return false;
    }

    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    ~Terminal() { Close(); }

    const vtmodel::Screen& Screen() const { return screen_; }
    size_t Received() const { return received_.size(); }
    bool Closed() const { return fClosed_; }

  private:
    int fd_ = -1;
    std::string received_;
    vtmodel::Screen screen_{24, 80};
    bool fClosed_ = false;
};

TEST(LiveSession, TwoSessionsEachGetTheirOwnKeysAndOutput) {
    Host host;
    ASSERT_TRUE(host.Start({"--", "/bin/sh"})) << host.Log();
    Terminal a, b;
    ASSERT_TRUE(a.Connect(host.Port()));
    ASSERT_TRUE(b.Connect(host.Port()));
    a.Type("echo first-$((6*7))\r");
    b.Type("echo second-$((5*5))\r");
    EXPECT_TRUE(a.WaitFor([&] { return a.ShowsText("first-42"); })) << a.Screen().Dump();
    EXPECT_TRUE(b.WaitFor([&] { return b.ShowsText("second-25"); })) << b.Screen().Dump();
    EXPECT_FALSE(a.ShowsText("second")) << a.Screen().Dump();
    EXPECT_FALSE(b.ShowsText("first")) << b.Screen().Dump();
    a.Type("exit\r");
    b.Type("exit\r");
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_EQ(host.Stop(), 0);
}

// A program that passed the check at the start but cannot be started for a
// session (here a script without an interpreter line, which the system will
// not run): the person at the far end reads why on the screen before the
// line closes, not only the administrator in the log.
TEST(LiveSession, AProgramThatCannotStartIsSaidOnTheSessionsScreen) {
    char path[] = "/tmp/wd-unrunnable-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "echo never\n", 11), 11);
    close(fd);
    ASSERT_EQ(chmod(path, 0755), 0);
    Host host;
    ASSERT_TRUE(host.Start({"--", path})) << host.Log();
    Terminal t;
    ASSERT_TRUE(t.Connect(host.Port()));
    EXPECT_TRUE(t.WaitFor([&] { return t.ShowsText("Exec format error"); }))
        << t.Screen().Dump() << host.Log();
    EXPECT_TRUE(t.WaitClosed());
    EXPECT_NE(host.WaitForLine("wdhost: session 1 end:").find("Exec format error"),
              std::string::npos)
        << host.Log();
    unlink(path);
}

TEST(LiveSession, ClientLeavingInABurstEndsTheSessionAndHangsUpTheChild) {
    std::string pidFile = "/tmp/wdhost-child-" + std::to_string(getpid());
    unlink(pidFile.c_str());
    Host host;
    // With no time to wait for a new line, a broken one ends the session.
    ASSERT_TRUE(host.Start({"--stats", "--detach-timeout", "0", "--", "/bin/sh", "-c",
                            "echo $$ > " + pidFile + "; exec yes 'a line of the burst'"}))
        << host.Log();
    Terminal t;
    ASSERT_TRUE(t.Connect(host.Port()));
    ASSERT_TRUE(t.WaitFor([&] { return t.ShowsText("a line of the burst"); }));
    t.Close();
    // The session's report comes when it has closed and unloaded its
    // instance, which waits for the busy count to reach 0.
    std::string line = host.WaitForLine("runtime blocks");
    EXPECT_EQ(line, "runtime blocks     0") << host.Log();
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    bool gone = false;
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline && !gone;)
        gone = kill(child, 0) != 0 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the child " << child << " is still running";
    EXPECT_EQ(host.Stop(), 0);
    unlink(pidFile.c_str());
}

TEST(LiveSession, SlowLineEndsOnTheFinalScreenWithFewBytes) {
    Host host;
    ASSERT_TRUE(host.Start({"--baud", "9600", "--stats", "--", "/bin/sh", "-c",
                            "seq 1 150000; echo all-written; read line; echo got-$line"}))
        << host.Log();
    Terminal t;
    ASSERT_TRUE(t.Connect(host.Port()));
    auto start = Clock::now();
    ASSERT_TRUE(t.WaitFor([&] { return t.ShowsText("all-written"); })) << t.Screen().Dump();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The rows above show the end of the 900 kB of numbers.
    EXPECT_TRUE(t.ShowsText("149999")) << t.Screen().Dump();
    EXPECT_TRUE(t.ShowsText("150000")) << t.Screen().Dump();
    EXPECT_LT(t.Received(), 100000u) << "the line carried " << t.Received() << " bytes";
    printf("900 kB of output reached the final screen with %zu bytes on the line in %.1f s\n",
           t.Received(), seconds);
    t.Type("done\r");
    EXPECT_TRUE(t.WaitFor([&] { return t.ShowsText("got-done"); })) << t.Screen().Dump();
    t.Close();
    host.WaitForLine("runtime blocks");
    EXPECT_EQ(host.Stop(), 0);
}

TEST(LiveSession, InterruptDuringSlowOutputReachesTheChild) {
    Host host;
    ASSERT_TRUE(host.Start({"--baud", "9600", "--", "/bin/sh", "-c",
                            "trap 'echo interrupted; exit 0' INT; "
                            "while :; do echo 'output that keeps coming'; done"}))
        << host.Log();
    Terminal t;
    ASSERT_TRUE(t.Connect(host.Port()));
    ASSERT_TRUE(t.WaitFor([&] { return t.ShowsText("output that keeps coming"); }));
    auto sent = Clock::now();
    t.Type("\x03");
    EXPECT_TRUE(t.WaitFor([&] { return t.ShowsText("interrupted"); })) << t.Screen().Dump();
    double delay = std::chrono::duration<double>(Clock::now() - sent).count();
    printf("the interrupt showed on the terminal %.2f s after it was typed, %zu bytes so far\n",
           delay, t.Received());
    t.Close();
    EXPECT_EQ(host.Stop(), 0);
}

// A tty line (here the slave side of a pseudo-terminal pair, the test holding
// the master as the terminal), with the session recorded as a cast that
// reads back with the program's output in it.
TEST(LiveSession, TtyLineWithRecording) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string cast = "/tmp/wdhost-record-" + std::to_string(getpid()) + ".cast";
    unlink(cast.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(WDHOST_PATH, WDHOST_PATH, "--driver", WDVT420_PATH, "--line", slave.c_str(),
              "--terminal", "detect", "--lock-dir", "/tmp", "--record", cast.c_str(), "--",
              "/bin/sh", "-c", "echo recorded-$((40+2)); read line; echo bye-$line",
              (char*)nullptr);
        _exit(127);
    }
    vtmodel::Screen screen(24, 80);
    std::string received;
    auto pump = [&](const std::function<bool()>& done) {
        for (auto deadline = Clock::now() + kHangBound; !done() && Clock::now() < deadline;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            received.append(chunk, (size_t)n);
            screen.Feed(chunk, (size_t)n);
        }
        return done();
    };
    auto shows = [&](const char* text) {
        for (unsigned row = 0; row < screen.Rows(); row++)
            if (screen.RowText(row).find(text) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(pump([&] { return received.find("\x1b[c") != std::string::npos; }));
    (void)!write(master, kDeviceAttributes, sizeof kDeviceAttributes - 1);
    EXPECT_TRUE(pump([&] { return shows("recorded-42"); })) << screen.Dump();
    (void)!write(master, "ok\r", 3);
    EXPECT_TRUE(pump([&] { return shows("bye-ok"); })) << screen.Dump();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(master);

    std::ifstream in(cast);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("{\"version\": 2, \"width\": 80, \"height\": 24", 0), 0u) << text;
    EXPECT_NE(text.find("recorded-42"), std::string::npos) << text;
    EXPECT_NE(text.find("bye-ok"), std::string::npos) << text;
    unlink(cast.c_str());
}

// A stop signal on the user's terminal ends the session the ordinary way:
// the child hung up, and killed when it ignores that, reaped; the terminal
// back in its own mode; the exit status says which signal it was.
TEST(LiveSession, AStopSignalOnTheUsersTerminalEndsTheChildToo) {
    for (int stop : {SIGTERM, SIGHUP, SIGINT}) {
        char dir[] = "/tmp/wd-stop-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        const std::string pidFile = std::string(dir) + "/child";
        std::vector<std::string> args = {WDHOST_PATH,
                                         "--driver",
                                         WDVT420_PATH,
                                         "--terminal",
                                         "basic",
                                         "--",
                                         "/bin/sh",
                                         "-c",
                                         "trap '' HUP TERM INT; echo $$ > " + pidFile +
                                             "; echo in-session; exec sleep 600"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        struct termios before;
        std::string received;
        bool fSeen = false;
        for (auto deadline = Clock::now() + kHangBound; !fSeen && Clock::now() < deadline;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0)
                break;
            received.append(chunk, (size_t)n);
            fSeen = received.find("in-session") != std::string::npos;
        }
        ASSERT_TRUE(fSeen) << received;
        ASSERT_EQ(tcgetattr(master, &before), 0);
        EXPECT_FALSE(before.c_lflag & ICANON) << "the session runs in raw mode";
        pid_t child = 0;
        for (auto deadline = Clock::now() + kHangBound; !child && Clock::now() < deadline;)
            std::ifstream(pidFile) >> child;
        ASSERT_GT(child, 0);
        kill(pid, stop);
        // The line is read meanwhile so that the teardown is never held up.
        int status = 0;
        for (auto deadline = Clock::now() + kHangBound;
             waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline;) {
            struct pollfd p = {master, POLLIN, 0};
            char chunk[4096];
            if (poll(&p, 1, 50) > 0 && read(master, chunk, sizeof chunk) <= 0)
                usleep(10000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + stop)
            << strsignal(stop) << ": " << status;
        struct termios after;
        if (tcgetattr(master, &after) == 0) {
            EXPECT_TRUE(after.c_lflag & ICANON) << strsignal(stop) << ": the terminal stayed raw";
        }
        EXPECT_NE(kill(child, 0), 0)
            << strsignal(stop) << ": the child " << child << " outlived the host";
        if (kill(child, 0) == 0)
            kill(child, SIGKILL);
        close(master);
        unlink(pidFile.c_str());
        rmdir(dir);
    }
}

} // namespace
