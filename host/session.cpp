#include "session.h"

#include "rt/rt.h"

#include "adapter.h"
#include "keymap.h"
#include "linepd.h"
#include "lines.h"
#include "rewriter.h"
#include "server.h"
#include "teardown.h"
#include "telnet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace host {

bool ParseTerminalKind(const std::string& text, TerminalKind& kind) {
    if (text == "vt420")
        kind = TerminalKind::Vt420;
    else if (text == "xterm")
        kind = TerminalKind::Xterm;
    else if (text == "basic")
        kind = TerminalKind::Basic;
    else if (text == "detect")
        kind = TerminalKind::Detect;
    else
        return false;
    return true;
}

void PrintReport(FILE* out, const SessionReport& report) {
    if (!report.Mode.empty())
        fprintf(out, "mode               %s\n", report.Mode.c_str());
    fprintf(out, "bytes out          %u\n", report.Driver.OutByteCount);
    fprintf(out, "delayed flushes    %u\n", report.Driver.DelayedFlushCount);
    fprintf(out, "buffer waits       %u\n", report.Driver.OutBufWaitCount);
    fprintf(out, "bytes in           %u\n", report.Driver.InByteCount);
    fprintf(out, "blocks in          %u\n", report.Driver.InBlockCount);
    fprintf(out, "PD writes          %llu\n", (unsigned long long)report.PdWrites);
    if (report.LineBytes)
        fprintf(out, "line bytes         %llu\n", (unsigned long long)report.LineBytes);
    fprintf(out, "console bytes in   %llu\n", (unsigned long long)report.Console.BytesIn);
    fprintf(out, "updates            %llu\n", (unsigned long long)report.Console.Updates);
    fprintf(out, "regions            %llu\n", (unsigned long long)report.Console.Regions);
    fprintf(out, "screen scrolls     %llu\n", (unsigned long long)report.Console.ScreenScrolls);
    fprintf(out, "rectangle scrolls  %llu\n", (unsigned long long)report.Console.RectScrolls);
    fprintf(out, "beeps              %llu\n", (unsigned long long)report.Console.Beeps);
    if (report.fRewriter) {
        const RewriterStatistics& r = report.Rewriter;
        fprintf(out, "fills rewritten    %llu\n", (unsigned long long)r.Fills);
        fprintf(out, "copies rewritten   %llu\n", (unsigned long long)r.Copies);
        fprintf(out, "copies scrolled    %llu\n", (unsigned long long)r.ScrolledCopies);
        fprintf(out, "controls dropped   %llu\n", (unsigned long long)r.Dropped);
    }
    if (report.fOptimizer) {
        const LineOptimizerStatistics& o = report.Optimizer;
        fprintf(out, "optimizer in       %llu\n", (unsigned long long)o.BytesIn);
        fprintf(out, "optimizer out      %llu\n", (unsigned long long)o.BytesOut);
        fprintf(out, "bytes saved        %lld\n", (long long)o.BytesIn - (long long)o.BytesOut);
        fprintf(out, "passed unchanged   %llu\n", (unsigned long long)o.PassedBytes);
        fprintf(out, "state forgotten    %llu\n", (unsigned long long)o.Forgotten);
    }
    fprintf(out, "runtime blocks     %zu\n", report.LiveBlocks);
}

std::string ForcedMode(TerminalKind kind) {
    switch (kind) {
    case TerminalKind::Vt420:
        return "vt420 (--terminal vt420: bytes and scan codes unchanged)";
    case TerminalKind::Xterm:
        return "pass-through (--terminal xterm: rectangle functions unchanged)";
    case TerminalKind::Basic:
        return "rewriting (--terminal basic: rectangle functions written out)";
    case TerminalKind::Detect:
        break;
    }
    return std::string();
}

// ---------------------------------------------------------------- live sessions

namespace {

uint64_t NowUs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t NowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The program, on a pseudo-terminal whose master side the session reads.
class Child {
  public:
    ~Child() { HangUp(); }

    bool Start(const std::vector<std::string>& command, unsigned columns, unsigned rows,
               std::string& error) {
        std::vector<std::string> args = command;
        if (args.empty()) {
            const char* shell = getenv("SHELL");
            if (!shell || !*shell) {
                struct passwd* pw = getpwuid(getuid());
                shell = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
            }
            args.push_back(shell);
        }
        std::string path = FindProgram(args[0]);
        if (path.empty()) {
            error = args[0] + ": command not found";
            return false;
        }
        std::vector<std::string> environment;
        for (char** e = environ; *e; e++) {
            std::string_view entry(*e);
            if (entry.rfind("TERM=", 0) == 0 || entry.rfind("COLUMNS=", 0) == 0 ||
                entry.rfind("LINES=", 0) == 0)
                continue;
            environment.emplace_back(entry);
        }
        environment.push_back("TERM=xterm-256color");
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char slave[128];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, slave, sizeof slave) != 0) {
            error = std::string("cannot start a pseudo-terminal: ") + strerror(errno);
            if (master >= 0)
                close(master);
            return false;
        }
        struct winsize size {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = (unsigned short)rows;
        (void)ioctl(master, TIOCSWINSZ, &size);
        // The console's keyboard sends UTF-8, whatever the user's terminal
        // does: line editing erases whole characters.
        struct termios mode;
        if (tcgetattr(master, &mode) == 0) {
            mode.c_iflag |= IUTF8;
            tcsetattr(master, TCSANOW, &mode);
        }

