// wdcensus: what a listening wdhost holds, counted from /proc: threads,
// descriptors, mappings, resident and virtual memory.
//
//   wdcensus --idle N[,N...]  sessions whose program waits and prints nothing
//                             after its first line; the census at each N,
//                             per session over the listener alone, and after
//                             every connection has gone.
//   wdcensus --churn N        N connections one after another, a few at a
//                             time (--at-once K, 8), each session's program
//                             printing one line and ending; the census at
//                             the start, after a warm-up (1,000, or a
//                             quarter), halfway and at the end.
//
//   [--at-once K] [--wdhost PATH] [--driver PATH] [-- WDHOST-OPTION...]
//
// A session the host refuses (its limit, or the machine's: threads, process
// ids, mappings, descriptors) ends the idle run at that number: its reason
// is printed with the machine's limits, and the sessions already running
// must still be there. Exit status 0 when every census is taken and no
// session was lost (the churn: the end back at halfway's figures), 1
// otherwise, 2 for bad use.
#include "tools/procfs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Census {
    long Threads = 0, Fds = 0, Maps = 0, RssKiB = 0, VszKiB = 0;
};

Census Take(pid_t pid) {
    Census c;
    c.Threads = tools::ProcNumber(pid, "status", "Threads:");
    c.RssKiB = tools::ProcNumber(pid, "status", "VmRSS:");
    c.VszKiB = tools::ProcNumber(pid, "status", "VmSize:");
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    if (DIR* d = opendir(path)) {
        while (struct dirent* e = readdir(d))
            c.Fds += e->d_name[0] != '.';
        closedir(d);
    }
    snprintf(path, sizeof path, "/proc/%d/maps", (int)pid);
    if (FILE* f = fopen(path, "r")) {
        int ch;
        while ((ch = fgetc(f)) != EOF)
            c.Maps += ch == '\n';
        fclose(f);
    }
    return c;
}

void Print(const char* what, const Census& c) {
    printf("%-28s threads %6ld  fds %6ld  mappings %6ld  resident %8ld KiB  virtual %10ld KiB\n",
           what, c.Threads, c.Fds, c.Maps, c.RssKiB, c.VszKiB);
}

void PrintPerSession(const Census& c, const Census& base, long sessions) {
    if (sessions <= 0)
        return;
    printf(
        "%-28s threads %6.2f  fds %6.2f  mappings %6.2f  resident %8.1f KiB  virtual %10.0f KiB\n",
        "  per session", (double)(c.Threads - base.Threads) / sessions,
        (double)(c.Fds - base.Fds) / sessions, (double)(c.Maps - base.Maps) / sessions,
        (double)(c.RssKiB - base.RssKiB) / sessions, (double)(c.VszKiB - base.VszKiB) / sessions);
}

