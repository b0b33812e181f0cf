// The program's terminal under wdhost on the user's terminal: its input
// takes UTF-8 (the console's keyboard sends it, whatever the user's terminal
// does), and what the user typed before wdhost started reaches it.
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

TEST(InputModes, TheProgramGetsUtf8InputAndTheTypeAhead) {
    int master = -1, slave = -1;
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // Typed before wdhost runs: it waits in the terminal's input.
    ASSERT_EQ(write(master, "ahead\r", 6), 6);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; fd++)
            dup2(slave, fd);
        close(master);
        execl(WDHOST_PATH, WDHOST_PATH, "--driver", WDVT420_PATH, "--terminal", "basic", "--",
              "/bin/sh", "-c",
              "stty -a | tr ' ' '\\n' | grep -x -- '-\\{0,1\\}iutf8' | sed 's/^/mode:/'; "
              "read line; echo \"got:$line\"",
              (char*)nullptr);
        _exit(127);
    }
    close(slave);
    vtmodel::Screen screen(24, 80);
    auto shows = [&](const std::string& text) {
        for (unsigned row = 0; row < screen.Rows(); row++)
            if (screen.RowText(row).find(text) != std::string::npos)
                return true;
        return false;
    };
    for (auto deadline = Clock::now() + kHangBound; !shows("got:") && Clock::now() < deadline;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0)
            break;
        screen.Feed(chunk, (size_t)n);
    }
    EXPECT_TRUE(shows("mode:iutf8")) << screen.Dump();
    EXPECT_TRUE(shows("got:ahead")) << screen.Dump();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
}

} // namespace
