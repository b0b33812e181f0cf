// The session host in a real far end: `xterm -ti vt420 -e wdhost -- sh` on
// a private Xvfb display, keys typed into the xterm window through the X
// test extension (xdotool), and the page read back through xterm's printer,
// bound to a key for the purpose. A typed command's output and the prompt
// after it must be on the page.
#include "support/xterm_far_end.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on any one wait; it only ends a hung test.
constexpr auto kWaitLimit = std::chrono::seconds(60);

constexpr const char* kPrompt = "wdhost-prompt> ";

bool Installed(const char* pName) {
    const char* pPath = getenv("PATH");
    std::string Dirs = pPath ? pPath : "/usr/bin:/bin";
    for (size_t Start = 0; Start <= Dirs.size();) {
        size_t End = Dirs.find(':', Start);
        if (End == std::string::npos)
            End = Dirs.size();
        if (access((Dirs.substr(Start, End - Start) + "/" + pName).c_str(), X_OK) == 0)
            return true;
        Start = End + 1;
    }
    return false;
}

int RemainingMs(Clock::time_point Deadline) {
    auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    return Left > 0 ? int(Left) : 0;
}

std::string RowText(const xtermfe::Screen& Screen, unsigned Row) {
    std::string Text;
    for (unsigned c = 0; c < Screen.columns; c++)
        Text += char(Screen.At(Row, c).ch);
    return Text.substr(0, Text.find_last_not_of(' ') + 1);
}

// Xvfb, and xterm running wdhost running sh; only these two processes are
// ever stopped here (wdhost and sh end with xterm's line).
class XtermSession {
  public:
    ~XtermSession() { Stop(); }

