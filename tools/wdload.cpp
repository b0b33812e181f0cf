// wdload: many concurrent TCP sessions in one wdhost process. Every session's
// child prints about RATE bytes of text per second for SECONDS seconds; each
// client reads its line into a VT420 screen model. At the end it reports the
// output bytes per second, the peak number of sessions live at once, the
// host's CPU per live session (share of one core, over the time sessions were
// actually live) and its memory per session at the peak (resident growth),
// and checks that every session ended on the child's final screen. Every
// session that did not (up to --show N of them) is printed with its final
// screen and the tail of its byte stream.
//
//   wdload [--sessions N] [--seconds S] [--rate BYTES] [--modern] [--show N]
//          [--wdhost PATH] [--driver PATH]
//
// Exit status 0 when every session ended on the right screen, 1 otherwise,
// 2 for bad use.
#include "support/vt420_model.h"
#include "tools/arguments.h"
#include "tools/procfs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr unsigned kRows = 24;
// One line of the child's output, without its newline; 76 characters.
constexpr char kLineFormat[] =
    "load line %05u abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJKLMNOPQRSTUV";
constexpr unsigned kLineBytes = 78; // with the "\r\n" the terminal driver makes of "\n"

using Clock = std::chrono::steady_clock;

// The end of a session's byte stream kept for the report of a wrong screen.
constexpr size_t kTailBytes = 2048;

struct Client {
    int fd = -1;
    vtmodel::Screen screen{kRows, 80};
    size_t bytes = 0;
    bool fOpen = true;
    bool fLive = false; // its first byte came and its line is still open
    Clock::time_point firstByte{}, closed{};
    std::string pending; // the start of an attributes query cut by a read (modern mode)
    std::string tail;    // the last bytes received, at most 2 * kTailBytes
};

// Bytes as C-style escapes where they are not printable ASCII.
std::string Escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (b == '\\') {
            out += "\\\\";
        } else if (b >= 0x20 && b < 0x7F) {
            out += (char)b;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
            if (b == '\n')
                out += '\n';
        }
    }
    return out;
}

