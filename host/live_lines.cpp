// A live session's lines and its main loop: a line opened (driver instance
// and PD) and closed, the child's output and keys while attached, the
// program running on while the line is gone, a new line taking it up.
#include "live_session.h"

namespace host {

bool LiveSession::OpenLine(std::unique_ptr<Line> line, std::string& error, SessionReport& report) {
    driver_ = std::make_unique<DriverInstance>(library_, options_.Driver);
    fBroken_.store(false);
    {
        // A new line reads keys again, whatever held up the last one.
        std::lock_guard<std::mutex> lock(keyMutex_);
        fKeysHeld_ = false;
    }
    LinePdOptions pdOptions;
    pdOptions.Baud = options_.Baud;
    pdOptions.pLoop = pLoop_;
    pdOptions.IdleMs = kIdleMs;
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
            // A modern terminal's window may be larger than the page.
            optimizerOptions.fScreenIsPage = options_.Terminal == TerminalKind::Vt420;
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

bool LiveSession::StartUpdater(std::string& error) {
    std::lock_guard<std::mutex> lock(updateMutex_);
    fStopUpdates_ = fSyncWanted_ = fPlanReady_ = fUpdaterDone_ = false;
    // A line taken up again is drawn at once.
    fOutput_ = true;
    pacer_ = UpdatePacer(options_.Driver.OutBufDelay, options_.fEveryUpdate);
    try {
        updater_ = std::thread([this] { UpdaterMain(); });
        fUpdaterParked_ = false;
    } catch (const std::system_error& e) {
        error = std::string("cannot start the session's updater thread: ") + e.what();
        fUpdaterParked_ = true; // none to wait for
        return false;
    }
    return true;
}

bool LiveSession::NoteOutputLocked() {
    fOutput_ = true;
    updateWake_.notify_all();
    if (!fUpdaterParked_)
        return true;
    try {
        updater_ = std::thread([this] { UpdaterMain(); });
    } catch (const std::system_error&) {
        return false;
    }
    fUpdaterParked_ = false;
    return true;
}

// A last update with whatever the child wrote, unless the line is gone; an
// updater that parked has nothing left to send.
void LiveSession::StopUpdater() {
    {
        std::unique_lock<std::mutex> lock(updateMutex_);
        fStopUpdates_ = true;
        updateWake_.notify_all();
        while (!fUpdaterDone_ && !fUpdaterParked_) {
            updateWake_.wait(lock,
                             [&] { return fUpdaterDone_ || fUpdaterParked_ || fSyncWanted_; });
            if (fSyncWanted_) {
                lock.unlock();
                ServeSync();
                lock.lock();
            }
        }
    }
    if (updater_.joinable())
        updater_.join();
}

bool LiveSession::Quiet() {
    if (!pending_.empty() || fWindowChanged_ || fRemoteChanged_.load() || fBroken_.load() ||
        fStopping_.load() || LineWaiting())
        return false;
    {
        std::lock_guard<std::mutex> lock(keyMutex_);
        if (!keys_.empty())
            return false;
    }
    std::lock_guard<std::mutex> lock(updateMutex_);
    return fUpdaterParked_ && !fOutput_ && !fSyncWanted_;
}

bool LiveSession::Park(uint64_t deadlineMs) {
    std::vector<int> fds{child_.Master(), wakeFd_};
    if (windowFd_ >= 0)
        fds.push_back(windowFd_);
    // Whatever comes between the check for quiet and now (a key's wake-up,
    // output) leaves its descriptor readable: the loop calls back at once.
    return pLoop_->Watch(fds, deadlineMs, fnResume_) != 0;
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
// handed in, the time-out (detachDeadlineMs_) passes, the session is
// stopped or the child ends. On an event loop a quiet spell of kIdleMs sets
// fPark and returns: the loop waits for the same things meanwhile.
std::unique_ptr<Line> LiveSession::RunDetached(std::string& pending, ReadBuffer& buffer,
                                               bool& fChildGone, LineSize& size, bool& fPark) {
    const uint64_t deadline = detachDeadlineMs_;
    fPark = false;
    while (!fStopping_.load()) {
        if (std::unique_ptr<Line> line = NextLine(size))
            return line;
        uint64_t now = NowMs();
        if (now >= deadline)
            break;
        struct pollfd fds[2] = {
            {child_.Master(), (short)(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
            {wakeFd_, POLLIN, 0}};
        int timeoutMs = (int)std::min<uint64_t>(deadline - now, pLoop_ ? kIdleMs : 60000);
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && pLoop_ && pending.empty() && NowMs() < deadline && !LineWaiting()) {
            fPark = true;
            return nullptr;
        }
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
//
// While a read takes much from the pty the child writes faster than the
// loop reads, and the next read comes without a poll before it (the loop
// polls, without waiting, only every kPollEvery reads then, for a window
// change): a flood costs a read per piece instead of a read and a poll.
// Output after a quiet spell is read at once, keys and the updater's
// requests are served after every read.
//
// A child writing a line at a time hands the loop a few hundred bytes per
// wake-up; after such a read the loop waits a moment before the next, sized
// by ReadPace, so that the next read finds more.
LiveSession::LineEnd LiveSession::RunAttached(std::string& pending, ReadBuffer& buffer,
                                              std::string& error) {
    bool fFlood = false;
    uint64_t pauseUs = 0;
    unsigned floodReads = 0;
    while (!fBroken_.load() && !fStopping_.load()) {
        if (pauseUs) {
            const struct timespec pause = {0, (long)pauseUs * 1000};
            nanosleep(&pause, nullptr);
            pauseUs = 0;
        }
        struct pollfd fds[3] = {
            {child_.Master(), (short)(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
            {wakeFd_, POLLIN, 0},
            {windowFd_, POLLIN, 0}}; // ignored while -1
        const bool fPoll = !fFlood || ++floodReads % kPollEvery == 0;
        // On an event loop a quiet spell of kIdleMs may park the session.
        const bool fWaited = fPoll && !fFlood && pLoop_;
        const int ready = fPoll ? poll(fds, 3, fFlood ? 0 : pLoop_ ? (int)kIdleMs : -1) : 1;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + strerror(errno);
            return LineEnd::Failed;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        bool fUpdater = true;
        if (fRemoteChanged_.exchange(false))
            fUpdater = WindowChanged();
        if (fds[2].revents & POLLIN) {
            struct signalfd_siginfo info;
            while (read(windowFd_, &info, sizeof info) == (ssize_t)sizeof info)
                fUpdater = WindowChanged() && fUpdater;
        }
        if (fFlood || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(child_.Master(), buffer.data(), buffer.size());
            if (n > 0) {
                fFlood = (size_t)n >= kFloodRead;
                pauseUs = pace_.Read((size_t)n, NowUs());
                FeedChild(buffer.data(), (size_t)n, pending);
                // Output after a key the child was given: its answer.
                if (fKeyTyped_) {
                    fKeyTyped_ = false;
                    answers_.fetch_add(1);
                }
                // The updater is woken only by the first output since its last
                // update: once it knows, it waits for the pacing delay alone,
                // and waking it on every read would cost a futex each time.
                std::lock_guard<std::mutex> lock(updateMutex_);
                if (!fOutput_)
                    fUpdater = NoteOutputLocked();
            } else if (n < 0 && errno == EAGAIN) {
                fFlood = false;
            } else if (n == 0 || errno != EINTR) {
                return LineEnd::ChildGone; // EIO: every slave descriptor is closed
            }
        }
        if (!fUpdater) {
            error = "cannot start the session's updater thread again";
            return LineEnd::Failed;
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
        if (fWaited && ready == 0 && Quiet())
            return LineEnd::Parked;
    }
    return fBroken_.load() && !fStopping_.load() ? LineEnd::Broken : LineEnd::Stopped;
}

bool LiveSession::TakeUpLine(std::unique_ptr<Line> line, LineSize size, SessionReport& report) {
    FollowSize(size);
    // A TCP client taking the session up is spoken to in telnet too.
    if (fTelnet_)
        line = MakeTelnetLine(std::move(line), [this](unsigned columns, unsigned rows) {
            RemoteWindow(columns, rows);
        });
    std::string openError;
    if (OpenLine(std::move(line), openError, report))
        return true;
    CloseLine(report);
    return false;
}

void LiveSession::Detach(const char* why) {
    fDetached_ = true;
    detachDeadlineMs_ = NowMs() + (uint64_t)options_.DetachTimeoutSeconds * 1000;
    detached_(true, why);
}

// The end of the session: the line closed (every buffer back), no line
// taken any more.
int LiveSession::Finish(int status, SessionReport& report) {
    CloseLine(report);
    {
        std::lock_guard<std::mutex> lock(lineMutex_);
        fEnding_ = true;
        nextLine_.reset();
    }
    report.Console = console_.Statistics();
    report.LiveBlocks = rt::LiveBlocks();
    return status;
}

int LiveSession::Run(std::string& error, SessionReport& report) {
    if (wakeFd_ < 0) {
        error = std::string("cannot make the session's event descriptor: ") + strerror(errno);
        return 1;
    }
    // The user's terminal gets its window's size back at the end where the
    // page's size changed it.
    if (sizeFd_ >= 0 && !TerminalSize(sizeFd_, startColumns_, startRows_))
        startColumns_ = startRows_ = 0;
    if (!OpenLine(std::move(line_), error, report))
        return Finish(1, report);
    if (!options_.RecordPath.empty()) {
        if (!recorder_.Open(options_.RecordPath, options_.Columns, options_.Rows, error))
            return Finish(1, report);
        fRecording_ = true;
    }
    if (!notices_.empty())
        console_.Write(notices_.data(), notices_.size());
    if (!child_.Start(options_.Command, options_.Columns, options_.Rows, error)) {
        // Said on the session's own screen too: the person at the far end
        // sees why the line closes, not only the log.
        const std::string said = "wdhost: " + error + "\r\n";
        console_.Write(said.data(), said.size());
        std::string updaterError;
        if (StartUpdater(updaterError))
            StopUpdater();
        return Finish(1, report);
    }
    startUs_ = NowUs();
    if (!StartUpdater(error)) {
        child_.HangUp();
        return Finish(1, report);
    }
    return Go(error, report);
}

int LiveSession::Resume(std::string& error, SessionReport& report) {
    return Go(error, report);
}

int LiveSession::Go(std::string& error, SessionReport& report) {
    // The thread's own buffer: a parked session holds none.
    ReadBuffer buffer(65536);
    if (!buffer.size()) {
        error = "cannot make the session's read buffer: out of memory";
        StopUpdater();
        child_.HangUp();
        return Finish(1, report);
    }
    const bool fMayDetach = detached_ && options_.DetachTimeoutSeconds > 0;
    for (;;) {
        if (fDetached_) {
            // Until a new line has the session.
            LineSize size;
            bool fPark = false;
            std::unique_ptr<Line> next = RunDetached(pending_, buffer, fChildGone_, size, fPark);
            if (fPark) {
                if (Park(detachDeadlineMs_))
                    return kParked; // nothing of the session is touched after this
                continue;
            }
            if (!next) {
                report.fDetachExpired = !fChildGone_ && !fStopping_.load();
                fLineLost_ = true;
                break;
            }
            if (!TakeUpLine(std::move(next), size, report)) {
                Detach("a new line could not take it up");
                continue;
            }
            fDetached_ = false;
            detached_(false, "");
            if (!StartUpdater(error)) {
                child_.HangUp();
                return Finish(1, report);
            }
            continue;
        }
        LineEnd end = RunAttached(pending_, buffer, error);
        if (end == LineEnd::Parked) {
            if (Park(0))
                return kParked; // nothing of the session is touched after this
            continue;
        }
        StopUpdater();
        CloseLine(report);
        fChildGone_ = end == LineEnd::ChildGone;
        fLineLost_ = end == LineEnd::Broken;
        if (end != LineEnd::TakenOver && (end != LineEnd::Broken || !fMayDetach))
            break;
        // A take-over has a line waiting; a broken line may have one too.
        LineSize size;
        std::unique_ptr<Line> next = NextLine(size);
        const bool fHadLine = next != nullptr;
        if (!fHadLine || !TakeUpLine(std::move(next), size, report)) {
            Detach(fHadLine || end != LineEnd::Broken ? "a new line could not take it up"
                                                      : "the line broke");
            continue;
        }
        detached_(false, "");
        if (!StartUpdater(error)) {
            child_.HangUp();
            return Finish(1, report);
        }
    }
    int exitStatus = child_.HangUp();
    if (fLineLost_ && !fChildGone_)
        exitStatus = 1;
    std::string recordError;
    if (!recorder_.Close(recordError)) {
        // A recording cut short fails the session, whatever the program did.
        if (error.empty())
            error = recordError;
        if (exitStatus == 0)
            exitStatus = 1;
    }
    return Finish(exitStatus, report);
}

} // namespace host
