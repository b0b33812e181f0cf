// wdhost's command line as a user meets it: exit statuses and messages of
// bad options and programs that cannot run, "--option=VALUE", a trace kept
// out of the session's screen, replays of a directory and to an output that
// cannot be written, and what --help says.
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Result {
    int status = -1; // the exit status; -1: killed or not run
    std::string out, err;
};

// Runs wdhost with the arguments, standard input from stdinFd (else
// /dev/null), and its outputs kept.
Result RunHost(const std::vector<std::string>& arguments, int stdinFd = -1) {
    Result result;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<std::string> args = {WDHOST_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(255);
    }
    close(out[1]);
    close(err[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, 60000) > 0) {
        for (int k = 0; k < 2; k++) {
            if (!(fds[k].revents & (POLLIN | POLLHUP)))
                continue;
            char chunk[4096];
            ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
            if (n > 0) {
                (k ? result.err : result.out).append(chunk, (size_t)n);
            } else {
                fds[k].fd = -1;
                open--;
            }
        }
    }
    if (open > 0)
        kill(pid, SIGKILL); // hung
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

TEST(CommandLine, BadUseExitsWithItsStatusAndOneLine) {
    const std::string driver = std::string("--driver=") + WDVT420_PATH;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message; // the whole of standard error
    };
    const Case cases[] = {
        {{driver, "--listen", "foo"},
         2,
         "wdhost: --listen needs HOST:PORT or unix:PATH, for example 127.0.0.1:2323 (see "
         "--help)\n"},
        {{driver, "--listen=127.0.0.1:65536"},
         2,
         "wdhost: --listen needs HOST:PORT or unix:PATH, for example 127.0.0.1:2323 (see "
         "--help)\n"},
        {{driver, "--listen", "::1:2323"},
         2,
         "wdhost: --listen needs HOST:PORT or unix:PATH, for example 127.0.0.1:2323 (see "
         "--help)\n"},
        {{driver, "--delay=abc"},
         2,
         "wdhost: --delay needs milliseconds, 0 to 60000 (see --help)\n"},
        {{driver, "--trace", "1", "--", "true"},
         2,
         "wdhost: --trace on this terminal needs --log FILE (see --help)\n"},
        {{driver, "--line", "/dev/null", "--", "/nonexistent/program"},
         127,
         "wdhost: /nonexistent/program: command not found\n"},
        {{driver, "--line", "/dev/null", "--", "no-such-program-here"},
         127,
         "wdhost: no-such-program-here: command not found\n"},
        {{driver, "--line", "/dev/null", "--", "/etc/passwd"},
         126,
         "wdhost: /etc/passwd: Permission denied\n"},
        {{driver, "--line", "/dev/null", "--", "/tmp"}, 126, "wdhost: /tmp: Is a directory\n"},
        {{driver, "--replay", "/tmp"}, 1, "wdhost: /tmp: Is a directory\n"},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        Result r = RunHost(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);
    }
}

// A program that cannot run is said before anything reaches the line: the
// terminal keeps its screen.
TEST(CommandLine, AMissingProgramLeavesTheLineUntouched) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Result r =
        RunHost({std::string("--driver=") + WDVT420_PATH, "--", "/nonexistent/program"}, slave);
    close(slave);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "wdhost: /nonexistent/program: command not found\n");
    char chunk[256];
    struct pollfd p = {master, POLLIN, 0};
    EXPECT_TRUE(poll(&p, 1, 0) <= 0 || read(master, chunk, sizeof chunk) <= 0)
        << "the line got bytes";
    close(master);
}

