// wdhost as a listener, as an administrator runs it: a connection from
// another user is refused on the Unix-domain socket and on loopback TCP and
// one from the host's own user gets its session; --allow-remote without a
// login program does not start; --max-sessions holds under twice as many
// connections at once and gives its slots back; the log's lines.
#include "support/host_server_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace hosttest;

// itself under setpriv, it dials WD_DIAL and writes what it read, until the
// host closed the connection, to descriptor 3.
TEST(DISABLED_HostServerClient, Dial) {
    // The test is disabled by name, so it runs when DialAs starts this binary again with its
    // filter. An unset WD_DIAL fails here, before anything is dialed.
    const char* address = getenv("WD_DIAL");
    ASSERT_TRUE(address);
    int fd = Dial(address);
    // A failed connect becomes ordinary text, so the caller checks one string whether the socket's
    // mode stopped the client or the host answered it, as in "connect failed: Permission denied".
    std::string got = fd < 0 ? std::string("connect failed: ") + strerror(errno) : std::string();
    // The condition is never true, so reading goes on past any first answer and also collects what
    // a session prints before the host closes.
    if (fd >= 0)
        ReadUntil(fd, got, [](const std::string&) { return false; });
    (void)!write(3, got.data(), got.size());
}

// What a client run as uid reads from address.
std::string DialAs(uid_t uid, const std::string& address) {
    // readlink does not terminate what it writes. The zeroed buffer and the byte held back from
    // the size leave a terminator even for a path that fills the rest.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "no test program";
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    // Made before the fork: the copies it may make belong to this process.
    std::vector<std::string> args =
        AsUser(uid, {self, "--gtest_filter=DISABLED_HostServerClient.Dial",
                     "--gtest_also_run_disabled_tests"});
    pid_t pid = fork();
    if (pid == 0) {
        // The result gets a descriptor of its own because gtest prints its report to standard
        // output, which would otherwise be mixed into the bytes under test.
        dup2(out[1], 3);
        setenv("WD_DIAL", address.c_str(), 1);
        // These pointers refer to the strings in args, which must stay alive and unchanged until
        // execvp.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        // _exit leaves the parent's exit handlers and copied stdio buffers alone. The parent then
        // sees end of file with no bytes and returns an empty string, which matches no expected
        // text.
        _exit(127);
    }
    // While this process holds the write end open, the pipe cannot report end of file, and the
    // read below would not finish when the client exits.
    close(out[1]);
    std::string got;
    // The pipe is drained before waitpid: a client with more output than the pipe holds would
    // block in its write, and waiting first would then hang both processes.
    ReadUntil(out[0], got, [](const std::string&) { return false; });
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return got;
}

// ---------------------------------------------------------------- who is let in