std::string FileText(const char* path) {
    std::string text;
    if (FILE* f = fopen(path, "r")) {
        char buffer[256];
        size_t n = fread(buffer, 1, sizeof buffer - 1, f);
        text.assign(buffer, n);
        fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The limits a session's four threads, its child, its pseudo-terminal and
// its descriptors meet.
void PrintLimits() {
    struct rlimit nproc {
    }, nofile{};
    getrlimit(RLIMIT_NPROC, &nproc);
    getrlimit(RLIMIT_NOFILE, &nofile);
    std::string load = FileText("/proc/loadavg");
    size_t slash = load.find('/');
    std::string tasks = slash == std::string::npos
                            ? "?"
                            : load.substr(slash + 1, load.find(' ', slash) - slash - 1);
    printf("limits: threads-max %s, pid_max %s (%s tasks on the machine now), "
           "vm.max_map_count %s, kernel.pty.max %s (%s in use), RLIMIT_NPROC %ld, "
           "RLIMIT_NOFILE %ld\n",
           FileText("/proc/sys/kernel/threads-max").c_str(),
           FileText("/proc/sys/kernel/pid_max").c_str(), tasks.c_str(),
           FileText("/proc/sys/vm/max_map_count").c_str(),
           FileText("/proc/sys/kernel/pty/max").c_str(),
           FileText("/proc/sys/kernel/pty/nr").c_str(),
           nproc.rlim_cur == RLIM_INFINITY ? -1L : (long)nproc.rlim_cur,
           nofile.rlim_cur == RLIM_INFINITY ? -1L : (long)nofile.rlim_cur);
}

struct Host {
    pid_t Pid = -1, Relay = -1;
    unsigned Port = 0;
};

// wdhost on a free loopback port; its standard error tells the port, and
// the rest of it is passed on (the log's session lines left out unless they
// tell of an error).
bool StartHost(const std::vector<std::string>& args, Host& host) {
    int errPipe[2];
    if (pipe(errPipe) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    std::vector<std::string> copy = args;
    std::vector<char*> cargs;
    for (std::string& a : copy)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const int rc = posix_spawn(&host.Pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(errPipe[1]);
    if (rc != 0) {
        close(errPipe[0]);
        fprintf(stderr, "wdcensus: cannot start %s\n", cargs[0]);
        return false;
    }
    FILE* err = fdopen(errPipe[0], "r");
    char line[512];
    while (!host.Port && fgets(line, sizeof line, err))
        if (sscanf(line, "wdhost: listening on port %u", &host.Port) != 1)
            fputs(line, stderr);
    if (!host.Port) {
        fprintf(stderr, "wdcensus: wdhost did not listen\n");
        kill(host.Pid, SIGTERM);
        waitpid(host.Pid, nullptr, 0);
        fclose(err);
        return false;
    }
    host.Relay = fork();
    if (host.Relay == 0) {
        while (fgets(line, sizeof line, err))
            if (strncmp(line, "wdhost: session ", 16) != 0 || strstr(line, ", error: "))
                fputs(line, stderr);
        _exit(0);
    }
    fclose(err);
    return true;
}

void StopHost(Host& host) {
    kill(host.Pid, SIGTERM);
    waitpid(host.Pid, nullptr, 0);
    if (host.Relay > 0)
        waitpid(host.Relay, nullptr, 0);
}

int Connect(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until the host's threads have stayed the same for a second (its
// sessions and their threads gone or settled), at most limitSeconds.
Census Settle(pid_t pid, unsigned limitSeconds, long wantThreads = -1) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(limitSeconds);
    Census last = Take(pid);
    int steady = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Census now = Take(pid);
        steady = now.Threads == last.Threads && now.Fds == last.Fds ? steady + 1 : 0;
        last = now;
        if (steady >= 4 && (wantThreads < 0 || now.Threads <= wantThreads))
            break;
    }
    return last;
}

struct Conn {
    int Fd = -1;
    std::string Seen; // what came so far, the first 256 bytes
};

// Reads what is there without waiting; false when the connection ended.
bool Drain(Conn& c) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(c.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0)
            return true;
        if (c.Seen.size() < 256)
            c.Seen.append(buffer, std::min<size_t>((size_t)n, 256 - c.Seen.size()));
    }
}

// The host's one line of refusal, or what the connection showed.
std::string Reason(const Conn& c) {
    size_t at = c.Seen.find("wdhost: ");
    if (at == std::string::npos)
        return c.Seen.empty() ? "closed without a word" : "closed before its first line";
    std::string text = c.Seen.substr(at);
    return text.substr(0, text.find_first_of("\r\n"));
}

std::vector<std::string> HostArgs(const std::string& wdhost, const std::string& driver,
                                  unsigned maxSessions, const std::vector<std::string>& extra,
                                  const std::string& script) {
    std::vector<std::string> args = {wdhost,
                                     "--driver",
                                     driver,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--max-sessions",
                                     std::to_string(maxSessions),
                                     "--detach-timeout",
                                     "0",
                                     "--terminal",
                                     "vt420"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", script});
    return args;
}

int RunIdle(std::vector<unsigned> marks, unsigned atOnce, const std::vector<std::string>& args) {
    std::sort(marks.begin(), marks.end());
    Host host;
    if (!StartHost(args, host))
        return 1;
    PrintLimits();
    const Census base = Settle(host.Pid, 5);
    Print("listening, no session", base);
    std::vector<Conn> conns;
    conns.reserve(marks.back());
    std::string refusal;
    size_t ready = 0; // conns[0, ready) have shown their first line
    size_t mark = 0;
    bool fLost = false;
    while (ready < marks.back() && refusal.empty()) {
        // Up to atOnce connections waiting for their first line, none
        // beyond the next census.
        const size_t next = mark < marks.size() ? marks[mark] : marks.back();
        while (conns.size() < next && conns.size() < ready + atOnce) {
            int fd = Connect(host.Port);
            if (fd < 0) {
                refusal = std::string("connect: ") + strerror(errno);
                break;
            }
            conns.push_back(Conn{fd, {}});
        }
        if (ready == conns.size())
            break;
        std::vector<struct pollfd> fds;
        for (size_t i = ready; i < conns.size(); ++i)
            fds.push_back({conns[i].Fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 30000) <= 0) {
            refusal = "no session showed its first line within 30 s";
            break;
        }
        for (size_t i = ready; i < conns.size(); ++i) {
            if (!fds[i - ready].revents)
                continue;
            if (!Drain(conns[i]) && refusal.empty())
                refusal = "session " + std::to_string(i + 1) + ": " + Reason(conns[i]);
        }
        // In order, so that the first ready ones are counted.
        while (ready < conns.size() && conns[ready].Seen.find("idle") != std::string::npos)
            ++ready;
        if (mark < marks.size() && ready == marks[mark]) {
            const Census c = Settle(host.Pid, 10);
            Print((std::to_string(ready) + " idle sessions").c_str(), c);
            PrintPerSession(c, base, (long)ready);
            ++mark;
        }
    }
    if (!refusal.empty()) {
        printf("stopped at %zu idle sessions: %s\n", ready, refusal.c_str());
        PrintLimits();
        const Census c = Settle(host.Pid, 10);
        Print((std::to_string(ready) + " idle sessions").c_str(), c);
        PrintPerSession(c, base, (long)ready);
    }
    // Every session that had started must still be there.
    size_t gone = 0;
    for (size_t i = 0; i < ready; ++i)
        gone += !Drain(conns[i]);
    const bool fHostAlive = waitpid(host.Pid, nullptr, WNOHANG) == 0;
    printf("%zu of %zu sessions still running, the host %s\n", ready - gone, ready,
           fHostAlive ? "still serving" : "GONE");
    fLost = gone != 0 || !fHostAlive;
    for (Conn& c : conns)
        close(c.Fd);
    if (fHostAlive) {
        const Census after = Settle(host.Pid, 120, base.Threads + 2);
        Print("every connection closed", after);
    }
    StopHost(host);
    return fLost || mark < marks.size() ? 1 : 0;
}

int RunChurn(unsigned total, unsigned atOnce, const std::vector<std::string>& args) {
    Host host;
    if (!StartHost(args, host))
        return 1;
    const Census start = Settle(host.Pid, 5);
    Print("start", start);
    const unsigned warmUp = std::max(1u, std::min(total / 4, std::max(1000u, 4 * atOnce)));
    std::vector<unsigned> marks = {warmUp, total / 2, total};
    std::vector<Census> seen;
    std::vector<Conn> open;
    unsigned started = 0, done = 0, failed = 0;
    std::string firstFailure;
    size_t mark = 0;
    const Clock::time_point begin = Clock::now();
    while (done < total) {
        // Each mark is taken with nothing running, so that it shows what is
        // kept after sessions, not what running ones hold.
        const unsigned limit = mark < marks.size() ? marks[mark] : total;
        while (started < limit && open.size() < atOnce) {
            int fd = Connect(host.Port);
            if (fd < 0) {
                ++failed;
                ++done;
                ++started;
                if (firstFailure.empty())
                    firstFailure = std::string("connect: ") + strerror(errno);
                continue;
            }
            open.push_back(Conn{fd, {}});
            ++started;
        }
        if (!open.empty()) {
            std::vector<struct pollfd> fds;
            for (Conn& c : open)
                fds.push_back({c.Fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 30000) <= 0) {
                fprintf(stderr, "wdcensus: no session ended within 30 s\n");
                break;
            }
            for (size_t i = open.size(); i-- > 0;) {
                if (!fds[i].revents || Drain(open[i]))
                    continue;
                if (open[i].Seen.find("churn") == std::string::npos) {
                    ++failed;
                    if (firstFailure.empty())
                        firstFailure = Reason(open[i]);
                }
                close(open[i].Fd);
                open.erase(open.begin() + (long)i);
                ++done;
            }
        }
        while (open.empty() && mark < marks.size() && done == marks[mark]) {
            const Census c = Settle(host.Pid, 30, start.Threads + 8);
            Print(("after " + std::to_string(done) + (mark == 0 ? " (warm-up)" : "")).c_str(), c);
            seen.push_back(c);
            ++mark;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    printf("%u connections in %.1f s (%.0f a second), %u at once, %u failed%s%s\n", done, seconds,
           done / seconds, atOnce, failed,
           firstFailure.empty() ? "" : "; the first: ", firstFailure.c_str());
    for (Conn& c : open)
        close(c.Fd);
    bool fBack = seen.size() == marks.size();
    if (fBack) {
        const Census &warm = seen[0], &half = seen[1], &end = seen[2];
        // Resident memory wanders by a few hundred KiB: which pages malloc's
        // free lists keep, which stacks the thread library keeps for reuse.
        fBack = end.Threads <= half.Threads && end.Fds <= half.Fds && end.Maps <= half.Maps &&
                end.RssKiB <= half.RssKiB + 1024;
        printf("the end against halfway: threads %+ld, fds %+ld, mappings %+ld, resident %+ld KiB: "
               "%s\n",
               end.Threads - half.Threads, end.Fds - half.Fds, end.Maps - half.Maps,
               end.RssKiB - half.RssKiB, fBack ? "back where it was" : "GROWN");
        printf("halfway against the warm-up: threads %+ld, fds %+ld, mappings %+ld, resident %+ld "
               "KiB\n",
               half.Threads - warm.Threads, half.Fds - warm.Fds, half.Maps - warm.Maps,
               half.RssKiB - warm.RssKiB);
        printf("the warm-up against the start: threads %+ld, fds %+ld, mappings %+ld, resident "
               "%+ld KiB\n",
               warm.Threads - start.Threads, warm.Fds - start.Fds, warm.Maps - start.Maps,
               warm.RssKiB - start.RssKiB);
    }
    StopHost(host);
    return fBack && failed == 0 ? 0 : 1;
}

int Usage(const char* message) {
    fprintf(stderr,
            "wdcensus: %s\nusage: wdcensus --idle N[,N...] | --churn N [--at-once K]"
            " [--wdhost PATH] [--driver PATH] [-- WDHOST-OPTION...]\n",
            message);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> idle;
    unsigned churn = 0, atOnce = 0;
    std::string wdhost = WDHOST_PATH, driver = WDVT420_PATH;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](const char* text, unsigned& out) {
            char* end = nullptr;
            unsigned long v = strtoul(text, &end, 10);
            if (!end || end == text || *end || v < 1 || v > 1000000)
                return false;
            out = (unsigned)v;
            return true;
        };
        if (arg == "--idle" && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                unsigned n;
                if (!number(list.substr(at, comma - at).c_str(), n))
                    return Usage("--idle needs session counts, 1 to 1000000, with commas");
                idle.push_back(n);
                at = comma + 1;
            }
        } else if (arg == "--churn" && i + 1 < argc) {
            if (!number(argv[++i], churn))
                return Usage("--churn needs 1 to 1000000 connections");
        } else if (arg == "--at-once" && i + 1 < argc) {
            if (!number(argv[++i], atOnce) || atOnce > 4096)
                return Usage("--at-once needs 1 to 4096");
        } else if (arg == "--wdhost" && i + 1 < argc) {
            wdhost = argv[++i];
        } else if (arg == "--driver" && i + 1 < argc) {
            driver = argv[++i];
        } else if (arg == "--") {
            extra.assign(argv + i + 1, argv + argc);
            break;
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (idle.empty() == (churn == 0))
        return Usage("give --idle or --churn");
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0); // each census as it is taken
    // Ten thousand sessions take more descriptors than a shell's default
    // limit, here and in the host, which inherits it.
    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    struct rlimit wanted = {1u << 20, 1u << 20};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0)
        setrlimit(RLIMIT_NOFILE, &files);
    if (!idle.empty()) {
        const unsigned most = *std::max_element(idle.begin(), idle.end());
        return RunIdle(idle, atOnce ? atOnce : 64,
                       HostArgs(wdhost, driver, most, extra, "printf 'idle\\n'; exec sleep 3600"));
    }
    return RunChurn(churn, atOnce ? atOnce : 8,
                    HostArgs(wdhost, driver, 4096, extra, "echo churn"));
}
