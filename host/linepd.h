// The line protocol driver: the PD below the driver, carrying its output
// buffers to a Line (the user's terminal, a tty device, a TCP connection or
// an output file) and the terminal's bytes back to the driver's input call-up.
//
// How the host uses it, per session:
//   auto pd = std::make_unique<host::LinePd>(std::move(line), options);
//   pd->SetLocks(&ioLock, &pdWdLock);     // the session's two host locks
//   pd->Start();                          // threads; terminal detection
//   open.pPdContext = pd->Context(); open.pPdCall = host::LinePd::Call;
//   ... WdOpen ... session ... WdClose ...
//   pd->Stop();                           // holding neither lock
//   ... delete the locks only after Stop() ...
//
// Threads. The PD runs two threads of its own (on an event loop, only while
// they have work: see LinePdOptions::pLoop):
//   - the reader: reads the line, turns a modern terminal's keys into scan
//     codes (adapter.h) and calls the input call-up holding only the PD/WD
//     lock. The driver calls the host's keyboard procedure on this thread
//     with the lock released; LinePd::OnReaderThread() tells the host which
//     session that is.
//   - the writer: writes the payload of each PD_WRITE buffer to the line in
//     order (paced with Baud when set) and hands the buffer back through the
//     free call-up, holding the PD/WD lock, once it is written.
// Either thread reports a broken line (end of file, read or write error)
// through the broken call-up, holding the PD/WD lock, once per LinePd.
//
// The PD/WD lock is the only host lock the PD takes, and it takes it only on
// its own threads; calls into Call() come with the caller's locks and the PD
// never takes the I/O lock.
#pragma once

#include "wd/common/wd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace host {

class EventLoop;

// Statuses the PD answers with besides those of wd/host/nt.h.
// The line broke: PD_WRITE drops the buffer, class 6 gives up.
inline constexpr NTSTATUS STATUS_PIPE_BROKEN = (NTSTATUS)0xC000014BL;
// Class 6 while the PD holds no buffer that could come back.
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = (NTSTATUS)0xC0000184L;

// A byte channel to the terminal.
class Line {
  public:
    virtual ~Line() = default;
    // A descriptor that polls readable (or hung up) when Read would not
    // block, so that an idle reader can wait on an event loop instead of a
    // thread of its own; -1 when there is none. Asked on the reading thread.
    virtual int ReadFd() const { return -1; }
    // Blocks until bytes arrive; returns their number, 0 at end of file (and
    // after Shutdown), negative on error.
    virtual ssize_t Read(void* p, size_t n) = 0;
    // Writes every byte or returns false (the line is gone, or Shutdown).
    virtual bool WriteAll(const void* p, size_t n) = 0;
    // Unblocks Read and WriteAll, now and for good. Safe from any thread.
    virtual void Shutdown() = 0;
    // Waits up to timeoutMs until Read would not block (bytes, end of file,
    // an error or Shutdown); false when the time ran out. A line that cannot
    // tell answers true at once, and its Read may then block.
    virtual bool WaitReadable(unsigned timeoutMs) {
        (void)timeoutMs;
        return true;
    }
};

// One stage of the output path: rewrites the bytes of one driver write.
// A stage may keep state across writes (a control sequence can be split
// between two buffers); it is called on the writer thread only.
class OutputStage {
  public:
    virtual ~OutputStage() = default;
    // Appends the rewritten form of [p, p + n) to out.
    virtual void Rewrite(const uint8_t* p, size_t n, std::string& out) = 0;
};

enum class TerminalMode {
    Modern, // xterm and its kind: ASCII/UTF-8 keys in, UTF-8 glyphs out (adapter.h)
    Vt420,  // a VT420 in PC-Term mode: bytes pass unchanged both ways
};

// How the output path is chosen in Modern mode.
enum class OutputChoice {
    Detect,   // from the terminal's primary device attributes, asked at Start()
    Adapter,  // taken as having the rectangle functions: the adapter alone, nothing asked
    Rewriter, // taken as lacking them: MakeRewriter's stage, nothing asked
};

// What the terminal's primary device attributes said (Modern mode only).
enum class TerminalCaps {
    NotAsked,     // Vt420 mode, an OutputChoice other than Detect, or Start() not yet called
    Rectangles,   // extension 28 (rectangular editing) present
    NoRectangles, // answered without extension 28
    NoAnswer,     // no answer within DetectTimeoutMs
};

