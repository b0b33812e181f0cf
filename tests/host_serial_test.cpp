// Serial lines: the lock that keeps a second host off a line (and stale
// locks that do not), the line's mode and flow control and the settings it
// had before, a hang-up detaching the session (or ending it: at once with a
// detach time-out of 0, and under a login program), the line back taking it
// up with the whole screen, the detach time-out, a signal ending a session,
// and the line served again after each session. The line is the slave side
// of a pseudo-terminal pair; the test holds the master as the terminal.
#include "host/console.h"
#include "host/serial.h"
#include "support/host_process.h"
#include "support/host_screen.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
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
    PtyLine() {
        // Close-on-exec: a host that kept a copy would keep the line up.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
        char dir[] = "/tmp/wdhost-lock-XXXXXX";
        if (mkdtemp(dir))
            lockDir = dir;
    }
    ~PtyLine() {
        if (master >= 0)
            close(master);
        if (!lockDir.empty()) {
            std::string lock = LockPath();
            unlink(lock.c_str());
            rmdir(lockDir.c_str());
        }
    }
    std::string LockPath() const { return lockDir + "/" + host::LockFileName(path); }
    bool LockExists() const {
        struct stat st;
        return stat(LockPath().c_str(), &st) == 0;
    }
    // wdhost on this line with the arguments before "--" and the program.
    std::vector<std::string> Host(std::vector<std::string> options, const std::string& script) {
        std::vector<std::string> argv = {WDHOST_PATH, "--driver",   WDVT420_PATH, "--line",
                                         path,        "--lock-dir", lockDir};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const char* a : {"--", "/bin/sh", "-c"})
            argv.push_back(a);
        argv.push_back(script);
        return argv;
    }

    int master = -1;
    std::string path, lockDir;
};

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Settings nobody would pick by chance, to see them come back.
void SetDistinctMode(int fd) {
    struct termios mode;
    ASSERT_EQ(tcgetattr(fd, &mode), 0);
    mode.c_lflag |= ICANON | ECHO;
    mode.c_iflag |= IXANY;
    mode.c_iflag &= ~(IXON | IXOFF);
    mode.c_cc[VINTR] = 0x01;
    cfsetispeed(&mode, B1200);
    cfsetospeed(&mode, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &mode), 0);
}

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
    EXPECT_EQ(host::LockFileName("/dev/ttyS0"), "LCK..ttyS0");
    EXPECT_EQ(host::LockFileName("/dev/null"), "LCK..null");
    PtyLine line;
    ASSERT_FALSE(line.path.empty());
    const std::string number = line.path.substr(line.path.rfind('/') + 1);
    EXPECT_EQ(host::LockFileName(line.path), "LCK..pts_" + number);
}

// A pid that no process has: a child that has been reaped.
pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SerialLock, TakenOnceHeldByItsPidAndGoneWithIt) {
    PtyLine line;
    ASSERT_FALSE(line.lockDir.empty());
    std::string error;
    {
        auto lock = host::DeviceLock::Take(line.path, line.lockDir, error);
        ASSERT_TRUE(lock) << error;
        char expected[16];
        snprintf(expected, sizeof expected, "%10d\n", (int)getpid());
        EXPECT_EQ(FileText(line.LockPath()), expected);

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
    const int32_t self = (int32_t)getpid();
    const pid_t dead = DeadPid();
    char deadText[16], liveText[16];
    snprintf(deadText, sizeof deadText, "%10d\n", (int)dead);
    snprintf(liveText, sizeof liveText, "%10d\n", (int)self);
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
        PtyLine line;
        {
            std::ofstream out(line.LockPath(), std::ios::binary);
            out << c.content;
        }
        std::string error;
        auto lock = host::DeviceLock::Take(line.path, line.lockDir, error);
        EXPECT_EQ((bool)lock, c.fTaken) << c.what << ": " << error;
        if (lock) {
            snprintf(liveText, sizeof liveText, "%10d\n", (int)self);
            EXPECT_EQ(FileText(line.LockPath()), liveText) << c.what;
        } else {
            EXPECT_NE(error.find("process " + std::to_string(self)), std::string::npos) << error;
            EXPECT_TRUE(line.LockExists()) << c.what << ": a live holder's lock stays";
        }
    }
}

