// wdhost as a TCP listener in a child process, for tests that play the far
// end over loopback: started on a free port, its standard error read line by
// line, stopped with SIGINT (or killed if a test ends early).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace hosttest {

class ListeningHost {
  public:
    // Starts WDHOST_PATH --driver WDVT420_PATH --listen 127.0.0.1:0 (or the
    // address given) with the further arguments; true once it has said where
    // it listens.
    bool Start(const std::vector<std::string>& arguments,
               const std::string& listen = "127.0.0.1:0") {
        int err[2];
        if (pipe(err) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            std::vector<std::string> args = {WDHOST_PATH, "--driver", WDVT420_PATH, "--listen",
                                             listen};
            args.insert(args.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        std::string line;
        while (ReadLine(line))
            if (sscanf(line.c_str(), "wdhost: listening on port %u", &port_) == 1 ||
                line.rfind("wdhost: listening on unix:", 0) == 0)
                return true;
        return false;
    }

    // The next line of standard error; false at its end or after the bound.
    bool ReadLine(std::string& line) {
        line.clear();
        auto deadline = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < deadline) {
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

    // Reads standard error until a line starts with prefix; returns it, or
    // an empty string when none came.
    std::string WaitForLine(const std::string& prefix) {
        std::string line;
        while (ReadLine(line))
            if (line.rfind(prefix, 0) == 0)
                return line;
        return std::string();
    }

    // Ends the listener with SIGINT; its exit status.
    int Stop() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~ListeningHost() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }

    unsigned Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    const std::string& Log() const { return all_; }

  private:
    // Long enough for any machine; reached only by a hung test.
    static constexpr auto kHangBound = std::chrono::seconds(60);

    pid_t pid_ = -1;
    int err_ = -1;
    unsigned port_ = 0;
    std::string buffered_, all_;
};

} // namespace hosttest
