// Taking a detached session up again: wdhost listening on TCP or a
// Unix-domain socket, its program having filled the page (a letter in
// every cell, the renditions changing every few columns) and waiting. Each
// round a connection asks for the session, and the time from the connect
// until the far terminal (the VT420 model) shows the whole page as the
// console holds it is measured, with the bytes it took; the connection then
// goes and the session is detached again before the next round.
#include "host/console.h"
#include "support/host_listener.h"
#include "support/host_screen.h"
#include "support/vt420_model.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a round that hangs; nothing takes this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

// What the program writes: every cell of a columns x rows page, ending on
// the last row without a line feed (which would scroll).
std::string PageText(unsigned columns, unsigned rows) {
    static const char* const renditions[] = {"0", "1", "7", "4", "1;7"};
    std::string text;
    for (unsigned row = 0; row < rows; row++) {
        for (unsigned column = 0; column < columns; column++) {
            if (column % 10 == 0)
                text += std::string("\x1b[") + renditions[(row + column / 10) % 5] + "m";
            text += (char)('A' + (row * 7 + column) % 26);
        }
        text += "\x1b[m";
        if (row + 1 < rows)
            text += "\r\n";
    }
    return text;
}

int Connect(bool fUnix, const std::string& socketPath, unsigned port) {
    int fd = socket(fUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    if (fUnix) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        rc = connect(fd, (struct sockaddr*)&address, sizeof address);
    } else {
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, (struct sockaddr*)&address, sizeof address);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads fd into screen until it shows console's page; false on the line's
// end or after the bound. bytes counts what came; firstEscape is when the
// driver's first byte did (its reset of the terminal, which begins with an
// ESC; over TCP the telnet offer comes before it).
bool ReadUntilDrawn(int fd, const host::Console& console, vtmodel::Screen& screen, size_t& bytes,
                    Clock::time_point& firstEscape) {
    wdtest::HostScreenCheck check;
    const auto deadline = Clock::now() + kHangBound;
    bool fEscape = false;
    while (!check.Matches(console, screen)) {
        if (Clock::now() > deadline)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        if (!fEscape && memchr(chunk, 0x1b, (size_t)n)) {
            fEscape = true;
            firstEscape = Clock::now();
        }
        bytes += (size_t)n;
        screen.Feed(chunk, (size_t)n);
    }
    return true;
}

// What comes within ms of quiet: after the page is whole, nothing should.
size_t Drain(int fd, int ms) {
    size_t bytes = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return bytes;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return bytes;
        bytes += (size_t)n;
    }
}

void TakeUp(benchmark::State& state, bool fUnix) {
    const unsigned columns = (unsigned)state.range(0), rows = (unsigned)state.range(1);
    char pattern[] = "/tmp/wd-attach-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("cannot make a scratch directory");
        return;
    }
    const std::string dir = pattern, pagePath = dir + "/page", socketPath = dir + "/socket";
    const std::string page = PageText(columns, rows);
    std::ofstream(pagePath) << page;
    // The console as the session's holds it: the terminal's line discipline
    // turns each LF into CR LF on the way.
    host::Console console(columns, rows);
    std::string written;
    for (char c : page)
        written += c == '\n' ? std::string("\r\n") : std::string(1, c);
    console.Write(written.data(), written.size());

    hosttest::ListeningHost host;
    const std::string size = std::to_string(columns) + "x" + std::to_string(rows);
    if (!host.Start({"--terminal", "vt420", "--size", size, "--", "/bin/sh", "-c",
                     "cat " + pagePath + "; exec cat > /dev/null"},
                    fUnix ? "unix:" + socketPath : "127.0.0.1:0")) {
        state.SkipWithError("wdhost did not start");
        (void)!system(("rm -rf '" + dir + "'").c_str());
        return;
    }
    // The session's first line draws the page as the program writes it,
    // then goes: the session is detached.
    {
        int fd = Connect(fUnix, socketPath, host.Port());
        vtmodel::Screen screen;
        size_t bytes = 0;
        Clock::time_point firstEscape;
        bool fDrawn = fd >= 0 && ReadUntilDrawn(fd, console, screen, bytes, firstEscape);
        if (fd >= 0)
            close(fd);
        if (!fDrawn || host.WaitForLine("wdhost: session 1 detached").empty()) {
            state.SkipWithError("the first session did not show its page");
            (void)!system(("rm -rf '" + dir + "'").c_str());
            return;
        }
    }
    const std::string request = "attach 1\r\n";
    size_t total = 0, most = 0, after = 0;
    double firstMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        int fd = Connect(fUnix, socketPath, host.Port());
        if (fd < 0 || write(fd, request.data(), request.size()) != (ssize_t)request.size()) {
            state.SkipWithError("cannot connect");
            break;
        }
        vtmodel::Screen screen;
        size_t bytes = 0;
        Clock::time_point firstEscape;
        if (!ReadUntilDrawn(fd, console, screen, bytes, firstEscape)) {
            close(fd);
            state.SkipWithError("the page was not drawn whole");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        firstMs += std::chrono::duration<double, std::milli>(firstEscape - start).count();
        after += Drain(fd, 50);
        close(fd);
        total += bytes;
        most = std::max(most, bytes);
        if (host.WaitForLine("wdhost: session 1 detached").empty()) {
            state.SkipWithError("the session was not detached again");
            break;
        }
    }
    const double rounds = (double)std::max<int64_t>(1, state.iterations());
    state.counters["reset_ms"] = firstMs / rounds;
    state.counters["bytes"] = (double)total / rounds;
    state.counters["bytes_most"] = (double)most;
    state.counters["bytes_after"] = (double)after / rounds;
    state.counters["bytes_per_cell"] = (double)total / rounds / (columns * rows);
    host.Stop();
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

void Unix(benchmark::State& state) {
    TakeUp(state, true);
}
void Tcp(benchmark::State& state) {
    TakeUp(state, false);
}

BENCHMARK(Unix)->Args({80, 24})->Args({132, 48})->UseManualTime()->Iterations(30)->Unit(
    benchmark::kMillisecond);
BENCHMARK(Tcp)->Args({80, 24})->Args({132, 48})->UseManualTime()->Iterations(30)->Unit(
    benchmark::kMillisecond);

} // namespace
