#include "linepd.h"

#include "adapter.h"
#include "clock.h"
#include "eventloop.h"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <system_error>

namespace host {

namespace {

thread_local LinePd* tReaderPd = nullptr;

// The query for the terminal's primary device attributes.
constexpr char kAskAttributes[] = "\x1b[c";

constexpr char kNoRectanglesNotice[] =
    "\r\nThis terminal lacks the VT420 rectangle functions (its device attributes"
    " list no rectangular editing); run wdhost under \"xterm -ti vt420\".\r\n";
constexpr char kNoAnswerNotice[] =
    "\r\nThis terminal did not answer the device attributes query; if the screen"
    " looks wrong, run wdhost under \"xterm -ti vt420\".\r\n";

bool HoldsLock(PRTL_CRITICAL_SECTION pLock) {
    return pLock && pLock->OwningThread.load() == (ULONG_PTR)GetCurrentThreadId();
}

} // namespace

void PoolForLine(unsigned baud, ULONG& count, ULONG& length) {
    const uint64_t bytes = (uint64_t)baud / 10 * kPoolLineMs / 1000; // 10 bits a byte
    length = (ULONG)std::clamp<uint64_t>(bytes / 2, 256, 2048);
    count = (ULONG)std::clamp<uint64_t>(bytes / length, 2, 8);
}

// The adapter's two halves; the input half runs on the reader thread, the
// output half on the writer thread.
class TerminalAdapter {
  public:
    InputAdapter Input;
    OutputAdapter Output;
};

LinePd::LinePd(std::unique_ptr<Line> line, LinePdOptions options)
    : line_(std::move(line)), options_(std::move(options)) {
    if (options_.Mode == TerminalMode::Modern) {
        adapter_ = std::make_unique<TerminalAdapter>();
        adapter_->Output.ShowBrightAsBold(options_.fBrightBold);
    }
}

LinePd::~LinePd() {
    Stop();
}

void LinePd::SetLocks(PRTL_CRITICAL_SECTION pIoCritSec, PRTL_CRITICAL_SECTION pPdWdCritSec) {
    pIoCritSec_ = pIoCritSec;
    pPdWdCritSec_ = pPdWdCritSec;
}

LinePd* LinePd::OnReaderThread() {
    return tReaderPd;
}

TerminalCaps LinePd::Caps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return caps_;
}

std::vector<unsigned> LinePd::DeviceAttributes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes_;
}

bool LinePd::Rewriting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rewriter_ != nullptr;
}

LinePdStatistics LinePd::Statistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    LinePdStatistics stats = stats_;
    return stats;
}

// ---------------------------------------------------------------- calls from the driver

NTSTATUS LinePd::Call(PVOID pPdContext, ULONG ProcIndex, PVOID pParam) {
    if (!pPdContext)
        return STATUS_INVALID_PARAMETER;
    return static_cast<LinePd*>(pPdContext)->OnCall(ProcIndex, pParam);
}

NTSTATUS LinePd::OnCall(ULONG ProcIndex, PVOID pParam) {
    switch (ProcIndex) {
    case PD_WRITE:
        if (!pParam)
            return STATUS_INVALID_PARAMETER;
        return OnWrite(*static_cast<POUTBUF*>(pParam));
    case PD_SETINFORMATION:
        if (!pParam)
            return STATUS_INVALID_PARAMETER;
        return OnSetInformation(static_cast<PPDSETINFORMATION>(pParam));
    case PD_CALL_4:
    case PD_CALL_5:
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS LinePd::OnSetInformation(PPDSETINFORMATION pInfo) {
    switch (pInfo->PdInformationClass) {
    case PdClassCallUp: {
        if (!pInfo->pPdInformation || pInfo->PdInformationLength < sizeof(WDCALLUP))
            return STATUS_INVALID_PARAMETER;
        const WDCALLUP* pCallUp = static_cast<const WDCALLUP*>(pInfo->pPdInformation);
        if (!pCallUp->pOutBufFreeProcedure || !pCallUp->pProcessInputProcedure ||
            !pCallUp->pBrokenProcedure)
            return STATUS_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mutex_);
        callUp_ = *pCallUp; // the driver's record need not outlive the call
        fRegistered_ = true;
        fDetached_ = false;
        wake_.notify_all();
        return STATUS_SUCCESS;
    }
    case PdClassCancelWrite:
        HandBackAll(false);
        return STATUS_SUCCESS;
    case PdClassDetach:
        HandBackAll(true);
        return STATUS_SUCCESS;
    case PdClassWaitOutBuf:
        return WaitOutBuf();
    default:
        return STATUS_SUCCESS;
    }
}

NTSTATUS LinePd::OnWrite(POUTBUF pOutBuf) {
    if (!pOutBuf)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    bool fNoWriter = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++stats_.WriteCount;
        stats_.WriteBytes += pOutBuf->ByteCount;
        if (fBroken_) {
            ++stats_.DroppedBuffers;
            done_.push_back(pOutBuf);
            status = STATUS_PIPE_BROKEN;
        } else if (!fRegistered_) {
            // Nobody would take the buffer back later: keep its bytes and
            // hand it back now.
            backlog_.append((const char*)pOutBuf->pData, pOutBuf->ByteCount);
            done_.push_back(pOutBuf);
        } else {
            queue_.push_back(pOutBuf);
        }
        if (!WakeWriterLocked(lock)) {
            fNoWriter = true;
            status = STATUS_PIPE_BROKEN;
        }
    }
    // The caller holds the PD/WD lock (the driver writes under it): hand
    // back what the writer has finished meanwhile.
    ReturnDone();
    if (fNoWriter)
        ReportBroken();
    return status;
}

