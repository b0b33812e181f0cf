/*
 * Opens a terminal device as a Line and gives it back as it was found. OpenSerialLine works in a
 * fixed order: check speed and path, take or reuse the lock file, open, save the settings, claim
 * exclusive use, set raw mode, wait for carrier. Until the SerialLine exists each error path
 * closes the descriptor itself; from then on its destructor does the cleanup. The lock is shared
 * with the caller's slot, so a caller that keeps it can reopen the device without letting go of it
 * in between.
 */
#include "serial.h"

#include "lines.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace host {

namespace {

// Reads errno as it stands, so callers build the message before they close anything.
std::string Errno(const std::string& what) {
    return what + ": " + strerror(errno);
}

// The pid in a lock file: ten ASCII digits (or any decimal text), or the old
// binary form of four bytes; 0 when the file holds neither.
pid_t ReadLockPid(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    // Four bytes count as binary only if one is below a space: "1234" is text, while pid 1234 in
    // binary (0x000004D2) has zero bytes.
    if (n == 4 && (text[0] < ' ' || text[1] < ' ' || text[2] < ' ' || text[3] < ' ')) {
        int32_t binary;
        memcpy(&binary, text, sizeof binary);
        return binary > 0 ? (pid_t)binary : 0;
    }
    text[n] = 0;
    char* pEnd = nullptr;
    // strtol skips the leading blanks of a padded pid and gives 0 for text without a number.
    long value = strtol(text, &pEnd, 10);
    return value > 0 && value <= INT_MAX ? (pid_t)value : 0;
}

std::string ProcessName(pid_t pid) {
    std::string name;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (!f)
        return name;
    char text[64];
    if (fgets(text, sizeof text, f))
        name = text;
    fclose(f);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user. The pid must be positive, as 0 and negative values address process groups.
bool Alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// A serial line: the descriptors' line with the device's lock, its saved
// settings and its exclusive mode, all given back when it goes.
class SerialLine : public Line {
  public:
    SerialLine(std::shared_ptr<DeviceLock> lock, std::string path, int fd,
               const struct termios& saved, std::shared_ptr<SerialState> pState)
        : lock_(std::move(lock)), path_(std::move(path)), fd_(fd), saved_(saved),
          pState_(std::move(pState)), inner_(MakeFdLine(fd, fd, false)) {}
    // The inner line goes while the descriptor is still open. Members are destroyed in reverse
    // order, so the lock file is released only after the settings are back and the device is
    // closed.
    ~SerialLine() override {
        inner_.reset();
        // After a hang-up this descriptor refuses everything: the settings
        // go back through a new one.
        if (tcsetattr(fd_, TCSANOW, &saved_) != 0) {
            int again = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (again >= 0) {
                tcsetattr(again, TCSANOW, &saved_);
                ioctl(again, TIOCNXCL);
                close(again);
            }
        }
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }

    ssize_t Read(void* p, size_t n) override {
        // Zero bytes mean the end of the line. That counts as a hang-up only if Shutdown did not
        // cause it.
        ssize_t got = inner_->Read(p, n);
        if (got == 0 && !fShutdown_.load())
            pState_->fHungUp.store(true);
        return got;
    }
    bool WriteAll(const void* p, size_t n) override { return inner_->WriteAll(p, n); }
    bool WaitReadable(unsigned timeoutMs) override { return inner_->WaitReadable(timeoutMs); }
    void Shutdown() override {
        // Set before the inner shutdown, so that a Read woken by it already sees the flag.
        fShutdown_.store(true);
        inner_->Shutdown();
    }

  private:
    std::shared_ptr<DeviceLock> lock_; // last to go
    std::string path_;
    int fd_;
    struct termios saved_;
    std::shared_ptr<SerialState> pState_;
    std::unique_ptr<Line> inner_;
    std::atomic<bool> fShutdown_{false};
};

} // namespace

// Sleeps in steps of 50 ms to notice a stop early, rounding up: 120 becomes three steps, 150 ms.
// With 0 it only checks the flag; a null pfStop means nothing can stop it.
bool PauseUnlessStopped(unsigned ms, const std::atomic<bool>* pfStop) {
    for (unsigned slept = 0; slept < ms; slept += 50) {
        if (pfStop && pfStop->load())
            return false;
        usleep(50 * 1000);
    }
    return !(pfStop && pfStop->load());
}

bool DeviceTerminalSize(const std::string& path, unsigned& columns, unsigned& rows) {
    // O_NONBLOCK keeps the open from waiting for carrier, O_NOCTTY keeps the device from becoming
    // the controlling terminal.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool fKnown = TerminalSize(fd, columns, rows);
    close(fd);
    return fKnown;
}

// Matches exactly, case included; flow is left alone when the text is unknown.
bool ParseFlowControl(const std::string& text, FlowControl& flow) {
    if (text == "xon")
        flow = FlowControl::XonXoff;
    else if (text == "rts")
        flow = FlowControl::RtsCts;
    else if (text == "none")
        flow = FlowControl::None;
    else
        return false;
    return true;
}

void SetSerialMode(struct termios& mode, FlowControl flow, bool fCarrier) {
    cfmakeraw(&mode);
    // cfmakeraw leaves stop bits, hardware flow control and CLOCAL as the last user set them, so
    // they are cleared here.
    mode.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS | CLOCAL);
    // With carrier in use, CLOCAL stays off so that losing carrier hangs up the line; otherwise
    // CLOCAL makes the driver ignore it.
    mode.c_cflag |= CS8 | CREAD | (fCarrier ? HUPCL : CLOCAL);
    mode.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (flow == FlowControl::XonXoff)
        mode.c_iflag |= IXON | IXOFF;
    else if (flow == FlowControl::RtsCts)
        mode.c_cflag |= CRTSCTS;
    mode.c_cc[VSTART] = 0x11;
    mode.c_cc[VSTOP] = 0x13;
    // With VMIN at 0 a read could return 0 just because nothing had come, which SerialLine::Read
    // would take for a hang-up.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
}