// User plus system CPU of the process, in seconds.
double CpuSeconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    char buffer[2048];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = 0;
    const char* p = strrchr(buffer, ')'); // the name may hold spaces
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    int field = 2;
    for (const char* q = p + 1; *q; ++q) {
        if (*q == ' ') {
            ++field;
            if (field == 14)
                utime = strtoul(q + 1, nullptr, 10);
            if (field == 15) {
                stime = strtoul(q + 1, nullptr, 10);
                break;
            }
        }
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

int Usage(const char* message) {
    fprintf(stderr,
            "wdload: %s\nusage: wdload [--sessions N] [--seconds S] [--rate BYTES] [--modern]"
            " [--show N] [--wdhost PATH] [--driver PATH]\n",
            message);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    unsigned sessions = 256, seconds = 20, rate = 4096, show = 10;
    bool fModern = false;
    std::string wdhost = WDHOST_PATH, driver = WDVT420_PATH;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](unsigned& out, unsigned low, unsigned high) {
            return tools::NumberAfter(argc, argv, i, out, low, high);
        };
        if (arg == "--sessions") {
            if (!number(sessions, 1, 4096))
                return Usage("--sessions needs 1 to 4096");
        } else if (arg == "--seconds") {
            if (!number(seconds, 1, 3600))
                return Usage("--seconds needs 1 to 3600");
        } else if (arg == "--rate") {
            if (!number(rate, kLineBytes, 1 << 20))
                return Usage("--rate needs bytes per second, 78 to 1048576");
        } else if (arg == "--show") {
            if (!number(show, 0, 4096))
                return Usage("--show needs 0 to 4096");
        } else if (arg == "--modern") {
            fModern = true;
        } else if (arg == "--wdhost" && i + 1 < argc) {
            wdhost = argv[++i];
        } else if (arg == "--driver" && i + 1 < argc) {
            driver = argv[++i];
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    signal(SIGPIPE, SIG_IGN);

    const unsigned perSecond = rate / kLineBytes < 1 ? 1 : rate / kLineBytes;
    const unsigned lines = perSecond * seconds;
    // Up to 32 lines per printf, so that the children do not spend more
    // CPU on a write per line through their pseudo-terminals than the host
    // spends on all of it: a batch is one write of at most 2.5 KB. The
    // batch divides the lines of a second, so that a second's lines are
    // written in whole batches before its sleep.
    unsigned batch = std::min(perSecond, 32u);
    while (perSecond % batch)
        --batch;
    std::string numbers;
    for (unsigned k = 0; k < batch; ++k)
        numbers += k ? " $((i+" + std::to_string(k) + "))" : " $i";
    char head[256], tail[128];
    snprintf(head, sizeof head, "i=0; while [ $i -lt %u ]; do printf '%s\\n'", lines, kLineFormat);
    snprintf(tail, sizeof tail, "; i=$((i+%u)); if [ $((i %% %u)) -eq 0 ]; then sleep 1; fi; done",
             batch, perSecond);
    const std::string script = head + numbers + tail;

    // wdhost on a free loopback port; its standard error tells the port.
    int errPipe[2];
    if (pipe(errPipe) != 0)
        return Usage("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    // Each session ends with its connection: the load measures sessions, not
    // the ones left behind for their user to take up.
    std::vector<std::string> args = {wdhost,
                                     "--driver",
                                     driver,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--max-sessions",
                                     std::to_string(sessions),
                                     "--detach-timeout",
                                     "0"};
    if (!fModern) {
        args.push_back("--terminal");
        args.push_back("vt420");
    }
    args.insert(args.end(), {"--", "/bin/sh", "-c", script.c_str()});
    std::vector<char*> cargs;
    for (std::string& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t host = -1;
    if (posix_spawn(&host, wdhost.c_str(), &actions, nullptr, cargs.data(), environ) != 0) {
        fprintf(stderr, "wdload: cannot start %s\n", wdhost.c_str());
        return 1;
    }
    close(errPipe[1]);
    FILE* hostErr = fdopen(errPipe[0], "r");
    unsigned port = 0;
    char line[4096]; // a session's log line names its whole script
    while (!port && fgets(line, sizeof line, hostErr))
        if (sscanf(line, "wdhost: listening on port %u", &port) != 1)
            fputs(line, stderr);
    if (!port) {
        fprintf(stderr, "wdload: wdhost did not listen\n");
        kill(host, SIGTERM);
        waitpid(host, nullptr, 0);
        return 1;
    }
    // The rest of its standard error goes to ours, from a reader that keeps
    // the pipe from filling.
    pid_t relay = fork();
    if (relay == 0) {
        // The log's line per session start and end is left out unless it
        // tells of an error.
        while (fgets(line, sizeof line, hostErr))
            if (strncmp(line, "wdhost: session ", 16) != 0 || strstr(line, ", error: "))
                fputs(line, stderr);
        _exit(0);
    }
    fclose(hostErr);

    const long rssBefore = tools::ProcNumber(host, "status", "VmRSS:");
    const double cpuBefore = CpuSeconds(host);
    const Clock::time_point start = Clock::now();

    std::vector<Client> clients(sessions);
    for (Client& c : clients) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
            fprintf(stderr, "wdload: connect: %s\n", strerror(errno));
            c.fOpen = false;
        }
    }

    long rssPeak = rssBefore;
    size_t live = 0, livePeak = 0;
    Clock::time_point nextSample = start;
    const Clock::time_point deadline = start + std::chrono::seconds(seconds * 2 + 120);
    std::vector<char> buffer(65536);
    size_t open = sessions;
    while (open && Clock::now() < deadline) {
        std::vector<struct pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < clients.size(); ++i)
            if (clients[i].fOpen) {
                fds.push_back({clients[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        open = fds.size();
        if (!open)
            break;
        poll(fds.data(), fds.size(), 200);
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            Client& c = clients[which[k]];
            ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                c.fOpen = false;
                close(c.fd);
                c.closed = Clock::now();
                if (c.fLive) {
                    c.fLive = false;
                    --live;
                }
                continue;
            }
            if (!c.bytes) {
                c.firstByte = Clock::now();
                c.fLive = true;
                livePeak = std::max(livePeak, ++live);
            }
            c.bytes += (size_t)n;
            std::string_view got(buffer.data(), (size_t)n);
            c.tail += got;
            if (c.tail.size() > 2 * kTailBytes)
                c.tail.erase(0, c.tail.size() - kTailBytes);
            if (fModern) {
                // Answer the attributes query as a VT420-class terminal.
                std::string seen = c.pending + std::string(got);
                if (seen.find("\x1b[c") != std::string::npos) {
                    const char answer[] = "\x1b[?64;1;2;6;9;15;18;21;22;28c";
                    (void)!send(c.fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
                    c.pending.clear();
                } else {
                    c.pending = seen.size() > 2 ? seen.substr(seen.size() - 2) : seen;
                }
            }
            c.screen.Feed(got);
        }
        if (Clock::now() >= nextSample) {
            long rss = tools::ProcNumber(host, "status", "VmRSS:");
            if (rss > rssPeak)
                rssPeak = rss;
            nextSample += std::chrono::seconds(1);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuAfter = CpuSeconds(host);
    // The client's own CPU, to tell a slow host from a client that cannot
    // keep up with reading every line.
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    const double clientCpu = (double)self.ru_utime.tv_sec + self.ru_utime.tv_usec / 1e6 +
                             (double)self.ru_stime.tv_sec + self.ru_stime.tv_usec / 1e6;

    // The final screen: the last rows of the listing, and the cursor's empty
    // row at the bottom.
    std::vector<std::string> expected(kRows);
    for (unsigned r = 0; r + 1 < kRows; ++r) {
        long index = (long)lines - (long)(kRows - 1) + (long)r;
        if (index >= 0) {
            char text[128];
            snprintf(text, sizeof text, kLineFormat, (unsigned)index);
            expected[r] = text;
        }
    }
    unsigned right = 0, unfinished = 0;
    size_t totalBytes = 0;
    double liveSeconds = 0; // summed over the sessions: first byte to close (or the end)
    Clock::time_point lastStart = start;
    std::vector<size_t> wrong;
    const Clock::time_point end = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        totalBytes += c.bytes;
        if (c.bytes) {
            liveSeconds +=
                std::chrono::duration<double>((c.fOpen ? end : c.closed) - c.firstByte).count();
            lastStart = std::max(lastStart, c.firstByte);
        }
        if (c.fOpen) {
            ++unfinished;
            close(c.fd);
            wrong.push_back(i);
            continue;
        }
        bool fRight = true;
        for (unsigned r = 0; r < kRows && fRight; ++r) {
            std::string text = c.screen.RowText(r);
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            fRight = text == expected[r];
        }
        if (fRight)
            ++right;
        else
            wrong.push_back(i);
    }
    for (size_t k = 0; k < wrong.size() && k < show; ++k) {
        const Client& c = clients[wrong[k]];
        const std::string_view tail = std::string_view(c.tail).substr(
            c.tail.size() > kTailBytes ? c.tail.size() - kTailBytes : 0);
        fprintf(
            stderr,
            "wdload: session %zu %s after %zu bytes; its screen:\n%s\nthe last %zu bytes of its "
            "stream:\n%s\n\n",
            wrong[k], c.fOpen ? "did not end" : "ended on a wrong screen", c.bytes,
            c.screen.Dump().c_str(), tail.size(), Escaped(tail).c_str());
    }
    if (wrong.size() > show)
        fprintf(stderr, "wdload: %zu more sessions went wrong (--show N prints more)\n",
                wrong.size() - show);

    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    waitpid(relay, nullptr, 0);

    const double childBytes = (double)lines * kLineBytes * sessions;
    const double meanLive = liveSeconds / elapsed;
    printf("sessions                 %u (%u ended on the right screen, %u did not end)\n", sessions,
           right, unfinished);
    printf("live sessions            %zu at the peak, %.1f on average; the last started after %.1f "
           "s\n",
           livePeak, meanLive, std::chrono::duration<double>(lastStart - start).count());
    printf("elapsed                  %.1f s (%.2f times the planned %u s)\n", elapsed,
           elapsed / seconds, seconds);
    printf("child output (planned)   %.0f bytes/s in all, %.0f per live session\n",
           childBytes / elapsed, liveSeconds > 0 ? childBytes / liveSeconds : 0.0);
    printf("line output              %.0f bytes/s in all (%zu bytes), %.0f per live session\n",
           totalBytes / elapsed, totalBytes, liveSeconds > 0 ? totalBytes / liveSeconds : 0.0);
    printf("host CPU per session     %.3f%% of a core per live session\n",
           liveSeconds > 0 ? (cpuAfter - cpuBefore) / liveSeconds * 100.0 : 0.0);
    printf("client CPU               %.1f s (%.0f%% of a core over the run)\n", clientCpu,
           clientCpu / elapsed * 100.0);
    printf("host memory per session  %.0f KiB at the peak of %zu live (resident %ld KiB before, "
           "%ld KiB "
           "at the peak)\n",
           livePeak ? (double)(rssPeak - rssBefore) / livePeak : 0.0, livePeak, rssBefore, rssPeak);
    return right == sessions ? 0 : 1;
}