NTSTATUS LinePd::WaitOutBuf() {
    const bool fHolds = HoldsLock(pPdWdCritSec_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.empty()) {
        lock.unlock();
        if (!fHolds)
            RtlEnterCriticalSection(pPdWdCritSec_);
        ReturnDone();
        if (!fHolds)
            RtlLeaveCriticalSection(pPdWdCritSec_);
        return STATUS_SUCCESS;
    }
    if (fBroken_ || fStopping_)
        return STATUS_PIPE_BROKEN;
    if (queue_.empty() && !pInFlight_)
        return STATUS_INVALID_DEVICE_STATE; // nothing that could come back
    // The writer waiting for itself, or a lock held more than once (leaving
    // it once would not let anyone in): the driver sleeps instead.
    if (std::this_thread::get_id() == writerId_)
        return STATUS_CANT_WAIT;
    if (fHolds && pPdWdCritSec_->RecursionCount > 1)
        return STATUS_CANT_WAIT;
    ++stats_.WaitCount;
    ++waiters_; // the buffers the writer finishes now are this thread's to hand back
    const uint64_t completed = completedWrites_;
    lock.unlock();

    // Let go of the PD/WD lock as the driver's own wait does (once, the
    // I/O lock kept), so that the reader can deliver keys meanwhile.
    if (fHolds)
        RtlLeaveCriticalSection(pPdWdCritSec_);
    lock.lock();
    wake_.wait(lock, [&] {
        return completedWrites_ != completed || !done_.empty() || fBroken_ || fStopping_;
    });
    --waiters_;
    const bool fBroken = fBroken_ || fStopping_;
    lock.unlock();
    RtlEnterCriticalSection(pPdWdCritSec_); // back as the caller had it
    ReturnDone();
    if (!fHolds)
        RtlLeaveCriticalSection(pPdWdCritSec_);
    return fBroken ? STATUS_PIPE_BROKEN : STATUS_SUCCESS;
}

void LinePd::HandBackAll(bool fDetach) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Queued bytes still go out, from the PD's own copy, so that the
        // last screen reaches the terminal; the buffers come back now.
        for (POUTBUF pOutBuf : queue_) {
            if (fBroken_)
                ++stats_.DroppedBuffers;
            else
                backlog_.append((const char*)pOutBuf->pData, pOutBuf->ByteCount);
            done_.push_back(pOutBuf);
        }
        queue_.clear();
        if (pInFlight_) { // the writer works from its staging copy
            done_.push_back(pInFlight_);
            pInFlight_ = nullptr;
        }
        (void)WakeWriterLocked(lock); // no thread: the line is broken, the backlog dropped
    }
    ReturnDone();
    if (fDetach) {
        std::lock_guard<std::mutex> lock(mutex_);
        fRegistered_ = false;
        fDetached_ = true;
        wake_.notify_all();
    }
}

