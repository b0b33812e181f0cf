// wdhost as a listener, as an administrator runs it: a connection from
// another user is refused on the Unix-domain socket and on loopback TCP and
// one from the host's own user gets its session; --allow-remote without a
// login program does not start; --max-sessions holds under twice as many
// connections at once and gives its slots back; the log's lines; a burst
// above the descriptor limit and a thread limit each refuse sessions but
// never end the listener; a churn of connections leaves threads,
// descriptors and mappings where they were; SIGHUP ends every session and
// its child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);
constexpr uid_t kNobody = 65534;

// The sanitizers' runtimes need descriptors of their own (a check of a
// pointer opens a pipe) and keep freed memory in quarantine: under them the
// descriptor limit and memory figures say nothing about the host.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a session's program writes first, and what a refused connection reads.
const char kInSession[] = "in-session";
const char kRefusedUser[] = "wdhost: connection refused: not the user this host serves";
const char kRefusedFull[] = "wdhost: all sessions are in use; try again later";

std::vector<std::string> HostCommand(const std::string& listen, std::vector<std::string> more) {
    std::vector<std::string> args = {WDHOST_PATH, "--driver", WDVT420_PATH, "--listen", listen};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> command) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> args = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                     "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// wdhost (possibly under setpriv or prlimit) in a child process, its
// standard error read line by line.
class Host {
  public:
    // True once it says where it listens; false if it ended first.
    bool Start(const std::vector<std::string>& command) {
        if (!Launch(command))
            return false;
        std::string line;
        while (ReadLine(line)) {
            if (sscanf(line.c_str(), "wdhost: listening on port %u", &port_) == 1)
                return true;
            if (line.rfind("wdhost: listening on unix:", 0) == 0)
                return true;
        }
        return false;
    }