struct LinePdOptions {
    unsigned Baud = 0; // bits per second, 10 bits per byte; 0: unpaced
    TerminalMode Mode = TerminalMode::Modern;
    OutputChoice Output = OutputChoice::Detect;
    // How long Start() waits for the answer to the device-attributes query.
    unsigned DetectTimeoutMs = 1000;
    // Builds the stage that rewrites the output for a terminal without the
    // rectangle functions (or one that did not answer); it takes the
    // adapter's place on the output path and gets the driver's bytes as they
    // are, one call per driver write. Empty: such a terminal is told to run
    // under "xterm -ti vt420" and the adapter alone works on the output.
    std::function<std::unique_ptr<OutputStage>()> MakeRewriter;
    // Modern mode: the adapter shows the console's bright text bold and its
    // normal text plain (modern_sgr.h) instead of the VT420's renditions.
    bool fBrightBold = false;
    // Stop() lets the writer finish queued output for as long as the line
    // takes bytes; it shuts the line down only once the line has taken none
    // for this long while the writer waited on it (time the writer spends
    // inside the host, waiting for a lock or pacing, never counts).
    unsigned DrainStallMs = 15000;
    // Line time runs this many times faster than the wall clock: pacing and
    // the drain's stall are measured in line time. 1 for real lines; tests
    // play slow lines quickly with more.
    unsigned TimeScale = 1;
    // Builds the line optimizer (optimizer.h) for the output path once the
    // terminal's mode is settled, told whether the rewriting stage is on it:
    // it then gets the rewriter's bytes, else the driver's (before the
    // adapter's glyphs). It also gets the page margins ConfineToPage sends.
    // Empty, or null returned: the output goes as the stages before make it.
    std::function<std::unique_ptr<OutputStage>(bool fRewriting)> MakeOptimizer;
    // The listener's event loop: a reader with nothing to read and a writer
    // with nothing to write for IdleMs let their threads end; the loop
    // brings the reader back when the line has bytes, a driver write brings
    // the writer back. Null: both keep their threads.
    EventLoop* pLoop = nullptr;
    unsigned IdleMs = 2000;
};

struct LinePdStatistics {
    uint64_t WriteCount = 0;     // PD_WRITE calls
    uint64_t WriteBytes = 0;     // payload bytes received through PD_WRITE
    uint64_t LineBytes = 0;      // bytes written to the line (after the adapter)
    uint64_t ReadBytes = 0;      // bytes read from the line
    uint64_t InputBlocks = 0;    // calls of the input call-up
    uint64_t WaitCount = 0;      // class 6 calls that waited for a write
    uint64_t DroppedBuffers = 0; // buffers handed back unwritten (broken line)
    uint64_t DroppedInput = 0;   // input bytes with no one to take them
    uint64_t UnmappedKeys = 0;   // terminal input the adapter had no scan code for
};

// The driver's output pool for a line paced at baud bits per second: about
// kPoolLineMs of line time in all, so that output a newer screen replaces
// waits in the console rather than in buffers already handed to the line,
// and a key's echo or an interrupt's prompt is never queued behind seconds
// of old output. At least two buffers of 256 bytes (a slower line waits
// longer than that for its last buffer), at most the default pool of eight
// buffers of 2048 bytes.
inline constexpr unsigned kPoolLineMs = 250;
void PoolForLine(unsigned baud, ULONG& count, ULONG& length);

class TerminalAdapter;

class LinePd {
  public:
    LinePd(std::unique_ptr<Line> line, LinePdOptions options);
    ~LinePd(); // Stop()s if needed
    LinePd(const LinePd&) = delete;
    LinePd& operator=(const LinePd&) = delete;

    // The PD's call procedure (wd/host/pd.h); pPdContext is Context().
    static NTSTATUS Call(PVOID pPdContext, ULONG ProcIndex, PVOID pParam);
    PVOID Context() { return this; }

    // The session's host locks; before Start().
    void SetLocks(PRTL_CRITICAL_SECTION pIoCritSec, PRTL_CRITICAL_SECTION pPdWdCritSec);

    // Starts the threads. In Modern mode asks the terminal for its primary
    // device attributes first and waits up to DetectTimeoutMs for the answer
    // (other input that arrives meanwhile is kept). Input read before the
    // driver registers its call-ups waits for the registration.
    void Start();
    // Lets the writer finish queued output while the line makes progress
    // (see DrainStallMs), shuts the line down and joins both threads. Call holding neither host
    // lock. Hands back any buffer still held if the driver never closed.
    void Stop();

    TerminalCaps Caps() const;
    // The parameters of the terminal's device-attributes answer (empty when
    // none came), and whether the rewriting stage is on the output path;
    // both settled once Start() has returned.
    std::vector<unsigned> DeviceAttributes() const;
    bool Rewriting() const;
    LinePdStatistics Statistics() const;

    // The terminal's window is larger than the session's page (a terminal
    // that ignores the page-size controls): before the next driver write,
    // confine scrolling to the page's rows (top and bottom margins) and
    // writing to its columns (left and right margins), so that a line feed
    // at the page's bottom row scrolls the page and autowrap wraps at its
    // last column, as the driver expects. The margins home the cursor, which
    // the driver then places afresh (the first write, or the write after a
    // change of page, starts with the cursor unknown). Stop() takes the
    // margins away again.
    // Bytes Stop() writes once the queued output is out, unless the line is
    // broken: what leaves the terminal as it was found (teardown.h). They
    // take the place of the margin reset that Stop() otherwise sends after
    // ConfineToPage.
    void SetTeardown(std::string bytes);
    void ConfineToPage(unsigned pageColumns, unsigned pageRows, unsigned terminalColumns,
                       unsigned terminalRows);