TEST(CommandLine, ReplaysNameTheRealCause) {
    char dir[] = "/tmp/wdhost-cliXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trace = std::string(dir) + "/raw.txt";
    FILE* f = fopen(trace.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("hello\r\n", f);
    fclose(f);
    const std::string driver = std::string("--driver=") + WDVT420_PATH;
    // An output beside which no file can be made.
    Result r = RunHost({driver, "--replay=" + trace, "--output", "/proc/version"});
    EXPECT_EQ(r.status, 1);
    // Root may open the file, and then the directory is the cause.
    EXPECT_TRUE(r.err == "wdhost: /proc/version: Permission denied\n" ||
                r.err == "wdhost: /proc/version: cannot create a file in /proc/: No such file or "
                         "directory\n")
        << r.err;
    // The same replay with both spellings of the options.
    Result a = RunHost({driver, "--replay", trace, "--output", "-"});
    Result b = RunHost({driver, "--replay=" + trace, "--output=-"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out.find("hello"), std::string::npos);
    unlink(trace.c_str());
    rmdir(dir);
}

TEST(CommandLine, HelpSaysTheSizeTheEscapeAndTheClients) {
    Result r = RunHost({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"takes the largest text mode its", "Enter ~ . ends the session",
                             "'telnet HOST PORT' works", "socat -,raw,echo=0 tcp:HOST:PORT",
                             "127 when the program is not found", "--option=VALUE"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// wdhost on a terminal that the test holds as a pseudo-terminal of the
// given window size, its screen read into the VT420 model.
class TerminalHost {
  public:
    bool Start(unsigned columns, unsigned rows, const std::vector<std::string>& arguments) {
        struct winsize size {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = (unsigned short)rows;
        std::vector<std::string> args = {WDHOST_PATH, std::string("--driver=") + WDVT420_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(255);
        }
        return pid_ > 0;
    }
    ~TerminalHost() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    void Type(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }
    // Reads until done() holds or the line ends; done()'s last answer.
    bool Pump(const std::function<bool()>& done, int boundMs = 60000) {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
             !done() && std::chrono::steady_clock::now() < deadline;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            Screen.Feed(chunk, (size_t)n);
        }
        return done();
    }
    bool Shows(const std::string& text) const {
        for (unsigned row = 0; row < Screen.Rows(); row++)
            if (Screen.RowText(row).find(text) != std::string::npos)
                return true;
        return false;
    }
    // True once wdhost has ended (within a bound only a hang reaches).
    bool Ended() {
        for (int i = 0; i < 600; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            Pump([] { return false; }, 100); // keeps the line drained
            poll(nullptr, 0, 100);           // once the line is closed, Pump returns at once
        }
        return false;
    }

    vtmodel::Screen Screen{24, 80};

  private:
    int master_ = -1;
    pid_t pid_ = -1;
};

// A VT420-mode session on an ordinary terminal types scan codes: Enter ~ .
// is the way out, and the session says so on its screen at the start.
TEST(CommandLine, AVt420SessionOnThisTerminalEndsOnEnterTildeDot) {
    TerminalHost host;
    ASSERT_TRUE(
        host.Start(80, 24, {"--terminal", "vt420", "--", "/bin/sh", "-c", "echo ready; sleep 60"}));
    ASSERT_TRUE(host.Pump([&] { return host.Shows("ready"); })) << host.Screen.Dump();
    EXPECT_TRUE(host.Shows("wdhost: keys go as scan codes; Enter ~ . ends the session"))
        << host.Screen.Dump();
    // Enter, then Shift+` (~), then '.', as a VT420 in PC-Term mode sends them.
    host.Type("\x1c\x9c\x2a\x29\xa9\xaa\x34\xb4");
    EXPECT_TRUE(host.Ended()) << host.Screen.Dump();
}

// A given size larger than the window is said where the user looks: on the
// session's screen.
TEST(CommandLine, APageLargerThanTheWindowIsSaidOnTheScreen) {
    TerminalHost host;
    ASSERT_TRUE(
        host.Start(80, 24, {"--size", "80x36", "--", "/bin/sh", "-c", "echo ready; sleep 60"}));
    host.Screen = vtmodel::Screen(36, 80);
    ASSERT_TRUE(host.Pump([&] { return host.Shows("ready"); })) << host.Screen.Dump();
    EXPECT_TRUE(host.Shows("wdhost: the page (80x36) is larger than the terminal (80x24)"))
        << host.Screen.Dump();
}

} // namespace