    // Starts it without waiting for a word.
    bool Launch(const std::vector<std::string>& command) {
        int err[2];
        if (pipe(err) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            std::vector<std::string> args = command;
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        return true;
    }

    bool ReadLine(std::string& line) {
        line.clear();
        auto deadline = Clock::now() + kHangBound;
        while (Clock::now() < deadline) {
            size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                all_ += line + "\n";
                return true;
            }
            struct pollfd p = {err_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(err_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffered_.append(chunk, (size_t)n);
        }
        return false;
    }

    std::string WaitForLine(const std::string& prefix) {
        std::string line;
        while (ReadLine(line))
            if (line.rfind(prefix, 0) == 0)
                return line;
        return std::string();
    }

    // Its exit status once it ends (128 + the signal that ended it).
    int Wait() {
        if (pid_ <= 0)
            return -1;
        std::string line;
        while (ReadLine(line)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int Stop(int signal = SIGTERM) {
        kill(pid_, signal);
        return Wait();
    }
    bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

    ~Host() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }

    pid_t Pid() const { return pid_; }
    unsigned Port() const { return port_; }
    const std::string& Log() const { return all_; }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    unsigned port_ = 0;
    std::string buffered_, all_;
};

// "unix:PATH" or "tcp:PORT"; a connected descriptor or -1.
int Dial(const std::string& address) {
    if (address.rfind("unix:", 0) == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", address.c_str() + 5);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(address.c_str() + 4));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from fd into got until done(got) or the far end closes; false when
// neither came within the bound.
bool ReadUntil(int fd, std::string& got, const std::function<bool(const std::string&)>& done) {
    auto deadline = Clock::now() + kHangBound;
    while (!done(got)) {
        if (Clock::now() > deadline)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return true;
        got.append(chunk, (size_t)n);
    }
    return true;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The client half of the tests with another user: run by the test program
// itself under setpriv, it dials WD_DIAL and writes what it read, until the
// host closed the connection, to descriptor 3.
TEST(DISABLED_HostServerClient, Dial) {
    const char* address = getenv("WD_DIAL");
    ASSERT_TRUE(address);
    int fd = Dial(address);
    std::string got = fd < 0 ? std::string("connect failed: ") + strerror(errno) : std::string();
    if (fd >= 0)
        ReadUntil(fd, got, [](const std::string&) { return false; });
    (void)!write(3, got.data(), got.size());
}

// What a client run as uid reads from address.
std::string DialAs(uid_t uid, const std::string& address) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "no test program";
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 3);
        setenv("WD_DIAL", address.c_str(), 1);
        std::vector<std::string> args =
            AsUser(uid, {self, "--gtest_filter=DISABLED_HostServerClient.Dial",
                         "--gtest_also_run_disabled_tests"});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string got;
    ReadUntil(out[0], got, [](const std::string&) { return false; });
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Reads the host's log until it satisfies done.
bool WaitForLog(Host& host, const std::function<bool(const std::string&)>& done) {
    std::string line;
    while (!done(host.Log()))
        if (!host.ReadLine(line))
            return false;
    return true;
}

// Reads the host's log until part has been in it n times.
bool WaitForCount(Host& host, const std::string& part, size_t n) {
    return WaitForLog(host, [&](const std::string& log) { return Count(log, part) >= n; });
}

// A directory of its own under /tmp (mode 0700, owned by owner), removed
// with what is in it.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(uid_t owner = 0) {
        char pattern[] = "/tmp/wd-server-XXXXXX";
        if (mkdtemp(pattern) && chown(pattern, owner, owner) == 0)
            path_ = pattern;
    }
    ~ScratchDirectory() {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// ---------------------------------------------------------------- who is let in

TEST(HostServer, OnlyTheHostsOwnUserGetsASessionUnlessALoginProgramRuns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "clients of another user need root";
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0711), 0); // the path is reachable, the socket not
    const std::string socketPath = scratch.Path() + "/wdhost";
    const std::vector<std::string> program = {"/bin/sh", "-c", "echo ran-as-$(id -u)"};
    struct AccessCase {
        const char* name;
        bool fUnix;
        bool fLogin; // the program given with --login
        bool fOpenSocket; // the socket's mode widened to 0666 behind the host's back
        uid_t client;
        const char* expect; // part of what the client reads
    };
    const AccessCase cases[] = {
        {"unix, own user", true, false, false, 0, "ran-as-0"},
        {"unix, another user, kept out by the mode", true, false, false, kNobody,
         "connect failed: Permission denied"},
        {"unix, another user, kept out by the credentials", true, false, true, kNobody,
         kRefusedUser},
        {"tcp, own user", false, false, false, 0, "ran-as-0"},
        {"tcp, another user", false, false, false, kNobody, kRefusedUser},
        {"tcp, another user, a login program", false, true, false, kNobody, "ran-as-0"},
    };
    for (const AccessCase& c : cases) {
        std::vector<std::string> more = {"--terminal", "basic"};
        if (c.fLogin) {
            more.insert(more.end(), {"--login", program[0], "--", program[1], program[2]});
        } else {
            more.push_back("--");
            more.insert(more.end(), program.begin(), program.end());
        }
        Host host;
        ASSERT_TRUE(host.Start(HostCommand(c.fUnix ? "unix:" + socketPath : "127.0.0.1:0", more)))
            << c.name << "\n" << host.Log();
        if (c.fOpenSocket) {
            ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
        }
        const std::string address =
            c.fUnix ? "unix:" + socketPath : "tcp:" + std::to_string(host.Port());
        std::string got = DialAs(c.client, address);
        EXPECT_TRUE(Has(got, c.expect)) << c.name << ": read " << got.size() << " bytes:\n"
                                        << got << "\n" << host.Log();
        if (std::string(c.expect) == kRefusedUser) {
            EXPECT_FALSE(Has(got, "ran-as")) << c.name;
            EXPECT_FALSE(host.WaitForLine("wdhost: connection from").empty()) << host.Log();
            EXPECT_TRUE(Has(host.Log(), "(user 65534) refused: user 65534 is not the host's user 0"))
                << host.Log();
        }
        EXPECT_EQ(host.Stop(), 0) << c.name;
        EXPECT_FALSE(Has(host.Log(), "session 1 start") && std::string(c.expect) != "ran-as-0")
            << c.name << ": a session started\n" << host.Log();
    }
}

TEST(HostServer, AllowRemoteWithoutALoginProgramDoesNotStart) {
    struct StartCase {
        const char* name;
        uid_t user;
        std::vector<std::string> arguments;
        bool fStarts;
        const char* says; // part of standard error
    };
    const std::vector<StartCase> cases = {
        {"root with a command", 0, {"--allow-remote", "--", "/bin/sh"}, false, "login program"},
        {"another user without --login", kNobody, {"--allow-remote"}, false, "--login PROGRAM"},
        {"both --login and --insecure-no-login", 0,
         {"--allow-remote", "--login", "/bin/login", "--insecure-no-login"}, false, "exclude"},
        {"root, /bin/login by default", 0, {"--allow-remote"}, true, "listening on port"},
        {"a login program", kNobody, {"--allow-remote", "--login", "/bin/login"}, true,
         "listening on port"},
        {"said to be insecure", 0, {"--allow-remote", "--insecure-no-login", "--", "/bin/sh"}, true,
         "--insecure-no-login: anyone who can connect to 127.0.0.1:0 gets /bin/sh as user 0 "
         "without proving who they are"},
    };
    for (const StartCase& c : cases) {
        if (c.user != geteuid() && geteuid() != 0)
            continue;
        std::vector<std::string> command = HostCommand("127.0.0.1:0", c.arguments);
        if (c.user != geteuid())
            command = AsUser(c.user, command);
        Host host;
        EXPECT_EQ(host.Start(command), c.fStarts) << c.name << "\n" << host.Log();
        const int status = c.fStarts ? host.Stop() : host.Wait();
        EXPECT_EQ(status, c.fStarts ? 0 : 2) << c.name << "\n" << host.Log();
        EXPECT_TRUE(Has(host.Log(), c.says)) << c.name << "\n" << host.Log();
    }
}

// ---------------------------------------------------------------- slots and the log

TEST(HostServer, MaxSessionsHoldsUnderTwiceAsManyConnectsAndSlotsComeBack) {
    constexpr unsigned kSlots = 3;
    Host host;
    // The terminal is asked for its attributes; these clients never finish
    // the answer, and their sessions go on after the wait for it.
    ASSERT_TRUE(host.Start(HostCommand(
        "127.0.0.1:0", {"--max-sessions", std::to_string(kSlots), "--detach-timeout", "0",
                        "--", "/bin/sh", "-c",
                        std::string("echo ") + kInSession + "; exec sleep 600"})))
        << host.Log();
    const std::string address = "tcp:" + std::to_string(host.Port());
    for (int round = 0; round < 2; round++) {
        std::vector<int> clients;
        for (unsigned i = 0; i < 2 * kSlots; i++) {
            int fd = Dial(address);
            ASSERT_GE(fd, 0);
            (void)!write(fd, "\x1b[?6", 4);
            clients.push_back(fd);
        }
        std::vector<int> admitted;
        unsigned refused = 0;
        for (int fd : clients) {
            std::string got;
            ASSERT_TRUE(ReadUntil(fd, got, [](const std::string& s) {
                return Has(s, kInSession) || Has(s, "\r\n");
            }));
            if (Has(got, kInSession)) {
                admitted.push_back(fd);
            } else {
                EXPECT_EQ(got, std::string(kRefusedFull) + "\r\n");
                std::string rest;
                ReadUntil(fd, rest, [](const std::string&) { return false; });
                EXPECT_EQ(rest, "") << "a refused connection is closed";
                ++refused;
                close(fd);
            }
        }
        EXPECT_EQ(admitted.size(), kSlots) << host.Log();
        EXPECT_EQ(refused, kSlots) << host.Log();
        // Leaving gives the slots back: the next round is the same.
        for (int fd : admitted)
            close(fd);
        ASSERT_TRUE(WaitForCount(host, " end: ", (round + 1) * kSlots)) << host.Log();
    }
    EXPECT_EQ(host.Stop(), 0);
}

TEST(HostServer, EverySessionIsLoggedAtItsStartAndEndInTheLogFile) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string logPath = scratch.Path() + "/log";
    Host host;
    ASSERT_TRUE(host.Launch(HostCommand(
        "127.0.0.1:0", {"--log", logPath, "--terminal", "basic", "--", "/bin/sh", "-c",
                        "read line; echo got-$line; exit 3"})));
    // Where it listens is said in the file too.
    unsigned port = 0;
    for (auto deadline = Clock::now() + kHangBound; !port && Clock::now() < deadline;) {
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line) && sscanf(line.c_str(), "wdhost: listening on port %u", &port) != 1) {
        }
        if (!port)
            usleep(20000);
    }
    ASSERT_NE(port, 0u);
    for (int i = 0; i < 2; i++) {
        int fd = Dial("tcp:" + std::to_string(port));
        ASSERT_GE(fd, 0);
        (void)!write(fd, "abc\r", 4);
        std::string got;
        ReadUntil(fd, got, [](const std::string&) { return false; });
        EXPECT_TRUE(Has(got, "got-abc")) << got;
        close(fd);
    }
    EXPECT_EQ(host.Stop(), 0);
    std::ifstream in(logPath);
    std::stringstream contents;
    contents << in.rdbuf();
    const std::string log = contents.str();
    // The line of session n that starts with "wdhost: session n what: peer
    // 127.0.0.1:", with the port taken off; empty when there is none.
    auto lineOf = [&](int n, const std::string& what) {
        const std::string prefix =
            "wdhost: session " + std::to_string(n) + " " + what + ": peer 127.0.0.1:";
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
            if (at != 0 && log[at - 1] != '\n')
                continue;
            size_t digits = at + prefix.size(), end = log.find('\n', digits);
            size_t rest = log.find_first_not_of("0123456789", digits);
            if (rest == digits || end == std::string::npos)
                return std::string();
            return log.substr(rest, end - rest);
        }
        return std::string();
    };
    const std::string who = " (user " + std::to_string(geteuid()) +
                            "), program /bin/sh -c read line; echo got-$line; exit 3";
    for (int number : {1, 2}) {
        EXPECT_EQ(lineOf(number, "start"), who) << log;
        const std::string end = lineOf(number, "end");
        ASSERT_EQ(end.rfind(who + ", exit status 3, bytes in ", 0), 0u) << log;
        unsigned long in = 0, out = 0, seconds = 0, milliseconds = 0;
        char unit[4] = {};
        ASSERT_EQ(sscanf(end.c_str() + who.size(), ", exit status 3, bytes in %lu, bytes out %lu, %lu.%3lu %3s",
                         &in, &out, &seconds, &milliseconds, unit),
                  5)
            << end;
        EXPECT_EQ(std::string(unit), "s") << end;
        EXPECT_EQ(in, 4u) << "the bytes the client typed: " << end;
        EXPECT_GT(out, 20u) << "the screen the session sent: " << end;
    }
    EXPECT_EQ(Count(host.Log(), "session"), 0u) << "the log went to the file\n" << host.Log();
}