TEST(SerialLock, ASecondHostIsRefusedAndToldWhoHoldsTheLine) {
    PtyLine line;
    HostProcess first, second;
    ASSERT_TRUE(first.Start(line.Host({}, "echo serving; sleep 60")));
    std::string received;
    ASSERT_TRUE(ReadUntil(line.master, "serving", received)) << first.Log();
    ASSERT_TRUE(line.LockExists());

    ASSERT_TRUE(second.Start(line.Host({}, "echo second")));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Log().find("is in use: process " + std::to_string(first.Pid()) + " (wdhost)"),
              std::string::npos)
        << second.Log();
    EXPECT_TRUE(line.LockExists()) << "the refused host leaves the holder's lock alone";

    first.Signal(SIGTERM);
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
        int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(watch, 0);
        SetDistinctMode(watch);
        host::SerialOptions options;
        options.Path = line.path;
        options.LockDir = line.lockDir;
        options.Baud = 19200;
        ASSERT_TRUE(host::ParseFlowControl(c.flow, options.Flow));
        std::string error;
        {
            auto pLine = host::OpenSerialLine(options, std::make_shared<host::SerialState>(),
                                              nullptr, error);
            ASSERT_TRUE(pLine) << error;
            struct termios mode;
            ASSERT_EQ(tcgetattr(watch, &mode), 0);
            EXPECT_EQ((bool)(mode.c_iflag & IXON), c.fXon) << c.flow;
            EXPECT_EQ((bool)(mode.c_iflag & IXOFF), c.fXon) << c.flow;
            EXPECT_FALSE(mode.c_iflag & IXANY) << c.flow;
            EXPECT_EQ((bool)(mode.c_cflag & CRTSCTS), c.fRtsCts) << c.flow;
            EXPECT_EQ(mode.c_cflag & CSIZE, (tcflag_t)CS8) << c.flow;
            EXPECT_FALSE(mode.c_cflag & (PARENB | CSTOPB)) << c.flow;
            EXPECT_TRUE(mode.c_cflag & CLOCAL) << c.flow << ": a pty has no carrier to wait for";
            EXPECT_FALSE(mode.c_lflag & (ICANON | ECHO | ISIG)) << c.flow;
            EXPECT_EQ(cfgetospeed(&mode), (speed_t)B19200) << c.flow;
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
    EXPECT_FALSE(host::ParseFlowControl("xonxoff", flow));
    EXPECT_FALSE(host::ParseFlowControl("", flow));
}

TEST(SerialMode, WdhostDefaultsToXonXoffAndChecksItsOptions) {
    PtyLine line;
    int watch = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    HostProcess host;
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
        close(line.master);
        line.master = -1;
    }
    EXPECT_EQ(host.Wait(), 1);
    const std::string log = host.Log();
    EXPECT_NE(log.find(line.path + " hung up; the session ended"), std::string::npos) << log;
    EXPECT_NE(log.find("bytes out"), std::string::npos) << "the counters: " << log;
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
        ASSERT_TRUE(host.Start(line.Host(c.options, "echo caller-$$-end; sleep 60")));
        std::string first, second;
        ASSERT_TRUE(ReadUntil(line.master, "-end", first)) << host.Log();
        if (ioctl(watch, TIOCVHANGUP) != 0) {
            int why = errno;
            host.Signal(SIGKILL);
            GTEST_SKIP() << "hanging up a terminal needs CAP_SYS_ADMIN here: " << strerror(why);
        }
        close(watch);
        EXPECT_FALSE(host.WaitForLine(line.path + " hung up", true).empty()) << host.Log();
        ASSERT_TRUE(ReadUntil(line.master, "-end", second)) << host.Log();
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
    EXPECT_NE(host.Wait(), -1) << host.Log();
    const std::string log = host.Log();
    EXPECT_NE(log.find("ended the session on " + line.path), std::string::npos) << log;
    EXPECT_NE(log.find("bytes out"), std::string::npos) << log;
    ExpectDistinctMode(watch);
    EXPECT_FALSE(line.LockExists());
    close(watch);
}