void LinePd::ReturnDone() {
    std::vector<POUTBUF> done;
    WDCALLUP callUp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.empty() || !callUp_.pOutBufFreeProcedure)
            return; // nothing to give, or no driver ever registered
        done.swap(done_);
        callUp = callUp_;
    }
    for (POUTBUF pOutBuf : done)
        callUp.pOutBufFreeProcedure(callUp.pWd, pOutBuf);
}

// ---------------------------------------------------------------- threads

void LinePd::Start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fStarted_)
            return;
        fStarted_ = true;
    }
    const bool fAsk = adapter_ && options_.Output == OutputChoice::Detect;
    if (adapter_ && options_.Output == OutputChoice::Rewriter && options_.MakeRewriter) {
        std::unique_ptr<OutputStage> rewriter = options_.MakeRewriter();
        std::lock_guard<std::mutex> lock(mutex_);
        rewriter_ = std::move(rewriter);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fDetecting_ = fAsk;
        detectDeadline_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.DetectTimeoutMs);
    }
    if (fAsk && !line_->WriteAll(kAskAttributes, sizeof kAskAttributes - 1)) {
        std::unique_lock<std::mutex> lock(mutex_);
        MarkBroken(lock);
    }
    // Made under the lock: a thread that parks detaches itself under it.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reader_ = std::thread(&LinePd::ReaderMain, this);
    }
    if (fAsk)
        Detect();
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = std::thread(&LinePd::WriterMain, this);
}

void LinePd::Detect() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(options_.DetectTimeoutMs),
                   [&] { return fAnswered_ || fBroken_; });
    fDetecting_ = false;
    if (fAnswered_)
        caps_ = fRectangles_ ? TerminalCaps::Rectangles : TerminalCaps::NoRectangles;
    else
        caps_ = TerminalCaps::NoAnswer;
    const TerminalCaps caps = caps_;
    const bool fBroken = fBroken_;
    wake_.notify_all();
    lock.unlock();
    if (caps == TerminalCaps::Rectangles)
        return;
    if (options_.MakeRewriter) {
        std::unique_ptr<OutputStage> rewriter = options_.MakeRewriter();
        std::lock_guard<std::mutex> guard(mutex_);
        rewriter_ = std::move(rewriter);
        return;
    }
    if (caps == TerminalCaps::NoRectangles)
        line_->WriteAll(kNoRectanglesNotice, sizeof kNoRectanglesNotice - 1);
    else if (!fBroken)
        line_->WriteAll(kNoAnswerNotice, sizeof kNoAnswerNotice - 1);
}

void LinePd::ConfineToPage(unsigned pageColumns, unsigned pageRows, unsigned terminalColumns,
                           unsigned terminalRows) {
    std::string prefix;
    if (terminalRows > pageRows) // DECSTBM
        prefix += "\x1b[1;" + std::to_string(pageRows) + "r";
    if (terminalColumns > pageColumns) // DECLRMM set, then DECSLRM
        prefix += "\x1b[?69h\x1b[1;" + std::to_string(pageColumns) + "s";
    std::lock_guard<std::mutex> lock(mutex_);
    pagePrefix_ = prefix;
}

void LinePd::SetTeardown(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    teardown_ = std::move(bytes);
}

