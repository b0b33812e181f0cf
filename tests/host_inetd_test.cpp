// Connections handed over by the service manager: per-connection sessions
// under systemd-socket-activate --inetd, a listener on the socket it passes,
// a signal ending an --inetd session with its counters, and the refusals
// when nothing (or the wrong thing) was handed over.
#include "support/host_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using hosttest::Connect;
using hosttest::FreePort;
using hosttest::HostProcess;
using hosttest::ReadToEnd;
using hosttest::ReadUntil;

constexpr const char* kActivate = "/usr/bin/systemd-socket-activate";

// An ASSERT inside a helper leaves only the helper, so after a failed send the calling test runs
// on to its own next check. A short write counts as a failure too, and MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE that would kill the test program.
void Type(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
}

// The options have to come before "--", since what follows it is the program to run. The script
// stays one argument to sh -c, so its spaces and semicolons need no quoting here.
std::vector<std::string> Wdhost(std::vector<std::string> options, const std::string& script) {
    std::vector<std::string> argv = {WDHOST_PATH, "--driver", WDVT420_PATH, "--terminal", "xterm"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const char* a : {"--", "/bin/sh", "-c"})
        argv.push_back(a);
    argv.push_back(script);
    return argv;
}

TEST(Inetd, EachConnectionUnderSocketActivateIsASessionOfItsOwn) {
    ASSERT_EQ(access(kActivate, X_OK), 0) << kActivate << " (Debian's systemd package)";
    const unsigned port = FreePort();
    ASSERT_NE(port, 0u);
    // This --inetd is for the activator, which with -a starts one process per connection; the one
    // passed to Wdhost below is wdhost's own option.
    std::vector<std::string> argv = {kActivate, "-l", "127.0.0.1:" + std::to_string(port),
                                     "--inetd", "-a"};
    // The shell has to do the sum: finding inetd-42 shows that the script ran, as its text holds
    // only the expression.
    for (const std::string& a : Wdhost({"--inetd"}, "echo inetd-$((6*7)); exec cat"))
        argv.push_back(a);
    HostProcess activator;
    ASSERT_TRUE(activator.Start(argv));
    ASSERT_FALSE(activator.WaitForLine("Listening on", true).empty()) << activator.Log();

    // Both connections are open before either is read, so the two sessions run side by side.
    int first = Connect(port), second = Connect(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::string one, two;
    EXPECT_TRUE(ReadUntil(first, "inetd-42", one)) << one;
    EXPECT_TRUE(ReadUntil(second, "inetd-42", two)) << two;
    // The far end leaving ends its session (the host closes the socket);
    // the other session keeps running.
    shutdown(first, SHUT_WR);
    EXPECT_TRUE(ReadToEnd(first));
    close(first);
    Type(second, "still-here\r");
    EXPECT_TRUE(ReadUntil(second, "still-here", two)) << two;
    shutdown(second, SHUT_WR);
    EXPECT_TRUE(ReadToEnd(second));
    close(second);

    activator.Signal(SIGTERM);
    activator.Wait();
    EXPECT_EQ(activator.Log().find("wdhost:"), std::string::npos)
        << "no session complained: " << activator.Log();
}

TEST(Inetd, ASignalEndsTheSessionWithItsCounters) {
    int pair[2];
    // Close-on-exec keeps the host from inheriting pair[0]; otherwise it would hold its own far
    // end open.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HostProcess host;
    ASSERT_TRUE(host.Start(Wdhost({"--inetd"}, "echo session-up; sleep 60"), {}, pair[1]));
    // With the test's copy gone, the host's side of the pair closes when the host is done with it.
    close(pair[1]);
    std::string received;
    // The signal must find a running session, so the script's output is awaited first; its sleep
    // outlasts the rest of the test.
    ASSERT_TRUE(ReadUntil(pair[0], "session-up", received)) << host.Log();
    host.Signal(SIGTERM);
    EXPECT_NE(host.Wait(), -1);
    // Read after Wait, so that what the host writes on its way out is included.
    const std::string log = host.Log();
    EXPECT_NE(log.find("ended the session"), std::string::npos) << log;
    EXPECT_NE(log.find("bytes out"), std::string::npos) << log;
    close(pair[0]);
}

// A connection handed over proves no more than one the host accepted
// itself: without a login program only the host's own user gets the program.
TEST(Inetd, AnotherUsersConnectionIsRefusedLikeTheListenersAre) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a client of another user needs root";
    ASSERT_EQ(access(kActivate, X_OK), 0) << kActivate << " (Debian's systemd package)";
    const unsigned port = FreePort();
    ASSERT_NE(port, 0u);
    std::vector<std::string> argv = {kActivate, "-l", "127.0.0.1:" + std::to_string(port),
                                     "--inetd", "-a"};
    for (const std::string& a : Wdhost({"--inetd"}, "echo ran-as-$(id -u); sleep 1"))
        argv.push_back(a);
    HostProcess activator;
    ASSERT_TRUE(activator.Start(argv));
    ASSERT_FALSE(activator.WaitForLine("Listening on", true).empty()) << activator.Log();
    // What a client run as uid reads until the host closes the connection.
    auto readAs = [port](const char* uid) {
        // The redirection to /dev/tcp is a feature of bash, hence not sh. setpriv switches the
        // user before bash connects, so the socket belongs to that uid. timeout bounds a
        // connection that is never closed, and 2>&1 brings the tools' own errors into the result.
        const std::string command = std::string("timeout 60 setpriv --reuid=") + uid +
                                    " --regid=" + uid +
                                    " --clear-groups bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                                    std::to_string(port) + "; cat <&3' 2>&1";
        std::string got;
        if (FILE* p = popen(command.c_str(), "r")) {
            char chunk[4096];
            for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
                got.append(chunk, n);
            pclose(p);
        }
        return got;
    };
    const std::string nobody = readAs("65534");
    EXPECT_EQ(nobody.find("ran-as"), std::string::npos) << nobody;
    // The check above would also pass on empty output, as when popen fails; this one needs the
    // refusal to have arrived.
    EXPECT_NE(nobody.find("refused"), std::string::npos) << nobody;
    // The same command as the host's own user, root here, shows that the refusal depends on the
    // uid and not on the way of connecting.
    const std::string own = readAs("0");
    EXPECT_NE(own.find("ran-as-0"), std::string::npos) << own;
    activator.Signal(SIGTERM);
    activator.Wait();
}

