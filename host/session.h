// A session: a console, a driver instance and a PD, with the child that
// writes into the console (a program on a pseudo-terminal, or a recorded
// trace played back), and the pacing of updates between them.
#pragma once

#include "cast.h"
#include "console.h"
#include "detached.h"
#include "driver.h"
#include "optimizer.h"
#include "rewriter.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Line;
class EventLoop;

// What the terminal at the far end of the line is taken to be (--terminal).
enum class TerminalKind {
    Detect, // asked for its device attributes at the start: with rectangular
            // editing (extension 28) as Xterm, without it or with no answer as Basic
    Vt420,  // a VT420 in PC-Term mode: bytes and scan codes pass unchanged
    Xterm,  // a modern terminal with the VT420's rectangle functions: keys and
            // glyphs adapted, rectangles passed on
    Basic,  // a modern terminal without them: keys adapted, the output rewritten
            // (rectangles written out, page-size and PC-Term controls dropped)
};

// Parses a --terminal value ("vt420", "xterm", "basic" or "detect").
bool ParseTerminalKind(const std::string& text, TerminalKind& kind);

// The mode a --terminal value forces, as --stats names it (empty for Detect).
std::string ForcedMode(TerminalKind kind);

struct SessionOptions {
    DriverOptions Driver;
    std::string DriverPath; // empty: beside the program
    unsigned Columns = 80, Rows = 24;
    bool fSizeGiven = false;   // --size: overrides a trace's own size
    bool fEveryUpdate = false; // one update per batch of output, no merging
    bool fStats = false;
    // --exact: the driver's bytes (after the terminal's stage) go to the
    // line as they are, without the line optimizer.
    bool fExact = false;
    // For tests: called with every PD write's bytes and what the output
    // stages made of them, in a replay.
    std::function<void(std::string_view in, std::string_view out)> OnWrite;
    std::string RecordPath;           // --record: the child's output as a cast
    std::vector<std::string> Command; // the child; empty: the user's shell
    // The line.
    std::string LinePath;      // --line: a tty device
    std::string ListenAddress; // --listen: TCP or unix:PATH, a session per connection
    int ActivatedFd = -1;      // --activated: a listening socket passed in
    bool fAllowRemote = false;
    // Who may connect to a listener: every session runs LoginProgram (the
    // command's arguments after it), or anyone local of the host's own user.
    std::string LoginProgram;      // --login
    bool fInsecureNoLogin = false; // --insecure-no-login: no check at all
    unsigned MaxSessions = 64;     // --max-sessions: more connections are refused
    // --detach-timeout: how long a listener's session whose line broke keeps
    // its program for a new line to take it up; 0 ends it with the line.
    unsigned DetachTimeoutSeconds = 4 * 3600;
    unsigned Baud = 0;
    TerminalKind Terminal = TerminalKind::Detect; // a replay treats Detect as Vt420
    unsigned CodePage = 437;                      // --codepage: 437 or 850
};

// When the next update may go while output is waiting: at once after a key
// release, or when the delay has passed since the last update; with
// fEveryUpdate always at once. Times are milliseconds of one clock.
class UpdatePacer {
  public:
    UpdatePacer(uint64_t delayMs, bool fEveryUpdate) : delay_(delayMs), fEvery_(fEveryUpdate) {}
    uint64_t DueAt() const {
        if (fEvery_ || fKeyReleased_ || !fUpdated_)
            return 0;
        return last_ + delay_;
    }
    void KeyReleased() { fKeyReleased_ = true; }
    void Updated(uint64_t now) {
        last_ = now;
        fUpdated_ = true;
        fKeyReleased_ = false;
    }

  private:
    uint64_t delay_;
    bool fEvery_;
    bool fKeyReleased_ = false;
    bool fUpdated_ = false;
    uint64_t last_ = 0;
};