        // Spawned rather than forked: the host may run thousands of threads
        // and much memory, which a fork would copy the mappings of (and wait
        // for every allocator lock). The child is a session leader whose
        // first terminal opened, the slave, becomes its controlling one; it
        // starts with a clean signal mask and the default actions, whatever
        // the host inherited (a shell's background job ignores SIGINT).
        posix_spawnattr_t attr;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGPIPE})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (spawned != 0) {
            error = args[0] + ": " + strerror(spawned);
            close(master);
            return false;
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        pid_ = pid;
        master_ = master;
        return true;
    }

    int Master() const { return master_; }

    // A new window size for the program: the kernel sends its foreground
    // process group SIGWINCH.
    void Resize(unsigned columns, unsigned rows) {
        if (master_ < 0)
            return;
        struct winsize size {};
        size.ws_col = (unsigned short)columns;
        size.ws_row = (unsigned short)rows;
        (void)ioctl(master_, TIOCSWINSZ, &size);
    }

    // The child ends: hung up (closing the master sends SIGHUP to its
    // foreground group), and if it lingers, killed. Returns its status.
    int HangUp() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
        if (pid_ <= 0)
            return status_;
        kill(-pid_, SIGHUP);
        kill(pid_, SIGHUP);
        for (int i = 0; i < 200; i++) {
            if (Reap(false))
                return status_;
            usleep(10000);
        }
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        Reap(true);
        return status_;
    }

    // Collects the child's status; true once it has ended.
    bool Reap(bool fBlock) {
        if (pid_ <= 0)
            return true;
        int status = 0;
        pid_t r = waitpid(pid_, &status, fBlock ? 0 : WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                        : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
            pid_ = -1;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return true;
        }
        return false;
    }

  private:
    static std::string FindProgram(const std::string& name) {
        if (name.find('/') != std::string::npos)
            return access(name.c_str(), X_OK) == 0 ? name : std::string();
        const char* path = getenv("PATH");
        std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos)
                end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            start = end + 1;
        }
        return std::string();
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = 1;
};

