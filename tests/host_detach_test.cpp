// Sessions that outlive their line: wdhost as a TCP listener in a child
// process, a far terminal that answers the attribute query and shows the
// driver's bytes in the VT420 model. A program keeps running (and is never
// blocked) while its line is gone, the next connection of the same user
// takes it up with one whole drawing of the screen as the console holds it,
// a second connection takes a session over, a detached session ends at its
// time-out, and another user finds nothing to take. Also the request lines
// and what a person types at the menu, in ASCII and as scan codes.
#include "host/attach.h"
#include "host/console.h"
#include "support/host_listener.h"
#include "support/host_screen.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

const char kDeviceAttributes[] = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";

using Host = hosttest::ListeningHost;

// A directory of its own for the scripts, flags and sockets of one test.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/wd-detach-XXXXXX";
        if (mkdtemp(pattern))
            path_ = pattern;
    }
    ~Scratch() {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes a script and returns the command that runs it.
    std::vector<std::string> Script(const std::string& text) const {
        std::ofstream(File("script")) << text;
        return {"--", "/bin/sh", File("script")};
    }

  private:
    std::string path_;
};

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Eventually(const std::function<bool()>& condition) {
    for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline;) {
        if (condition())
            return true;
        usleep(20000);
    }
    return condition();
}

// The far terminal on a TCP connection or any descriptor (a pseudo-terminal).
class Terminal {
  public:
    // Connects; firstLine (if any) is sent at once, before the host speaks.
    bool Connect(unsigned port, const std::string& firstLine = "", bool fAnswer = true) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (struct sockaddr*)&address, sizeof address) != 0)
            return false;
        Type(firstLine);
        return !fAnswer || Answer();
    }
    void Adopt(int fd) { fd_ = fd; }

    // Answers the attribute query once it has come.
    bool Answer() {
        if (!WaitFor([&] { return received_.find("\x1b[c") != std::string::npos; }))
            return false;
        Type(kDeviceAttributes);
        return true;
    }

    void Type(const std::string& keys) {
        if (!keys.empty())
            (void)!write(fd_, keys.data(), keys.size());
    }

    bool Pump(int timeoutMs) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return true;
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            fClosed_ = true;
            return false;
        }
        received_.append(chunk, (size_t)n);
        screen_.Feed(chunk, (size_t)n);
        return true;
    }

    bool WaitFor(const std::function<bool()>& condition) {
        auto deadline = Clock::now() + kHangBound;
        while (!condition()) {
            if (fClosed_ || Clock::now() > deadline)
                return false;
            Pump(100);
        }
        return true;
    }
    bool WaitClosed() {
        WaitFor([] { return false; });
        return fClosed_;
    }
    // Reads what comes within ms of quiet.
    void Drain(int ms) {
        while (!fClosed_) {
            size_t before = received_.size();
            Pump(ms);
            if (received_.size() == before)
                return;
        }
    }

    bool ShowsText(const std::string& text) const {
        for (unsigned row = 0; row < screen_.Rows(); row++)
            if (screen_.RowText(row).find(text) != std::string::npos)
                return true;
        return false;
    }
    // The text after prefix on the first row that has it.
    std::string TextAfter(const std::string& prefix) const {
        for (unsigned row = 0; row < screen_.Rows(); row++) {
            std::string text = screen_.RowText(row);
            size_t at = text.find(prefix);
            if (at != std::string::npos)
                return text.substr(at + prefix.size());
        }
        return std::string();
    }

    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    ~Terminal() { Close(); }

    const vtmodel::Screen& Screen() const { return screen_; }
    const std::string& Received() const { return received_; }

  private:
    int fd_ = -1;
    std::string received_;
    vtmodel::Screen screen_{24, 80};
    bool fClosed_ = false;
};

// ---------------------------------------------------------------- over TCP

