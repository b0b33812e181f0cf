// wdinterrupt: how long an interrupt takes to show on a slow line. One wdhost
// session over TCP on loopback, paced at --baud, runs an interactive shell;
// the client types "cat FILE" (a large text file), and once the flood shows
// types Ctrl-C and measures the time until the shell's next prompt shows on the
// screen it reads with the VT420 model. Repeated --runs times; prints each
// time and the median.
//
//   wdinterrupt [--baud N] [--megabytes N] [--runs N] [--wdhost PATH]
//               [--driver PATH] [--tmux] [-- WDHOST-OPTIONS...]
//
// Options after "--" go to wdhost (for example "--buffers 8 --buffer-length
// 2048" for the pool wdhost has on an unpaced line). Exit status 0 when every
// prompt showed, 1 otherwise, 2 for bad use.
//
// --tmux measures tmux the same way: a tmux client (TERM=vt420, no status
// line) on a pseudo-terminal of 80x24 whose output is read at --baud (about
// 10 ms of line time at a time), its private server running the same shell.
#include "support/vt420_model.h"
#include "tools/arguments.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPrompt[] = "ready>";

int Usage(const char* message) {
    fprintf(
        stderr,
        "wdinterrupt: %s\nusage: wdinterrupt [--baud N] [--megabytes N] [--runs N] [--wdhost PATH]"
        " [--driver PATH] [--tmux] [-- WDHOST-OPTIONS...]\n",
        message);
    return 2;
}

// A text file of about megabytes MB, lines of 78 bytes.
bool WriteFile(const std::string& path, unsigned megabytes) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    const size_t lines = (size_t)megabytes * 1000000 / 78;
    for (size_t i = 0; i < lines; ++i)
        fprintf(f, "text line %08zu abcdefghijklmnopqrstuvwxyz 0123456789 ABCDEFGHIJKLMNOPQRSTU\n",
                i);
    return fclose(f) == 0;
}

