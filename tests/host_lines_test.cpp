// The lines: the user's terminal is put back on every way out, TCP binds
// loopback unless told otherwise, a terminal's size is read from it, output
// files block their reader until shut down.
#include "host/lines.h"
#include "host/listener.h"
#include "support/host_pd.h"
#include "support/host_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- the user's terminal

// The child half of the restore test, run in a process of its own on a
// pseudo-terminal: raw mode, a byte to say so, then the way out named in
// WD_LINES_CHILD.
TEST(DISABLED_HostLinesChild, LeaveRawMode) {
    // The parent sets the variable between fork and exec. With it unset, the assertion returns
    // before the terminal is touched.
    const char* pHow = getenv("WD_LINES_CHILD");
    ASSERT_NE(pHow, nullptr);
    std::string error;
    std::unique_ptr<host::Line> line = host::OpenUserTerminal(error);
    // The exit codes keep failures apart: 3 for a terminal that would not open, 4 in the parent's
    // test for a failed exec, 5 for a signal that did not kill. The parent accepts none of them.
    if (!line)
        _exit(3);
    const std::string how = pHow;
    // Sent only after OpenUserTerminal has returned, and with write rather than stdio, so nothing
    // sits in a buffer while the parent waits for it.
    ssize_t ignored = write(STDOUT_FILENO, "<raw>", 5);
    (void)ignored;
    // The parent looks at the terminal, then says go (or sends a signal).
    char go;
    // Retries only when a signal handler interrupted the read. In the signal cases the parent
    // sends no byte, so the child waits here until the signal ends it.
    while (read(STDIN_FILENO, &go, 1) < 0 && errno == EINTR) {
    }
    // exit does not destroy local objects, so line's destructor never runs on this path and the
    // restore has to come from an exit handler.
    if (how == "exit")
        exit(0); // atexit
    if (how == "scope") {
        line.reset();
        _exit(0); // no atexit: the line's own restore
    }
    _exit(5); // a signal should have ended the process
}

// One way out of raw mode: how travels to the child through the environment, while signal stays
// with the parent, which also picks the expected wait status from it.
struct RestoreCase {
    const char* how;
    int signal; // sent by the parent; 0: the child leaves by itself
};

TEST(HostLines, TheUsersTerminalIsRestoredOnEveryWayOut) {
    const RestoreCase cases[] = {
        {"exit", 0},        {"scope", 0},        {"signal", SIGTERM}, {"signal", SIGINT},
        {"signal", SIGHUP}, {"signal", SIGQUIT}, {"signal", SIGABRT},
    };
    for (const RestoreCase& c : cases) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios before;
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        // The terminal must start in line mode with echo on; otherwise the later check that both
        // are off could pass without the child changing anything.
        ASSERT_TRUE(before.c_lflag & ICANON);
        ASSERT_TRUE(before.c_lflag & ECHO);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit noCore = {0, 0}; // SIGQUIT and SIGABRT would leave one
            setrlimit(RLIMIT_CORE, &noCore);
            // A new session detaches the child from the test runner's controlling terminal. The
            // pseudo-terminal then becomes its input and output; stderr stays the runner's.
            setsid();
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            close(master);
            close(slave);
            setenv("WD_LINES_CHILD", c.how, 1);
            // Runs this same binary afresh, so the child carries over no exit handlers or signal
            // handlers from the parent. The DISABLED_ prefix keeps the child half out of ordinary
            // runs, hence the extra flag.
            execl("/proc/self/exe", "host_lines_test", "--gtest_also_run_disabled_tests",
                  "--gtest_filter=DISABLED_HostLinesChild.LeaveRawMode", (char*)nullptr);
            // Reached only if execl fails. Leaving at once stops the child from carrying on with
            // the parent's loop.
            _exit(4);
        }
        // Wait for "<raw>": the terminal is raw now.
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + hosttest::kHang;
        // The marker is sought in everything read so far, because the test framework prints its
        // own text first and a read may end mid-marker, such as "<ra" and then "w>".
        while (seen.find("<raw>") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {master, POLLIN, 0};
            // The 100 ms limit lets the loop look at the deadline again even when the child stays
            // silent.
            if (poll(&p, 1, 100) > 0) {
                char chunk[256];
                ssize_t got = read(master, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                seen.append(chunk, (size_t)got);
            }
        }
        ASSERT_NE(seen.find("<raw>"), std::string::npos) << c.how << ": the child never got raw";
        struct termios during;
        // The parent kept its own slave descriptor, which refers to the same terminal, so it sees
        // the child's settings now and can still read them after the child is gone.
        ASSERT_EQ(tcgetattr(slave, &during), 0);
        EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG)) << c.how;

        // The byte's value does not matter. It needs no newline, since with ICANON off a read does
        // not wait for a full line.
        if (c.signal)
            kill(child, c.signal);
        else
            ASSERT_EQ(write(master, "g", 1), 1);
        int status = 0;
        // Waiting for the child's end comes before reading the settings, so a restore made on the
        // way out is complete by then.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Restoring and then exiting normally is not enough: for SIGTERM the wait status must say
        // killed by SIGTERM, so a parent shell sees the true cause.
        if (c.signal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
                << c.how << " " << c.signal << ": the signal must still end the program";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.how;
        }
        struct termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << c.how << " " << c.signal;
        EXPECT_EQ(after.c_iflag, before.c_iflag) << c.how << " " << c.signal;
        EXPECT_EQ(after.c_oflag, before.c_oflag) << c.how << " " << c.signal;
        close(master);
        close(slave);
    }
}