// Links are resolved first, so two names of one device share a lock. /dev/pts/3 gives LCK..pts_3;
// outside /dev only the last path component counts.
std::string LockFileName(const std::string& devicePath) {
    std::string path = devicePath;
    if (char* pReal = realpath(devicePath.c_str(), nullptr)) {
        path = pReal;
        free(pReal);
    }
    std::string name;
    if (path.rfind("/dev/", 0) == 0) {
        name = path.substr(5);
        for (char& c : name)
            if (c == '/')
                c = '_';
    } else {
        name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    }
    return "LCK.." + name;
}

std::unique_ptr<DeviceLock> DeviceLock::Take(const std::string& devicePath,
                                             const std::string& lockDir, std::string& error) {
    const std::string path = lockDir + "/" + LockFileName(devicePath);
    char text[16];
    // Ten columns and a newline make the 11 bytes written below: pid 4321 gets six blanks in
    // front.
    snprintf(text, sizeof text, "%10d\n", (int)getpid());
    // The lock appears whole or not at all: written to a file of this
    // process's own, then linked to its name.
    const std::string temp = lockDir + "/LTMP." + std::to_string(getpid());
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A leftover from an earlier process with the same pid would make O_EXCL fail.
        unlink(temp.c_str());
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = Errno("cannot lock " + devicePath + " in " + lockDir);
            return nullptr;
        }
        bool fWritten = write(fd, text, 11) == 11;
        close(fd);
        // link refuses a name that exists, so creating the lock is also the test for another
        // holder.
        int rc = fWritten ? link(temp.c_str(), path.c_str()) : -1;
        // Kept before unlink can change errno. A short write need not set errno, so it is reported
        // as EIO.
        int linkError = fWritten ? errno : EIO;
        unlink(temp.c_str());
        if (rc == 0)
            return std::unique_ptr<DeviceLock>(new DeviceLock(path));
        if (linkError != EEXIST) {
            errno = linkError;
            error = Errno("cannot lock " + devicePath + " (" + path + ")");
            return nullptr;
        }
        pid_t holder = ReadLockPid(path);
        // This process counts as a live holder too, which is why OpenSerialLine reuses a lock it
        // already has instead of taking it again.
        if (holder > 0 && Alive(holder)) {
            std::string name = ProcessName(holder);
            error = devicePath + " is in use: process " + std::to_string(holder) +
                    (name.empty() ? "" : " (" + name + ")") + " holds its lock " + path;
            return nullptr;
        }
        // Left by a process that is gone (or unreadable): stale.
        unlink(path.c_str());
    }
    error = "cannot lock " + devicePath + ": " + path + " keeps coming back";
    return nullptr;
}