// The counters --stats prints, gathered at the end of a session.
struct SessionReport {
    WDSTATISTICS Driver{};
    uint64_t PdWrites = 0;
    uint64_t LineBytes = 0;
    ConsoleStatistics Console;
    size_t LiveBlocks = 0;    // runtime blocks still allocated after the teardown
    uint64_t LineBytesIn = 0; // bytes read from the line
    // How the output went to the terminal and why, for example "rewriting
    // (no answer to the device attributes query within 1000 ms)".
    std::string Mode;
    // A listener's session: it ended because no line took it up within the
    // detach time-out.
    bool fDetachExpired = false;
    bool fRewriter = false; // the rewriting stage ran; its counters:
    RewriterStatistics Rewriter;
    bool fOptimizer = false; // the line optimizer ran; its counters:
    LineOptimizerStatistics Optimizer;
};
void PrintReport(FILE* out, const SessionReport& report);

// Plays a trace into a console as if a child had written it, chunk by chunk
// with its recorded gaps on the runtime's simulated clock, through a driver
// instance whose PD writes to outputPath ("-": standard output). Nothing is
// written unless the whole replay succeeded. Returns the exit status; error
// tells what went wrong.
int RunReplay(const SessionOptions& options, const std::string& tracePath,
              const std::string& outputPath, std::string& error);

// Called after every update of a replay with the console and the bytes the
// PD has received so far.
using ReplayObserver = std::function<void(const Console& console, const std::string& bytes)>;

// The same on a trace already read, with the terminal byte stream returned;
// false with error on failure. For tests and benchmarks.
bool ReplayTrace(DriverLibrary& library, const SessionOptions& options, const Cast& cast,
                 std::string& bytes, SessionReport& report, std::string& error,
                 const ReplayObserver& observer = nullptr);

// One live session on a line a listener accepted: Run on a thread of its
// own, Stop and TakeUp from any other.
class ServedSession : public Attachable {
  public:
    // Told on the session's thread when its line is gone and the program
    // runs on without one (fDetached, why), and when a new line has taken
    // it up (!fDetached). Set before Run.
    using DetachHandler = std::function<void(bool fDetached, const std::string& why)>;

    virtual ~ServedSession() = default;
    // Returns the exit status; error tells why the session could not run.
    // On an event loop (SetEventLoop) it may return kParked instead: the
    // program and the line were quiet, the session's thread may end, and
    // the loop calls fnResume once there is work again; Resume, on a new
    // thread, takes the session up where it left off and returns likewise.
    static constexpr int kParked = -1;
    virtual int Run(std::string& error, SessionReport& report) = 0;
    virtual int Resume(std::string& error, SessionReport& report) = 0;
    // Before Run. fnResume runs on the loop's thread and must not block.
    virtual void SetEventLoop(EventLoop* pLoop, std::function<void()> fnResume) = 0;
    virtual void Stop() = 0;
    // Without a handler (or with a detach time-out of 0) a broken line ends
    // the session.
    virtual void SetDetachHandler(DetachHandler handler) = 0;
};
// fTelnet: the line is a TCP client's, spoken to in telnet (telnet.h).
std::unique_ptr<ServedSession> MakeServedSession(DriverLibrary& library,
                                                 const SessionOptions& options,
                                                 std::unique_ptr<Line> line, bool fTelnet);
// Ends a running session from another thread (a signal's): Stop ends the
// session attached now, or the next one to attach at once.
class SessionControl {
  public:
    void Attach(std::function<void()> stop) {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = std::move(stop);
        if (fPending_)
            stop_();
    }
    void Detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = nullptr;
        fPending_ = false;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        fPending_ = true;
        if (stop_)
            stop_();
    }

  private:
    std::mutex mutex_;
    std::function<void()> stop_;
    bool fPending_ = false;
};

class Line;

// One live session on line with the driver library loaded: the program runs
// until it exits, the line breaks or control stops it (may be null). The
// report is filled at the end. Returns the exit status. fTelnet: the line
// is a TCP client's, spoken to in telnet.
int RunSession(DriverLibrary& library, const SessionOptions& options, std::unique_ptr<Line> line,
               SessionControl* pControl, SessionReport& report, std::string& error,
               bool fTelnet = false);

// Runs a live session on the user's terminal until the child exits or the
// terminal goes, or a listener's sessions until it is shut down. Returns the
// exit status.
int RunLive(const SessionOptions& options, std::string& error);

} // namespace host