// One session on one line. The main loop's thread owns libvterm and the
// console: it reads the child's output into it, applies the keys, and brings
// the record up to date when the updater asks, so that no lock is shared
// with a thread that keeps it busy. The updater thread sends each update to
// the driver whenever the driver is free and the pacing allows; a slow line
// holds up only the updater. Keys come in on the PD's reader thread and are
// queued for the main loop.
class LiveSession : public KeySink, public ServedSession {
  public:
    LiveSession(DriverLibrary& library, const SessionOptions& options, std::unique_ptr<Line> line)
        : library_(library), options_(options), line_(std::move(line)),
          console_(options.Columns, options.Rows),
          pacer_(options.Driver.OutBufDelay, options.fEveryUpdate) {
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~LiveSession() override {
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    int Run(std::string& error, SessionReport& report) override;
    // The user's terminal: fd is a signalfd for SIGWINCH, sizeFd the
    // terminal whose size the session follows (unless --size was given).
    void WatchWindow(int fd, int sizeFd) {
        windowFd_ = fd;
        sizeFd_ = sizeFd;
    }
    // A TCP client: telnet is spoken with it (telnet.h), and the session
    // follows the window size it tells. Before Run.
    void SpeakTelnet() {
        fTelnet_ = true;
        line_ = MakeTelnetLine(std::move(line_),
                               [this](unsigned columns, unsigned rows) { RemoteWindow(columns, rows); });
    }
    // A line shown at the top of the session's screen before the program's
    // output. Before Run.
    void Notice(const std::string& text) { notices_ += text + "\r\n"; }
    // Enter, '~', '.' typed in a row end the session (for a terminal whose
    // keys are scan codes, with no other way out); '~' twice types one.
    void EndOnEscape() { fEscape_ = true; }
    // Ends the session from another thread.
    void Stop() override {
        fStopping_.store(true);
        Wake();
    }
    void SetDetachHandler(DetachHandler handler) override { detached_ = std::move(handler); }
    bool TakeUp(std::unique_ptr<Line>& line, LineSize size) override;

  private:
    struct KeyEvent {
        bool fChar;
        uint32_t Value; // VTermKey or code point
        int Modifier;
    };

    // KeySink, on the PD's reader thread (inside KeyMap::Feed).
    void Key(int vtermKey, int vtermModifier) override {
        std::lock_guard<std::mutex> lock(keyMutex_);
        keys_.push_back(KeyEvent{false, (uint32_t)vtermKey, vtermModifier});
        HoldKeysLocked();
    }
    void Char(uint32_t codepoint, int vtermModifier) override {
        std::lock_guard<std::mutex> lock(keyMutex_);
        keys_.push_back(KeyEvent{true, codepoint, vtermModifier});
        HoldKeysLocked();
    }

    // Under keyMutex_: a program that does not read its keys holds up the
    // line (the PD stops reading it) once more than kMaxKeysForChild bytes
    // wait for it, and lets it go on below half of that, so that a flood
    // backs up at the far end instead of in the host.
    static constexpr size_t kMaxKeysForChild = 64 * 1024;
    void HoldKeysLocked() {
        const size_t waiting = keys_.size() + keyBytesForChild_;
        if (!fKeysHeld_ && waiting > kMaxKeysForChild)
            fKeysHeld_ = true;
        else if (fKeysHeld_ && waiting <= kMaxKeysForChild / 2)
            fKeysHeld_ = false;
        else
            return;
        if (pd_)
            pd_->HoldInput(fKeysHeld_);
    }
    // Main loop's thread: the bytes still to be written to the child.
    void KeysForChild(size_t bytes) {
        std::lock_guard<std::mutex> lock(keyMutex_);
        keyBytesForChild_ = bytes;
        HoldKeysLocked();
    }

    // On the PD's reader thread, no host lock held.
    void OnKeyboard(const KEYBOARD_INPUT_DATA& record) {
        if (record.Flags & KEY_BREAK) {
            std::lock_guard<std::mutex> lock(updateMutex_);
            pacer_.KeyReleased();
            updateWake_.notify_all();
        }
        keymap_.Feed(record, *this);
        Wake();
    }

    // Holding the PD/WD lock: only take note and wake the main loop.
    void OnBroken() {
        fBroken_.store(true);
        Wake();
    }

    void Wake() {
        uint64_t one = 1;
        if (wakeFd_ >= 0)
            (void)!write(wakeFd_, &one, sizeof one);
    }

    // Main loop's thread: applies queued keys and serves a pending request
    // for the record. Returns the bytes for the child.
    void ApplyKeys(std::string& toChild);
    void ServeSync();
    void UpdaterMain();
    void WindowChanged();
    // The output mode that Start() settled, and why.
    std::string DescribeMode(unsigned detectTimeoutMs) const;
    // The far terminal's window: the user's terminal's, or what a telnet
    // client told; false when not known.
    bool WindowSize(unsigned& columns, unsigned& rows) const;
    // A telnet client's window changed (the PD's reader thread).
    void RemoteWindow(unsigned columns, unsigned rows);
    // A terminal window larger than the page gets margins around the page.
    void ConfinePage();
    // The recording could not be written on: say so now, not at the end
    // (the session goes on unrecorded).
    void RecordingStopped() {
        fRecording_ = false;
        fprintf(stderr, "wdhost: %s%s", recorder_.Failure().c_str(),
                isatty(STDERR_FILENO) ? "\r\n" : "\n");
    }
    // The bytes that leave the line as it was found; the window's size at
    // the start is given back where the terminal took the page's size.
    std::string Teardown(unsigned startColumns, unsigned startRows) const;

    // How the attached part of a session ended.
    enum class LineEnd { ChildGone, Broken, TakenOver, Stopped, Failed };
    // A driver instance and a PD on line, started; false with error (the
    // caller closes what was made).
    bool OpenLine(std::unique_ptr<Line> line, std::string& error, SessionReport& report);
    // Closes the instance and the PD (every buffer back), adding up the
    // line's counters.
    void CloseLine(SessionReport& report);
    bool StartUpdater(std::thread& updater, std::string& error);
    void StopUpdater(std::thread& updater);
    LineEnd RunAttached(std::string& pending, std::vector<char>& buffer, std::string& error);
    std::unique_ptr<Line> RunDetached(std::string& pending, std::vector<char>& buffer,
                                      bool& fChildGone, LineSize& size);
    void FollowSize(LineSize size);
    void FeedChild(const char* p, size_t n, std::string& pending);
    std::unique_ptr<Line> NextLine(LineSize& size);
    bool LineWaiting();

    DriverLibrary& library_;
    SessionOptions options_;
    std::unique_ptr<Line> line_;
    std::unique_ptr<LinePd> pd_;
    std::unique_ptr<DriverInstance> driver_;

    Console console_; // the main loop's thread only (the record: see ServeSync)
    KeyMap keymap_;   // the PD's reader thread only

    std::mutex keyMutex_;
    std::vector<KeyEvent> keys_;
    size_t keyBytesForChild_ = 0; // of the main loop's pending bytes
    bool fKeysHeld_ = false;      // the PD's input is held

    std::mutex updateMutex_; // everything below up to wakeFd_
    std::condition_variable updateWake_;
    UpdatePacer pacer_;
    bool fOutput_ = false;        // output arrived since the last update
    bool fStopUpdates_ = false;   // the main loop has ended: a last update, then stop
    bool fSyncWanted_ = false;    // the updater waits for the record to be brought up to date
    bool fPlanReady_ = false;
    bool fUpdaterDone_ = false;
    UpdatePlan plan_;

    int wakeFd_ = -1;
    int windowFd_ = -1, sizeFd_ = -1;
    bool fTelnet_ = false;
    std::string notices_;
    unsigned startColumns_ = 0, startRows_ = 0; // the user's window at the start
    bool fEscape_ = false;
    int escapeState_ = 1; // 1: at a line's start, 2: '~' held back there, 0: elsewhere
    mutable std::mutex remoteMutex_; // the two below
    unsigned remoteColumns_ = 0, remoteRows_ = 0;
    std::atomic<bool> fRemoteChanged_{false};
    // A window change waiting for the updater to pause (main loop only).
    bool fWindowChanged_ = false;
    // The PD's rewriting stage, if it built one (it lives as long as pd_).
    std::atomic<Rewriter*> pRewriter_{nullptr};
    std::atomic<LineOptimizer*> pOptimizer_{nullptr};
    std::atomic<bool> fBroken_{false};
    std::atomic<bool> fStopping_{false};
    Child child_;
    CastWriter recorder_;
    bool fRecording_ = false;
    uint64_t startUs_ = 0; // the recording's time 0

    DetachHandler detached_;
    std::mutex lineMutex_; // the three below
    std::unique_ptr<Line> nextLine_; // handed in by TakeUp, not yet taken
    LineSize nextSize_;
    bool fEnding_ = false; // no line is taken any more
};

void LiveSession::ApplyKeys(std::string& toChild) {
    std::vector<KeyEvent> keys;
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        keys.swap(keys_);
    }
    for (const KeyEvent& key : keys) {
        if (fEscape_) {
            const bool fTilde = key.fChar && key.Value == '~' && !key.Modifier;
            if (escapeState_ == 2) {
                escapeState_ = 0;
                if (key.fChar && key.Value == '.' && !key.Modifier) {
                    Stop();
                    return;
                }
                console_.Char('~', 0); // held back: it was no escape
                if (fTilde)
                    continue;
            } else if (escapeState_ == 1 && fTilde) {
                escapeState_ = 2;
                continue;
            }
            escapeState_ =
                !key.fChar && (key.Value == VTERM_KEY_ENTER || key.Value == VTERM_KEY_KP_ENTER) ? 1
                                                                                               : 0;
        }
        if (key.fChar)
            console_.Char(key.Value, key.Modifier);
        else
            console_.Key((int)key.Value, key.Modifier);
    }
    toChild += console_.TakeInput();
}

// The terminal's window changed: the next update, once the updater has
// paused, follows it (see ServeSync).
void LiveSession::WindowChanged() {
    fWindowChanged_ = true;
    std::lock_guard<std::mutex> lock(updateMutex_);
    fOutput_ = true;
    updateWake_.notify_all();
}

std::string LiveSession::DescribeMode(unsigned detectTimeoutMs) const {
    if (options_.Terminal != TerminalKind::Detect)
        return ForcedMode(options_.Terminal);
    std::string attributes;
    for (unsigned value : pd_->DeviceAttributes())
        attributes += (attributes.empty() ? "" : ";") + std::to_string(value);
    switch (pd_->Caps()) {
    case TerminalCaps::Rectangles:
        return "pass-through (the device attributes " + attributes +
               " include rectangular editing, 28)";
    case TerminalCaps::NoRectangles:
        return "rewriting (the device attributes " + attributes +
               " lack rectangular editing, 28)";
    default:
        return "rewriting (no answer to the device attributes query within " +
               std::to_string(detectTimeoutMs) + " ms)";
    }
}

bool LiveSession::WindowSize(unsigned& columns, unsigned& rows) const {
    if (fTelnet_) {
        std::lock_guard<std::mutex> lock(remoteMutex_);
        columns = remoteColumns_;
        rows = remoteRows_;
        return columns && rows;
    }
    return sizeFd_ >= 0 && TerminalSize(sizeFd_, columns, rows);
}

void LiveSession::RemoteWindow(unsigned columns, unsigned rows) {
    {
        std::lock_guard<std::mutex> lock(remoteMutex_);
        remoteColumns_ = columns;
        remoteRows_ = rows;
    }
    fRemoteChanged_.store(true);
    Wake();
}

void LiveSession::ConfinePage() {
    unsigned windowColumns, windowRows;
    if (options_.Terminal == TerminalKind::Vt420 || !pd_ ||
        !WindowSize(windowColumns, windowRows))
        return;
    pd_->ConfineToPage(console_.PageColumns(), console_.PageRows(), windowColumns, windowRows);
}

std::string LiveSession::Teardown(unsigned startColumns, unsigned startRows) const {
    TeardownOptions teardown;
    // Without the rewriting stage the driver's PC-Term and page-size
    // controls reached the terminal as they are.
    teardown.fPcTerm = pRewriter_.load() == nullptr;
    for (unsigned y = console_.PageRows(); y > 0 && !teardown.LastUsedRow; y--) {
        for (unsigned x = 0; x < console_.PageColumns(); x++) {
            WCHAR ch;
            USHORT attribute;
            console_.LiveCell(x, y - 1, ch, attribute);
            if ((ch != 0 && ch != L' ') || (attribute & 0x70)) {
                teardown.LastUsedRow = y;
                break;
            }
        }
    }
    unsigned columns, rows;
    if (teardown.fPcTerm && options_.Terminal != TerminalKind::Vt420 && startColumns &&
        sizeFd_ >= 0 && TerminalSize(sizeFd_, columns, rows) &&
        (columns != startColumns || rows != startRows)) {
        teardown.RestoreColumns = startColumns;
        teardown.RestoreRows = startRows;
    }
    return TeardownBytes(teardown);
}

void LiveSession::ServeSync() {
    std::lock_guard<std::mutex> lock(updateMutex_);
    if (!fSyncWanted_)
        return;
    if (fWindowChanged_) {
        // The page changes only here, while the driver reads no record: the
        // console (and with it the record), the child, the rewriting stage
        // and the recording all take the text mode that fits the window now.
        // Whatever the terminal shows after the change (it may reflow, clear
        // or keep its screen) is redrawn.
        fWindowChanged_ = false;
        unsigned columns = console_.Columns(), rows = console_.Rows();
        unsigned windowColumns, windowRows;
        if (!options_.fSizeGiven && WindowSize(windowColumns, windowRows)) {
            const TextMode& mode = FittingTextMode(windowColumns, windowRows);
            columns = mode.Columns;
            rows = mode.Rows;
        }
        if (columns != console_.Columns() || rows != console_.Rows()) {
            (void)console_.Resize(columns, rows);
            child_.Resize(columns, rows);
            if (fRecording_ && !recorder_.Resize(NowUs() - startUs_, columns, rows))
                RecordingStopped();
        }
        if (Rewriter* rewriter = pRewriter_.load()) {
            rewriter->Resize((int)console_.PageRows(), (int)console_.PageColumns());
            if (WindowSize(windowColumns, windowRows))
                rewriter->SetWindowColumns((int)windowColumns);
            rewriter->EraseOnNextWrite();
        }
        if (LineOptimizer* optimizer = pOptimizer_.load()) {
            optimizer->Resize((int)console_.PageRows(), (int)console_.PageColumns());
            if (pRewriter_.load() && WindowSize(windowColumns, windowRows))
                optimizer->SetWindowColumns((int)windowColumns);
        }
        ConfinePage();
        console_.Invalidate();
    }
    // The updater is between two sends: the driver reads nothing now.
    plan_ = console_.Dirty() ? console_.Sync() : UpdatePlan{};
    fSyncWanted_ = false;
    fPlanReady_ = true;
    updateWake_.notify_all();
}

void LiveSession::UpdaterMain() {
    std::unique_lock<std::mutex> lock(updateMutex_);
    while (true) {
        if (!fStopUpdates_ && !fOutput_) {
            updateWake_.wait(lock);
            continue;
        }
        if (!fStopUpdates_) {
            uint64_t due = pacer_.DueAt(), now = NowMs();
            if (due > now) {
                // A key release (due becomes 0) or the stop wakes this early.
                updateWake_.wait_for(lock, std::chrono::milliseconds(due - now));
                continue;
            }
        }
        bool fLast = fStopUpdates_;
        if (fLast && fBroken_.load())
            break;
        fOutput_ = false;
        fSyncWanted_ = true;
        fPlanReady_ = false;
        updateWake_.notify_all();
        lock.unlock();
        Wake();
        lock.lock();
        updateWake_.wait(lock, [&] { return fPlanReady_; });
        UpdatePlan plan = std::move(plan_);
        lock.unlock();
        // This may wait for a slow line; the child's output keeps going into
        // the console meanwhile and makes up the next update.
        NTSTATUS status = plan.Empty() ? STATUS_SUCCESS : console_.Send(plan, *driver_);
        lock.lock();
        pacer_.Updated(NowMs());
        if (fLast || driver_->Broken() || status == STATUS_CTX_CLOSE_PENDING)
            break;
    }
    fUpdaterDone_ = true;
    updateWake_.notify_all();
}

bool LiveSession::OpenLine(std::unique_ptr<Line> line, std::string& error,
                           SessionReport& report) {
    driver_ = std::make_unique<DriverInstance>(library_, options_.Driver);
    fBroken_.store(false);
    {
        // A new line reads keys again, whatever held up the last one.
        std::lock_guard<std::mutex> lock(keyMutex_);
        fKeysHeld_ = false;
    }
    LinePdOptions pdOptions;
    pdOptions.Baud = options_.Baud;
    pdOptions.Mode =
        options_.Terminal == TerminalKind::Vt420 ? TerminalMode::Vt420 : TerminalMode::Modern;
    pdOptions.fBrightBold = pdOptions.Mode == TerminalMode::Modern;
    pdOptions.Output = options_.Terminal == TerminalKind::Xterm   ? OutputChoice::Adapter
                       : options_.Terminal == TerminalKind::Basic ? OutputChoice::Rewriter
                                                                  : OutputChoice::Detect;
    // A modern terminal without the rectangle functions gets them written
    // out; its page is the console's.
    unsigned pageColumns = console_.PageColumns(), pageRows = console_.PageRows();
    pdOptions.MakeRewriter = [this, pageColumns, pageRows]() -> std::unique_ptr<OutputStage> {
        RewriterOptions rewriterOptions;
        rewriterOptions.fBrightBold = true;
        auto rewriter =
            std::make_unique<Rewriter>((int)pageRows, (int)pageColumns, rewriterOptions);
        unsigned windowColumns, windowRows;
        if (WindowSize(windowColumns, windowRows))
            rewriter->SetWindowColumns((int)windowColumns);
        pRewriter_.store(rewriter.get());
        return rewriter;
    };
    // The line optimizer after the driver or the rewriter, unless --exact.
    if (!options_.fExact) {
        pdOptions.MakeOptimizer = [this, pageColumns,
                                   pageRows](bool fRewriting) -> std::unique_ptr<OutputStage> {
            LineOptimizerOptions optimizerOptions;
            optimizerOptions.fRectangles = !fRewriting;
            optimizerOptions.fUtf8 = fRewriting;
            auto optimizer =
                std::make_unique<LineOptimizer>((int)pageRows, (int)pageColumns, optimizerOptions);
            // Rewriting mode relies on no margins: the far terminal wraps at
            // its own window's edge.
            unsigned windowColumns, windowRows;
            if (fRewriting && WindowSize(windowColumns, windowRows))
                optimizer->SetWindowColumns((int)windowColumns);
            pOptimizer_.store(optimizer.get());
            return optimizer;
        };
    }
    pd_ = std::make_unique<LinePd>(std::move(line), pdOptions);
    pd_->SetLocks(driver_->IoLock(), driver_->PdWdLock());
    pd_->SetUserContext(this);
    // Out of threads, one session is refused; the host goes on.
    try {
        pd_->Start();
    } catch (const std::system_error& e) {
        error = std::string("cannot start the line's threads: ") + e.what();
        return false;
    }
    report.Mode = DescribeMode(pdOptions.DetectTimeoutMs);
    ConfinePage();
    LinePd* pd = pd_.get();
    driver_->SetInputThreadTest([pd] { return LinePd::OnReaderThread() == pd; });
    NTSTATUS status = driver_->Start(
        LinePd::Call, pd_->Context(), [this](const KEYBOARD_INPUT_DATA& r) { OnKeyboard(r); },
        [this] { OnBroken(); }, error);
    return NT_SUCCESS(status);
}

void LiveSession::CloseLine(SessionReport& report) {
    if (!driver_)
        return;
    driver_->Close();
    pd_->SetTeardown(Teardown(startColumns_, startRows_));
    pd_->Stop();
    report.Driver = driver_->Statistics();
    LinePdStatistics pdStats = pd_->Statistics();
    report.PdWrites += pdStats.WriteCount;
    report.LineBytes += pdStats.LineBytes;
    report.LineBytesIn += pdStats.ReadBytes;
    if (Rewriter* rewriter = pRewriter_.load()) {
        report.fRewriter = true;
        report.Rewriter = rewriter->Statistics();
    }
    if (LineOptimizer* optimizer = pOptimizer_.load()) {
        report.fOptimizer = true;
        report.Optimizer = optimizer->Statistics();
    }
    driver_.reset();
    pRewriter_.store(nullptr); // the PD's
    pOptimizer_.store(nullptr);
    pd_.reset();
}

bool LiveSession::StartUpdater(std::thread& updater, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(updateMutex_);
        fStopUpdates_ = fSyncWanted_ = fPlanReady_ = fUpdaterDone_ = false;
        // A line taken up again is drawn at once.
        fOutput_ = true;
        pacer_ = UpdatePacer(options_.Driver.OutBufDelay, options_.fEveryUpdate);
    }
    try {
        updater = std::thread([this] { UpdaterMain(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the session's updater thread: ") + e.what();
        return false;
    }
    return true;
}

// A last update with whatever the child wrote, unless the line is gone.
void LiveSession::StopUpdater(std::thread& updater) {
    {
        std::unique_lock<std::mutex> lock(updateMutex_);
        fStopUpdates_ = true;
        updateWake_.notify_all();
        while (!fUpdaterDone_) {
            updateWake_.wait(lock, [&] { return fUpdaterDone_ || fSyncWanted_; });
            if (fSyncWanted_) {
                lock.unlock();
                ServeSync();
                lock.lock();
            }
        }
    }
    updater.join();
}

bool LiveSession::TakeUp(std::unique_ptr<Line>& line, LineSize size) {
    std::lock_guard<std::mutex> lock(lineMutex_);
    if (fEnding_)
        return false;
    // A line handed in before and not yet taken is dropped for this one.
    nextLine_ = std::move(line);
    nextSize_ = size;
    Wake();
    return true;
}

std::unique_ptr<Line> LiveSession::NextLine(LineSize& size) {
    std::lock_guard<std::mutex> lock(lineMutex_);
    size = nextSize_;
    return std::move(nextLine_);
}

bool LiveSession::LineWaiting() {
    std::lock_guard<std::mutex> lock(lineMutex_);
    return nextLine_ != nullptr;
}

void LiveSession::FeedChild(const char* p, size_t n, std::string& pending) {
    console_.Write(p, n);
    pending += console_.TakeInput();
    if (fRecording_ && !recorder_.Output(NowUs() - startUs_, p, n))
        RecordingStopped();
}

// The session's line is gone: the program runs on into the console (whose
// record is not brought up to date: nothing reads it) until a new line is
// handed in, the time-out passes, the session is stopped or the child ends.
std::unique_ptr<Line> LiveSession::RunDetached(std::string& pending, std::vector<char>& buffer,
                                               bool& fChildGone, LineSize& size) {
    const uint64_t deadline = NowMs() + (uint64_t)options_.DetachTimeoutSeconds * 1000;
    while (!fStopping_.load()) {
        if (std::unique_ptr<Line> line = NextLine(size))
            return line;
        uint64_t now = NowMs();
        if (now >= deadline)
            break;
        struct pollfd fds[2] = {
            {child_.Master(), (short)(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
            {wakeFd_, POLLIN, 0}};
        int timeoutMs = (int)std::min<uint64_t>(deadline - now, 60000);
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(child_.Master(), buffer.data(), buffer.size());
            if (n > 0) {
                FeedChild(buffer.data(), (size_t)n, pending);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                fChildGone = true;
                break;
            }
        }
        if (!pending.empty()) {
            ssize_t n = write(child_.Master(), pending.data(), pending.size());
            if (n > 0)
                pending.erase(0, (size_t)n);
        }
    }
    return nullptr;
}

// A new line's terminal may have another size: unless --size holds it, the
// console and the child take the text mode that fits it; the whole screen
// is drawn on the next update either way.
void LiveSession::FollowSize(LineSize size) {
    if (!options_.fSizeGiven && size.Columns && size.Rows) {
        const TextMode& mode = FittingTextMode(size.Columns, size.Rows);
        if ((mode.Columns != console_.Columns() || mode.Rows != console_.Rows()) &&
            console_.Resize(mode.Columns, mode.Rows)) {
            child_.Resize(mode.Columns, mode.Rows);
            if (fRecording_ && !recorder_.Resize(NowUs() - startUs_, mode.Columns, mode.Rows))
                RecordingStopped();
        }
    }
    console_.Reconnect();
}

// The attached part of the session: the child's output into the console,
// keys to the child, updates to the line. Returns how it ended.
LiveSession::LineEnd LiveSession::RunAttached(std::string& pending, std::vector<char>& buffer,
                                              std::string& error) {
    while (!fBroken_.load() && !fStopping_.load()) {
        struct pollfd fds[3] = {
            {child_.Master(), (short)(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
            {wakeFd_, POLLIN, 0},
            {windowFd_, POLLIN, 0}}; // ignored while -1
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + strerror(errno);
            return LineEnd::Failed;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        if (fRemoteChanged_.exchange(false))
            WindowChanged();
        if (fds[2].revents & POLLIN) {
            struct signalfd_siginfo info;
            while (read(windowFd_, &info, sizeof info) == (ssize_t)sizeof info)
                WindowChanged();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(child_.Master(), buffer.data(), buffer.size());
            if (n > 0) {
                FeedChild(buffer.data(), (size_t)n, pending);
                // The updater is woken only by the first output since its last
                // update: once it knows, it waits for the pacing delay alone,
                // and waking it on every read would cost a futex each time.
                std::lock_guard<std::mutex> lock(updateMutex_);
                if (!fOutput_) {
                    fOutput_ = true;
                    updateWake_.notify_all();
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return LineEnd::ChildGone; // EIO: every slave descriptor is closed
            }
        }
        ApplyKeys(pending);
        ServeSync();
        if (!pending.empty()) {
            ssize_t n = write(child_.Master(), pending.data(), pending.size());
            if (n > 0)
                pending.erase(0, (size_t)n);
        }
        KeysForChild(pending.size());
        if (LineWaiting())
            return LineEnd::TakenOver;
    }
    return fBroken_.load() && !fStopping_.load() ? LineEnd::Broken : LineEnd::Stopped;
}

int LiveSession::Run(std::string& error, SessionReport& report) {
    if (wakeFd_ < 0) {
        error = std::string("cannot make the session's event descriptor: ") + strerror(errno);
        return 1;
    }
    auto finish = [&](int status) {
        CloseLine(report);
        {
            std::lock_guard<std::mutex> lock(lineMutex_);
            fEnding_ = true;
            nextLine_.reset();
        }
        report.Console = console_.Statistics();
        report.LiveBlocks = rt::LiveBlocks();
        return status;
    };
    // The user's terminal gets its window's size back at the end where the
    // page's size changed it.
    if (sizeFd_ >= 0 && !TerminalSize(sizeFd_, startColumns_, startRows_))
        startColumns_ = startRows_ = 0;
    if (!OpenLine(std::move(line_), error, report))
        return finish(1);
    if (!options_.RecordPath.empty()) {
        if (!recorder_.Open(options_.RecordPath, options_.Columns, options_.Rows, error))
            return finish(1);
        fRecording_ = true;
    }
    if (!notices_.empty())
        console_.Write(notices_.data(), notices_.size());
    if (!child_.Start(options_.Command, options_.Columns, options_.Rows, error))
        return finish(1);

    startUs_ = NowUs();
    std::string pending; // bytes for the child not yet written
    std::vector<char> buffer(65536);
    bool fChildGone = false, fLineLost = false;
    const bool fMayDetach = detached_ && options_.DetachTimeoutSeconds > 0;
    for (;;) {
        std::thread updater;
        if (!StartUpdater(updater, error)) {
            child_.HangUp();
            return finish(1);
        }
        LineEnd end = RunAttached(pending, buffer, error);
        StopUpdater(updater);
        CloseLine(report);
        fChildGone = end == LineEnd::ChildGone;
        fLineLost = end == LineEnd::Broken;
        if (end != LineEnd::TakenOver && (end != LineEnd::Broken || !fMayDetach))
            break;
        // Until a new line has the session: a take-over has one waiting.
        LineSize size;
        std::unique_ptr<Line> next = NextLine(size);
        bool fOpen = false;
        while (!fOpen) {
            if (!next) {
                detached_(true, end == LineEnd::Broken ? "the line broke"
                                                       : "a new line could not take it up");
                next = RunDetached(pending, buffer, fChildGone, size);
                if (!next) {
                    report.fDetachExpired = !fChildGone && !fStopping_.load();
                    break;
                }
            }
            FollowSize(size);
            // A TCP client taking the session up is spoken to in telnet too.
            if (fTelnet_)
                next = MakeTelnetLine(std::move(next), [this](unsigned columns, unsigned rows) {
                    RemoteWindow(columns, rows);
                });
            std::string openError;
            fOpen = OpenLine(std::move(next), openError, report);
            if (!fOpen) {
                CloseLine(report);
                end = LineEnd::Failed;
            }
        }
        if (!fOpen) {
            fLineLost = true;
            break;
        }
        detached_(false, "");
    }
    int exitStatus = child_.HangUp();
    if (fLineLost && !fChildGone)
        exitStatus = 1;
    std::string recordError;
    if (!recorder_.Close(recordError)) {
        // A recording cut short fails the session, whatever the program did.
        if (error.empty())
            error = recordError;
        if (exitStatus == 0)
            exitStatus = 1;
    }
    return finish(exitStatus);
}

} // namespace

std::unique_ptr<ServedSession> MakeServedSession(DriverLibrary& library,
                                                 const SessionOptions& options,
                                                 std::unique_ptr<Line> line, bool fTelnet) {
    auto session = std::make_unique<LiveSession>(library, options, std::move(line));
    if (fTelnet)
        session->SpeakTelnet();
    return session;
}

int RunSession(DriverLibrary& library, const SessionOptions& options, std::unique_ptr<Line> line,
               SessionControl* pControl, SessionReport& report, std::string& error,
               bool fTelnet) {
    LiveSession session(library, options, std::move(line));
    if (fTelnet)
        session.SpeakTelnet();
    if (pControl)
        pControl->Attach([&session] { session.Stop(); });
    int status = session.Run(error, report);
    if (pControl)
        pControl->Detach();
    return status;
}

int RunLive(const SessionOptions& options, std::string& error) {
    signal(SIGPIPE, SIG_IGN);
    // The stop signals end the session (every session of a listener) the
    // ordinary way: the child hung up and killed if it lingers, reaped, the
    // screen torn down. They are taken by a thread of their own, so they are
    // blocked here, before the driver library or any thread starts (the
    // child starts with a clean mask).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    const bool fListener = !options.ListenAddress.empty() || options.ActivatedFd >= 0;
    if (!fListener)
        sigaddset(&stopSignals, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    DriverLibrary library;
    if (!library.Load(options.DriverPath, error))
        return 1;
    if (fListener)
        return Serve(library, options, error);

    std::unique_ptr<Line> line = options.LinePath.empty()
                                     ? OpenUserTerminal(error)
                                     : OpenTtyLine(options.LinePath, options.Baud, error);
    if (!line)
        return 1;
    // The session's page is the largest text mode the terminal shows whole,
    // when it can be asked for its size and --size did not say.
    int sizeFd = options.LinePath.empty()
                     ? dup(STDIN_FILENO)
                     : open(options.LinePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    SessionOptions sized = options;
    std::string sizeWarning;
    unsigned columns, rows;
    if (!options.fSizeGiven && sizeFd >= 0 && TerminalSize(sizeFd, columns, rows)) {
        bool fTooSmall = false;
        const TextMode& mode = FittingTextMode(columns, rows, &fTooSmall);
        sized.Columns = mode.Columns;
        sized.Rows = mode.Rows;
        if (fTooSmall)
            sizeWarning = "the terminal (" + std::to_string(columns) + "x" + std::to_string(rows) +
                          ") is smaller than the smallest text mode; the session is 80x24";
    } else if (options.fSizeGiven && sizeFd >= 0 && TerminalSize(sizeFd, columns, rows)) {
        const TextMode* page = EnclosingTextMode(options.Columns, options.Rows);
        if (page && (page->Columns > columns || page->Rows > rows))
            sizeWarning = "the page (" + std::to_string(page->Columns) + "x" +
                          std::to_string(page->Rows) + ") is larger than the terminal (" +
                          std::to_string(columns) + "x" + std::to_string(rows) +
                          "); what lies beyond the terminal's edge is not seen";
    }
    // The user's terminal tells of window changes with SIGWINCH, taken as a
    // descriptor; it is blocked before any thread of the session starts, so
    // that none sees it (the child starts with a clean mask).
    int windowFd = -1;
    if (options.LinePath.empty() && !options.fSizeGiven && sizeFd >= 0) {
        sigset_t windowSignal;
        sigemptyset(&windowSignal);
        sigaddset(&windowSignal, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &windowSignal, nullptr);
        windowFd = signalfd(-1, &windowSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    SessionReport report;
    int status;
    {
        LiveSession session(library, sized, std::move(line));
        session.WatchWindow(windowFd, sizeFd);
        // Said on the session's own screen, which the driver's first clear
        // would wipe off anything written before it.
        if (!sizeWarning.empty())
            session.Notice("wdhost: " + sizeWarning);
        if (options.LinePath.empty() && options.Terminal == TerminalKind::Vt420) {
            session.EndOnEscape();
            session.Notice("wdhost: keys go as scan codes; Enter ~ . ends the session");
        }
        std::atomic<int> caught{0};
        std::atomic<bool> fEnded{false};
        std::thread watcher;
        try {
            watcher = std::thread([&] {
                int signal = 0;
                sigwait(&stopSignals, &signal);
                if (!fEnded.load()) {
                    caught.store(signal);
                    session.Stop();
                }
            });
        } catch (const std::system_error&) {
            // Nobody to take them: the signals take their own course.
            pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        }
        status = session.Run(error, report);
        fEnded.store(true);
        if (watcher.joinable()) {
            pthread_kill(watcher.native_handle(), SIGTERM); // wakes it if no signal came
            watcher.join();
        }
        if (caught.load())
            status = 128 + caught.load();
    }
    if (windowFd >= 0)
        close(windowFd);
    if (sizeFd >= 0)
        close(sizeFd);
    // Said again once the terminal is back in its own mode.
    if (!sizeWarning.empty())
        fprintf(stderr, "wdhost: %s\n", sizeWarning.c_str());
    if (options.fStats)
        PrintReport(stderr, report);
    return status;
}

} // namespace host
