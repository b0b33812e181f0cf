// The sessions on a serial line: one per caller, the line served again after
// each with --respawn, and a session whose line hangs up kept for the line's
// return. Its program runs on into the console while a keeper opens the
// device again (waiting for it to be there and for carrier) and hands the
// line opened to the session, which draws its whole screen on it once.
#include "serial.h"

#include "console.h"
#include "driver.h"
#include "lines.h"
#include "signals.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace host {

namespace {

// Opens the line again each time its session is left without one, and hands
// it in, until the session ends. On a thread of its own: the wait for the
// device and for carrier may last as long as the session waits.
class LineKeeper {
  public:
    LineKeeper(const SerialOptions& serial, std::shared_ptr<DeviceLock> lock,
               ServedSession& session)
        : serial_(serial), lock_(std::move(lock)), session_(session) {}
    ~LineKeeper() { End(); }

    bool Start(std::string& error) {
        try {
            thread_ = std::thread([this] { Main(); });
        } catch (const std::system_error& e) {
            error = std::string("cannot start the thread that waits for the line: ") + e.what();
            return false;
        }
        return true;
    }
    // The session has lost its line (its own thread).
    void LineLost() {
        std::lock_guard<std::mutex> lock(mutex_);
        fWanted_ = true;
        changed_.notify_all();
    }
    // The session has ended: no line is opened for it any more.
    void End() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fEnd_.store(true);
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }
    // The state of the line the session has now (the first one until the
    // keeper hands in another).
    std::shared_ptr<SerialState> Current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }
    void SetCurrent(std::shared_ptr<SerialState> state) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(state);
    }

  private:
    void Main() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return fWanted_ || fEnd_.load(); });
                if (fEnd_.load())
                    return;
                fWanted_ = false;
            }
            if (!Reopen())
                return;
        }
    }

    // Until the device is open again and the session has it; false when the
    // session ended meanwhile.
    bool Reopen() {
        // A line that comes and goes at once (carrier bouncing, a line that
        // fails as soon as it is taken up) is opened at most once a second.
        const auto now = std::chrono::steady_clock::now();
        if (now - lastTakeUp_ < std::chrono::seconds(1) &&
            !PauseUnlessStopped((unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::seconds(1) - (now - lastTakeUp_))
                                    .count(),
                                &fEnd_))
            return false;
        std::string said;
        for (;;) {
            auto state = std::make_shared<SerialState>();
            std::string error;
            std::unique_ptr<Line> line = OpenSerialLine(serial_, state, &fEnd_, error, &lock_);
            if (line) {
                LineSize size;
                if (!DeviceTerminalSize(serial_.Path, size.Columns, size.Rows))
                    size = LineSize{};
                SetCurrent(state);
                lastTakeUp_ = std::chrono::steady_clock::now();
                // A session that is ending keeps no line: this one goes
                // back as it was found.
                return session_.TakeUp(line, size);
            }
            if (fEnd_.load())
                return false;
            // Said once for each reason, not every second.
            if (error != said)
                fprintf(stderr, "wdhost: %s; the detached session waits for it\n", error.c_str());
            said = error;
            if (!PauseUnlessStopped(1000, &fEnd_))
                return false;
        }
    }

    const SerialOptions& serial_;
    std::shared_ptr<DeviceLock> lock_; // kept while the session lives; the keeper's thread
    std::chrono::steady_clock::time_point lastTakeUp_; // the keeper's thread
    ServedSession& session_;
    std::thread thread_;
    std::mutex mutex_; // the three below
    std::condition_variable changed_;
    bool fWanted_ = false;
    std::shared_ptr<SerialState> current_;
    std::atomic<bool> fEnd_{false};
};

// Whether the session's program proves who is on the line: --login, or a
// login program or getty given as the command itself (an older way of
// serving a line), which must not be handed to the next caller either.
bool AsksWhoIsThere(const SessionOptions& options) {
    if (!options.LoginProgram.empty())
        return true;
    if (options.Command.empty())
        return false;
    const std::string& program = options.Command[0];
    const std::string name = program.substr(program.rfind('/') + 1);
    return name == "login" || name == "sulogin" ||
           (name.size() >= 5 && name.compare(name.size() - 5, 5, "getty") == 0);
}

} // namespace

