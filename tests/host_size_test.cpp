// The session's size on the user's terminal: the text mode that fits the
// terminal's window, chosen at start and again on every window change, given
// to the console, the child (its pseudo-terminal's size) and the terminal (a
// video-mode request, seen as the page-size controls on the line).
#include "host/console.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(FittingTextMode, LargestModeTheWindowShowsWhole) {
    struct Case {
        unsigned Columns, Rows; // the terminal's window
        unsigned WantColumns, WantRows;
        bool fTooSmall;
    };
    static const Case kCases[] = {
        {80, 24, 80, 24, false},    // exactly the smallest mode
        {100, 40, 80, 36, false},   // wider than 80, narrower than 132
        {131, 200, 80, 144, false}, // one column short of 132
        {132, 24, 132, 24, false},   {132, 25, 132, 25, false},
        {140, 30, 132, 25, false},   {200, 47, 132, 36, false}, // one row short of 48
        {132, 143, 132, 72, false},  {132, 144, 132, 144, false},
        {300, 300, 132, 144, false}, // larger than every mode
        {79, 24, 80, 24, true},      // too narrow
        {80, 23, 80, 24, true},      // too short
        {200, 10, 80, 24, true},     {0, 0, 80, 24, true},
    };
    for (const Case& c : kCases) {
        bool fTooSmall = !c.fTooSmall;
        const host::TextMode& mode = host::FittingTextMode(c.Columns, c.Rows, &fTooSmall);
        EXPECT_EQ(mode.Columns, c.WantColumns) << c.Columns << "x" << c.Rows;
        EXPECT_EQ(mode.Rows, c.WantRows) << c.Columns << "x" << c.Rows;
        EXPECT_EQ(fTooSmall, c.fTooSmall) << c.Columns << "x" << c.Rows;
        // The mode is one the console takes as it is.
        EXPECT_EQ(host::ExactTextMode(mode.Columns, mode.Rows), &mode);
    }
}

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

std::string Readable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x1b)
            out += "\\x1b";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += (char)c;
    }
    return out;
}

// wdhost on its defaults' line, the user's terminal, which here is a
// pseudo-terminal whose master side the test holds; the child reports the
// size it sees at start and at every SIGWINCH.
class WindowedHost {
  public:
    ~WindowedHost() {
        if (master_ >= 0)
            close(master_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool Start(unsigned columns, unsigned rows, const std::vector<std::string>& extra) {
        struct winsize size {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = (unsigned short)rows;
        std::vector<std::string> args = {WDHOST_PATH, "--driver", WDVT420_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const char* a : {"--", "/bin/sh", "-c",
                              "trap 'echo size-$(stty size | tr \" \" x)' WINCH; "
                              "echo size-$(stty size | tr ' ' x); "
                              "while :; do if read line; then "
                              "echo got-$line-$(stty size | tr ' ' x); fi; done"})
            args.push_back(a);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        // The terminal answers the session's question as an xterm started
        // with "-ti vt420" does: rectangular editing (28) present.
        if (!Pump([&] { return Received.find("\x1b[c") != std::string::npos; }))
            return false;
        static const char kDeviceAttributes[] = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
        return Type(kDeviceAttributes);
    }

    bool Type(const std::string& keys) {
        return write(master_, keys.data(), keys.size()) == (ssize_t)keys.size();
    }

    // Feeds the line into a screen model until done() holds.
    bool Pump(const std::function<bool()>& done) {
        for (auto deadline = Clock::now() + kHangBound; !done() && Clock::now() < deadline;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            Received.append(chunk, (size_t)n);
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

    // The window changes: the kernel sends wdhost SIGWINCH.
    void SetWindow(unsigned columns, unsigned rows) {
        struct winsize size {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = (unsigned short)rows;
        ioctl(master_, TIOCSWINSZ, &size);
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::string Received;
    vtmodel::Screen Screen{24, 80};
};

TEST(WindowSize, SessionFollowsTheUsersTerminal) {
    WindowedHost host;
    ASSERT_TRUE(host.Start(100, 40, {}));
    // 100x40 shows 80x36 whole: the child sees it, the page takes it.
    ASSERT_TRUE(host.Pump([&] { return host.Shows("size-36x80"); }))
        << host.Screen.Dump() << Readable(host.Received);
    EXPECT_NE(host.Received.find("\x1b[36t\x1b[80$|"), std::string::npos)
        << Readable(host.Received);
    EXPECT_EQ(host.Screen.Rows(), 36u);
    EXPECT_EQ(host.Screen.Columns(), 80u);

    // Wider: 132 columns by 25 rows.
    size_t before = host.Received.size();
    host.SetWindow(140, 30);
    ASSERT_TRUE(host.Pump([&] { return host.Shows("size-25x132"); }))
        << host.Screen.Dump() << Readable(host.Received.substr(before));
    EXPECT_NE(host.Received.find("\x1b[25t\x1b[132$|", before), std::string::npos)
        << Readable(host.Received.substr(before));
    EXPECT_EQ(host.Screen.Rows(), 25u);
    EXPECT_EQ(host.Screen.Columns(), 132u);
    // The redraw after the change keeps what the child wrote before it.
    EXPECT_TRUE(host.Shows("size-36x80")) << host.Screen.Dump();

    // Too small for any mode: the smallest.
    before = host.Received.size();
    host.SetWindow(70, 20);
    ASSERT_TRUE(host.Pump([&] { return host.Shows("size-24x80"); }))
        << host.Screen.Dump() << Readable(host.Received.substr(before));
    EXPECT_EQ(host.Screen.Rows(), 24u);
    EXPECT_EQ(host.Screen.Columns(), 80u);
}

TEST(WindowSize, GivenSizeIgnoresTheWindow) {
    WindowedHost host;
    ASSERT_TRUE(host.Start(100, 40, {"--size", "132x48"}));
    ASSERT_TRUE(host.Pump([&] { return host.Shows("size-48x132"); }))
        << host.Screen.Dump() << Readable(host.Received);
    EXPECT_NE(host.Received.find("\x1b[48t\x1b[132$|"), std::string::npos)
        << Readable(host.Received);
    // The window changes; the session and the child keep the given size.
    size_t before = host.Received.size();
    host.SetWindow(140, 30);
    ASSERT_TRUE(host.Type("ok\r"));
    ASSERT_TRUE(host.Pump([&] { return host.Shows("got-ok-48x132"); }))
        << host.Screen.Dump() << Readable(host.Received.substr(before));
    EXPECT_EQ(host.Received.find("t\x1b[132$|", before), std::string::npos)
        << Readable(host.Received.substr(before));
    EXPECT_FALSE(host.Shows("size-25x132")) << host.Screen.Dump();
    EXPECT_EQ(host.Screen.Rows(), 48u);
}

} // namespace
