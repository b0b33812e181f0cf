// Serial lines: the lock that keeps a second host off a line (and stale
// locks that do not), the line's mode and flow control and the settings it
// had before, a hang-up ending the session (with a detach time-out of 0) or
// the same device opened again taking it up, a signal ending it, and the
// line served again after each session. The line is the slave side of a
// pseudo-terminal pair; the test holds the master as the terminal.
#include "host/serial.h"
#include "support/host_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using hosttest::HostProcess;
using hosttest::ReadUntil;

// A pseudo-terminal pair and a scratch lock directory of the test's own.
struct PtyLine {
    // A step that fails leaves path or lockDir empty and reports nothing, so a test finds out
    // through its own assertion on the field or on a later open or start.
    PtyLine() {
        // Close-on-exec: a host that kept a copy would keep the line up.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave can't be opened before grantpt and unlockpt have both succeeded. ptsname
        // returns a buffer that its next call overwrites, so the name is copied into path at once.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
        // mkdtemp writes the name it made over the X's, so this has to be a writable array and not
        // a string literal.
        char dir[] = "/tmp/wdhost-lock-XXXXXX";
        if (mkdtemp(dir))
            lockDir = dir;
    }
    ~PtyLine() {
        if (master >= 0)
            close(master);
        // rmdir removes only an empty directory, so a lock that a failed test or a test's own
        // setup left there has to go first. With no lock there, unlink just fails and nothing else
        // changes.
        if (!lockDir.empty()) {
            std::string lock = LockPath();
            unlink(lock.c_str());
            rmdir(lockDir.c_str());
        }
    }
    // Asks the host's own naming function, so the tests look where the host puts its lock; the
    // names themselves are pinned down in NamesFollowTheDeviceBelowDev.
    std::string LockPath() const { return lockDir + "/" + host::LockFileName(path); }
    bool LockExists() const {
        struct stat st;
        return stat(LockPath().c_str(), &st) == 0;
    }
    // wdhost on this line with the arguments before "--" and the program.
    std::vector<std::string> Host(std::vector<std::string> options, const std::string& script) {
        // The script travels as one argument to sh -c and needs no quoting here. The lock
        // directory is the scratch one, so a run never meets the locks of the system's real
        // devices.
        std::vector<std::string> argv = {WDHOST_PATH, "--driver",   WDVT420_PATH, "--line",
                                         path,        "--lock-dir", lockDir};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const char* a : {"--", "/bin/sh", "-c"})
            argv.push_back(a);
        argv.push_back(script);
        return argv;
    }

    // -1 means there is nothing to close. A test that closes the master itself has to set this
    // back, or the destructor would close the same number a second time.
    int master = -1;
    std::string path, lockDir;
};

// A file that can't be opened gives an empty string, so a missing lock shows up as a failed
// comparison of its text.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Settings nobody would pick by chance, to see them come back.
void SetDistinctMode(int fd) {
    // An ASSERT that fails leaves only this helper, not the test that called it, and it needs a
    // function returning void.
    struct termios mode;
    ASSERT_EQ(tcgetattr(fd, &mode), 0);
    // Chosen against what the host sets: a session has ICANON, ECHO and IXANY off, and with xon it
    // has IXON and IXOFF on. Settings that were not put back therefore can't pass for these.
    mode.c_lflag |= ICANON | ECHO;
    mode.c_iflag |= IXANY;
    mode.c_iflag &= ~(IXON | IXOFF);
    // Control-A in place of the usual Control-C, so a reset to the terminal's defaults would be
    // noticed too.
    mode.c_cc[VINTR] = 0x01;
    cfsetispeed(&mode, B1200);
    cfsetospeed(&mode, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &mode), 0);
}

