// A flood of keys for a program that never reads them: wdhost stops reading
// the line once a bounded amount waits for the program, so that the far end's
// writes back up in TCP instead of in the host's memory.
#include "support/host_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of a process in KiB, 0 when it cannot be read.
size_t ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

TEST(KeyFlood, AProgramThatNeverReadsHoldsUpTheLineNotTheHost) {
    hosttest::ListeningHost host;
    ASSERT_TRUE(host.Start({"--terminal", "xterm", "--", "/bin/sh", "-c",
                            "stty raw -echo; echo ready; exec sleep 600"}))
        << host.Log();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)host.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (struct sockaddr*)&address, sizeof address), 0);

    // Reads what the host sends (its screen) so that output never holds
    // anything up; true once text has come.
    std::string received;
    auto drain = [&](int timeoutMs) {
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, timeoutMs) > 0) {
            char chunk[65536];
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            received.append(chunk, (size_t)n);
            timeoutMs = 0;
        }
    };
    for (auto deadline = Clock::now() + std::chrono::seconds(60);
         received.find("ready") == std::string::npos && Clock::now() < deadline;)
        drain(200);
    ASSERT_NE(received.find("ready"), std::string::npos);
    const size_t before = ResidentKiB(host.Pid());
    ASSERT_GT(before, 0u);

    // Offer 48 MB of keys; stop once the line has taken nothing for 2 s.
    constexpr size_t kOffered = 48u << 20;
    const std::string block(65536, 'a');
    size_t sent = 0;
    while (sent < kOffered) {
        drain(0);
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0)
            break; // the line is held up
        ssize_t n = send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            break;
        if (n > 0)
            sent += (size_t)n;
    }
    const size_t after = ResidentKiB(host.Pid());
    printf("the line took %zu of %zu bytes; wdhost grew from %zu to %zu KiB\n", sent, kOffered,
           before, after);
    EXPECT_LT(sent, kOffered / 3) << "the host kept reading keys nobody takes";
    EXPECT_LT(after, before + 16 * 1024) << "the keys piled up in the host";
    close(fd);
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
