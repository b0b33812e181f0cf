// ptyrun: runs a command on a new pseudo-terminal and drains the terminal
// side as fast as it can, as a terminal that never falls behind would. At
// the end it prints one line:
//
//   bytes=N wall_ms=N cpu_ms=N status=N
//
// bytes: what the command wrote to the terminal; wall_ms: from the start to
// the command's exit; cpu_ms: the command's own user and system time (its
// threads included, its children not), read from /proc before it is reaped;
// status: its exit status (128+N for a signal).
//
// usage: ptyrun [--size COLSxROWS] [--limit SECONDS] -- COMMAND [ARGUMENT...]
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int Usage() {
    fputs("usage: ptyrun [--size COLSxROWS] [--limit SECONDS] -- COMMAND [ARGUMENT...]\n", stderr);
    return 2;
}

// utime + stime of a process, in milliseconds; -1 when unreadable.
long long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields from the state (field 3) on: utime is field 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = atoll(field.c_str());
        if (i == 15)
            stime = atoll(field.c_str());
    }
    long ticks = sysconf(_SC_CLK_TCK);
    return (utime + stime) * 1000 / (ticks > 0 ? ticks : 100);
}

} // namespace

int main(int argc, char** argv) {
    unsigned short columns = 80, rows = 24;
    long limitSeconds = 900;
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "--size" && i + 1 < argc) {
            unsigned c = 0, r = 0;
            if (sscanf(argv[++i], "%ux%u", &c, &r) != 2 || c == 0 || r == 0 || c > 999 || r > 999)
                return Usage();
            columns = (unsigned short)c;
            rows = (unsigned short)r;
        } else if (arg == "--limit" && i + 1 < argc) {
            limitSeconds = atol(argv[++i]);
            if (limitSeconds <= 0)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (i >= argc)
        return Usage();

    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = rows;
    int master = -1;
    auto start = std::chrono::steady_clock::now();
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0) {
        perror("ptyrun: forkpty");
        return 1;
    }
    if (child == 0) {
        execvp(argv[i], argv + i);
        fprintf(stderr, "ptyrun: %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }

    // Drain until every holder of the terminal side has closed it, or the
    // command has been gone a while (a daemon it started may keep it open).
    static char buffer[1 << 16];
    unsigned long long bytes = 0;
    bool fExited = false;
    auto exitedAt = start;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now - start > std::chrono::seconds(limitSeconds)) {
            fprintf(stderr, "ptyrun: still running after %ld s: stopped\n", limitSeconds);
            kill(child, SIGKILL);
            break;
        }
        if (!fExited) {
            siginfo_t info{};
            if (waitid(P_PID, (id_t)child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child) {
                fExited = true;
                exitedAt = now;
            }
        } else if (now - exitedAt > std::chrono::seconds(2)) {
            break;
        }
        struct pollfd p {
            master, POLLIN, 0
        };
        int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            bytes += (unsigned long long)n;
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break; // EIO: nobody holds the terminal side any more
    }

    // The command's own time, read while it is a zombie, then reaped.
    siginfo_t info{};
    waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT);
    auto end = std::chrono::steady_clock::now();
    long long cpu = CpuMs(child);
    int status = 0;
    waitpid(child, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    long long wall =
        std::chrono::duration_cast<std::chrono::milliseconds>((fExited ? exitedAt : end) - start)
            .count();
    printf("bytes=%llu wall_ms=%lld cpu_ms=%lld status=%d\n", bytes, wall, cpu, code);
    close(master);
    return 0;
}
