// A live session's keys, updates and window: keys from the line to the
// child, the updater's pacing and the net change of each update, the far
// window's size, the teardown.
#include "live_session.h"

namespace host {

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
        fKeyTyped_ = true;
    }
    toChild += console_.TakeInput();
}

// The terminal's window changed: the next update, once the updater has
// paused, follows it (see ServeSync). False when the updater could not be
// brought back.
bool LiveSession::WindowChanged() {
    fWindowChanged_ = true;
    std::lock_guard<std::mutex> lock(updateMutex_);
    return NoteOutputLocked();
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
        return "rewriting (the device attributes " + attributes + " lack rectangular editing, 28)";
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
    if (options_.Terminal == TerminalKind::Vt420 || !pd_ || !WindowSize(windowColumns, windowRows))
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
    planAnswers_ = answers_.load();
    fSyncWanted_ = false;
    fPlanReady_ = true;
    updateWake_.notify_all();
}

void LiveSession::UpdaterMain() {
    std::unique_lock<std::mutex> lock(updateMutex_);
    while (true) {
        if (!fStopUpdates_ && !fOutput_) {
            if (!pLoop_) {
                updateWake_.wait(lock);
            } else if (!updateWake_.wait_for(lock, std::chrono::milliseconds(kIdleMs),
                                             [&] { return fStopUpdates_ || fOutput_; })) {
                // Nothing to send for a while: the next output brings a
                // thread back (NoteOutputLocked). Nobody joins this one: it
                // ends, and gives its stack back, on its own.
                updater_.detach();
                fUpdaterParked_ = true;
                updateWake_.notify_all();
                return;
            }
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
        const uint64_t answers = planAnswers_;
        lock.unlock();
        // This may wait for a slow line; the child's output keeps going into
        // the console meanwhile and makes up the next update. On a line paced
        // to its speed, an answer to a key cuts the rest of the update short:
        // the next one draws what it left, the answer's row first.
        std::function<bool()> fnCut;
        if (options_.Baud)
            fnCut = [&] { return answers_.load() != answers; };
        const NTSTATUS status =
            plan.Empty() ? STATUS_SUCCESS : console_.Send(plan, *driver_, fnCut);
        lock.lock();
        if (console_.Owing())
            fOutput_ = true;
        pacer_.Updated(NowMs());
        if (fLast || driver_->Broken() || status == STATUS_CTX_CLOSE_PENDING)
            break;
    }
    fUpdaterDone_ = true;
    updateWake_.notify_all();
}

} // namespace host
