// The end of a session on a line that stays open (a pty standing in for a
// serial line): whatever the program left, the line gets the terminal's own
// modes back and the cursor below the rows the session used, as the last
// bytes it receives.
#include "host/teardown.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

struct LineCase {
    const char* name;
    const char* terminal; // --terminal
    const char* answer;   // to the device attributes query; null: not asked
    const char* program;  // sh -c
    bool fPcTerm;         // the driver's controls reached the line
    unsigned lastUsedRow;
};

TEST(Teardown, ALineGetsItsModesBackAndTheCursorBelowTheRowsUsed) {
    const LineCase cases[] = {
        // A VT420 left in PC-Term mode with a scroll region, reverse video
        // and the cursor hidden by the program.
        {"vt420", "vt420", nullptr,
         "printf 'one\\ntwo\\n\\033[2;5r\\033[7m\\033[?25l\\033[?7l'; sleep 0.2", true, 2},
        // A modern terminal without rectangle functions (rewriting).
        {"basic", "basic", nullptr, "echo one; echo two; echo three; sleep 0.2", false, 3},
        // Nothing on the page at the end: the cursor goes home.
        {"cleared", "vt420", nullptr, "echo one; printf '\\033[H\\033[2J'; sleep 0.2", true, 0},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string slave = ptsname(master);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl(WDHOST_PATH, WDHOST_PATH, "--driver", WDVT420_PATH, "--line", slave.c_str(),
                  "--terminal", c.terminal, "--", "/bin/sh", "-c", c.program, (char*)nullptr);
            _exit(127);
        }
        std::string received;
        // Everything until wdhost has ended and the line has nothing more.
        int status = 0;
        bool fEnded = false;
        for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char chunk[4096];
                ssize_t n = read(master, chunk, sizeof chunk);
                if (n > 0) {
                    received.append(chunk, (size_t)n);
                    continue;
                }
            }
            if (fEnded)
                break;
            fEnded = waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!fEnded) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(master);
        EXPECT_TRUE(fEnded && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        host::TeardownOptions teardown;
        teardown.fPcTerm = c.fPcTerm;
        teardown.LastUsedRow = c.lastUsedRow;
        const std::string end = host::TeardownBytes(teardown);
        ASSERT_GE(received.size(), end.size());
        EXPECT_EQ(received.substr(received.size() - end.size()), end);

        // On a VT420 the line is back in its own modes.
        vtmodel::Screen screen(24, 80);
        screen.Feed(received.data(), received.size());
        EXPECT_FALSE(screen.PcTerm());
        EXPECT_FALSE(screen.KeyboardLocked());
        EXPECT_TRUE(screen.Autowrap());
        EXPECT_TRUE(screen.CursorVisible());
        EXPECT_EQ(screen.CursorRow(), c.lastUsedRow);
        EXPECT_EQ(screen.CursorColumn(), 0u);
    }
}

} // namespace
