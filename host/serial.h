// Serial lines served the way a getty serves them: the device locked against
// a second user (a UUCP lock file and exclusive mode), raw 8N1 with the flow
// control the terminal is set to, the wait for carrier, the line's own
// settings put back. The sessions on a line (serial_session.cpp): served
// again after each session when asked, and a session whose line hangs up
// kept for the line's return.
#pragma once

#include "linepd.h"
#include "session.h"

#include <atomic>
#include <memory>
#include <string>
#include <termios.h>

namespace host {

enum class FlowControl {
    None,
    XonXoff, // the terminal's XOFF/XON pause the host's output and the other way round
    RtsCts,  // the modem lines RTS and CTS
};

// Parses a --flow value: "xon", "rts" or "none".
bool ParseFlowControl(const std::string& text, FlowControl& flow);

// Raw mode, 8 data bits, no parity, one stop bit and the flow control in
// mode; CLOCAL unless fCarrier (then losing carrier hangs the line up). The
// speed is left alone.
void SetSerialMode(struct termios& mode, FlowControl flow, bool fCarrier);

// The name of the lock file for a device: "LCK..ttyS0" for /dev/ttyS0,
// "LCK..pts_3" for /dev/pts/3 (the path below /dev, '/' as '_').
std::string LockFileName(const std::string& devicePath);

// The UUCP lock of a device: lockDir/LCK..NAME holding the holder's pid as
// ten ASCII digits, right-aligned, and a newline. Removed when it goes.
class DeviceLock {
  public:
    // Takes the lock. A lock left by a process that no longer lives is
    // removed first; one held by a live process gives null and an error
    // that names the holder.
    static std::unique_ptr<DeviceLock> Take(const std::string& devicePath,
                                            const std::string& lockDir, std::string& error);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    const std::string& Path() const { return path_; }

  private:
    explicit DeviceLock(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// What a serial line saw, kept beyond the line itself.
struct SerialState {
    std::atomic<bool> fHungUp{false}; // a read saw the end of the line
};

struct SerialOptions {
    std::string Path;
    unsigned Baud = 0; // 0 keeps the line's speed
    FlowControl Flow = FlowControl::XonXoff;
    bool fLocal = false; // no modem control: never wait for carrier
    std::string LockDir = "/var/lock";
};

// Locks and opens the device in raw mode with the options' settings. Where
// the device has modem lines and fLocal is not set, CLOCAL is cleared and
// the call waits for carrier (ending early, with null, once *pfStop is set).
// The line hangs up when carrier goes; when the line goes its settings come
// back and exclusive mode ends. pState records what the line saw.
// The lock goes with the line unless pLock keeps it too: a lock held there
// for the same device is used again, else the one taken is left there (a
// session that waits for its line to come back keeps the device meanwhile).
std::unique_ptr<Line> OpenSerialLine(const SerialOptions& options,
                                     std::shared_ptr<SerialState> pState,
                                     const std::atomic<bool>* pfStop, std::string& error,
                                     std::shared_ptr<DeviceLock>* pLock = nullptr);

// The size the device says its terminal has; false where it knows none (a
// serial port's is 0x0 unless someone set it).
bool DeviceTerminalSize(const std::string& path, unsigned& columns, unsigned& rows);

// Sleeps up to ms in short steps, less once *pfStop is set (may be null);
// false when it was.
bool PauseUnlessStopped(unsigned ms, const std::atomic<bool>* pfStop);

// wdhost --line: a session on the device; with fRespawn the line is opened
// and served again after each session until SIGTERM or SIGINT. SIGHUP ends
// the session running now (and, with fRespawn, the line is served again).
// A line that hangs up leaves its session detached: the program runs on, the
// device is opened again (waiting for it to be back, and for carrier), and
// the line opened takes the session up with the whole screen drawn once.
// The session ends when options.DetachTimeoutSeconds pass first, at once
// when they are 0, and always under a login program (the next caller on the
// line is not known to be the one who logged in).
int RunSerialSessions(const SessionOptions& options, const SerialOptions& serial, bool fRespawn,
                      std::string& error);

} // namespace host