TEST(SerialSession, RespawnServesTheLineAgainAfterEachSession) {
    PtyLine line;
    HostProcess host;
    ASSERT_TRUE(host.Start(line.Host({"--respawn"}, "echo run-$$-end; sleep 0.2")));
    // Each session's program shows a pid of its own.
    std::vector<std::string> runs;
    for (int session = 0; session < 3; ++session) {
        std::string received;
        ASSERT_TRUE(ReadUntil(line.master, "-end", received)) << session << ": " << host.Log();
        size_t at = received.find("run-");
        ASSERT_NE(at, std::string::npos) << received;
        runs.push_back(received.substr(at, received.find("-end", at) - at));
        if (session) {
            EXPECT_NE(runs[session], runs[session - 1]) << session;
        }
    }
    host.Signal(SIGTERM);
    EXPECT_NE(host.Wait(), -1) << host.Log();
    EXPECT_FALSE(line.LockExists());
}

// ---------------------------------------------------------------- a line that comes back

// A line that can be taken away and brought back, as a USB serial adapter
// pulled out and plugged in again: a name (a symbolic link) for the slave of
// a pseudo-terminal pair. Pulled out, the master is closed (every
// descriptor of the slave hangs up) and the name goes; plugged in, a new
// pair has the name. Needs no right to hang a terminal up.
class PluggedLine {
  public:
    PluggedLine() {
        char dir[] = "/tmp/wdhost-plug-XXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        Plug();
    }
    ~PluggedLine() {
        Unplug();
        if (!dir_.empty())
            (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool Plug() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return false;
        screen_ = vtmodel::Screen(24, 80);
        received_.clear();
        return symlink(ptsname(master_), Path().c_str()) == 0;
    }
    void Unplug() {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
        unlink(Path().c_str());
    }
    std::string Path() const { return dir_ + "/line"; }
    std::string File(const std::string& name) const { return dir_ + "/" + name; }
    bool LockLeft() const { return system(("ls '" + dir_ + "' | grep -q '^LCK'").c_str()) == 0; }
    std::vector<std::string> Host(std::vector<std::string> options,
                                  const std::vector<std::string>& command) const {
        std::vector<std::string> argv = {WDHOST_PATH, "--driver",   WDVT420_PATH, "--line",
                                         Path(),      "--lock-dir", dir_};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

    // Reads the line into the screen model until condition holds.
    bool WaitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pump(100);
        }
        return true;
    }
    // Reads what comes until ms pass without any.
    void Drain(int ms) {
        for (size_t before = received_.size() + 1; before != received_.size();) {
            before = received_.size();
            Pump(ms);
        }
    }
    const std::string& Received() const { return received_; }
    const vtmodel::Screen& Screen() const { return screen_; }
    // The text after prefix on the first row that shows it, to the last
    // character that is not a blank.
    std::string TextAfter(const std::string& prefix) const {
        for (unsigned row = 0; row < screen_.Rows(); row++) {
            std::string text = screen_.RowText(row);
            size_t at = text.find(prefix);
            if (at == std::string::npos)
                continue;
            text = text.substr(at + prefix.size());
            text.erase(text.find_last_not_of(' ') + 1);
            return text;
        }
        return std::string();
    }

  private:
    void Pump(int ms) {
        struct pollfd p = {master_, POLLIN, 0};
        if (master_ < 0 || poll(&p, 1, ms) <= 0)
            return;
        char chunk[65536];
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n > 0) {
            received_.append(chunk, (size_t)n);
            screen_.Feed(chunk, (size_t)n);
        } else {
            usleep(20 * 1000); // EIO while no slave is open
        }
    }

    std::string dir_;
    int master_ = -1;
    std::string received_;
    vtmodel::Screen screen_{24, 80};
};

