// Several hosts behind a TCP load balancer: HAProxy on loopback in front of
// two wdhost listeners spreads sessions over both; when one host stops, its
// sessions end, the other's keep running, and new sessions go to the one
// left. The configuration is the one docs/deploying.md gives.
#include "support/host_listener.h"
#include "support/host_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using hosttest::Connect;
using hosttest::FreePort;
using hosttest::HostProcess;
using hosttest::ListeningHost;
using hosttest::ReadToEnd;
using hosttest::ReadUntil;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// A session through the balancer and the host that took it ('A' or 'B',
// which its program prints; 0 when none answered).
struct Session {
    int fd = -1;
    char backend = 0;
};

Session Open(unsigned port) {
    Session session;
    session.fd = Connect(port);
    if (session.fd < 0)
        return session;
    std::string received;
    if (ReadUntil(session.fd, "-up", received)) {
        size_t at = received.find("backend-");
        if (at != std::string::npos && at + 8 < received.size())
            session.backend = received[at + 8];
    }
    return session;
}

TEST(HaproxyInFront, SessionsSpreadAndMoveToTheHostLeft) {
    ASSERT_EQ(access(kHaproxy, X_OK), 0)
        << kHaproxy << " is missing: scripts/test.sh installs Debian's haproxy";
    char dir[] = "/tmp/wdhost-haproxy-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string scratch = dir;

    ListeningHost a, b;
    // A session ends with its connection here (the balancer's connections
    // all belong to one user, who would otherwise be offered the sessions
    // left behind).
    const std::vector<std::string> program = {"--terminal",
                                              "xterm",
                                              "--detach-timeout",
                                              "0",
                                              "--",
                                              "/bin/sh",
                                              "-c",
                                              "echo backend-$WD_BACKEND-up; exec cat"};
    setenv("WD_BACKEND", "A", 1);
    ASSERT_TRUE(a.Start(program)) << a.Log();
    setenv("WD_BACKEND", "B", 1);
    ASSERT_TRUE(b.Start(program)) << b.Log();
    unsetenv("WD_BACKEND");

    const unsigned port = FreePort();
    ASSERT_NE(port, 0u);
    const std::string config = scratch + "/haproxy.cfg";
    {
        std::ofstream out(config);
        out << "global\n"
               "    maxconn 1024\n"
               "defaults\n"
               "    mode tcp\n"
               "    timeout connect 500ms\n"
               "    timeout client 1h\n"
               "    timeout server 1h\n"
               "    retries 3\n"
               "    option redispatch 1\n"
               "frontend terminals\n"
               "    bind 127.0.0.1:"
            << port
            << "\n"
               "    default_backend hosts\n"
               "backend hosts\n"
               "    balance roundrobin\n"
               "    server a 127.0.0.1:"
            << a.Port()
            << "\n"
               "    server b 127.0.0.1:"
            << b.Port() << "\n";
    }
    HostProcess haproxy;
    ASSERT_TRUE(haproxy.Start({kHaproxy, "-db", "-f", config}));

    // The first session waits for the balancer to listen.
    std::vector<Session> sessions;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        int fd = Connect(port);
        if (fd >= 0) {
            close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 6; ++i) {
        sessions.push_back(Open(port));
        ASSERT_NE(sessions.back().backend, 0) << "session " << i << "\n" << haproxy.Log();
    }
    int onA = 0, onB = 0;
    for (const Session& s : sessions)
        (s.backend == 'A' ? onA : onB)++;
    EXPECT_GE(onA, 2) << "sessions on A";
    EXPECT_GE(onB, 2) << "sessions on B";

    // A stops while its sessions run: they end, B's go on.
    EXPECT_EQ(a.Stop(), 0);
    for (Session& s : sessions) {
        if (s.backend == 'A') {
            EXPECT_TRUE(ReadToEnd(s.fd));
        } else {
            std::string received;
            ASSERT_EQ(send(s.fd, "alive\r", 6, MSG_NOSIGNAL), 6);
            EXPECT_TRUE(ReadUntil(s.fd, "alive", received)) << received;
        }
        close(s.fd);
        s.fd = -1;
    }
    // New sessions all go to B.
    for (int i = 0; i < 4; ++i) {
        Session s = Open(port);
        EXPECT_EQ(s.backend, 'B') << "new session " << i << "\n" << haproxy.Log();
        if (s.fd >= 0)
            close(s.fd);
    }

    haproxy.Signal(SIGTERM);
    haproxy.Wait();
    EXPECT_EQ(b.Stop(), 0);
    unlink(config.c_str());
    rmdir(scratch.c_str());
}

} // namespace