    // Geometry is the window in cells; without window operations xterm
    // ignores the page-size controls and keeps its window, as a user's
    // xterm does by default. TerminalId is xterm's -ti; After, when given,
    // is a shell command run in the window once wdhost has ended.
    bool Start(std::string* pError, const std::string& Geometry = "80x24", bool fWindowOps = true,
               const std::string& TerminalId = "vt420", const std::string& After = "") {
        const char* pTmp = getenv("TMPDIR");
        std::string Pattern = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/xterm-session.XXXXXX";
        if (!mkdtemp(Pattern.data()))
            return Fail(pError, "mkdtemp: " + std::string(strerror(errno)));
        Dir_ = Pattern;
        for (char** e = environ; *e; e++) {
            std::string_view Entry(*e);
            if (!Entry.starts_with("DISPLAY=") && !Entry.starts_with("LANG=") &&
                !Entry.starts_with("LC_") && !Entry.starts_with("PS1="))
                Env_.emplace_back(Entry);
        }
        Env_.push_back("LANG=C.UTF-8"); // the modern-terminal adapter writes UTF-8 glyphs
        Env_.push_back(std::string("PS1=") + kPrompt);

        int Fds[2];
        if (pipe(Fds) != 0)
            return Fail(pError, "pipe: " + std::string(strerror(errno)));
        fcntl(Fds[0], F_SETFD, FD_CLOEXEC);
        bool fSpawned = Spawn({"Xvfb", "-displayfd", std::to_string(Fds[1]), "-screen", "0",
                               "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                              Dir_ + "/xvfb.log", &Xvfb_, pError);
        close(Fds[1]);
        std::string Number;
        auto Deadline = Clock::now() + kWaitLimit;
        while (fSpawned && (Number.empty() || Number.back() != '\n')) {
            pollfd p{Fds[0], POLLIN, 0};
            char c;
            if (poll(&p, 1, RemainingMs(Deadline)) <= 0 || read(Fds[0], &c, 1) != 1) {
                close(Fds[0]);
                return Fail(pError, "Xvfb gave no display number");
            }
            Number += c;
        }
        close(Fds[0]);
        if (!fSpawned)
            return false;
        Number.pop_back();
        Env_.push_back("DISPLAY=:" + Number);

        Inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (Inotify_ < 0 || inotify_add_watch(Inotify_, Dir_.c_str(), IN_MOVED_TO) < 0)
            return Fail(pError, "inotify: " + std::string(strerror(errno)));
        // F12 prints the page with its renditions; the print lands in
        // print.txt only once it is complete.
        std::string Printer = "*printerCommand: cat > " + Dir_ + "/print.part && mv " + Dir_ +
                              "/print.part " + Dir_ + "/print.txt";
        std::vector<std::string> Command = {
            "xterm",     "-ti",
            TerminalId,  "-u8",
            "-geometry", Geometry,
            "-xrm",      fWindowOps ? "*allowWindowOps: true" : "*allowWindowOps: false",
            "-xrm",      "*c132: true",
            "-xrm",      Printer,
            "-xrm",      "*printAttributes: 1",
            "-xrm",      "*printerAutoClose: true",
            "-xrm",      "*scrollBar: false",
            "-xrm",      "*VT100.translations: #override <Key>F12: print()",
            "-e"};
        if (After.empty()) {
            for (const char* pArg : {WDHOST_PATH, "--driver", WDVT420_PATH, "--", "sh"})
                Command.push_back(pArg);
        } else {
            Command.insert(Command.end(), {"sh", "-c",
                                           std::string(WDHOST_PATH) + " --driver " + WDVT420_PATH +
                                               " -- sh; " + After + "; exec cat"});
        }
        if (!Spawn(Command, Dir_ + "/xterm.log", &Xterm_, pError))
            return false;

        // The window, and the pointer in it: with no window manager the keys
        // go where the pointer is.
        std::string Window;
        if (!Run({"xdotool", "search", "--sync", "--pid", std::to_string(Xterm_)}, &Window, pError))
            return false;
        Window = Window.substr(0, Window.find('\n'));
        if (Window.empty())
            return Fail(pError, "xdotool found no xterm window");
        return Run({"xdotool", "mousemove", "--window", Window, "40", "40"}, nullptr, pError);
    }

    // Starts the session and waits until the shell's prompt shows.
    bool StartAtPrompt(const std::string& Prompt, xtermfe::Screen* pScreen, std::string* pError,
                       const std::string& Geometry = "80x24", bool fWindowOps = true,
                       const std::string& TerminalId = "vt420", const std::string& After = "") {
        return Start(pError, Geometry, fWindowOps, TerminalId, After) &&
               WaitForPage(
                   [&](const xtermfe::Screen& S) {
                       for (unsigned r = 0; r < S.rows; r++)
                           if (RowText(S, r).starts_with(Prompt))
                               return true;
                       return false;
                   },
                   pScreen, pError);
    }

    bool Type(const std::string& Text, std::string* pError) {
        return Run({"xdotool", "type", "--delay", "20", Text}, nullptr, pError) &&
               Run({"xdotool", "key", "Return"}, nullptr, pError);
    }

    // Presses each named key (xdotool's names) in turn.
    bool Keys(const std::vector<std::string>& Names, std::string* pError) {
        std::vector<std::string> Command = {"xdotool", "key", "--delay", "20"};
        Command.insert(Command.end(), Names.begin(), Names.end());
        return Run(Command, nullptr, pError);
    }

    // Prints the page until Condition holds of it, at most kWaitLimit.
    template <typename Condition>
    bool WaitForPage(Condition Holds, xtermfe::Screen* pScreen, std::string* pError) {
        auto Deadline = Clock::now() + kWaitLimit;
        do {
            if (!Print(pScreen, pError))
                return false;
            if (Holds(*pScreen))
                return true;
        } while (Clock::now() < Deadline);
        return Fail(pError, "the page never showed what was expected:\n" + pScreen->Dump());
    }

    void Stop() {
        for (pid_t* pPid : {&Xterm_, &Xvfb_}) {
            if (*pPid > 0) {
                kill(*pPid, SIGTERM);
                int Status;
                while (waitpid(*pPid, &Status, 0) < 0 && errno == EINTR) {
                }
                *pPid = -1;
            }
        }
        if (Inotify_ >= 0) {
            close(Inotify_);
            Inotify_ = -1;
        }
        if (!Dir_.empty()) {
            for (const char* pName :
                 {"print.txt", "print.part", "xvfb.log", "xterm.log", "run.log"})
                unlink((Dir_ + "/" + pName).c_str());
            rmdir(Dir_.c_str());
            Dir_.clear();
        }
    }

  private:
    bool Fail(std::string* pError, const std::string& What) {
        std::string Text = What;
        for (const char* pLog : {"xvfb.log", "xterm.log", "run.log"}) {
            FILE* f = Dir_.empty() ? nullptr : fopen((Dir_ + "/" + pLog).c_str(), "rb");
            if (!f)
                continue;
            std::string Log;
            char Buffer[4096];
            size_t n;
            while ((n = fread(Buffer, 1, sizeof Buffer, f)) > 0)
                Log.append(Buffer, n);
            fclose(f);
            if (!Log.empty())
                Text += std::string("\n--- ") + pLog + ":\n" +
                        Log.substr(Log.size() > 2000 ? Log.size() - 2000 : 0);
        }
        *pError = Text;
        return false;
    }

    // Starts a program with the session's environment, its output to Log.
    bool Spawn(const std::vector<std::string>& Argv, const std::string& Log, pid_t* pPid,
               std::string* pError, int OutFd = -1) {
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        if (OutFd >= 0)
            posix_spawn_file_actions_adddup2(&Actions, OutFd, 1);
        else
            posix_spawn_file_actions_addopen(&Actions, 1, Log.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&Actions, 2, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        std::vector<char*> Args, Envp;
        for (const std::string& a : Argv)
            Args.push_back(const_cast<char*>(a.c_str()));
        Args.push_back(nullptr);
        for (const std::string& e : Env_)
            Envp.push_back(const_cast<char*>(e.c_str()));
        Envp.push_back(nullptr);
        int rc = posix_spawnp(pPid, Argv[0].c_str(), &Actions, nullptr, Args.data(), Envp.data());
        posix_spawn_file_actions_destroy(&Actions);
        if (rc != 0) {
            *pPid = -1;
            return Fail(pError, "cannot start " + Argv[0] + ": " + strerror(rc));
        }
        return true;
    }

    // Runs an xdotool command to its end (at most kWaitLimit), keeping what
    // it writes when asked.
    bool Run(const std::vector<std::string>& Argv, std::string* pOut, std::string* pError) {
        int Fds[2];
        if (pipe(Fds) != 0)
            return Fail(pError, "pipe: " + std::string(strerror(errno)));
        fcntl(Fds[0], F_SETFD, FD_CLOEXEC);
        pid_t Pid;
        bool fSpawned = Spawn(Argv, Dir_ + "/run.log", &Pid, pError, Fds[1]);
        close(Fds[1]);
        if (!fSpawned) {
            close(Fds[0]);
            return false;
        }
        // Its output up to the end of the pipe, which comes when it ends.
        std::string Out;
        auto Deadline = Clock::now() + kWaitLimit;
        bool fEnded = false;
        for (;;) {
            pollfd p{Fds[0], POLLIN, 0};
            if (poll(&p, 1, RemainingMs(Deadline)) <= 0)
                break;
            char Buffer[256];
            ssize_t n = read(Fds[0], Buffer, sizeof Buffer);
            if (n <= 0) {
                fEnded = n == 0;
                break;
            }
            Out.append(Buffer, size_t(n));
        }
        close(Fds[0]);
        int Status = 0;
        if (!fEnded)
            kill(Pid, SIGKILL); // hung past the bound
        while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
        }
        if (!fEnded)
            return Fail(pError, Argv[0] + " " + Argv[1] + " did not end");
        if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
            return Fail(pError, Argv[0] + " " + Argv[1] + " failed");
        if (pOut)
            *pOut = Out;
        return true;
    }

    bool Print(xtermfe::Screen* pScreen, std::string* pError) {
        std::string Path = Dir_ + "/print.txt";
        unlink(Path.c_str());
        alignas(inotify_event) char Buffer[4096];
        while (read(Inotify_, Buffer, sizeof Buffer) > 0) {
        }
        if (!Run({"xdotool", "key", "F12"}, nullptr, pError))
            return false;
        auto Deadline = Clock::now() + kWaitLimit;
        for (bool fDone = false; !fDone;) {
            pollfd p{Inotify_, POLLIN, 0};
            if (poll(&p, 1, RemainingMs(Deadline)) <= 0)
                return Fail(pError, "xterm's printer command left no print");
            ssize_t n = read(Inotify_, Buffer, sizeof Buffer);
            for (ssize_t i = 0; i < n;) {
                auto* pEvent = reinterpret_cast<inotify_event*>(Buffer + i);
                if (pEvent->len && strcmp(pEvent->name, "print.txt") == 0)
                    fDone = true;
                i += ssize_t(sizeof(inotify_event) + pEvent->len);
            }
        }
        FILE* f = fopen(Path.c_str(), "rb");
        if (!f)
            return Fail(pError, "cannot read " + Path);
        std::string Printed;
        size_t n;
        while ((n = fread(Buffer, 1, sizeof Buffer, f)) > 0)
            Printed.append(Buffer, n);
        fclose(f);
        *pScreen = xtermfe::Screen{};
        pScreen->columns = 80;
        if (!xtermfe::ParsePrint(Printed, pScreen, pError))
            return Fail(pError, *pError);
        return true;
    }

    std::string Dir_;
    std::vector<std::string> Env_;
    pid_t Xvfb_ = -1, Xterm_ = -1;
    int Inotify_ = -1;
};

// The first row at or below From that starts with Text, or -1.
int RowStarting(const xtermfe::Screen& Screen, const std::string& Text, int From = 0) {
    for (unsigned r = (unsigned)From; r < Screen.rows; r++)
        if (RowText(Screen, r).starts_with(Text))
            return (int)r;
    return -1;
}

// What a session test needs and this machine lacks, or an empty string.
std::string MissingForSession(std::initializer_list<const char*> Extra = {}) {
    std::string Missing = xtermfe::MissingPrograms();
    std::vector<const char*> Programs = {"xdotool"};
    Programs.insert(Programs.end(), Extra.begin(), Extra.end());
    for (const char* Program : Programs)
        if (!Installed(Program))
            Missing += (Missing.empty() ? "" : " and ") + std::string(Program);
    return Missing;
}

// The shell's prompt as the print shows it (without its trailing blank).
std::string PrintedPrompt() {
    std::string Prompt(kPrompt);
    Prompt.pop_back();
    return Prompt;
}

TEST(XtermSession, TypedCommandShowsItsOutputAndThePromptAfterIt) {
    std::string Missing = MissingForSession();
    if (!Missing.empty())
        GTEST_SKIP() << Missing << " not installed";

    XtermSession Session;
    std::string Error;
    const std::string Prompt = PrintedPrompt();
    xtermfe::Screen Screen;
    ASSERT_TRUE(Session.StartAtPrompt(Prompt, &Screen, &Error)) << Error;

    // The output differs from what was typed, so only the shell can have
    // put it there.
    ASSERT_TRUE(Session.Type("echo wd-$((6*7))-ok", &Error)) << Error;
    ASSERT_TRUE(Session.WaitForPage(
        [&](const xtermfe::Screen& S) {
            int Output = RowStarting(S, "wd-42-ok");
            return Output > 0 && RowStarting(S, Prompt, Output + 1) > Output;
        },
        &Screen, &Error))
        << Error;
    int Output = RowStarting(Screen, "wd-42-ok");
    EXPECT_EQ(RowText(Screen, Output), "wd-42-ok") << Screen.Dump();
    EXPECT_EQ(RowText(Screen, Output - 1), Prompt + " echo wd-$((6*7))-ok") << Screen.Dump();
    EXPECT_EQ(RowText(Screen, Output + 1), Prompt) << Screen.Dump();
}

// A window larger than the page (100x40 holds the 80x36 text mode) whose
// xterm ignores the page-size controls: output that scrolls the page must
// scroll it within the page's rows, leaving nothing behind below them.
TEST(XtermSession, AWindowLargerThanThePageScrollsOnlyThePage) {
    std::string Missing = MissingForSession();
    if (!Missing.empty())
        GTEST_SKIP() << Missing << " not installed";

    XtermSession Session;
    std::string Error;
    const std::string Prompt = PrintedPrompt();
    xtermfe::Screen Screen;
    ASSERT_TRUE(Session.StartAtPrompt(Prompt, &Screen, &Error, "100x40", false)) << Error;
    ASSERT_TRUE(Session.Type("seq 101 160", &Error)) << Error;
    ASSERT_TRUE(Session.WaitForPage(
        [&](const xtermfe::Screen& S) {
            int Last = RowStarting(S, "160");
            return Last > 0 && RowStarting(S, Prompt, Last + 1) == Last + 1;
        },
        &Screen, &Error))
        << Error;
    int Last = RowStarting(Screen, "160");
    EXPECT_EQ(Last, 34) << "the page's last row holds the prompt\n" << Screen.Dump();
    for (unsigned r = 36; r < Screen.rows; r++)
        EXPECT_EQ(RowText(Screen, r), "") << "row " << r << " lies below the page\n"
                                          << Screen.Dump();
    for (int r = 0; r < Last; r++)
        EXPECT_EQ(RowText(Screen, r), std::to_string(160 - Last + r)) << Screen.Dump();
}

// A full-screen editor on a page of more than 24 rows: after it exits, the
// shell's screen comes back whole, with no trace of the editor's last row.
TEST(XtermSession, AnEditorLeavesNothingBehindOnThePage) {
    std::string Missing = MissingForSession({"vi"});
    if (!Missing.empty())
        GTEST_SKIP() << Missing << " not installed";

    XtermSession Session;
    std::string Error;
    const std::string Prompt = PrintedPrompt();
    xtermfe::Screen Screen;
    ASSERT_TRUE(Session.StartAtPrompt(Prompt, &Screen, &Error, "100x40", false)) << Error;
    char File[] = "/tmp/wd-vi-XXXXXX";
    int Fd = mkstemp(File);
    ASSERT_GE(Fd, 0);
    close(Fd);
    ASSERT_TRUE(Session.Type(std::string("vi ") + File, &Error)) << Error;
    ASSERT_TRUE(Session.WaitForPage(
        [&](const xtermfe::Screen& S) { return RowStarting(S, "~") >= 0; }, &Screen, &Error))
        << Error;
    ASSERT_TRUE(Session.Keys({"i", "h", "e", "l", "l", "o", "Escape"}, &Error)) << Error;
    ASSERT_TRUE(Session.Type(":wq", &Error)) << Error;
    ASSERT_TRUE(Session.WaitForPage(
        [&](const xtermfe::Screen& S) {
            return RowStarting(S, Prompt, RowStarting(S, Prompt) + 1) > 0;
        },
        &Screen, &Error))
        << Error;
    unlink(File);
    int Second = RowStarting(Screen, Prompt, RowStarting(Screen, Prompt) + 1);
    for (unsigned r = (unsigned)Second + 1; r < Screen.rows; r++)
        EXPECT_EQ(RowText(Screen, r), "") << "row " << r << "\n" << Screen.Dump();
}

// xterm in VT100 mode in a window wider than the page: it ignores the left
// and right margins and wraps at its own edge, so rewriting mode must wrap
// the page's long and full-width rows itself.
TEST(XtermSession, AVt100WindowWiderThanThePageKeepsRowsOnThePage) {
    std::string Missing = MissingForSession();
    if (!Missing.empty())
        GTEST_SKIP() << Missing << " not installed";

    XtermSession Session;
    std::string Error;
    const std::string Prompt = PrintedPrompt();
    xtermfe::Screen Screen;
    ASSERT_TRUE(Session.StartAtPrompt(Prompt, &Screen, &Error, "100x30", false, "vt100")) << Error;
    ASSERT_TRUE(Session.Type("clear; printf \"%0100d\\n\" 0; echo next; printf \"%080d\\n\" 1 2; "
                             "printf \"\\033[7m%-80s\\033[m\\n\" top; echo after",
                             &Error))
        << Error;
    const std::vector<std::string> Rows = {std::string(80, '0'),
                                           std::string(20, '0'),
                                           "next",
                                           std::string(79, '0') + "1",
                                           std::string(79, '0') + "2",
                                           "top",
                                           "after",
                                           Prompt};
    ASSERT_TRUE(Session.WaitForPage(
        [&](const xtermfe::Screen& S) {
            for (unsigned r = 0; r < Rows.size(); r++)
                if (RowText(S, r) != Rows[r])
                    return false;
            return true;
        },
        &Screen, &Error))
        << Error;
    for (unsigned r = (unsigned)Rows.size(); r < Screen.rows; r++)
        EXPECT_EQ(RowText(Screen, r), "") << "row " << r << "\n" << Screen.Dump();
}

// An xterm that honours the page-size controls takes the page's size during
// the session; at its end the window gets its own size back, and the next
// output comes below the session's rows.
TEST(XtermSession, TheWindowGetsItsSizeBackAtTheEnd) {
    std::string Missing = MissingForSession();
    if (!Missing.empty())
        GTEST_SKIP() << Missing << " not installed";

    XtermSession Session;
    std::string Error;
    const std::string Prompt = PrintedPrompt();
    xtermfe::Screen Screen;
    // xterm resizes its window some time after the request: the size is
    // read once it has come back, or after a bound that only a failure
    // reaches.
    ASSERT_TRUE(Session.StartAtPrompt(
        Prompt, &Screen, &Error, "100x30", true, "vt420",
        "for i in $(seq 300); do [ \"$(stty size)\" = '30 100' ] && break; sleep 0.1; done; "
        "echo size $(stty size)"))
        << Error;
    ASSERT_TRUE(Session.Type("echo last-row", &Error)) << Error;
    ASSERT_TRUE(Session.Type("exit", &Error)) << Error;
    ASSERT_TRUE(Session.WaitForPage(
        [&](const xtermfe::Screen& S) { return RowStarting(S, "size ") >= 0; }, &Screen, &Error))
        << Error;
    const int Size = RowStarting(Screen, "size ");
    EXPECT_EQ(RowText(Screen, Size), "size 30 100") << Screen.Dump();
    EXPECT_EQ(RowText(Screen, Size - 1), Prompt + " exit") << Screen.Dump();
}

} // namespace