TEST(Activation, TheListenerTakesThePassedSocket) {
    ASSERT_EQ(access(kActivate, X_OK), 0) << kActivate << " (Debian's systemd package)";
    const unsigned port = FreePort();
    ASSERT_NE(port, 0u);
    // Without --inetd and -a the launcher passes on the listening socket itself and turns into
    // wdhost by exec, so the signal and exit status below are wdhost's.
    std::vector<std::string> argv = {kActivate, "-l", "127.0.0.1:" + std::to_string(port)};
    // The shell puts in "clean" when LISTEN_FDS is unset or empty; a leaked value of 1 would print
    // env-1. This line is printed before activated-42, so it has arrived once that text is found.
    for (const std::string& a : Wdhost(
             {"--activated"}, "echo env-${LISTEN_FDS:-clean}; echo activated-$((6*7)); exec cat"))
        argv.push_back(a);
    HostProcess host;
    ASSERT_TRUE(host.Start(argv));
    // The launcher starts wdhost on the first connection, which waits on
    // the socket meanwhile.
    ASSERT_FALSE(host.WaitForLine("Listening on", true).empty()) << host.Log();
    // The second round shows that the listener goes on accepting after its first session.
    for (int session = 0; session < 2; ++session) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::string received;
        EXPECT_TRUE(ReadUntil(fd, "activated-42", received)) << received;
        EXPECT_NE(received.find("env-clean"), std::string::npos)
            << "the programs do not see the activation variables: " << received;
        if (session == 0) {
            EXPECT_EQ(host.WaitForLine("wdhost: listening on port"),
                      "wdhost: listening on port " + std::to_string(port))
                << host.Log();
        }
        close(fd);
    }
    // SIGHUP has nothing to read again: the listener ends as on SIGTERM.
    host.Signal(SIGHUP);
    EXPECT_EQ(host.Wait(), 0) << host.Log();
}

TEST(Activation, RefusedWhenNothingFitsWasHandedOver) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> environment;
        const char* message;
    };
    // In the second case LISTEN_PID names process 1, which the host started here is not, so the
    // socket count beside it must be ignored.
    const Case cases[] = {
        {{"--activated"}, {}, "no socket was passed in"},
        {{"--activated"}, {"LISTEN_PID=1", "LISTEN_FDS=1"}, "not for this process"},
        {{"--inetd"}, {}, "--inetd needs a connected socket on standard input"},
        {{"--inetd", "--activated"}, {}, "exclude each other"},
    };
    for (const Case& c : cases) {
        HostProcess host;
        // Start succeeds even for a refused combination: the refusal shows only in the exit status
        // and the log.
        ASSERT_TRUE(host.Start(Wdhost(c.options, "echo never"), c.environment));
        EXPECT_NE(host.Wait(), 0) << c.message;
        EXPECT_NE(host.Log().find(c.message), std::string::npos) << host.Log();
    }
}

} // namespace
