// A session recorded onto a disk that fills up (a file-size limit here):
// wdhost says so while the session still runs, keeps the cast up to its
// last whole event, and ends with a failing status though the program
// succeeded.
#include "host/cast.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHangBound = std::chrono::seconds(60);
const char kDeviceAttributes[] = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";

TEST(RecordingOnAFullDisk, IsReportedAtOnceCutToAWholeEventAndFailsTheSession) {
    constexpr rlim_t kLimit = 4096;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string cast = "/tmp/wdhost-full-" + std::to_string(getpid()) + ".cast";
    unlink(cast.c_str());
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        close(err[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit size = {kLimit, kLimit};
        setrlimit(RLIMIT_FSIZE, &size);
        execl(WDHOST_PATH, WDHOST_PATH, "--driver", WDVT420_PATH, "--line", slave.c_str(),
              "--terminal", "detect", "--lock-dir", "/tmp", "--record", cast.c_str(), "--",
              "/bin/sh", "-c",
              "echo first; sleep 1; seq 1 2000; echo written; read line; echo bye-$line",
              (char*)nullptr);
        _exit(127);
    }
    close(err[1]);
    vtmodel::Screen screen(24, 80);
    std::string received, diagnostics;
    // Reads the line and wdhost's standard error until done() holds.
    auto pump = [&](const std::function<bool()>& done) {
        for (auto deadline = Clock::now() + kHangBound; !done() && Clock::now() < deadline;) {
            struct pollfd p[2] = {{master, POLLIN, 0}, {err[0], POLLIN, 0}};
            if (poll(p, 2, 200) <= 0)
                continue;
            char chunk[4096];
            if (p[0].revents) {
                ssize_t n = read(master, chunk, sizeof chunk);
                if (n <= 0)
                    return false;
                received.append(chunk, (size_t)n);
                screen.Feed(chunk, (size_t)n);
            }
            if (p[1].revents) {
                ssize_t n = read(err[0], chunk, sizeof chunk);
                if (n > 0)
                    diagnostics.append(chunk, (size_t)n);
            }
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
    ASSERT_TRUE(pump([&] { return shows("written"); })) << screen.Dump();
    // The program waits for a line: the failure has been told already.
    EXPECT_TRUE(pump([&] { return diagnostics.find("File too large") != std::string::npos; }))
        << diagnostics;
    (void)!write(master, "ok\r", 3);
    EXPECT_TRUE(pump([&] { return shows("bye-ok"); })) << screen.Dump();
    int status = 0;
    waitpid(pid, &status, 0);
    pump([&] { return false; }); // the rest of standard error, to its end
    close(err[0]);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << diagnostics;

    std::ifstream in(cast, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(cast.c_str());
    EXPECT_LE(text.size(), (size_t)kLimit);
    host::Cast parsed;
    std::string error;
    EXPECT_TRUE(host::ParseTrace(text, parsed, error)) << error;
    // What came before the flood is kept (it came a second before it).
    ASSERT_FALSE(parsed.Events.empty());
    EXPECT_NE(parsed.Events.front().Data.find("first"), std::string::npos);
}

} // namespace