// Reads one or more settings from each group that SetDistinctMode changed: local flags, input
// flags, control characters and speed. EXPECT lets one run show every setting that differs.
void ExpectDistinctMode(int fd) {
    struct termios mode;
    ASSERT_EQ(tcgetattr(fd, &mode), 0);
    EXPECT_TRUE(mode.c_lflag & ICANON);
    EXPECT_TRUE(mode.c_iflag & IXANY);
    EXPECT_FALSE(mode.c_iflag & IXON);
    EXPECT_EQ(mode.c_cc[VINTR], 0x01);
    EXPECT_EQ(cfgetospeed(&mode), (speed_t)B1200);
}

// ---------------------------------------------------------------- the lock

TEST(SerialLock, NamesFollowTheDeviceBelowDev) {
    // The leading /dev/ is dropped and a slash further on becomes an underscore, so /dev/pts/7
    // gives LCK..pts_7, a plain file name that needs no subdirectory.
    EXPECT_EQ(host::LockFileName("/dev/ttyS0"), "LCK..ttyS0");
    EXPECT_EQ(host::LockFileName("/dev/null"), "LCK..null");
    PtyLine line;
    ASSERT_FALSE(line.path.empty());
    // The system picks the pair's number anew for each run, so the expected name is built from
    // whatever follows the last slash.
    const std::string number = line.path.substr(line.path.rfind('/') + 1);
    EXPECT_EQ(host::LockFileName(line.path), "LCK..pts_" + number);
}

// A pid that no process has: a child that has been reaped.
pid_t DeadPid() {
    pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could otherwise print the test's output twice.
    if (pid == 0)
        _exit(0);
    // Until it is reaped, the ended child is a zombie that still owns its pid, and a check with
    // kill(pid, 0) would find it alive.
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SerialLock, TakenOnceHeldByItsPidAndGoneWithIt) {
    PtyLine line;
    ASSERT_FALSE(line.lockDir.empty());
    std::string error;
    {
        // The lock lives in an inner block, so its destructor has run by the time the test looks
        // for the file again.
        auto lock = host::DeviceLock::Take(line.path, line.lockDir, error);
        ASSERT_TRUE(lock) << error;
        char expected[16];
        // The pid is right-aligned in ten columns with a newline after it: 1234 becomes six
        // blanks, the four digits and the newline, 11 bytes in all.
        snprintf(expected, sizeof expected, "%10d\n", (int)getpid());
        EXPECT_EQ(FileText(line.LockPath()), expected);

        // The holder is this very process, and that still counts as in use: a pid equal to the
        // caller's own is no reason to take the lock over.
        auto second = host::DeviceLock::Take(line.path, line.lockDir, error);
        EXPECT_FALSE(second);
        EXPECT_NE(error.find(line.path + " is in use: process " + std::to_string(getpid())),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(line.LockPath()), std::string::npos) << error;
    }
    EXPECT_FALSE(line.LockExists());
}

TEST(SerialLock, StaleLocksGoLiveOnesHold) {
    struct Case {
        const char* what;
        std::string content;
        bool fTaken;
    };
    // Exactly four bytes wide, because the binary case below writes the number's raw bytes in the
    // machine's own order.
    const int32_t self = (int32_t)getpid();
    const pid_t dead = DeadPid();
    char deadText[16], liveText[16];
    snprintf(deadText, sizeof deadText, "%10d\n", (int)dead);
    snprintf(liveText, sizeof liveText, "%10d\n", (int)self);
    // Content that names no process counts as stale, just like a dead pid. A live pid holds the
    // lock whether it is written as text or as four raw bytes.
    const Case cases[] = {
        {"a dead pid", deadText, true},
        {"a dead pid without padding", std::to_string(dead) + "\n", true},
        {"nothing", "", true},
        {"no number", "garbage\n", true},
        {"a live pid", liveText, false},
        {"a live pid in the binary form", std::string(reinterpret_cast<const char*>(&self), 4),
         false},
    };
    for (const Case& c : cases) {
        // A new pair and directory for each case, so the lock one case leaves behind can't decide
        // the next.
        PtyLine line;
        {
            // The stream has a block of its own, so the content is flushed and the file closed
            // before Take reads it.
            std::ofstream out(line.LockPath(), std::ios::binary);
            out << c.content;
        }
        std::string error;
        auto lock = host::DeviceLock::Take(line.path, line.lockDir, error);
        EXPECT_EQ((bool)lock, c.fTaken) << c.what << ": " << error;
        if (lock) {
            snprintf(liveText, sizeof liveText, "%10d\n", (int)self);
            // A stale lock is not just accepted: its content is replaced by the taker's pid in the
            // padded form, even where the old text had no padding.
            EXPECT_EQ(FileText(line.LockPath()), liveText) << c.what;
        } else {
            // Both live cases must report the same number, which shows that the binary form was
            // decoded and not merely refused.
            EXPECT_NE(error.find("process " + std::to_string(self)), std::string::npos) << error;
            EXPECT_TRUE(line.LockExists()) << c.what << ": a live holder's lock stays";
        }
    }
}

