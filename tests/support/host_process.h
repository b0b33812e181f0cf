// wdhost as a listener in a child process, as an administrator runs it
// (possibly under setpriv or prlimit), for tests that connect to it as
// clients: its log read line by line, connections over TCP and the
// Unix-domain socket, and the pieces of its log the tests look for.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hosttest {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);
constexpr uid_t kNobody = 65534;

// The sanitizers' runtimes need descriptors of their own (a check of a
// pointer opens a pipe) and keep freed memory in quarantine: under them the
// descriptor limit and memory figures say nothing about the host.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a session's program writes first, and what a refused connection reads.
const char kInSession[] = "in-session";
const char kRefusedUser[] = "wdhost: connection refused: not the user this host serves";
const char kRefusedFull[] = "wdhost: all sessions are in use; try again later";

inline std::vector<std::string> HostCommand(const std::string& listen,
                                            std::vector<std::string> more) {
    std::vector<std::string> args = {WDHOST_PATH, "--driver", WDVT420_PATH, "--listen", listen};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

inline std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> command) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// wdhost (possibly under setpriv or prlimit) in a child process, its
// standard error read line by line.
class Host {
  public:
    // True once it says where it listens; false if it ended first.
    bool Start(const std::vector<std::string>& command) {
        if (!Launch(command))
            return false;
        std::string line;
        while (ReadLine(line)) {
            if (sscanf(line.c_str(), "wdhost: listening on port %u", &port_) == 1)
                return true;
            if (line.rfind("wdhost: listening on unix:", 0) == 0)
                return true;
        }
        return false;
    }

    // Starts it without waiting for a word.
    bool Launch(const std::vector<std::string>& command) {
        int err[2];
        if (pipe(err) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            std::vector<std::string> args = command;
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        return true;
    }

    bool ReadLine(std::string& line) {
        line.clear();
        auto deadline = Clock::now() + kHangBound;
        while (Clock::now() < deadline) {
            size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                all_ += line + "\n";
                return true;
            }
            struct pollfd p = {err_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(err_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffered_.append(chunk, (size_t)n);
        }
        return false;
    }

    std::string WaitForLine(const std::string& prefix) {
        std::string line;
        while (ReadLine(line))
            if (line.rfind(prefix, 0) == 0)
                return line;
        return std::string();
    }

    // Its exit status once it ends (128 + the signal that ended it).
    int Wait() {
        if (pid_ <= 0)
            return -1;
        std::string line;
        while (ReadLine(line)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int Stop(int signal = SIGTERM) {
        kill(pid_, signal);
        return Wait();
    }
    bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

    ~Host() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }

    pid_t Pid() const { return pid_; }
    unsigned Port() const { return port_; }
    const std::string& Log() const { return all_; }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    unsigned port_ = 0;
    std::string buffered_, all_;
};

// "unix:PATH" or "tcp:PORT"; a connected descriptor or -1.
inline int Dial(const std::string& address) {
    if (address.rfind("unix:", 0) == 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", address.c_str() + 5);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(address.c_str() + 4));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads from fd into got until done(got) or the far end closes; false when
// neither came within the bound.
inline bool ReadUntil(int fd, std::string& got,
                      const std::function<bool(const std::string&)>& done) {
    auto deadline = Clock::now() + kHangBound;
    while (!done(got)) {
        if (Clock::now() > deadline)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return true;
        got.append(chunk, (size_t)n);
    }
    return true;
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The client half of the tests with another user: run by the test program

inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Reads the host's log until it satisfies done.
inline bool WaitForLog(Host& host, const std::function<bool(const std::string&)>& done) {
    std::string line;
    while (!done(host.Log()))
        if (!host.ReadLine(line))
            return false;
    return true;
}

// Reads the host's log until part has been in it n times.
inline bool WaitForCount(Host& host, const std::string& part, size_t n) {
    return WaitForLog(host, [&](const std::string& log) { return Count(log, part) >= n; });
}

// A directory of its own under /tmp (mode 0700, owned by owner), removed
// with what is in it.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(uid_t owner = 0) {
        char pattern[] = "/tmp/wd-server-XXXXXX";
        if (mkdtemp(pattern) && chown(pattern, owner, owner) == 0)
            path_ = pattern;
    }
    ~ScratchDirectory() {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

} // namespace hosttest