void LinePd::Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!fStarted_ || fStopped_)
        return;
    fStopped_ = true;
    fStopping_ = true;
    if (!backlog_.empty() || !queue_.empty())
        (void)WakeWriterLocked(lock);
    wake_.notify_all();
    // Let the writer finish what is queued, unless the line is gone, for as
    // long as the line takes bytes: a slow line's last screen takes as long
    // as it takes. Only a line that took nothing for DrainStallMs while the
    // writer waited on it is given up.
    using Clock = std::chrono::steady_clock;
    const unsigned scale = std::max(1u, options_.TimeScale);
    const auto stall = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>((double)options_.DrainStallMs / scale));
    const auto slice = std::clamp<Clock::duration>(stall / 4, std::chrono::milliseconds(1),
                                                   std::chrono::milliseconds(100));
    auto drained = [&] { return fBroken_ || (queue_.empty() && backlog_.empty() && fWriterIdle_); };
    uint64_t seen = stats_.LineBytes;
    Clock::time_point lastProgress = Clock::now();
    bool fDrained = drained();
    while (!fDrained) {
        fDrained = wake_.wait_for(lock, slice, drained);
        const Clock::time_point now = Clock::now();
        if (fDrained)
            break;
        if (stats_.LineBytes != seen || !fOnLine_) {
            seen = stats_.LineBytes;
            lastProgress = now;
        } else if (now - lastProgress >= stall) {
            break; // the line stopped taking bytes
        }
    }
    // The terminal gets its modes back: the teardown's bytes, or without
    // them at least its whole window (DECSTBM with no parameters, DECLRMM
    // reset). The writer has finished, so the line is this thread's.
    if ((fConfined_ || !teardown_.empty()) && fDrained && !fBroken_) {
        static constexpr char kUnconfine[] = "\x1b[r\x1b[?69l";
        const std::string bytes =
            teardown_.empty() ? std::string(kUnconfine, sizeof kUnconfine - 1) : teardown_;
        fConfined_ = false;
        lock.unlock();
        line_->WriteAll(bytes.data(), bytes.size());
        lock.lock();
    }
    fShutdown_ = true;
    wake_.notify_all();
    const uint64_t readerTicket = readerTicket_;
    lock.unlock();
    line_->Shutdown();
    // A parked reader is no longer watched for; once the loop has let go of
    // it (a call-back under way has seen the shutdown) nothing starts it.
    if (readerTicket)
        options_.pLoop->Forget(readerTicket);
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();

    // A driver that never closed still gets its buffers back.
    lock.lock();
    const bool fOwed = fRegistered_ && (!queue_.empty() || pInFlight_ || !done_.empty());
    lock.unlock();
    if (fOwed && pPdWdCritSec_) {
        RtlEnterCriticalSection(pPdWdCritSec_);
        HandBackAll(true);
        RtlLeaveCriticalSection(pPdWdCritSec_);
    }
}

void LinePd::MarkBroken(std::unique_lock<std::mutex>& lock) {
    (void)lock; // held by the caller
    if (fBroken_)
        return;
    fBroken_ = true;
    for (POUTBUF pOutBuf : queue_) {
        ++stats_.DroppedBuffers;
        done_.push_back(pOutBuf);
    }
    queue_.clear();
    backlog_.clear();
    wake_.notify_all();
}

void LinePd::ReportBroken() {
    WDCALLUP callUp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fBrokenReported_ || !fRegistered_ || fShutdown_)
            return;
        fBrokenReported_ = true;
        callUp = callUp_;
    }
    callUp.pBrokenProcedure(callUp.pWd);
}

void LinePd::HoldInput(bool fHold) {
    std::lock_guard<std::mutex> lock(mutex_);
    fInputHeld_ = fHold;
    wake_.notify_all();
}

void LinePd::ReaderMain() {
    tReaderPd = this;
    std::vector<uint8_t> buffer(4096);
    std::string pending; // scan codes (or raw bytes) not yet delivered
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return !fInputHeld_ || fStopping_ || fShutdown_; });
        }
        if (!pending.empty() && !AwaitInputWhileDetecting()) {
            // No answer came and nothing more was typed: the keys read
            // meanwhile go now rather than with the next key.
            if (!Deliver(pending))
                return;
            continue;
        }
        // Nothing read for a while: the event loop waits for the line.
        if (options_.pLoop && pending.empty() && !line_->WaitReadable(options_.IdleMs) &&
            ParkReader())
            return;
        ssize_t n = line_->Read(buffer.data(), buffer.size());
        std::unique_lock<std::mutex> lock(mutex_);
        if (n <= 0) {
            if (fShutdown_ || fStopping_)
                return;
            MarkBroken(lock);
            // Tell the driver once it is there to be told.
            wake_.wait(lock, [&] { return fRegistered_ || fDetached_ || fStopping_; });
            if (!fRegistered_)
                return;
            lock.unlock();
            RtlEnterCriticalSection(pPdWdCritSec_);
            ReturnDone();
            ReportBroken();
            RtlLeaveCriticalSection(pPdWdCritSec_);
            return;
        }
        stats_.ReadBytes += (uint64_t)n;
        lock.unlock();

        if (adapter_) {
            adapter_->Input.Translate(buffer.data(), (size_t)n, pending);
            lock.lock();
            stats_.UnmappedKeys = adapter_->Input.Unmapped();
            if (adapter_->Input.HasDeviceAttributes() && !fAnswered_) {
                fAnswered_ = true;
                fRectangles_ = adapter_->Input.HasRectangles();
                attributes_ = adapter_->Input.DeviceAttributes();
                fDetecting_ = false; // what came with the answer goes out now
                wake_.notify_all();
            }
            // While Start() waits for the answer, keep reading: the answer
            // may come behind keys typed early.
            if (fDetecting_)
                continue;
            lock.unlock();
        } else {
            pending.append((const char*)buffer.data(), (size_t)n);
        }
        if (pending.empty())
            continue;
        if (!Deliver(pending))
            return;
    }
}