TEST(SerialLock, ASecondHostIsRefusedAndToldWhoHoldsTheLine) {
    PtyLine line;
    HostProcess first, second;
    // The sleep keeps the session, and with it the lock, in place while the second host tries.
    ASSERT_TRUE(first.Start(line.Host({}, "echo serving; sleep 60")));
    std::string received;
    // The program's output shows that the first host is already serving. Started any sooner, the
    // second host could win the race for the lock.
    ASSERT_TRUE(ReadUntil(line.master, "serving", received)) << first.Log();
    ASSERT_TRUE(line.LockExists());

    ASSERT_TRUE(second.Start(line.Host({}, "echo second")));
    EXPECT_EQ(second.Wait(), 1);
    // Besides the pid, the message gives the holder's program name, here that of another wdhost
    // process.
    EXPECT_NE(second.Log().find("is in use: process " + std::to_string(first.Pid()) + " (wdhost)"),
              std::string::npos)
        << second.Log();
    EXPECT_TRUE(line.LockExists()) << "the refused host leaves the holder's lock alone";

    first.Signal(SIGTERM);
    // The lock goes while the host shuts down, so the test waits for its exit before looking.
    first.Wait();
    EXPECT_FALSE(line.LockExists()) << first.Log();
}

// ---------------------------------------------------------------- the line's mode