TEST(HostLines, TheUsersTerminalMustBeATerminal) {
    int saved = dup(STDIN_FILENO);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    dup2(null, STDIN_FILENO);
    std::string error;
    std::unique_ptr<host::Line> line = host::OpenUserTerminal(error);
    // Standard input is put back before the expectations, so later tests get the original
    // descriptor whatever the outcome here.
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(null);
    EXPECT_EQ(line, nullptr);
    EXPECT_NE(error.find("not a terminal"), std::string::npos) << error;
}

// -------------------------------------------------------------- terminal size

TEST(HostLines, TerminalSizeComesFromTheTerminal) {
    int master = -1, slave = -1;
    struct winsize size {};
    // 132 by 48 differs from the common 80 by 24, so a fixed default could not pass for the real
    // size.
    size.ws_col = 132;
    size.ws_row = 48;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    unsigned columns = 0, rows = 0;
    EXPECT_TRUE(host::TerminalSize(slave, columns, rows));
    EXPECT_EQ(columns, 132u);
    EXPECT_EQ(rows, 48u);
    int null = open("/dev/null", O_RDONLY);
    EXPECT_FALSE(host::TerminalSize(null, columns, rows));
    close(null);
    close(master);
    close(slave);
}

TEST(HostLines, BaudValues) {
    struct BaudCase {
        const char* text;
        bool fOk;
        unsigned value;
    };
    // The accepted range is 1 to 100000000, with both ends and their neighbours listed. The whole
    // text must be digits: "96OO" ends in letters, and a leading space is refused too.
    const BaudCase cases[] = {
        {"9600", true, 9600}, {"1", true, 1},          {"100000000", true, 100000000},
        {"0", false, 0},      {"", false, 0},          {"-5", false, 0},
        {"96OO", false, 0},   {"100000001", false, 0}, {"99999999999", false, 0},
        {" 9600", false, 0},
    };
    for (const BaudCase& c : cases) {
        // 7 is a marker: a refused text must leave the caller's value as it was, so "0" returns
        // false and baud is still 7.
        unsigned baud = 7;
        EXPECT_EQ(host::ParseBaud(c.text, baud), c.fOk) << '"' << c.text << '"';
        EXPECT_EQ(baud, c.fOk ? c.value : 7u) << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------- TCP

using hosttest::Connect;

TEST(HostLines, ListenersBindLoopbackUnlessAllowedElsewhere) {
    struct ListenCase {
        const char* address;
        bool fAllowRemote;
        bool fOpens;
    };
    const ListenCase cases[] = {
        {"127.0.0.1:0", false, true},      {"localhost:0", false, true},
        {"[::1]:0", false, true},          {"127.3.4.5:0", false, true},
        {"0.0.0.0:0", false, false},       {"0.0.0.0:0", true, true},
        {"[::]:0", false, false},          {"127.0.0.1", false, false},
        {"127.0.0.1:70000", false, false}, {"127.0.0.1:http", false, false},
        {":2323", false, false},
    };
    for (const ListenCase& c : cases) {
        std::string error;
        std::unique_ptr<host::Listener> listener =
            host::Listener::Open(c.address, c.fAllowRemote, error);
        // Only cases that should open are skipped, and only for this system error text; any other
        // failure still counts.
        if (!listener && c.fOpens && error.find("Address family") != std::string::npos)
            continue; // no IPv6 here
        EXPECT_EQ(listener != nullptr, c.fOpens) << c.address << ": " << error;
        if (!c.fOpens) {
            EXPECT_FALSE(error.empty()) << c.address;
        }
        if (!c.fOpens && !c.fAllowRemote &&
            std::string(c.address).find("0:0") != std::string::npos) {
            EXPECT_NE(error.find("--allow-remote"), std::string::npos) << error;
        }
    }
}

TEST(HostLines, EachConnectionIsALineOfItsOwn) {
    std::string error;
    auto listener = host::Listener::Open("127.0.0.1:0", false, error);
    ASSERT_TRUE(listener) << error;
    ASSERT_NE(listener->Port(), 0u);
    // Both clients connect before anything is accepted; the connections wait in the listener's
    // queue, so one thread is enough. The first accepted is taken to be a's.
    int a = Connect(listener->Port());
    int b = Connect(listener->Port());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    host::Connection connectionA, connectionB;
    ASSERT_TRUE(listener->Accept(connectionA, error)) << error;
    ASSERT_TRUE(listener->Accept(connectionB, error)) << error;
    std::unique_ptr<host::Line> lineA = host::MakeFdLine(connectionA.Fd, connectionA.Fd, true);
    std::unique_ptr<host::Line> lineB = host::MakeFdLine(connectionB.Fd, connectionB.Fd, true);
    ASSERT_TRUE(lineA && lineB);
    ASSERT_TRUE(lineA->WriteAll("to A", 4));
    ASSERT_TRUE(lineB->WriteAll("to B", 4));
    char got[8] = {};
    EXPECT_EQ(recv(a, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "to A");
    EXPECT_EQ(recv(b, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "to B");
    ASSERT_EQ(send(b, "kb", 2, 0), 2);
    // Read returns the two bytes that are there and does not wait to fill the buffer of eight.
    EXPECT_EQ(lineB->Read(got, sizeof got), 2);
    // A client that goes away is the end of its line's input, and writes fail.
    close(a);
    EXPECT_EQ(lineA->Read(got, sizeof got), 0);
    // A short write could still fit in the socket buffer after the client has gone, so a full
    // 1048576 bytes are sent. The failure must come back as false, not as a SIGPIPE that ends the
    // process.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(lineA->WriteAll(big.data(), big.size()));
    close(b);

    std::thread waiter([&] {
        host::Connection none;
        std::string stopError;
        // False with an empty error means a requested stop, as opposed to a failed accept.
        // Shutdown may come before or after this call starts, and the result must be the same.
        EXPECT_FALSE(listener->Accept(none, stopError));
        EXPECT_EQ(stopError, "");
    });
    listener->Shutdown();
    waiter.join();
}

TEST(HostLines, ShutdownWakesABlockedReadAndWrite) {
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    std::thread reader([&] {
        char c;
        EXPECT_EQ(line->Read(&c, 1), 0);
    });
    // A write bigger than the socket buffers blocks until shut down.
    std::thread writer([&] {
        std::string big(8 << 20, 'x');
        EXPECT_FALSE(line->WriteAll(big.data(), big.size()));
    });
    // Neither thread is known to be blocked yet, so Shutdown must also hold for a read or write
    // that begins after it.
    line->Shutdown();
    reader.join();
    writer.join();
    char c;
    EXPECT_EQ(line->Read(&c, 1), 0);
}

// ---------------------------------------------------------------- output files

TEST(HostLines, AnOutputLineWritesItsFileAndReadsNothingUntilShutDown) {
    // mkstemp fills in the X's in place, so path has to be a writable array.
    char path[] = "/tmp/wd-output-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string error;
    std::unique_ptr<host::Line> line = host::OpenOutputLine(path, error);
    ASSERT_TRUE(line) << error;
    ASSERT_TRUE(line->WriteAll("\x1b[2J", 4));
    // A byte above the ASCII range shows that output reaches the file unconverted.
    ASSERT_TRUE(line->WriteAll("\x82", 1));
    std::atomic<bool> fReturned{false};
    std::thread reader([&] {
        char c;
        EXPECT_EQ(line->Read(&c, 1), 0);
        fReturned = true;
    });
    EXPECT_FALSE(fReturned.load());
    line->Shutdown();
    reader.join();
    // The line is destroyed before the file is read back, and the content must be both writes in
    // order, five bytes in all.
    line.reset();
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "\x1b[2J\x82");
    unlink(path);
    // The missing directory makes the open fail, and the error must name the path.
    EXPECT_EQ(host::OpenOutputLine("/nonexistent/dir/file", error), nullptr);
    EXPECT_NE(error.find("/nonexistent/dir/file"), std::string::npos);
}

} // namespace