// ---------------------------------------------------------------- running short

TEST(HostServer, ABurstAboveTheDescriptorLimitDoesNotEndTheListener) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer's runtime fails first without descriptors";
    constexpr unsigned kLimit = 40;
    Host host;
    std::vector<std::string> command = {"prlimit", "--nofile=" + std::to_string(kLimit)};
    for (const std::string& word :
         HostCommand("127.0.0.1:0", {"--terminal", "basic", "--detach-timeout", "0", "--",
                                     "/bin/sh", "-c",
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
    // Some get a session, some are refused for want of descriptors, the rest
    // wait in the queue while the listener backs off.
    ASSERT_TRUE(WaitForCount(host, "accepting a connection: Too many open files", 1)) << host.Log();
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

// A user id of this test's own, so that the thread limit counts nobody
// else's processes.
uid_t LoneUser() { return 50000 + (uid_t)(getpid() % 10000); }

TEST(HostServer, OutOfThreadsOneSessionIsRefusedAndTheOthersGoOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a host of another user needs root";
    const uid_t user = LoneUser();
    ScratchDirectory scratch(user);
    ASSERT_FALSE(scratch.Path().empty());
    const std::string socketPath = scratch.Path() + "/wdhost";
    Host host;
    std::vector<std::string> command = {"prlimit", "--nproc=40"};
    for (const std::string& word :
         HostCommand("unix:" + socketPath, {"--terminal", "basic", "--detach-timeout", "0", "--",
                                            "/bin/sh", "-c",
                                            std::string("echo ") + kInSession + "; exec /bin/sh"}))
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

TEST(HostServer, AChurnOfConnectionsLeavesNothingBehind) {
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
            if (!WaitForLog(host, [&](const std::string& log) { return Count(log, " end: ") >= served; }))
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
    const Holdings before = settled(HoldingsOf(host.Pid()));
    ASSERT_TRUE(churn(400)) << host.Log();
    const Holdings after = settled(before);
    EXPECT_EQ(after.Threads, before.Threads) << Describe(before) << " before, " << Describe(after);
    EXPECT_EQ(after.Fds, before.Fds) << Describe(before) << " before, " << Describe(after);
    // A session kept would keep two mappings (its stack and guard page).
    if (!kSanitized) {
        EXPECT_LE(after.Mappings, before.Mappings + 8) << Describe(before) << " before, " << Describe(after);
        EXPECT_LE(after.RssKiB, before.RssKiB + 4096) << Describe(before) << " before, " << Describe(after);
    }
    EXPECT_EQ(host.Stop(), 0);
}

// ---------------------------------------------------------------- signals

TEST(HostServer, SighupEndsEverySessionAndItsChildEvenOneThatIgnoresIt) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string pidFile = scratch.Path() + "/child";
    Host host;
    ASSERT_TRUE(host.Start(HostCommand(
        "127.0.0.1:0", {"--terminal", "basic", "--", "/bin/sh", "-c",
                        "trap '' HUP; echo $$ > " + pidFile + "; echo " + kInSession +
                            "; exec sleep 600"})))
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
