// A serial line's session over a hang-up: the program runs on into the
// console while the line is away (and is never held up), the line back
// takes the session up with the whole screen drawn once, as the console
// holds it (the VT420 model), and the session goes on on it; a detached
// session ends at its time-out or with its program, and the line is then
// served as after any session; under a login program a hang-up ends the
// session. The line is a pseudo-terminal pair's slave under a name that
// goes and comes back, as a USB serial adapter pulled out and plugged in.
#include "host/console.h"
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
#include <unistd.h>

namespace {

using hosttest::HostProcess;

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    ASSERT_TRUE(host.Start(line.Host({"--detach-timeout", "600"}, {"/bin/sh", "-c", script})));
    ASSERT_TRUE(line.WaitFor([&] { return !line.TextAfter("count ").empty(); }))
        << line.Received() << host.Log();

    line.Unplug();
    EXPECT_FALSE(host.WaitForLine("hung up; the session is detached: its program runs on, and it"
                                  " ends in 600 s",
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
        std::vector<std::string> options = {"--detach-timeout", c.fProgramEnds ? "600" : "1"};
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
        EXPECT_FALSE(host.WaitForLine(c.fProgramEnds ? "ends in 600 s unless the line comes back"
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
void LoginHangUpEndsTheSession(bool fAsCommand);

// With --login, or a login program given as the command itself (here a
// shell under the name "login").
TEST(SerialDetach, UnderALoginProgramAHangUpEndsTheSession) {
    for (bool fAsCommand : {false, true}) {
        SCOPED_TRACE(fAsCommand ? "a login program as the command" : "--login");
        LoginHangUpEndsTheSession(fAsCommand);
    }
}

void LoginHangUpEndsTheSession(bool fAsCommand) {
    PluggedLine line;
    const std::string mark = line.File("first"), pidFile = line.File("pid");
    const std::string script =
        "if mkdir " + mark + " 2>/dev/null; then echo $$ > " + pidFile +
        "; echo secret-$((6*7)); else echo fresh-$((6*7)); fi; exec sleep 600";
    const std::string login = line.File("login");
    ASSERT_EQ(symlink("/bin/sh", login.c_str()), 0);
    HostProcess host;
    ASSERT_TRUE(host.Start(fAsCommand
                               ? line.Host({"--respawn"}, {login, "-c", script})
                               : line.Host({"--respawn", "--login", "/bin/sh"}, {"-c", script})));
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
