// wdhost as a listener in a child process, as an administrator runs it
// (possibly under setpriv or prlimit), for tests that connect to it as
// clients: its log read line by line, connections over TCP and the
// Unix-domain socket, and the pieces of its log the tests look for.
#pragma once

#include "host_process.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace hosttest {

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

// wdhost as a listener (possibly under setpriv or prlimit) in a child
// process, its standard error read line by line.
class Host : public HostProcess {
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
    bool Launch(const std::vector<std::string>& command) { return HostProcess::Start(command); }
    // Its exit status once it ends (128 + the signal that ended it).
    int Stop(int signal = SIGTERM) {
        Signal(signal);
        return Wait();
    }
    bool Running() const { return Pid() > 0 && kill(Pid(), 0) == 0; }
    unsigned Port() const { return port_; }

  private:
    unsigned port_ = 0;
};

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