class Session {
  public:
    bool Connect(unsigned port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    }
    // A tmux client on a pseudo-terminal, read at most paceBytes per 10 ms.
    bool StartTmux(const std::string& socketName, unsigned paceBytes, pid_t& client) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char slave[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, slave, sizeof slave) != 0)
            return false;
        struct winsize size {};
        size.ws_col = 80;
        size.ws_row = 24;
        ioctl(master, TIOCSWINSZ, &size);
        fd_ = master;
        paceBytes_ = paceBytes;
        const std::string command = std::string("env PS1='") + kPrompt + " ' /bin/sh -i";
        std::vector<std::string> args = {
            "/usr/bin/env", "-u",        "TMUX",        "TERM=vt420", "tmux",   "-L", socketName,
            "-f",           "/dev/null", "new-session", "-x",         "80",     "-y", "24",
            command,        ";",         "set",         "-g",         "status", "off"};
        std::vector<char*> cargs;
        for (std::string& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
        const bool fStarted =
            posix_spawn(&client, args[0].c_str(), &actions, &attr, cargs.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return fStarted;
    }
    ~Session() {
        if (fd_ >= 0)
            close(fd_);
    }
    void Type(const std::string& keys) {
        if (paceBytes_)
            (void)!write(fd_, keys.data(), keys.size());
        else
            (void)!send(fd_, keys.data(), keys.size(), MSG_NOSIGNAL);
    }
    // Reads the line until done() holds; false when the line closed or
    // timeoutSeconds passed first.
    bool Until(const std::function<bool()>& done, double timeoutSeconds) {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(timeoutSeconds));
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char chunk[65536];
            ssize_t n;
            if (paceBytes_) {
                // The line carries paceBytes_ every 10 ms.
                n = read(fd_, chunk, paceBytes_);
                usleep(10000);
            } else {
                n = recv(fd_, chunk, sizeof chunk, 0);
            }
            if (n <= 0)
                return false;
            bytes_ += (size_t)n;
            screen_.Feed(chunk, (size_t)n);
        }
        return true;
    }
    // A row that holds text; fAlone: the text and nothing after it.
    bool Shows(const char* text, bool fAlone) const {
        for (unsigned r = 0; r < screen_.Rows(); ++r) {
            std::string row = screen_.RowText(r);
            while (!row.empty() && row.back() == ' ')
                row.pop_back();
            if (fAlone ? row == text : row.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    size_t Bytes() const { return bytes_; }

  private:
    int fd_ = -1;
    unsigned paceBytes_ = 0; // a pseudo-terminal read at the line's pace
    vtmodel::Screen screen_{24, 80};
    size_t bytes_ = 0;
};

// Once the prompt shows: types "cat FILE", and Ctrl-C while the first
// screens of the flood are on their way (the host reads the whole file into
// its console within seconds). The seconds until the prompt shows again
// (-1 when it did not), and the line's byte counts before and after.
double MeasureInterrupt(Session& s, const std::string& file, size_t& before, size_t& after) {
    if (!s.Until([&] { return s.Shows(kPrompt, true); }, 60))
        return -1;
    s.Type("cat " + file + "\r");
    s.Until([&] { return s.Shows("text line", false); }, 60);
    s.Until([] { return false; }, 0.2);
    before = s.Bytes();
    const Clock::time_point typed = Clock::now();
    s.Type("\x03");
    double delay = -1;
    if (s.Until([&] { return s.Shows(kPrompt, true); }, 120))
        delay = std::chrono::duration<double>(Clock::now() - typed).count();
    after = s.Bytes();
    return delay;
}

} // namespace

int main(int argc, char** argv) {
    unsigned baud = 9600, megabytes = 20, runs = 3;
    std::string wdhost = WDHOST_PATH, driver = WDVT420_PATH;
    std::vector<std::string> extra;
    bool fTmux = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](unsigned& out, unsigned low, unsigned high) {
            return tools::NumberAfter(argc, argv, i, out, low, high);
        };
        if (arg == "--") {
            extra.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--baud") {
            if (!number(baud, 300, 100000000))
                return Usage("--baud needs 300 to 100000000");
        } else if (arg == "--megabytes") {
            if (!number(megabytes, 1, 1000))
                return Usage("--megabytes needs 1 to 1000");
        } else if (arg == "--runs") {
            if (!number(runs, 1, 100))
                return Usage("--runs needs 1 to 100");
        } else if (arg == "--wdhost" && i + 1 < argc) {
            wdhost = argv[++i];
        } else if (arg == "--tmux") {
            fTmux = true;
        } else if (arg == "--driver" && i + 1 < argc) {
            driver = argv[++i];
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string file = "/tmp/wdinterrupt-" + std::to_string(getpid()) + ".txt";
    if (!WriteFile(file, megabytes)) {
        fprintf(stderr, "wdinterrupt: cannot write %s\n", file.c_str());
        return 1;
    }

    std::vector<double> delays;
    bool fAll = true;
    for (unsigned run = 0; run < runs; ++run) {
        if (fTmux) {
            const std::string socketName = "wdinterrupt-" + std::to_string(getpid());
            double delay = -1;
            size_t before = 0, after = 0;
            {
                Session s;
                pid_t client = -1;
                if (s.StartTmux(socketName, std::max(1u, baud / 10 / 100), client))
                    delay = MeasureInterrupt(s, file, before, after);
                const std::string kill = "tmux -L " + socketName + " kill-server 2>/dev/null";
                (void)!system(kill.c_str());
                if (client > 0)
                    waitpid(client, nullptr, 0);
            }
            if (delay < 0) {
                printf("run %u: the prompt did not show under tmux\n", run + 1);
                fAll = false;
                continue;
            }
            printf("run %u: under tmux the prompt showed %.2f s after Ctrl-C (%zu line bytes "
                   "meanwhile)\n",
                   run + 1, delay, after - before);
            delays.push_back(delay);
            continue;
        }
        int errPipe[2];
        if (pipe(errPipe) != 0)
            return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, errPipe[0]);
        std::vector<std::string> args = {wdhost,     "--driver",    driver,
                                         "--listen", "127.0.0.1:0", "--terminal",
                                         "xterm",    "--baud",      std::to_string(baud)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"--", "/usr/bin/env", std::string("PS1=") + kPrompt + " ", "/bin/sh", "-i"});
        std::vector<char*> cargs;
        for (std::string& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        pid_t host = -1;
        if (posix_spawn(&host, wdhost.c_str(), &actions, nullptr, cargs.data(), environ) != 0) {
            fprintf(stderr, "wdinterrupt: cannot start %s\n", wdhost.c_str());
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(errPipe[1]);
        FILE* hostErr = fdopen(errPipe[0], "r");
        unsigned port = 0;
        char line[512];
        while (!port && fgets(line, sizeof line, hostErr))
            if (sscanf(line, "wdhost: listening on port %u", &port) != 1)
                fputs(line, stderr);
        fclose(hostErr); // wdhost says little more; a closed pipe costs it nothing
        double delay = -1;
        size_t before = 0, after = 0;
        if (port) {
            Session s;
            if (s.Connect(port)) {
                delay = MeasureInterrupt(s, file, before, after);
                s.Type("exit\r");
                s.Until([] { return false; }, 2);
            }
        }
        kill(host, SIGTERM);
        waitpid(host, nullptr, 0);
        if (delay < 0) {
            printf("run %u: the prompt did not show\n", run + 1);
            fAll = false;
            continue;
        }
        printf("run %u: the prompt showed %.2f s after Ctrl-C (%zu line bytes meanwhile)\n",
               run + 1, delay, after - before);
        delays.push_back(delay);
    }
    unlink(file.c_str());
    if (!delays.empty()) {
        std::sort(delays.begin(), delays.end());
        printf("median %.2f s over %zu runs at %u baud\n", delays[delays.size() / 2], delays.size(),
               baud);
    }
    return fAll ? 0 : 1;
}
