/*
 * Carries a session's bytes over plain descriptors, the user's own terminal or an output file, all
 * behind the Line interface. The descriptor line polls its data descriptor together with an
 * eventfd, so a Shutdown from another thread ends a blocked read or write. The terminal line adds
 * raw mode: the old mode is saved first, then the exit and signal handlers are installed, and only
 * then is raw mode switched on. One atomic flag decides who restores it. The output line discards
 * nothing and reads nothing; its Read merely waits for Shutdown.
 */
#include "lines.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace host {

namespace {

std::string Errno(const std::string& what) {
    return what + ": " + strerror(errno);
}

// ---------------------------------------------------------------- descriptors

class FdLine : public Line {
  public:
    FdLine(int readFd, int writeFd, bool fOwn) : readFd_(readFd), writeFd_(writeFd), fOwn_(fOwn) {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The write side is tested because only WriteAll needs to know: send() with its flags
        // works on sockets alone, while other descriptors need write(). If fstat fails the line is
        // treated as no socket.
        struct stat st;
        fSocket_ = fstat(writeFd_, &st) == 0 && S_ISSOCK(st.st_mode);
    }
    ~FdLine() override {
        if (fOwn_) {
            if (readFd_ >= 0)
                close(readFd_);
            // When one descriptor serves both directions it was closed just above; a second close
            // could hit an unrelated descriptor that another thread has since been given under the
            // same number.
            if (writeFd_ >= 0 && writeFd_ != readFd_)
                close(writeFd_);
        }
        if (wakeFd_ >= 0)
            close(wakeFd_);
    }

    ssize_t Read(void* p, size_t n) override {
        for (;;) {
            if (fShutdown_.load())
                return 0;
            struct pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            // The wake-up is looked at before the data, so after Shutdown the caller gets end of
            // file even if input is still waiting.
            if (fds[1].revents || fShutdown_.load())
                return 0;
            if (!fds[0].revents)
                continue;
            ssize_t got = read(readFd_, p, n);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0 && errno == EIO)
                return 0; // a terminal that hung up
            return got;
        }
    }

    int ReadFd() const override { return readFd_; }

    // True means that Read would not wait: there is input, a hang-up or a shutdown. False means
    // only that the time ran out.
    bool WaitReadable(unsigned timeoutMs) override {
        // The deadline is fixed once, so signals cannot stretch the wait: with 100 ms asked and an
        // interruption after 40, the next poll gets about 60.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (fShutdown_.load())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // A negative timeout would make poll wait without end, so a deadline already passed
            // becomes 0, which still checks the descriptors once.
            int ready = poll(fds, 2, (int)std::max<int64_t>(0, left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            return ready != 0;
        }
    }

    // Returns true once all n bytes are handed over, and at once for n of 0. On false a leading
    // part may already have gone out, and the caller is not told how much.
    bool WriteAll(const void* p, size_t n) override {
        const char* bytes = static_cast<const char*>(p);
        while (n) {
            if (fShutdown_.load())
                return false;
            struct pollfd fds[2] = {{writeFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (fds[1].revents || fShutdown_.load())
                return false;
            if (fds[0].revents & (POLLERR | POLLNVAL))
                return false;
            // A hang-up alone also goes on to the write, whose own error then ends the loop
            // instead of another poll that returns at once.
            if (!(fds[0].revents & (POLLOUT | POLLHUP)))
                continue;
            // A blocking terminal takes a small piece without blocking once
            // it says it has room; a socket is never left blocking.
            ssize_t put = fSocket_ ? send(writeFd_, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT)
                                   : write(writeFd_, bytes, n < 512 ? n : 512);
            if (put < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
            // A short write is normal here: 1200 bytes to a terminal take at least three rounds,
            // of at most 512, 512 and 176 bytes, with a check for shutdown before each.
            bytes += put;
            n -= (size_t)put;
        }
        return true;
    }

    void Shutdown() override {
        // The flag is set before the wake-up, so a thread that wakes finds it. Nothing reads the
        // eventfd back, so it stays readable and later calls return at once too.
        fShutdown_.store(true);
        uint64_t one = 1;
        ssize_t ignored = write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }

    // Without its wake-up descriptor a blocked Read could never be ended.
    bool CanWake() const { return wakeFd_ >= 0; }
    // Lets the line be destroyed without closing the caller's descriptors.
    void Disown() { fOwn_ = false; }

  protected:
    int readFd_;
    int writeFd_;
    bool fOwn_;
    int wakeFd_ = -1;
    bool fSocket_ = false;
    std::atomic<bool> fShutdown_{false};
};

// ---------------------------------------------------------------- the user's terminal

// The terminal's mode from before raw mode, for every way out of the
// program. Written once before the handlers are installed.
struct termios gSavedMode;
// True while the terminal is, or is about to be, in raw mode and gSavedMode holds the mode to go
// back to.
std::atomic<bool> gRaw{false};
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};
// The action each signal had before, at the same index as in kRestoreSignals.
struct sigaction gPreviousActions[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];
std::once_flag gHandlersOnce;

void RestoreUserTerminal() {
    // The exchange lets just one of the destructor, the exit handler and a signal handler do the
    // restoring; the others find false and do nothing.
    if (gRaw.exchange(false))
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedMode); // async-signal-safe
}

void OnFatalSignal(int signal, siginfo_t* pInfo, void* pContext) {
    RestoreUserTerminal();
    for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
        if (kRestoreSignals[i] != signal)
            continue;
        const struct sigaction& previous = gPreviousActions[i];
        // The flag tells which member of the union is valid: the three-argument handler or the
        // plain one.
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction) {
                previous.sa_sigaction(signal, pInfo, pContext);
                return;
            }
        } else if (previous.sa_handler == SIG_IGN) {
            return;
        } else if (previous.sa_handler != SIG_DFL) {
            previous.sa_handler(signal);
            return;
        }
    }
    // The signal's own course: end the program.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending and takes effect
    // with the default action when the handler returns.
    raise(signal);
}