TEST(HostServer, OnlyTheHostsOwnUserGetsASessionUnlessALoginProgramRuns) {
    // Both taking on another user and the fixed "user 0" in the expected texts depend on the test
    // running as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "clients of another user need root";
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0711), 0); // the path is reachable, the socket not
    const std::string socketPath = scratch.Path() + "/wdhost";
    // The shell expands $(id -u) inside the session, so the output shows which user the program
    // really runs as, not merely that a session opened.
    const std::vector<std::string> program = {"/bin/sh", "-c", "echo ran-as-$(id -u)"};
    struct AccessCase {
        const char* name;
        bool fUnix;
        bool fLogin;      // the program given with --login
        bool fOpenSocket; // the socket's mode widened to 0666 behind the host's back
        uid_t client;
        const char* expect; // part of what the client reads
    };
    // The two refused unix cases differ in who says no. With the socket's own mode the kernel
    // fails the connect and the client reports it; with the widened mode the connect succeeds and
    // the host has to refuse. In the last case another user is let in, yet the program still runs
    // as the host's user 0.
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
        // With --login the program's path belongs to the option and its arguments follow "--",
        // giving "--login /bin/sh -- -c ...". Otherwise the whole command follows "--".
        if (c.fLogin) {
            more.insert(more.end(), {"--login", program[0], "--", program[1], program[2]});
        } else {
            more.push_back("--");
            more.insert(more.end(), program.begin(), program.end());
        }
        // A new host for each case starts with an empty log and numbers its sessions from 1, which
        // the "session 1 start" check below relies on.
        Host host;
        ASSERT_TRUE(host.Start(HostCommand(c.fUnix ? "unix:" + socketPath : "127.0.0.1:0", more)))
            << c.name << "\n"
            << host.Log();
        // This has to follow Start, since the socket file exists once the host has bound it.
        if (c.fOpenSocket) {
            ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
        }
        const std::string address =
            c.fUnix ? "unix:" + socketPath : "tcp:" + std::to_string(host.Port());
        std::string got = DialAs(c.client, address);
        EXPECT_TRUE(Has(got, c.expect)) << c.name << ": read " << got.size() << " bytes:\n"
                                        << got << "\n"
                                        << host.Log();
        if (std::string(c.expect) == kRefusedUser) {
            EXPECT_FALSE(Has(got, "ran-as")) << c.name;
            // The log comes from another process, so its connection line is waited for before the
            // text is searched for the reason.
            EXPECT_FALSE(host.WaitForLine("wdhost: connection from").empty()) << host.Log();
            EXPECT_TRUE(
                Has(host.Log(), "(user 65534) refused: user 65534 is not the host's user 0"))
                << host.Log();
        }
        EXPECT_EQ(host.Stop(), 0) << c.name;
        // This fails when a session start is logged in a case that expects no session. It catches
        // a program that was started although the client never saw its output.
        EXPECT_FALSE(Has(host.Log(), "session 1 start") && std::string(c.expect) != "ran-as-0")
            << c.name << ": a session started\n"
            << host.Log();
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
        {"both --login and --insecure-no-login",
         0,
         {"--allow-remote", "--login", "/bin/login", "--insecure-no-login"},
         false,
         "exclude"},
        {"root, /bin/login by default", 0, {"--allow-remote"}, true, "listening on port"},
        {"a login program",
         kNobody,
         {"--allow-remote", "--login", "/bin/login"},
         true,
         "listening on port"},
        {"said to be insecure",
         0,
         {"--allow-remote", "--insecure-no-login", "--", "/bin/sh"},
         true,
         "--insecure-no-login: anyone who can connect to 127.0.0.1:0 gets /bin/sh as user 0 "
         "without proving who they are"},
    };
    for (const StartCase& c : cases) {
        // Changing user takes root. Without it, the cases that run are those whose user is already
        // the current one.
        if (c.user != geteuid() && geteuid() != 0)
            continue;
        std::vector<std::string> command = HostCommand("127.0.0.1:0", c.arguments);
        if (c.user != geteuid())
            command = AsUser(c.user, command);
        Host host;
        EXPECT_EQ(host.Start(command), c.fStarts) << c.name << "\n" << host.Log();
        // A host that came up has to be told to stop and should exit with 0; one that rejected its
        // arguments ends by itself, so it is just waited for and should give 2.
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
        "127.0.0.1:0", {"--max-sessions", std::to_string(kSlots), "--detach-timeout", "0", "--",
                        "/bin/sh", "-c", std::string("echo ") + kInSession + "; exec sleep 600"})))
        << host.Log();
    const std::string address = "tcp:" + std::to_string(host.Port());
    for (int round = 0; round < 2; round++) {
        std::vector<int> clients;
        // All six connections are opened before any is read, so they compete for the three slots
        // together. Handling them one at a time would not put the limit under load.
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
                // Admitted connections stay open until all six are sorted. Closing one here could
                // free its slot and let a later connection in, upsetting the count of three and
                // three.
                admitted.push_back(fd);
            } else {
                EXPECT_EQ(got, std::string(kRefusedFull) + "\r\n");
                // After the exact refusal line nothing more may arrive; reading to the end also
                // shows that the host closes the connection itself.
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
        // The log accumulates over both rounds, so the target is 3 end lines after the first and 6
        // after the second. Without this wait the next round could dial while old sessions still
        // held their slots.
        ASSERT_TRUE(WaitForCount(host, " end: ", (round + 1) * kSlots)) << host.Log();
    }
    EXPECT_EQ(host.Stop(), 0);
}