TEST(Detach, TheProgramCountsOnWithoutALineAndTheNextConnectionTakesItUp) {
    Scratch scratch;
    const std::string count = scratch.File("count");
    Host counting;
    ASSERT_TRUE(counting.Start(scratch.Script("i=0\nwhile :; do i=$((i+1)); echo $i > " + count +
                                              ".new; mv " + count + ".new " + count +
                                              "; printf 'count %d\\r' $i; sleep 0.05; done\n")))
        << counting.Log();
    Terminal first;
    ASSERT_TRUE(first.Connect(counting.Port()));
    ASSERT_TRUE(first.WaitFor([&] { return first.ShowsText("count "); })) << first.Screen().Dump();
    first.Close();
    ASSERT_NE(counting.WaitForLine("wdhost: session 1 detached: the line broke"), "")
        << counting.Log();
    const long atDetach = atol(ReadFile(count).c_str());
    ASSERT_TRUE(Eventually([&] { return atol(ReadFile(count).c_str()) >= atDetach + 20; }))
        << "the count stood at " << ReadFile(count) << " after " << atDetach;

    Terminal second;
    ASSERT_TRUE(second.Connect(counting.Port(), "attach 1 80x24\r\n")) << counting.Log();
    const long beforeDraw = atol(ReadFile(count).c_str());
    ASSERT_TRUE(second.WaitFor([&] {
        return atol(second.TextAfter("count ").c_str()) >= beforeDraw;
    })) << second.Screen().Dump();
    EXPECT_NE(counting.WaitForLine("wdhost: session 1 taken up by peer 127.0.0.1:"), "")
        << counting.Log();
    // It goes on counting on the new line.
    const long shown = atol(second.TextAfter("count ").c_str());
    EXPECT_TRUE(second.WaitFor([&] {
        return atol(second.TextAfter("count ").c_str()) > shown + 5;
    })) << second.Screen().Dump();
    EXPECT_EQ(counting.Stop(), 0);
}

// A program that writes megabytes while its line is gone is never held up,
// and the connection that takes it up gets the screen the console holds,
// drawn once: a few kilobytes, not the megabytes.
TEST(Detach, MegabytesWithoutALineAndTheScreenComesBackAsTheConsoleHoldsIt) {
    Scratch scratch;
    const std::string go = scratch.File("go"), done = scratch.File("done");
    constexpr int kNumbers = 300000;
    Host host;
    ASSERT_TRUE(
        host.Start(scratch.Script("echo ready\n"
                                  "while [ ! -e " +
                                  go +
                                  " ]; do sleep 0.05; done\n"
                                  "seq 1 " +
                                  std::to_string(kNumbers) +
                                  "\n"
                                  "printf '\\033[1;31mred\\033[m plain \\033[7mreverse\\033[m\\n'\n"
                                  "printf '\\033[4;20Hplaced at row 4'\n"
                                  "touch " +
                                  done +
                                  "\n"
                                  "exec cat > /dev/null\n")))
        << host.Log();
    Terminal first;
    ASSERT_TRUE(first.Connect(host.Port()));
    ASSERT_TRUE(first.WaitFor([&] { return first.ShowsText("ready"); })) << first.Screen().Dump();
    first.Close();
    ASSERT_NE(host.WaitForLine("wdhost: session 1 detached"), "") << host.Log();
    std::ofstream(go) << "";
    ASSERT_TRUE(Eventually([&] { return Exists(done); })) << "the program was held up";

    // What the console took in, fed to a console of the test's own.
    std::string output = "ready\r\n";
    for (int i = 1; i <= kNumbers; i++)
        output += std::to_string(i) + "\r\n";
    output += "\x1b[1;31mred\x1b[m plain \x1b[7mreverse\x1b[m\r\n\x1b[4;20Hplaced at row 4";
    host::Console console(80, 24);
    // In pieces as the session reads them from the pseudo-terminal.
    for (size_t at = 0; at < output.size(); at += 65536)
        console.Write(output.data() + at, std::min<size_t>(65536, output.size() - at));

    auto start = Clock::now();
    Terminal second;
    ASSERT_TRUE(second.Connect(host.Port(), "attach 1\r\n")) << host.Log();
    // The far terminal answers as a modern one: bright text shows bold.
    wdtest::HostScreenCheck check(true);
    ASSERT_TRUE(second.WaitFor([&] { return (bool)check.Matches(console, second.Screen()); }))
        << check.Matches(console, second.Screen());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    second.Drain(300);
    EXPECT_TRUE(check.Matches(console, second.Screen()));
    EXPECT_LT(second.Received().size(), 8000u);
    printf("taken up after %d numbers: the whole screen in %.0f ms and %zu bytes\n", kNumbers, ms,
           second.Received().size());
    EXPECT_EQ(host.Stop(), 0);
}