void InstallRestoreHandlers() {
    // A second installation would record OnFatalSignal as its own predecessor, and a signal would
    // then make it call itself endlessly.
    std::call_once(gHandlersOnce, [] {
        atexit(RestoreUserTerminal);
        for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i) {
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_sigaction = OnFatalSignal;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(kRestoreSignals[i], &action, &gPreviousActions[i]);
        }
    });
}

class UserTerminalLine : public FdLine {
  public:
    UserTerminalLine() : FdLine(STDIN_FILENO, STDOUT_FILENO, false) {}
    // Runs before the base destructor. Standard input and output are not owned, so they stay open
    // for the rest of the program.
    ~UserTerminalLine() override { RestoreUserTerminal(); }
};

// ---------------------------------------------------------------- tty devices

struct Speed {
    unsigned Baud;
    speed_t Value;
};
// Only exact rates match: 9600 gives B9600, while 14400 is not in the table and is refused, not
// rounded.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// ---------------------------------------------------------------- output files

class OutputLine : public Line {
  public:
    OutputLine(int fd, bool fOwn) : fd_(fd), fOwn_(fOwn) {}
    ~OutputLine() override {
        if (fOwn_)
            close(fd_);
    }
    ssize_t Read(void*, size_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before waiting, so a Shutdown that came before Read is not
        // missed.
        shut_.wait(lock, [&] { return fShutdown_; });
        return 0;
    }
    bool WriteAll(const void* p, size_t n) override {
        const char* bytes = static_cast<const char*>(p);
        while (n) {
            // Does not look at fShutdown_, so output can still be written after Shutdown.
            ssize_t put = write(fd_, bytes, n);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            bytes += put;
            n -= (size_t)put;
        }
        return true;
    }
    void Shutdown() override {
        std::lock_guard<std::mutex> lock(mutex_);
        fShutdown_ = true;
        shut_.notify_all();
    }

  private:
    int fd_;
    bool fOwn_;
    std::mutex mutex_;
    std::condition_variable shut_;
    bool fShutdown_ = false;
};

} // namespace

std::unique_ptr<Line> MakeFdLine(int readFd, int writeFd, bool fOwn) {
    auto line = std::make_unique<FdLine>(readFd, writeFd, fOwn);
    if (!line->CanWake()) {
        line->Disown();
        return nullptr;
    }
    return line;
}

std::unique_ptr<Line> OpenUserTerminal(std::string& error) {
    if (!isatty(STDIN_FILENO)) {
        error = "standard input is not a terminal (use --line, --listen or --replay)";
        return nullptr;
    }
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0) {
        error = Errno("reading the terminal's mode");
        return nullptr;
    }
    // While raw mode is on, the mode just read is the raw one; saving it would lose the user's own
    // settings.
    if (!gRaw.load()) {
        gSavedMode = mode;
        InstallRestoreHandlers();
    }
    struct termios raw = gSavedMode;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Set before the switch, so a signal arriving between the two lines still restores the mode.
    gRaw.store(true);
    // TCSANOW, not TCSAFLUSH: what the user typed ahead stays to be read.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        gRaw.store(false);
        error = Errno("switching the terminal to raw mode");
        return nullptr;
    }
    return std::make_unique<UserTerminalLine>();
}

bool TerminalSize(int fd, unsigned& columns, unsigned& rows) {
    struct winsize size;
    // A terminal may report 0 columns or rows when its size was never set; that counts as unknown,
    // and the caller's values stay untouched.
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || !size.ws_col || !size.ws_row)
        return false;
    columns = size.ws_col;
    rows = size.ws_row;
    return true;
}

bool TtySpeed(unsigned baud, speed_t& speed) {
    for (const Speed& s : kSpeeds)
        if (s.Baud == baud) {
            speed = s.Value;
            return true;
        }
    return false;
}

std::unique_ptr<Line> OpenOutputLine(const std::string& path, std::string& error) {
    if (path == "-")
        return std::make_unique<OutputLine>(STDOUT_FILENO, false);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = Errno(path);
        return nullptr;
    }
    return std::make_unique<OutputLine>(fd, true);
}

bool ParseBaud(const std::string& text, unsigned& baud) {
    // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    // Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (unsigned)(c - '0');
    }
    if (value < 1 || value > 100000000)
        return false;
    baud = value;
    return true;
}

} // namespace host