TEST(HostServer, EverySessionIsLoggedAtItsStartAndEndInTheLogFile) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string logPath = scratch.Path() + "/log";
    Host host;
    ASSERT_TRUE(host.Launch(
        HostCommand("127.0.0.1:0", {"--log", logPath, "--terminal", "basic", "--", "/bin/sh", "-c",
                                    "read line; echo got-$line; exit 3"})));
    // Where it listens is said in the file too.
    unsigned port = 0;
    // The file is reopened on each pass because the host may not have created it yet; a failed
    // open just yields no lines. Port 0 means not found so far, and the deadline ends the search.
    for (auto deadline = Clock::now() + kHangBound; !port && Clock::now() < deadline;) {
        std::ifstream in(logPath);
        std::string line;
        while (std::getline(in, line) &&
               sscanf(line.c_str(), "wdhost: listening on port %u", &port) != 1) {
        }
        if (!port)
            usleep(20000);
    }
    ASSERT_NE(port, 0u);
    // Each client reads until its session closes before the next one dials, so the sessions are
    // numbered 1 and 2 in a known order.
    for (int i = 0; i < 2; i++) {
        int fd = Dial("tcp:" + std::to_string(port));
        ASSERT_GE(fd, 0);
        (void)!write(fd, "abc\r", 4);
        std::string got;
        ReadUntil(fd, got, [](const std::string&) { return false; });
        EXPECT_TRUE(Has(got, "got-abc")) << got;
        close(fd);
    }
    // Stopping the host first lets it finish writing, so the single read of the file below
    // includes both end lines.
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
            // A match inside a line is passed over, because a logged command could itself contain
            // the prefix.
            if (at != 0 && log[at - 1] != '\n')
                continue;
            size_t digits = at + prefix.size(), end = log.find('\n', digits);
            size_t rest = log.find_first_not_of("0123456789", digits);
            // A missing port or an unfinished line yields the empty string. Once a newline is
            // found, rest cannot lie beyond it, since a newline is not a digit, so end - rest does
            // not wrap around.
            if (rest == digits || end == std::string::npos)
                return std::string();
            return log.substr(rest, end - rest);
        }
        return std::string();
    };
    // The clients are dialed from this process, so the peer's user is the test's own effective
    // user.
    const std::string who = " (user " + std::to_string(geteuid()) +
                            "), program /bin/sh -c read line; echo got-$line; exit 3";
    for (int number : {1, 2}) {
        EXPECT_EQ(lineOf(number, "start"), who) << log;
        const std::string end = lineOf(number, "end");
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. It also guarantees that the offset who.size() used below lies inside the string.
        ASSERT_EQ(end.rfind(who + ", exit status 3, bytes in ", 0), 0u) << log;
        unsigned long in = 0, out = 0, seconds = 0, milliseconds = 0;
        char unit[4] = {};
        // For example, ", exit status 3, bytes in 4, bytes out 512, 0.042 s" gives 4, 512, 0, 42
        // and "s", which makes five conversions. The unit takes up to three characters plus a
        // terminator, filling its array of four.
        ASSERT_EQ(sscanf(end.c_str() + who.size(),
                         ", exit status 3, bytes in %lu, bytes out %lu, %lu.%3lu %3s", &in, &out,
                         &seconds, &milliseconds, unit),
                  5)
            << end;
        EXPECT_EQ(std::string(unit), "s") << end;
        // The four bytes are "abc" and the carriage return.
        EXPECT_EQ(in, 4u) << "the bytes the client typed: " << end;
        EXPECT_GT(out, 20u) << "the screen the session sent: " << end;
    }
    EXPECT_EQ(Count(host.Log(), "session"), 0u) << "the log went to the file\n" << host.Log();
}

} // namespace