    // The host has more keys waiting for its program than it queues: while
    // held, the reader reads nothing more from the line, so that the line's
    // own flow control (TCP's window, the tty's buffer) holds the far end
    // back. Safe from any thread, the reader's own included.
    void HoldInput(bool fHold);

    // A value the host attaches to the session (for example its session
    // record), and the LinePd whose reader thread is the calling thread (the
    // thread the host's keyboard procedure runs on), or null.
    void SetUserContext(void* pContext) { pUserContext_ = pContext; }
    void* UserContext() const { return pUserContext_; }
    static LinePd* OnReaderThread();

  private:
    NTSTATUS OnCall(ULONG ProcIndex, PVOID pParam);
    NTSTATUS OnSetInformation(PPDSETINFORMATION pInfo);
    NTSTATUS OnWrite(POUTBUF pOutBuf);
    NTSTATUS WaitOutBuf();
    void HandBackAll(bool fDetach);
    // Hands every finished buffer back; the caller holds the PD/WD lock and
    // not mutex_.
    void ReturnDone();
    void ReaderMain();
    void WriterMain();
    // Hands the pending scan codes to the driver's input call-up once it is
    // registered; false when the PD stops instead.
    bool Deliver(std::string& pending);
    // While the device attributes are awaited: waits for more input until
    // the detection ends; false when it ended with nothing more to read.
    bool AwaitInputWhileDetecting();
    void ReportBroken();
    void MarkBroken(std::unique_lock<std::mutex>& lock);
    bool WriteOut(const std::string& bytes);
    void Detect();
    // The reader's wait for the line handed to the event loop; true when its
    // thread may end.
    bool ParkReader();
    // On the event loop's thread: the line has bytes.
    void ResumeReader();
    // Under mutex_: the writer has work; its thread comes back if it had
    // ended. False when no thread could be made (the line is then broken).
    bool WakeWriterLocked(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<Line> line_;
    LinePdOptions options_;
    PRTL_CRITICAL_SECTION pIoCritSec_ = nullptr;
    PRTL_CRITICAL_SECTION pPdWdCritSec_ = nullptr;
    void* pUserContext_ = nullptr;

    mutable std::mutex mutex_; // guards everything below; taken after the PD/WD lock
    std::condition_variable wake_;
    WDCALLUP callUp_{};
    bool fRegistered_ = false;     // class 0 seen, class 1 not yet
    std::deque<POUTBUF> queue_;    // written by the driver, not yet started
    POUTBUF pInFlight_ = nullptr;  // its payload is being written from staging
    std::vector<POUTBUF> done_;    // written or dropped, to hand back
    std::string backlog_;          // payload of buffers handed back at close, still to write
    std::string pagePrefix_;       // margins to send before the next driver write
    std::string teardown_;         // SetTeardown's bytes
    bool fConfined_ = false;       // margins were sent: Stop() resets them
    uint64_t completedWrites_ = 0; // buffers finished by the writer
    unsigned waiters_ = 0;         // threads waiting in class 6
    bool fDetached_ = false;       // class 1 seen: no call-ups any more
    bool fBroken_ = false;
    bool fBrokenReported_ = false;
    bool fStarted_ = false;
    bool fStopped_ = false;
    bool fStopping_ = false; // Stop() called: the writer drains
    bool fShutdown_ = false; // the line is being shut down
    bool fWriterIdle_ = true;
    bool fOnLine_ = false;       // the writer is inside a write to the line
    bool fInputHeld_ = false;    // HoldInput: the reader reads nothing
    bool fDetecting_ = false;    // Start() waits for the device attributes
    bool fReaderParked_ = false; // the reader's thread ended; the loop watches the line
    bool fWriterParked_ = false; // the writer's thread ended for want of work
    bool fOptimizerMade_ = false;
    uint64_t readerTicket_ = 0; // the loop's watch while the reader is parked
    bool fAnswered_ = false;
    bool fRectangles_ = false;
    std::vector<unsigned> attributes_; // of the answer, once fAnswered_
    TerminalCaps caps_ = TerminalCaps::NotAsked;
    LinePdStatistics stats_;
    std::thread::id writerId_;
    std::chrono::steady_clock::time_point paceDue_{};        // writer thread only
    std::chrono::steady_clock::time_point detectDeadline_{}; // set before the reader starts

    std::unique_ptr<TerminalAdapter> adapter_; // Modern mode only
    std::unique_ptr<OutputStage> rewriter_;    // plugged in when detection asks for it
    std::unique_ptr<OutputStage> optimizer_;   // made by the writer thread as it starts
    std::thread reader_;
    std::thread writer_;
};

} // namespace host
