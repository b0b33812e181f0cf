// A live session: a program on a pseudo-terminal (Child) whose output a
// console takes in, and the driver instance and line PD that carry its
// screen to a line (LiveSession); the line may break and another take the
// session up. Private to the session units.
#pragma once

#include "session.h"

#include "rt/rt.h"

#include "adapter.h"
#include "clock.h"
#include "eventloop.h"
#include "keymap.h"
#include "linepd.h"
#include "lines.h"
#include "readpace.h"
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
#include <new>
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

// The buffer a session reads its child's output into: made without being
// filled, so that only the pages a read has written become resident (an
// idle session's output fits in one).
class ReadBuffer {
  public:
    explicit ReadBuffer(size_t size)
        : bytes_(new (std::nothrow) char[size]), size_(bytes_ ? size : 0) {}
    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};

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
        for (int sig :
             {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGPIPE})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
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
            status_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                      : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                            : 1;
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
        console_.SetLineSpeed(options.Baud / 10);
    }
    ~LiveSession() override {
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    int Run(std::string& error, SessionReport& report) override;
    int Resume(std::string& error, SessionReport& report) override;
    void SetEventLoop(EventLoop* pLoop, std::function<void()> fnResume) override {
        pLoop_ = pLoop;
        fnResume_ = std::move(fnResume);
    }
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
        line_ = MakeTelnetLine(std::move(line_), [this](unsigned columns, unsigned rows) {
            RemoteWindow(columns, rows);
        });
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
    bool WindowChanged();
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

    // How the attached part of a session ended (Parked: it has not; all was
    // quiet for kIdleMs and the session may wait on the event loop).
    enum class LineEnd { ChildGone, Broken, TakenOver, Stopped, Failed, Parked };
    // How long a session, its updater and its PD's threads stay without
    // work before they let their threads go (on an event loop only).
    static constexpr unsigned kIdleMs = 2000;
    // A driver instance and a PD on line, started; false with error (the
    // caller closes what was made).
    bool OpenLine(std::unique_ptr<Line> line, std::string& error, SessionReport& report);
    // Closes the instance and the PD (every buffer back), adding up the
    // line's counters.
    void CloseLine(SessionReport& report);
    bool StartUpdater(std::string& error);
    void StopUpdater();
    // Under updateMutex_: output for the updater, whose thread comes back if
    // it had ended; false when no thread could be made.
    bool NoteOutputLocked();
    // Everything is quiet: nothing for the child, no keys, no update owed
    // or under way, no line waiting (the session's thread only).
    bool Quiet();
    // The session's descriptors (and a detached one's deadline) handed to
    // the event loop; true when the thread may end (Run or Resume then
    // returns kParked).
    bool Park(uint64_t deadlineMs);
    // The session after its start, up to its end or until it parks.
    int Go(std::string& error, SessionReport& report);
    // The end: the line closed, the child hung up, the recording closed.
    int Finish(int status, SessionReport& report);
    // A read of at least kFloodRead bytes: the child may have written more
    // meanwhile, and the next read comes without a poll (see RunAttached).
    static constexpr size_t kFloodRead = 256;
    static constexpr unsigned kPollEvery = 16;
    LineEnd RunAttached(std::string& pending, ReadBuffer& buffer, std::string& error);
    std::unique_ptr<Line> RunDetached(std::string& pending, ReadBuffer& buffer, bool& fChildGone,
                                      LineSize& size, bool& fPark);
    // A new line opened for the session (its size followed, telnet spoken
    // on a TCP client's); false when it could not be opened (closed again).
    bool TakeUpLine(std::unique_ptr<Line> line, LineSize size, SessionReport& report);
    // The line is gone: the session waits for another until the time-out.
    void Detach(const char* why);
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
    std::thread updater_;
    bool fUpdaterParked_ = false; // its thread ended for want of work
    UpdatePacer pacer_;
    bool fOutput_ = false;      // output arrived since the last update
    bool fStopUpdates_ = false; // the main loop has ended: a last update, then stop
    bool fSyncWanted_ = false;  // the updater waits for the record to be brought up to date
    bool fPlanReady_ = false;
    bool fUpdaterDone_ = false;
    UpdatePlan plan_;
    uint64_t planAnswers_ = 0; // answers_ when plan_ was made

    int wakeFd_ = -1;
    int windowFd_ = -1, sizeFd_ = -1;
    bool fTelnet_ = false;
    std::string notices_;
    unsigned startColumns_ = 0, startRows_ = 0; // the user's window at the start
    bool fEscape_ = false;
    int escapeState_ = 1;            // 1: at a line's start, 2: '~' held back there, 0: elsewhere
    mutable std::mutex remoteMutex_; // the two below
    unsigned remoteColumns_ = 0, remoteRows_ = 0;
    std::atomic<bool> fRemoteChanged_{false};
    // A window change waiting for the updater to pause (main loop only).
    bool fWindowChanged_ = false;
    // The PD's rewriting stage, if it built one (it lives as long as pd_).
    std::atomic<Rewriter*> pRewriter_{nullptr};
    std::atomic<LineOptimizer*> pOptimizer_{nullptr};
    std::atomic<bool> fBroken_{false};
    // Keys were given to the child and no output has come since (main loop
    // only); answers_ counts the reads that followed keys, which the updater
    // watches while it sends.
    bool fKeyTyped_ = false;
    std::atomic<uint64_t> answers_{0};
    // The pauses between reads of a flood of short writes (main loop only).
    ReadPace pace_;
    std::atomic<bool> fStopping_{false};
    Child child_;
    CastWriter recorder_;
    bool fRecording_ = false;
    uint64_t startUs_ = 0; // the recording's time 0

    EventLoop* pLoop_ = nullptr;
    std::function<void()> fnResume_;
    // Go's state between a park and the resumption (the session's thread).
    std::string pending_; // bytes for the child not yet written
    bool fChildGone_ = false, fLineLost_ = false;
    bool fDetached_ = false;        // no line: waiting for one (RunDetached)
    uint64_t detachDeadlineMs_ = 0; // when a detached session ends

    DetachHandler detached_;
    std::mutex lineMutex_;           // the three below
    std::unique_ptr<Line> nextLine_; // handed in by TakeUp, not yet taken
    LineSize nextSize_;
    bool fEnding_ = false; // no line is taken any more
};

} // namespace host