bool LinePd::ParkReader() {
    const int fd = line_->ReadFd();
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fStopping_ || fShutdown_ || fDetecting_ || fInputHeld_)
        return false;
    readerTicket_ = options_.pLoop->Watch({fd}, 0, [this] { ResumeReader(); });
    fReaderParked_ = readerTicket_ != 0;
    // Nobody joins the thread that parks: it ends, and gives its stack
    // back, on its own.
    if (fReaderParked_)
        reader_.detach();
    return fReaderParked_;
}

void LinePd::ResumeReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    readerTicket_ = 0;
    if (fStopping_ || fShutdown_) {
        fReaderParked_ = false;
        return;
    }
    try {
        reader_ = std::thread(&LinePd::ReaderMain, this);
        fReaderParked_ = false;
    } catch (const std::system_error&) {
        // Out of threads for now: the loop tries again shortly.
        readerTicket_ = options_.pLoop->Watch({}, NowMs() + 100, [this] { ResumeReader(); });
        fReaderParked_ = true;
    }
}

bool LinePd::WakeWriterLocked(std::unique_lock<std::mutex>& lock) {
    wake_.notify_all();
    if (!fWriterParked_ || fShutdown_)
        return true;
    try {
        writer_ = std::thread(&LinePd::WriterMain, this);
        fWriterParked_ = false;
        return true;
    } catch (const std::system_error&) {
        fWriterParked_ = false;
        MarkBroken(lock);
        return false;
    }
}

bool LinePd::AwaitInputWhileDetecting() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!fDetecting_)
        return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        detectDeadline_ - std::chrono::steady_clock::now());
    lock.unlock();
    if (line_->WaitReadable((unsigned)std::max<int64_t>(0, left.count()) + 1))
        return true;
    lock.lock();
    wake_.wait(lock, [&] { return !fDetecting_; });
    return false;
}

bool LinePd::Deliver(std::string& pending) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return fRegistered_ || fDetached_ || fStopping_; });
    if (!fRegistered_) {
        stats_.DroppedInput += pending.size();
        pending.clear();
        return !fStopping_;
    }
    lock.unlock();
    RtlEnterCriticalSection(pPdWdCritSec_);
    lock.lock();
    const bool fStill = fRegistered_; // a detach may have come meanwhile
    const WDCALLUP callUp = callUp_;
    if (fStill)
        ++stats_.InputBlocks;
    else
        stats_.DroppedInput += pending.size();
    lock.unlock();
    if (fStill)
        callUp.pProcessInputProcedure(callUp.pWd, (PUCHAR)pending.data(), (ULONG)pending.size());
    RtlLeaveCriticalSection(pPdWdCritSec_);
    pending.clear();
    return true;
}

bool LinePd::WriteOut(const std::string& bytes) {
    if (bytes.empty())
        return true;
    using Clock = std::chrono::steady_clock;
    // Each piece goes to the line on its own, so that Stop() sees the line
    // make progress (or not) while a long write is on its way.
    auto put = [&](size_t offset, size_t length) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fOnLine_ = true;
        }
        const bool fPut = line_->WriteAll(bytes.data() + offset, length);
        std::lock_guard<std::mutex> lock(mutex_);
        fOnLine_ = false;
        if (fPut)
            stats_.LineBytes += length;
        return fPut;
    };
    if (!options_.Baud) {
        constexpr size_t kPiece = 2048;
        for (size_t offset = 0; offset < bytes.size(); offset += kPiece)
            if (!put(offset, std::min(kPiece, bytes.size() - offset)))
                return false;
        return true;
    }
    // Paced: chunks of about 10 ms of line time, each sent when the line
    // would have carried the bytes before it.
    const double bytesPerSecond = options_.Baud / 10.0 * std::max(1u, options_.TimeScale);
    const size_t chunk = std::max<size_t>(1, (size_t)(options_.Baud / 10.0 / 100));
    for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
        const size_t length = std::min(chunk, bytes.size() - offset);
        const Clock::time_point now = Clock::now();
        if (now > paceDue_)
            paceDue_ = now; // an idle line earns no credit
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_until(lock, paceDue_, [&] { return fShutdown_; }))
                return false;
        }
        if (!put(offset, length))
            return false;
        paceDue_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(length / bytesPerSecond));
    }
    return true;
}