TEST(SerialMode, FlowControl8N1ExclusiveModeAndTheSettingsComeBack) {
    struct Case {
        const char* flow;
        bool fXon, fRtsCts;
    };
    const Case cases[] = {{"xon", true, false}, {"rts", false, true}, {"none", false, false}};
    for (const Case& c : cases) {
        PtyLine line;
        // Opened before the host takes the line, since exclusive mode turns later opens away. The
        // settings belong to the terminal and not to a descriptor, so this one sees what the host
        // changes, and it keeps them alive after the host has closed its own.
        int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(watch, 0);
        // Has to come before OpenSerialLine, as the settings found at that moment are the ones
        // expected back.
        SetDistinctMode(watch);
        host::SerialOptions options;
        options.Path = line.path;
        options.LockDir = line.lockDir;
        options.Baud = 19200;
        ASSERT_TRUE(host::ParseFlowControl(c.flow, options.Flow));
        std::string error;
        {
            // The line object lives only in this block; destroying it puts the settings back, ends
            // exclusive mode and removes the lock, all of which is checked after the block.
            auto pLine = host::OpenSerialLine(options, std::make_shared<host::SerialState>(),
                                              nullptr, error);
            ASSERT_TRUE(pLine) << error;
            struct termios mode;
            ASSERT_EQ(tcgetattr(watch, &mode), 0);
            EXPECT_EQ((bool)(mode.c_iflag & IXON), c.fXon) << c.flow;
            EXPECT_EQ((bool)(mode.c_iflag & IXOFF), c.fXon) << c.flow;
            // SetDistinctMode turned IXANY on, so this shows the host clearing it and not merely
            // leaving it alone.
            EXPECT_FALSE(mode.c_iflag & IXANY) << c.flow;
            EXPECT_EQ((bool)(mode.c_cflag & CRTSCTS), c.fRtsCts) << c.flow;
            // CSIZE covers several bits that together hold one value, so it is compared as a
            // whole; testing it for nonzero would let CS6 or CS7 through.
            EXPECT_EQ(mode.c_cflag & CSIZE, (tcflag_t)CS8) << c.flow;
            EXPECT_FALSE(mode.c_cflag & (PARENB | CSTOPB)) << c.flow;
            EXPECT_TRUE(mode.c_cflag & CLOCAL) << c.flow << ": a pty has no carrier to wait for";
            EXPECT_FALSE(mode.c_lflag & (ICANON | ECHO | ISIG)) << c.flow;
            EXPECT_EQ(cfgetospeed(&mode), (speed_t)B19200) << c.flow;
            // Starts at the opposite of the expected answer, so an ioctl that wrote nothing would
            // fail the check. The second query, after the block, starts at 1 for the same reason.
            int exclusive = 0;
            ASSERT_EQ(ioctl(watch, TIOCGEXCL, &exclusive), 0);
            EXPECT_EQ(exclusive, 1) << c.flow << ": nobody else opens the line meanwhile";
        }
        int exclusive = 1;
        ASSERT_EQ(ioctl(watch, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << c.flow;
        ExpectDistinctMode(watch);
        EXPECT_FALSE(line.LockExists());
        close(watch);
    }
    host::FlowControl flow;
    // Only the exact words are taken: a longer spelling or an empty one is refused, not read as a
    // default.
    EXPECT_FALSE(host::ParseFlowControl("xonxoff", flow));
    EXPECT_FALSE(host::ParseFlowControl("", flow));
}

TEST(SerialMode, WdhostDefaultsToXonXoffAndChecksItsOptions) {
    PtyLine line;
    int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    HostProcess host;
    // No --flow is given, so the mode read below is the host's own default.
    ASSERT_TRUE(host.Start(line.Host({}, "echo started; sleep 60")));
    std::string received;
    ASSERT_TRUE(ReadUntil(line.master, "started", received)) << host.Log();
    struct termios mode;
    ASSERT_EQ(tcgetattr(watch, &mode), 0);
    EXPECT_TRUE(mode.c_iflag & IXON);
    EXPECT_TRUE(mode.c_iflag & IXOFF);
    EXPECT_EQ(received.find("\x1b[c"), std::string::npos)
        << "on a line the terminal is a VT420 and is not asked";
    host.Signal(SIGTERM);
    // The first host must be gone before the cases below, some of which name the same line.
    host.Wait();
    close(watch);

    struct Bad {
        std::vector<std::string> argv;
        const char* message;
    };
    const Bad bad[] = {
        {{WDHOST_PATH, "--respawn"}, "go with --line"},
        {{WDHOST_PATH, "--flow", "xon"}, "go with --line"},
        {{WDHOST_PATH, "--line", line.path, "--flow", "odd"}, "--flow needs xon, rts or none"},
        {{WDHOST_PATH, "--line", line.path, "--inetd"}, "exclude each other"},
    };
    for (const Bad& b : bad) {
        HostProcess p;
        ASSERT_TRUE(p.Start(b.argv));
        // A mistake in the options ends with 2, unlike the 1 of a host that was refused a line in
        // use.
        EXPECT_EQ(p.Wait(), 2) << b.message;
        EXPECT_NE(p.Log().find(b.message), std::string::npos) << p.Log();
    }
}

// ---------------------------------------------------------------- the end of a session

TEST(SerialSession, AHangUpEndsTheSessionAndTheSettingsComeBack) {
    PtyLine line;
    int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    SetDistinctMode(watch);
    HostProcess host;
    // A detach time-out of 0: the session ends with its line.
    ASSERT_TRUE(host.Start(line.Host({"--detach-timeout", "0"}, "echo connected; sleep 60")));
    std::string received;
    ASSERT_TRUE(ReadUntil(line.master, "connected", received)) << host.Log();
    // What losing carrier does to a serial line: every descriptor of it is
    // hung up. Without the right to do that (a container without
    // CAP_SYS_ADMIN) the terminal's side goes away instead, which hangs the
    // line up as well but leaves no line whose settings could be looked at.
    const bool fHungUp = ioctl(watch, TIOCVHANGUP) == 0;
    // After a hang-up this descriptor is dead and can't read the settings any more, so it is
    // closed and the line opened afresh below.
    close(watch);
    watch = -1;
    if (fHungUp) {
        watch = open(line.path.c_str(),
                     O_RDWR | O_NOCTTY | O_CLOEXEC); // keeps the pty's settings alive
        ASSERT_GE(watch, 0);
    } else {
        printf("no TIOCVHANGUP here (%s): the master is closed instead, and the settings are"
               " not looked at\n",
               strerror(errno));
        // The hang-up comes with the last descriptor of the master, which is why the constructor
        // opens it close-on-exec.
        close(line.master);
        line.master = -1;
    }
    // A session lost with its line ends in 1, where one ended by SIGTERM gives 128 plus the
    // signal's number.
    EXPECT_EQ(host.Wait(), 1);
    const std::string log = host.Log();
    EXPECT_NE(log.find(line.path + " hung up; the session ended"), std::string::npos) << log;
    EXPECT_NE(log.find("bytes out"), std::string::npos) << "the counters: " << log;
    // Only the real hang-up leaves a descriptor to look through; with the master closed, watch is
    // still -1.
    if (watch >= 0) {
        ExpectDistinctMode(watch);
        close(watch);
    }
    EXPECT_FALSE(line.LockExists());
}

// The device opened again after a hang-up takes the detached session up (the
// same program, its screen drawn again); with a detach time-out of 0 the
// session ended with the line and the next caller gets a new one.
TEST(SerialSession, AfterAHangUpTheLineTakesTheSessionUpOrRespawnServesANewOne) {
    struct Case {
        std::vector<std::string> options;
        bool fSameSession;
    };
    // Both cases respawn, so the line is served again either way; only the detach time-out decides
    // whether the old program or a new one answers.
    const Case cases[] = {
        {{"--respawn"}, true},
        {{"--respawn", "--detach-timeout", "0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fSameSession ? "detaching" : "--detach-timeout 0");
        PtyLine line;
        int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(watch, 0);
        HostProcess host;
        // The shell replaces $$ with its own pid, so the text tells programs apart: the same
        // number after the hang-up means the same process.
        ASSERT_TRUE(host.Start(line.Host(c.options, "echo caller-$$-end; sleep 60")));
        std::string first, second;
        ASSERT_TRUE(ReadUntil(line.master, "-end", first)) << host.Log();
        if (ioctl(watch, TIOCVHANGUP) != 0) {
            // Saved at once, because the calls that stop the host may change errno before the
            // message is built.
            int why = errno;
            host.Signal(SIGKILL);
            GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN here: " << strerror(why);
        }
        close(watch);
        EXPECT_FALSE(host.WaitForLine(line.path + " hung up", true).empty()) << host.Log();
        // Nothing is typed on the master: the text comes either from the kept screen being drawn
        // again or from a new program's echo.
        ASSERT_TRUE(ReadUntil(line.master, "-end", second)) << host.Log();
        // Cuts out the marker with its pid, so "caller-512-end" gives "caller-512", and gives an
        // empty string if there is none. Comparing only this part ignores the control sequences
        // around it, which differ between a first output and a redrawing.
        auto caller = [](const std::string& bytes) {
            size_t at = bytes.find("caller-");
            return at == std::string::npos ? std::string()
                                           : bytes.substr(at, bytes.find("-end", at) - at);
        };
        if (c.fSameSession) {
            EXPECT_EQ(caller(first), caller(second)) << "the same program, drawn again";
            EXPECT_FALSE(host.WaitForLine(line.path + " is back", true).empty()) << host.Log();
        } else {
            EXPECT_NE(caller(first), caller(second)) << "a new session for the next caller";
        }
        host.Signal(SIGTERM);
        EXPECT_NE(host.Wait(), -1) << host.Log();
        EXPECT_FALSE(line.LockExists());
    }
}

TEST(SerialSession, SighupEndsTheSessionAndRespawnServesTheLineAgain) {
    PtyLine line;
    HostProcess host;
    ASSERT_TRUE(host.Start(line.Host({"--respawn"}, "echo hup-$$-end; sleep 60")));
    std::string first, second;
    ASSERT_TRUE(ReadUntil(line.master, "-end", first)) << host.Log();
    // With --respawn, SIGHUP ends just the session and the host goes on to serve the line, while
    // the SIGTERM further down ends the host as well.
    host.Signal(SIGHUP);
    EXPECT_FALSE(host.WaitForLine("Hangup ended the session on " + line.path, true).empty())
        << host.Log();
    ASSERT_TRUE(ReadUntil(line.master, "-end", second)) << host.Log();
    auto pid = [](const std::string& bytes) {
        size_t at = bytes.find("hup-");
        return bytes.substr(at, bytes.find("-end", at) - at);
    };
    EXPECT_NE(pid(first), pid(second)) << "a session of its own";
    host.Signal(SIGTERM);
    EXPECT_NE(host.Wait(), -1) << host.Log();
}

TEST(SerialSession, SigtermEndsTheSessionWithItsCountersAndPutsTheLineBack) {
    PtyLine line;
    int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    SetDistinctMode(watch);
    HostProcess host;
    ASSERT_TRUE(host.Start(line.Host({"--respawn"}, "echo working; sleep 60")));
    std::string received;
    ASSERT_TRUE(ReadUntil(line.master, "working", received)) << host.Log();
    host.Signal(SIGTERM);
    // As a session on the user's own terminal does: 128 + the signal.
    EXPECT_EQ(host.Wait(), 128 + SIGTERM) << host.Log();
    const std::string log = host.Log();
    EXPECT_NE(log.find("ended the session on " + line.path), std::string::npos) << log;
    EXPECT_NE(log.find("bytes out"), std::string::npos) << log;
    // Nothing hung the line up here, so the descriptor opened at the start still works and shows
    // the settings put back.
    ExpectDistinctMode(watch);
    EXPECT_FALSE(line.LockExists());
    close(watch);
}

TEST(SerialSession, RespawnServesTheLineAgainAfterEachSession) {
    PtyLine line;
    HostProcess host;
    // The short sleep lets each program end by itself, so it is the end of a program, not a signal
    // or a hang-up, that starts the next session.
    ASSERT_TRUE(host.Start(line.Host({"--respawn"}, "echo run-$$-end; sleep 0.2")));
    // Each session's program shows a pid of its own.
    std::vector<std::string> runs;
    for (int session = 0; session < 3; ++session) {
        // Empty for each round, so the marker of the session before can't satisfy the wait.
        std::string received;
        ASSERT_TRUE(ReadUntil(line.master, "-end", received)) << session << ": " << host.Log();
        size_t at = received.find("run-");
        ASSERT_NE(at, std::string::npos) << received;
        runs.push_back(received.substr(at, received.find("-end", at) - at));
        // The first session has none before it to compare with; three sessions give two
        // comparisons, each between neighbours.
        if (session) {
            EXPECT_NE(runs[session], runs[session - 1]) << session;
        }
    }
    // The host would go on respawning without end, so a signal has to stop it, whether or not a
    // further session has begun by then.
    host.Signal(SIGTERM);
    EXPECT_NE(host.Wait(), -1) << host.Log();
    EXPECT_FALSE(line.LockExists());
}

} // namespace
