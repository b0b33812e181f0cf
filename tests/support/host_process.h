// A program (wdhost, or a launcher in front of it) in a child process for the
// tests: its standard error collected, standard input and output on
// /dev/null unless given, signalled and waited for with a bound that only a
// hung test reaches; killed if the test ends early. And the far end's side
// of a loopback connection: a free port, a connection, reading until a text
// or the end.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hosttest {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

class HostProcess {
  public:
    // Starts argv[0] (a path, or a program on PATH such as setpriv) with the
    // arguments and the extra environment ("NAME=value"); standard input and
    // output are stdinFd when given.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::string>& environment = {}, int stdinFd = -1) {
        int err[2];
        if (pipe(err) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDWR);
            dup2(in, 0);
            dup2(in, 1);
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            for (const std::string& e : environment)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> args = argv;
            std::vector<char*> pointers;
            for (std::string& a : args)
                pointers.push_back(a.data());
            pointers.push_back(nullptr);
            execvp(pointers[0], pointers.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        return true;
    }

    // Reads standard error until a line starts with prefix (or contains
    // it, with fAnywhere); the line, or empty when none came.
    std::string WaitForLine(const std::string& text, bool fAnywhere = false) {
        std::string line;
        while (ReadLine(line))
            if (fAnywhere ? line.find(text) != std::string::npos : line.rfind(text, 0) == 0)
                return line;
        return std::string();
    }

    bool ReadLine(std::string& line) {
        line.clear();
        const auto deadline = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return true;
            }
            if (!Pump(1000))
                return false;
        }
        return false;
    }

    void Signal(int signal) {
        if (pid_ > 0)
            kill(pid_, signal);
    }

    // Waits for the end; the exit status, 128 + signal, or -1 when it did
    // not end within the bound (then it is killed). The rest of standard
    // error is read into Log().
    int Wait() {
        if (pid_ <= 0)
            return status_;
        const auto deadline = std::chrono::steady_clock::now() + kHangBound;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            Pump(50);
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status_ = -1;
        } else {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        while (Pump(200)) {
        }
        return status_;
    }

    // Everything read from standard error so far.
    const std::string& Log() const { return all_; }
    pid_t Pid() const { return pid_; }

    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }

  private:
    // Reads what standard error has within timeoutMs; false at its end.
    bool Pump(int timeoutMs) {
        if (err_ < 0)
            return false;
        struct pollfd p = {err_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return true;
        char chunk[4096];
        ssize_t n = read(err_, chunk, sizeof chunk);
        if (n <= 0) {
            close(err_);
            err_ = -1;
            return false;
        }
        buffered_.append(chunk, (size_t)n);
        all_.append(chunk, (size_t)n);
        return true;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    int status_ = -1;
    std::string buffered_, all_;
};

// Reads fd until its bytes contain text or the bound passes; false at end
// of file or on time-out. What was read is appended to received. A
// pseudo-terminal's master whose slave is not open (yet, or between two
// opens) is waited on.
inline bool ReadUntil(int fd, const std::string& text, std::string& received,
                      std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (received.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0 && errno == EIO) {
            usleep(20 * 1000);
            continue;
        }
        if (n <= 0)
            return false;
        received.append(chunk, (size_t)n);
    }
    return true;
}

// A loopback port nobody listens on just now.
inline unsigned FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// "unix:PATH" or "tcp:PORT" (loopback); a connected descriptor or -1.
inline int Dial(const std::string& address) {
    int fd = -1;
    if (address.rfind("unix:", 0) == 0) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", address.c_str() + 5);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0)
            return fd;
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)atoi(address.c_str() + 4));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0)
            return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

inline int Connect(unsigned port) {
    return Dial("tcp:" + std::to_string(port));
}

// Reads fd until the other end closes; false when it did not within the
// bound.
inline bool ReadToEnd(int fd) {
    const auto deadline = Clock::now() + kHangBound;
    while (Clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

} // namespace hosttest