// A forked child has another pid, so destroying its copy leaves the parent's lock in place.
DeviceLock::~DeviceLock() {
    // Only a lock that is still this process's own is removed.
    if (ReadLockPid(path_) == getpid())
        unlink(path_.c_str());
}

std::unique_ptr<Line> OpenSerialLine(const SerialOptions& options,
                                     std::shared_ptr<SerialState> pState,
                                     const std::atomic<bool>* pfStop, std::string& error,
                                     std::shared_ptr<DeviceLock>* pLock) {
    const std::string& path = options.Path;
    speed_t speed = 0;
    // A Baud of 0 keeps the speed the device already has.
    if (options.Baud && !TtySpeed(options.Baud, speed)) {
        error =
            "--baud " + std::to_string(options.Baud) + " is no speed " + path + " can be set to";
        return nullptr;
    }
    // A device that is not there (an adapter unplugged) is not locked.
    if (access(path.c_str(), F_OK) != 0) {
        error = Errno(path);
        return nullptr;
    }
    // The lock held already, unless the device is another one by now (a
    // name that leads to another device once it came back).
    std::shared_ptr<DeviceLock> lock;
    if (pLock && *pLock && (*pLock)->Path() == options.LockDir + "/" + LockFileName(path))
        lock = *pLock;
    else
        lock = DeviceLock::Take(path, options.LockDir, error);
    if (!lock)
        return nullptr;
    // Opening without blocking leaves the wait for carrier to the loop below, which pfStop can
    // end.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = Errno(path);
        return nullptr;
    }
    struct termios saved;
    // Doubles as the test for a terminal, and must come before any change so that the original
    // settings are saved.
    if (tcgetattr(fd, &saved) != 0) {
        error = Errno(path + " is not a terminal device");
        close(fd);
        return nullptr;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        error = Errno(path + ": exclusive mode");
        close(fd);
        return nullptr;
    }
    int modemLines = 0;
    // A device that cannot report modem lines, such as a pseudo-terminal, is treated as local.
    const bool fCarrier = !options.fLocal && ioctl(fd, TIOCMGET, &modemLines) == 0;
    struct termios mode = saved;
    SetSerialMode(mode, options.Flow, fCarrier);
    if (options.Baud && (cfsetispeed(&mode, speed) != 0 || cfsetospeed(&mode, speed) != 0)) {
        error = Errno(path + ": setting the speed");
        ioctl(fd, TIOCNXCL);
        close(fd);
        return nullptr;
    }
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        error = Errno(path + ": setting raw mode");
        ioctl(fd, TIOCNXCL);
        close(fd);
        return nullptr;
    }
    // The line now owns fd, so the return from the carrier wait needs no cleanup of its own. The
    // lock is copied because the caller's slot may still need it.
    auto line = std::make_unique<SerialLine>(lock, path, fd, saved, pState);
    if (fCarrier) {
        bool fSaid = false;
        while (ioctl(fd, TIOCMGET, &modemLines) == 0 && !(modemLines & TIOCM_CD)) {
            if (!fSaid)
                fprintf(stderr, "wdhost: waiting for carrier on %s\n", path.c_str());
            fSaid = true;
            if (!PauseUnlessStopped(200, pfStop)) {
                error = "stopped while waiting for carrier on " + path;
                return nullptr;
            }
        }
        // Whatever came before carrier is noise.
        tcflush(fd, TCIFLUSH);
    }
    // The slot changes only on success; after a failure the caller still holds whatever lock it
    // had.
    if (pLock)
        *pLock = std::move(lock);
    return line;
}

} // namespace host