bool Eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
        if (condition())
            return true;
        usleep(20000);
    }
    return condition();
}

long Number(const std::string& path) {
    return atol(FileText(path).c_str());
}

bool Gone(pid_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// The program counts on while its line is away and writes a screenful with
// nobody reading; the line back gets the screen the console holds, drawn
// once, and the session goes on on it.
TEST(SerialDetach, TheProgramRunsOnWhileTheLineIsAwayAndTheLineBackGetsTheWholeScreen) {
    PluggedLine line;
    const std::string count = line.File("count"), stop = line.File("stop"),
                      done = line.File("done"), more = line.File("more");
    const std::string script =
        "i=0; while [ ! -e " + stop + " ]; do i=$((i+1)); echo $i > " + count + ".new; mv " +
        count + ".new " + count + "; printf 'count %d\\r' $i; sleep 0.05; done\n" +
        "printf '\\033[2J\\033[H'; seq 1 30\n" +
        "printf '\\033[1mbold\\033[m plain \\033[7mreverse\\033[m \\033[4munder\\033[m\\n'\n" +
        "printf '\\033[4;20Hplaced at row 4'; touch " + done + "\n" + "while [ ! -e " + more +
        " ]; do sleep 0.05; done; printf '\\033[24;1Hafter-%d' $((6*7)); exec sleep 600\n";
    HostProcess host;
    ASSERT_TRUE(host.Start(line.Host({"--detach-timeout", "60"}, {"/bin/sh", "-c", script})));
    ASSERT_TRUE(line.WaitFor([&] { return !line.TextAfter("count ").empty(); }))
        << line.Received() << host.Log();

    line.Unplug();
    EXPECT_FALSE(host.WaitForLine("hung up; the session is detached: its program runs on, and it"
                                  " ends in 60 s",
                                  true)
                     .empty())
        << host.Log();
    const long atDetach = Number(count);
    EXPECT_TRUE(Eventually([&] { return Number(count) >= atDetach + 20; }))
        << "the count stood at " << Number(count) << " after " << atDetach;
    std::ofstream(stop) << "";
    ASSERT_TRUE(Eventually([&] { return access(done.c_str(), F_OK) == 0; }))
        << "the program was held up";

    // What the console holds since the program cleared it.
    host::Console console(80, 24);
    std::string output = "\x1b[2J\x1b[H";
    for (int i = 1; i <= 30; i++)
        output += std::to_string(i) + "\r\n";
    output += "\x1b[1mbold\x1b[m plain \x1b[7mreverse\x1b[m \x1b[4munder\x1b[m\r\n"
              "\x1b[4;20Hplaced at row 4";
    console.Write(output.data(), output.size());

    ASSERT_TRUE(line.Plug());
    wdtest::HostScreenCheck check;
    ASSERT_TRUE(line.WaitFor([&] { return (bool)check.Matches(console, line.Screen()); }))
        << check.Matches(console, line.Screen()) << host.Log();
    EXPECT_FALSE(host.WaitForLine("is back; the session is taken up again", true).empty())
        << host.Log();
    line.Drain(300);
    EXPECT_TRUE(check.Matches(console, line.Screen()));
    EXPECT_LT(line.Received().size(), 8000u) << "one drawing of the page, not the history";

    // The session goes on on the line it has now.
    std::ofstream(more) << "";
    EXPECT_TRUE(line.WaitFor([&] { return line.TextAfter("after-") == "42"; }))
        << line.Screen().Dump();
    host.Signal(SIGTERM);
    EXPECT_NE(host.Wait(), -1) << host.Log();
    EXPECT_FALSE(line.LockLeft());
}

// A detached session ends at its time-out, and its program with it, or when
// its program ends while the line is away; then the line is served as when
// any session ends: the host exits with the session's status, or with
// --respawn the line back gets a new session.
TEST(SerialDetach, ADetachedSessionEndsAtItsTimeOutOrWithItsProgramAndTheLineIsServedAsBefore) {
    struct Case {
        const char* what;
        bool fRespawn, fProgramEnds;
    };
    const Case cases[] = {
        {"time-out", false, false},
        {"time-out, --respawn", true, false},
        {"the program ends", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PluggedLine line;
        const std::string pidFile = line.File("pid"), end = line.File("end");
        std::vector<std::string> options = {"--detach-timeout", c.fProgramEnds ? "60" : "1"};
        if (c.fRespawn)
            options.push_back("--respawn");
        HostProcess host;
        ASSERT_TRUE(host.Start(
            line.Host(options, {"/bin/sh", "-c",
                                "echo $$ > " + pidFile + "; echo run-$$-end; while [ ! -e " + end +
                                    " ]; do sleep 0.05; done; exit 7"})));
        ASSERT_TRUE(line.WaitFor([&] { return !line.TextAfter("run-").empty(); })) << host.Log();
        const pid_t first = (pid_t)Number(pidFile);
        ASSERT_GT(first, 0);

        line.Unplug();
        EXPECT_FALSE(host.WaitForLine(c.fProgramEnds ? "ends in 60 s unless the line comes back"
                                                     : "ends in 1 s unless the line comes back",
                                      true)
                         .empty())
            << host.Log();
        EXPECT_TRUE(line.LockLeft()) << "the device stays locked for the session";
        if (c.fProgramEnds) {
            std::ofstream(end) << "";
            EXPECT_FALSE(host.WaitForLine("the program ended while " + line.Path() +
                                              " was away; the session ended",
                                          true)
                             .empty())
                << host.Log();
        } else {
            EXPECT_FALSE(
                host.WaitForLine("did not come back within 1 s; the session ended", true).empty())
                << host.Log();
        }
        EXPECT_TRUE(Eventually([&] { return Gone(first); })) << "the program still runs";
        if (!c.fRespawn) {
            EXPECT_EQ(host.Wait(), c.fProgramEnds ? 7 : 1) << host.Log();
            EXPECT_FALSE(line.LockLeft());
            continue;
        }
        ASSERT_TRUE(line.Plug());
        ASSERT_TRUE(line.WaitFor([&] { return !line.TextAfter("run-").empty(); })) << host.Log();
        EXPECT_NE(line.TextAfter("run-"), std::to_string(first) + "-end") << "a new session";
        host.Signal(SIGTERM);
        EXPECT_NE(host.Wait(), -1) << host.Log();
        EXPECT_FALSE(line.LockLeft());
    }
}

// Whoever comes on the line after a hang-up is not known to be who logged
// in: a session under a login program ends with its line, and the line back
// gets a new one.
TEST(SerialDetach, UnderALoginProgramAHangUpEndsTheSession) {
    PluggedLine line;
    const std::string mark = line.File("first"), pidFile = line.File("pid");
    HostProcess host;
    ASSERT_TRUE(host.Start(line.Host(
        {"--respawn", "--login", "/bin/sh"},
        {"-c", "if mkdir " + mark + " 2>/dev/null; then echo $$ > " + pidFile +
                   "; echo secret-$((6*7)); else echo fresh-$((6*7)); fi; exec sleep 600"})));
    ASSERT_TRUE(line.WaitFor([&] { return !line.TextAfter("secret-").empty(); })) << host.Log();
    const pid_t first = (pid_t)Number(pidFile);
    ASSERT_GT(first, 0);

    line.Unplug();
    EXPECT_FALSE(host.WaitForLine("hung up; the session ended", true).empty()) << host.Log();
    EXPECT_TRUE(Eventually([&] { return Gone(first); })) << "the program still runs";
    ASSERT_TRUE(line.Plug());
    EXPECT_TRUE(line.WaitFor([&] { return line.TextAfter("fresh-") == "42"; }))
        << line.Screen().Dump() << host.Log();
    EXPECT_EQ(line.Received().find("secret-"), std::string::npos);
    host.Signal(SIGTERM);
    EXPECT_NE(host.Wait(), -1) << host.Log();
    EXPECT_EQ(host.Log().find("detached"), std::string::npos) << host.Log();
}

} // namespace