// Two lines never drive one session: the second takes it over and the first
// is closed.
TEST(Detach, ASecondConnectionTakesTheSessionOverAndTheFirstIsClosed) {
    Host host;
    ASSERT_TRUE(host.Start({"--", "/bin/sh"})) << host.Log();
    Terminal first;
    ASSERT_TRUE(first.Connect(host.Port()));
    first.Type("echo first-$((6*7))\r");
    ASSERT_TRUE(first.WaitFor([&] { return first.ShowsText("first-42"); }))
        << first.Screen().Dump();
    Terminal second;
    ASSERT_TRUE(second.Connect(host.Port(), "attach 1\r\n")) << host.Log();
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_TRUE(second.WaitFor([&] { return second.ShowsText("first-42"); }))
        << second.Screen().Dump();
    second.Type("echo second-$((5*5))\r");
    EXPECT_TRUE(second.WaitFor([&] { return second.ShowsText("second-25"); }))
        << second.Screen().Dump();
    second.Type("exit\r");
    EXPECT_TRUE(second.WaitClosed());
    EXPECT_NE(host.WaitForLine("wdhost: session 1 end:"), "") << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

TEST(Detach, ADetachedSessionEndsAtItsTimeOutAndItsProgramWithIt) {
    Scratch scratch;
    const std::string pidFile = scratch.File("pid");
    Host host;
    ASSERT_TRUE(host.Start({"--detach-timeout", "1", "--", "/bin/sh", "-c",
                            "echo $$ > " + pidFile + "; echo ready; exec sleep 600"}))
        << host.Log();
    Terminal t;
    ASSERT_TRUE(t.Connect(host.Port()));
    ASSERT_TRUE(t.WaitFor([&] { return t.ShowsText("ready"); }));
    t.Close();
    EXPECT_NE(host.WaitForLine("wdhost: session 1 detached: the line broke; it ends in 1 s"), "")
        << host.Log();
    EXPECT_NE(host.WaitForLine("wdhost: session 1 ended: no connection took it up within 1 s"), "")
        << host.Log();
    EXPECT_NE(host.WaitForLine("wdhost: session 1 end:"), "") << host.Log();
    pid_t child = atoi(ReadFile(pidFile).c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(Eventually([&] { return kill(child, 0) != 0 && errno == ESRCH; }))
        << "the program " << child << " still runs";
    // Nothing is left to take up.
    Terminal late;
    ASSERT_TRUE(late.Connect(host.Port(), "attach 1\r\n", false));
    EXPECT_TRUE(late.WaitClosed());
    EXPECT_NE(late.Received().find("wdhost: no session 1 of yours"), std::string::npos)
        << late.Received();
    EXPECT_EQ(host.Stop(), 0);
}

// A person gets a menu of their detached sessions and picks one by its
// number; Enter alone starts a new session.
TEST(Detach, TheMenuTakesUpTheSessionTypedOrStartsANewOne) {
    Host host;
    ASSERT_TRUE(host.Start({"--", "/bin/sh"})) << host.Log();
    Terminal first;
    ASSERT_TRUE(first.Connect(host.Port()));
    first.Type("echo kept-$((6*7))\r");
    ASSERT_TRUE(first.WaitFor([&] { return first.ShowsText("kept-42"); }));
    first.Close();
    ASSERT_NE(host.WaitForLine("wdhost: session 1 detached"), "") << host.Log();

    Terminal fresh;
    ASSERT_TRUE(fresh.Connect(host.Port(), "", false));
    ASSERT_TRUE(fresh.WaitFor([&] { return fresh.ShowsText("Enter for a new session"); }))
        << fresh.Screen().Dump();
    EXPECT_TRUE(fresh.ShowsText("  1  detached")) << fresh.Screen().Dump();
    fresh.Type("\r");
    ASSERT_TRUE(fresh.Answer()) << host.Log();
    fresh.Type("echo new-$((5*5))\r");
    EXPECT_TRUE(fresh.WaitFor([&] { return fresh.ShowsText("new-25"); })) << fresh.Screen().Dump();
    EXPECT_FALSE(fresh.ShowsText("kept-42"));

    Terminal back;
    ASSERT_TRUE(back.Connect(host.Port(), "", false));
    ASSERT_TRUE(back.WaitFor([&] { return back.ShowsText("Enter for a new session"); }));
    back.Type("1\r");
    ASSERT_TRUE(back.Answer()) << host.Log();
    EXPECT_TRUE(back.WaitFor([&] { return back.ShowsText("kept-42"); })) << back.Screen().Dump();
    EXPECT_EQ(host.Stop(), 0);
}

// Another user cannot take a session up or see it. The only way another
// user gets in at all is a login program, and under one the owner of a
// connection's socket says nothing of who logged in (behind a proxy every
// connection has the proxy's), so nobody could be known to own a session:
// it ends with its line, and every later connection is a new session.
TEST(Detach, AnotherUserCannotTakeUpOrSeeASession) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a client of another user needs root";
    Scratch scratch;
    // The first session alone says the secret; every later one is fresh.
    const std::string mark = scratch.File("first");
    Host host;
    ASSERT_TRUE(host.Start({"--login", "/bin/sh", "--", "-c",
                            "if mkdir " + mark +
                                " 2>/dev/null; then echo secret-$((6*7)); else echo fresh-$((6*7));"
                                " fi; exec cat"}))
        << host.Log();
    Terminal own;
    ASSERT_TRUE(own.Connect(host.Port()));
    ASSERT_TRUE(own.WaitFor([&] { return own.ShowsText("secret-42"); }));
    own.Close();
    ASSERT_NE(host.WaitForLine("wdhost: session 1 end"), "") << host.Log();
    EXPECT_EQ(host.Log().find("session 1 detached"), std::string::npos) << host.Log();

    for (const char* request : {"attach 1", "list"}) {
        SCOPED_TRACE(request);
        std::string command = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(host.Port()) +
                              "; printf '" + request + "\\r\\n' >&3; exec cat <&3";
        std::vector<std::string> args = {
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", command};
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        Terminal stranger;
        stranger.Adopt(out[0]);
        // A new session of the stranger's own, never the first one.
        EXPECT_TRUE(stranger.WaitFor([&] { return stranger.ShowsText("fresh-42"); }))
            << stranger.Received();
        EXPECT_EQ(stranger.Received().find("secret-42"), std::string::npos);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // Its own user cannot take it up either: what a login proved is gone
    // with the line.
    Terminal back;
    ASSERT_TRUE(back.Connect(host.Port(), "attach 1\r\n", false)) << host.Log();
    EXPECT_TRUE(back.WaitFor([&] { return back.ShowsText("fresh-42"); })) << back.Received();
    EXPECT_EQ(back.Received().find("secret-42"), std::string::npos);
    back.Close();
    EXPECT_EQ(host.Stop(), 0);
}

TEST(Detach, TheLocalClientListsAndTakesUpThroughTheUnixSocket) {
    Scratch scratch;
    const std::string socketPath = scratch.File("socket");
    Host host;
    ASSERT_TRUE(host.Start({"--", "/bin/sh"}, "unix:" + socketPath)) << host.Log();
    {
        Terminal first;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(connect(fd, (struct sockaddr*)&a, sizeof a), 0);
        first.Adopt(fd);
        ASSERT_TRUE(first.Answer());
        first.Type("echo local-$((6*7))\r");
        ASSERT_TRUE(first.WaitFor([&] { return first.ShowsText("local-42"); }));
    }
    ASSERT_NE(host.WaitForLine("wdhost: session 1 detached"), "") << host.Log();

    std::string listing;
    {
        FILE* p = popen(
            (std::string(WDHOST_PATH) + " --connect unix:" + socketPath + " --list").c_str(), "r");
        ASSERT_TRUE(p);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
            listing.append(chunk, n);
        EXPECT_EQ(pclose(p), 0);
    }
    EXPECT_NE(listing.find("  1  detached"), std::string::npos) << listing;
    EXPECT_EQ(listing.find('\r'), std::string::npos) << listing;

    // The client on a pseudo-terminal of 132x48: the session's page becomes 132x48.
    struct winsize size {};
    size.ws_col = 132;
    size.ws_row = 48;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(WDHOST_PATH, WDHOST_PATH, "--connect", ("unix:" + socketPath).c_str(), "--attach",
              "1", (char*)nullptr);
        _exit(127);
    }
    Terminal local;
    local.Adopt(master);
    ASSERT_TRUE(local.Answer()) << host.Log();
    local.Type("stty size\r");
    EXPECT_TRUE(local.WaitFor([&] { return local.Received().find("48 132") != std::string::npos; }))
        << local.Received();
    local.Type("exit\r");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(host.WaitForLine("wdhost: session 1 end:"), "") << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

// ---------------------------------------------------------------- what is typed

TEST(DetachRequests, RequestLines) {
    using Kind = host::ConnectionRequest::Kind;
    struct Case {
        const char* line;
        bool fRequest;
        Kind want;
        const char* name;
        unsigned columns, rows;
    } cases[] = {
        {"attach 3", true, Kind::Attach, "3", 0, 0},
        {"attach 3 132x48", true, Kind::Attach, "3", 132, 48},
        {"  attach   12   80x24 ", true, Kind::Attach, "12", 80, 24},
        {"list", true, Kind::List, "", 0, 0},
        {"attach", false, Kind::Bad, "", 0, 0},
        {"attach 3 big", false, Kind::Bad, "", 0, 0},
        {"attach 3 80x24 more", false, Kind::Bad, "", 0, 0},
        {"list all", false, Kind::Bad, "", 0, 0},
        {"ls -l", false, Kind::NewSession, "", 0, 0},
        {"", false, Kind::NewSession, "", 0, 0},
    };
    for (const Case& c : cases) {
        host::ConnectionRequest request;
        EXPECT_EQ(host::ParseRequestLine(c.line, request), c.fRequest) << c.line;
        EXPECT_EQ(request.Want, c.want) << c.line;
        if (c.fRequest) {
            EXPECT_EQ(request.Name, c.name) << c.line;
            EXPECT_EQ(request.Size.Columns, c.columns) << c.line;
            EXPECT_EQ(request.Size.Rows, c.rows) << c.line;
        }
    }
}

TEST(DetachRequests, MenuAnswersInAsciiScanCodesAndThroughTelnet) {
    struct Case {
        const char* what;
        std::string raw;
        bool fDone;
        const char* answer;
    } cases[] = {
        {"digit and CR", "1\r", true, "1"},
        {"two digits, CR LF", "12\r\n", true, "12"},
        {"bare LF", "7\n", true, "7"},
        {"Enter alone", "\r", true, ""},
        {"backspace",
         "14\x7f"
         "3\r",
         true, "13"},
        {"not yet", "12", false, ""},
        {"scan codes: 1, Enter", std::string("\x02\x82\x1c\x9c", 4), true, "1"},
        {"scan codes: 9 looks like LF until its release", std::string("\x0a\x8a\x1c\x9c", 4), true,
         "9"},
        {"scan codes: Enter alone", std::string("\x1c\x9c", 2), true, ""},
        {"scan codes: Enter before its release", std::string("\x03\x83\x1c", 3), true, "2"},
        {"scan codes: backspace", std::string("\x02\x82\x03\x83\x0e\x8e\x04\x84\x1c", 9), true,
         "13"},
        {"telnet negotiation first",
         std::string("\xff\xfb\x18\xff\xfd\x01"
                     "5\r\0",
                     9),
         true, "5"},
        {"telnet subnegotiation",
         std::string("\xff\xfa\x18\x00xterm\xff\xf0"
                     "6\r",
                     13),
         true, "6"},
    };
    for (const Case& c : cases) {
        std::string answer;
        EXPECT_EQ(host::DecodeMenuAnswer(c.raw, answer), c.fDone) << c.what;
        if (c.fDone) {
            EXPECT_EQ(answer, c.answer) << c.what;
        }
    }
}

} // namespace