void LinePd::WriterMain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writerId_ = std::this_thread::get_id();
    }
    std::string staging;   // the payload being written, copied out of its buffer
    std::string rewritten; // after the output stages
    std::string prefix;    // page margins that go ahead of this write
    std::string optimized; // after the line optimizer
    if (options_.MakeOptimizer && !fOptimizerMade_) {
        fOptimizerMade_ = true;
        bool fRewriting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fRewriting = rewriter_ != nullptr;
        }
        optimizer_ = options_.MakeOptimizer(fRewriting);
    }
    for (;;) {
        POUTBUF pOutBuf = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto work = [&] {
                return !backlog_.empty() || !queue_.empty() || fStopping_ || fShutdown_;
            };
            if (!options_.pLoop) {
                wake_.wait(lock, work);
            } else if (!wake_.wait_for(lock, std::chrono::milliseconds(options_.IdleMs), work)) {
                // Nothing to write for a while: the next write brings a
                // thread back (WakeWriterLocked).
                fWriterParked_ = true;
                writerId_ = std::thread::id();
                writer_.detach(); // it ends, and gives its stack back, on its own
                return;
            }
            if (fShutdown_ || (fStopping_ && backlog_.empty() && queue_.empty()))
                return;
            staging.clear();
            prefix.swap(pagePrefix_);
            if (!prefix.empty())
                fConfined_ = true;
            if (!backlog_.empty()) { // older than anything queued
                staging.swap(backlog_);
            } else {
                pOutBuf = queue_.front();
                queue_.pop_front();
                pInFlight_ = pOutBuf;
                staging.assign((const char*)pOutBuf->pData, pOutBuf->ByteCount);
            }
            fWriterIdle_ = false;
        }

        // One pass of the output stage per driver write: the rewriter when
        // one is plugged in (it makes its own glyphs), else the adapter.
        const std::string* pOut = &staging;
        OutputStage* pStage = rewriter_ ? rewriter_.get() : adapter_ ? &adapter_->Output : nullptr;
        if (optimizer_) {
            // The optimizer after the rewriter, or before the adapter's
            // glyphs; the margins go through it, so that it knows where
            // they leave the cursor.
            const std::string* pIn = &staging;
            if (rewriter_) {
                rewritten.clear();
                rewriter_->Rewrite((const uint8_t*)staging.data(), staging.size(), rewritten);
                pIn = &rewritten;
            }
            prefix += *pIn;
            optimized.clear();
            optimizer_->Rewrite((const uint8_t*)prefix.data(), prefix.size(), optimized);
            prefix.clear();
            pOut = &optimized;
            if (!rewriter_ && adapter_) {
                rewritten.clear();
                adapter_->Output.Rewrite((const uint8_t*)optimized.data(), optimized.size(),
                                         rewritten);
                pOut = &rewritten;
            }
        } else if (pStage) {
            rewritten.clear();
            pStage->Rewrite((const uint8_t*)staging.data(), staging.size(), rewritten);
            pOut = &rewritten;
        }
        if (!prefix.empty()) {
            prefix += *pOut;
            pOut = &prefix;
        }
        const bool fWritten = WriteOut(*pOut);
        prefix.clear();

        bool fReturn = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            fWriterIdle_ = true;
            if (pOutBuf && pInFlight_ == pOutBuf) { // not already taken back by a close
                pInFlight_ = nullptr;
                done_.push_back(pOutBuf);
            }
            ++completedWrites_;
            if (!fWritten && !fShutdown_)
                MarkBroken(lock);
            wake_.notify_all();
            // A thread waiting in class 6 hands the buffer back itself.
            fReturn = fRegistered_ && ((!done_.empty() && !waiters_) || (!fWritten && !fShutdown_));
            if (fShutdown_)
                return;
        }
        if (fReturn) {
            RtlEnterCriticalSection(pPdWdCritSec_);
            ReturnDone();
            if (!fWritten)
                ReportBroken();
            RtlLeaveCriticalSection(pPdWdCritSec_);
        }
    }
}

} // namespace host
