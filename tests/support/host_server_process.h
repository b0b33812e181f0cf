// wdhost as a listener in a child process, as an administrator runs it
// (possibly under setpriv or prlimit), for tests that connect to it as
// clients: its log read line by line, connections over TCP and the
// Unix-domain socket, and the pieces of its log the tests look for.
#pragma once

#include "host_process.h"

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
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

// The build's programs and libraries where another user can reach them: a
// build tree may lie below a directory only its owner may enter (a clone
// made in mktemp -d, mode 0700). Copied once per test program into a
// directory of its own under /tmp that everyone may read, removed at exit;
// "self" is the test program.
class SharedCopies {
  public:
    static const SharedCopies& Get() {
        static const SharedCopies copies;
        return copies;
    }
    const std::string& Dir() const { return dir_; }
    // The copy of path, or path itself where it is none of the copied files.
    std::string Of(const std::string& path) const {
        for (const auto& [from, to] : copied_)
            if (path == from)
                return to;
        return path;
    }
    ~SharedCopies() {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

  private:
    SharedCopies() {
        char pattern[] = "/tmp/wd-shared-XXXXXX";
        if (!mkdtemp(pattern) || chmod(pattern, 0755) != 0)
            return;
        dir_ = pattern;
        char self[4096] = {};
        std::vector<std::pair<std::string, std::string>> files = {
            {WDHOST_PATH, "wdhost"}, {WDVT420_PATH, "libwdvt420.so"}, {WDRT_PATH, "libwdrt.so"}};
        if (readlink("/proc/self/exe", self, sizeof self - 1) > 0)
            files.emplace_back(self, "self");
        for (const auto& [from, name] : files) {
            std::error_code error;
            const std::string to = dir_ + "/" + name;
            if (std::filesystem::copy_file(from, to, error))
                copied_.emplace_back(from, to);
        }
    }
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> copied_;
};

// The command run as uid, with the build's files it names taken from their
// shared copies.
inline std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> command) {
    const std::string id = std::to_string(uid);
    const SharedCopies& copies = SharedCopies::Get();
    std::vector<std::string> args = {"setpriv",       "--reuid=" + id,
                                     "--regid=" + id, "--clear-groups",
                                     "env",           "LD_LIBRARY_PATH=" + copies.Dir()};
    for (const std::string& word : command)
        args.push_back(copies.Of(word));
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