int RunSerialSessions(const SessionOptions& options, const SerialOptions& serial, bool fRespawn,
                      std::string& error) {
    signal(SIGPIPE, SIG_IGN);
    StopSignals signals;
    DriverLibrary library;
    if (!library.Load(options.DriverPath, error))
        return 1;

    std::atomic<bool> fStop{false};
    std::atomic<int> lastSignal{0};
    SessionControl control;
    // SIGHUP ends the session on the line; the others end the host too.
    if (!signals.Start(
            [&](int signal) {
                lastSignal.store(signal);
                if (signal != SIGHUP)
                    fStop.store(true);
                control.Stop();
                return signal == SIGHUP;
            },
            error))
        return 1;

    // Whoever comes on the line next is not known to be who logged in: a
    // session under a login program ends with its line.
    const bool fMayDetach = !AsksWhoIsThere(options) && options.DetachTimeoutSeconds > 0;
    const char* path = serial.Path.c_str();
    int status = 0;
    for (bool fFirst = true;; fFirst = false) {
        auto state = std::make_shared<SerialState>();
        std::shared_ptr<DeviceLock> lock;
        std::unique_ptr<Line> line = OpenSerialLine(serial, state, &fStop, error, &lock);
        // Served again, a line that is not there now (an adapter pulled out,
        // another program on it) is waited for; the first one must open.
        for (std::string said; !line && !fFirst && !fStop.load();) {
            if (error != said)
                fprintf(stderr, "wdhost: %s; trying again every second\n", error.c_str());
            said = error;
            if (!PauseUnlessStopped(1000, &fStop))
                break;
            line = OpenSerialLine(serial, state, &fStop, error, &lock);
        }
        if (!line) {
            if (fStop.load())
                error.clear();
            else
                status = 1;
            break;
        }
        // The page fits the terminal where the device knows its size.
        SessionOptions sized = options;
        unsigned columns, rows;
        if (!options.fSizeGiven && DeviceTerminalSize(serial.Path, columns, rows)) {
            const TextMode& mode = FittingTextMode(columns, rows);
            sized.Columns = mode.Columns;
            sized.Rows = mode.Rows;
        }
        const auto start = std::chrono::steady_clock::now();
        lastSignal.store(0);
        SessionReport report;
        std::string sessionError;
        std::unique_ptr<ServedSession> session =
            MakeServedSession(library, sized, std::move(line), false);
        LineKeeper keeper(serial, std::move(lock), *session);
        keeper.SetCurrent(state);
        std::atomic<bool> fDetached{false};
        if (fMayDetach && keeper.Start(sessionError)) {
            session->SetDetachHandler([&](bool fNowDetached, const std::string& why) {
                fDetached.store(fNowDetached);
                if (fNowDetached) {
                    std::shared_ptr<SerialState> current = keeper.Current();
                    const std::string what = current && current->fHungUp.load()
                                                 ? serial.Path + " hung up"
                                                 : serial.Path + ": " + why;
                    fprintf(stderr,
                            "wdhost: %s; the session is detached: its program runs on,"
                            " and it ends in %u s unless the line comes back\n",
                            what.c_str(), options.DetachTimeoutSeconds);
                    keeper.LineLost();
                } else {
                    fprintf(stderr, "wdhost: %s is back; the session is taken up again\n", path);
                }
            });
        } else if (!sessionError.empty()) {
            fprintf(stderr, "wdhost: %s; a hang-up ends the session\n", sessionError.c_str());
            sessionError.clear();
        }
        control.Attach([&session] { session->Stop(); });
        status = session->Run(sessionError, report);
        control.Detach();
        keeper.End();
        if (!sessionError.empty())
            fprintf(stderr, "wdhost: %s\n", sessionError.c_str());
        const int signal = lastSignal.load();
        std::shared_ptr<SerialState> last = keeper.Current();
        if (signal) {
            fprintf(stderr, "wdhost: %s ended the session on %s\n", strsignal(signal), path);
            PrintReport(stderr, report);
            status = 128 + signal; // whatever the program said as it was hung up
        } else if (report.fDetachExpired) {
            fprintf(stderr, "wdhost: %s did not come back within %u s; the session ended\n", path,
                    options.DetachTimeoutSeconds);
            PrintReport(stderr, report);
        } else if (fDetached.load()) {
            fprintf(stderr, "wdhost: the program ended while %s was away; the session ended\n",
                    path);
            PrintReport(stderr, report);
        } else if (last && last->fHungUp.load()) {
            fprintf(stderr, "wdhost: %s hung up; the session ended\n", path);
            PrintReport(stderr, report);
        } else if (options.fStats) {
            PrintReport(stderr, report);
        }
        session.reset();
        if (!fRespawn || fStop.load())
            break;
        // A session that cannot start does not turn into a busy loop.
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1) &&
            !PauseUnlessStopped(1000, &fStop))
            break;
    }
    signals.Finish();
    return status;
}

} // namespace host
