// The listener's log: its lines read as an administrator greps for them, and
// a log output nobody drains holds up no caller; what it could not take is
// counted and said once it takes lines again.
#include "host/sessionlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

TEST(SessionLogText, StartAndEndLinesSayWhoWhatAndHowItEnded) {
    EXPECT_EQ(host::SessionStartText(3, "127.0.0.1:40000 (user 1000)", "/bin/sh"),
              "session 3 start: peer 127.0.0.1:40000 (user 1000), program /bin/sh");
    host::SessionEnd end;
    end.ExitStatus = 2;
    end.BytesIn = 12;
    end.BytesOut = 3456;
    end.DurationMs = 1250;
    EXPECT_EQ(host::SessionEndText(3, "127.0.0.1:40000", "/bin/sh", end),
              "session 3 end: peer 127.0.0.1:40000, program /bin/sh, exit status 2, bytes in 12, "
              "bytes out 3456, 1.250 s");
    end.Error = "cannot start";
    EXPECT_NE(host::SessionEndText(3, "p", "q", end).find(", error: cannot start"),
              std::string::npos);
}

// Reads what the pipe holds until text appears or the (generous) bound
// passes.
bool ReadUntil(int fd, std::string& got, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[65536];
    while (got.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        got.append(buffer, (size_t)n);
    }
    return true;
}

TEST(SessionLog, AnUndrainedOutputHoldsUpNoCallerAndTheDroppedLinesAreSaid) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    std::string got;
    {
        host::SessionLog log(out);
        // Far more than the pipe holds (64 KiB) and than the queue keeps:
        // were a caller to write the output itself, it would block here for
        // good, since nothing reads the pipe yet.
        const std::string filler(100, 'x');
        const size_t lines = host::SessionLog::kMaxQueued * 4;
        for (size_t i = 0; i < lines; i++)
            log.Write("line " + std::to_string(i) + " " + filler);
        log.Write("the last line");
        ASSERT_TRUE(ReadUntil(fds[0], got, "log lines dropped")) << got.size();
        // Every line that went out is whole, and they are in order.
        EXPECT_EQ(got.rfind("wdhost: line 0 ", 0), 0u);
        size_t at = 0, expected = 0, whole = 0;
        while ((at = got.find("wdhost: line ", at)) != std::string::npos) {
            size_t end = got.find('\n', at);
            if (end == std::string::npos)
                break;
            const std::string line = got.substr(at, end - at);
            EXPECT_EQ(line.size(), std::string("wdhost: line ").size() +
                                       std::to_string(std::stoul(line.substr(13))).size() + 1 +
                                       filler.size());
            EXPECT_GE(std::stoul(line.substr(13)), expected);
            expected = std::stoul(line.substr(13)) + 1;
            whole++;
            at = end;
        }
        EXPECT_LT(whole, lines);
        // A line written once the output drains again gets through.
        log.Write("after the jam");
        ASSERT_TRUE(ReadUntil(fds[0], got, "wdhost: after the jam\n"));
    }
    fclose(out);
    close(fds[0]);
}

} // namespace
