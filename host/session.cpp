#include "session.h"
#include "live_session.h"

#include "rt/rt.h"

#include "adapter.h"
#include "keymap.h"
#include "linepd.h"
#include "lines.h"
#include "rewriter.h"
#include "server.h"
#include "teardown.h"
#include "telnet.h"
#include "signals.h"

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

bool ParseTerminalKind(const std::string& text, TerminalKind& kind) {
    if (text == "vt420")
        kind = TerminalKind::Vt420;
    else if (text == "xterm")
        kind = TerminalKind::Xterm;
    else if (text == "basic")
        kind = TerminalKind::Basic;
    else if (text == "detect")
        kind = TerminalKind::Detect;
    else
        return false;
    return true;
}

void PrintReport(FILE* out, const SessionReport& report) {
    if (!report.Mode.empty())
        fprintf(out, "mode               %s\n", report.Mode.c_str());
    fprintf(out, "bytes out          %u\n", report.Driver.OutByteCount);
    fprintf(out, "delayed flushes    %u\n", report.Driver.DelayedFlushCount);
    fprintf(out, "buffer waits       %u\n", report.Driver.OutBufWaitCount);
    fprintf(out, "bytes in           %u\n", report.Driver.InByteCount);
    fprintf(out, "blocks in          %u\n", report.Driver.InBlockCount);
    fprintf(out, "PD writes          %llu\n", (unsigned long long)report.PdWrites);
    if (report.LineBytes)
        fprintf(out, "line bytes         %llu\n", (unsigned long long)report.LineBytes);
    fprintf(out, "console bytes in   %llu\n", (unsigned long long)report.Console.BytesIn);
    fprintf(out, "updates            %llu\n", (unsigned long long)report.Console.Updates);
    fprintf(out, "regions            %llu\n", (unsigned long long)report.Console.Regions);
    fprintf(out, "screen scrolls     %llu\n", (unsigned long long)report.Console.ScreenScrolls);
    fprintf(out, "rectangle scrolls  %llu\n", (unsigned long long)report.Console.RectScrolls);
    fprintf(out, "beeps              %llu\n", (unsigned long long)report.Console.Beeps);
    if (report.fRewriter) {
        const RewriterStatistics& r = report.Rewriter;
        fprintf(out, "fills rewritten    %llu\n", (unsigned long long)r.Fills);
        fprintf(out, "copies rewritten   %llu\n", (unsigned long long)r.Copies);
        fprintf(out, "copies scrolled    %llu\n", (unsigned long long)r.ScrolledCopies);
        fprintf(out, "controls dropped   %llu\n", (unsigned long long)r.Dropped);
    }
    if (report.fOptimizer) {
        const LineOptimizerStatistics& o = report.Optimizer;
        fprintf(out, "optimizer in       %llu\n", (unsigned long long)o.BytesIn);
        fprintf(out, "optimizer out      %llu\n", (unsigned long long)o.BytesOut);
        fprintf(out, "bytes saved        %lld\n", (long long)o.BytesIn - (long long)o.BytesOut);
        fprintf(out, "passed unchanged   %llu\n", (unsigned long long)o.PassedBytes);
        fprintf(out, "state forgotten    %llu\n", (unsigned long long)o.Forgotten);
    }
    fprintf(out, "runtime blocks     %zu\n", report.LiveBlocks);
}

std::string ForcedMode(TerminalKind kind) {
    switch (kind) {
    case TerminalKind::Vt420:
        return "vt420 (--terminal vt420: bytes and scan codes unchanged)";
    case TerminalKind::Xterm:
        return "pass-through (--terminal xterm: rectangle functions unchanged)";
    case TerminalKind::Basic:
        return "rewriting (--terminal basic: rectangle functions written out)";
    case TerminalKind::Detect:
        break;
    }
    return std::string();
}

// ---------------------------------------------------------------- live sessions

std::unique_ptr<ServedSession> MakeServedSession(DriverLibrary& library,
                                                 const SessionOptions& options,
                                                 std::unique_ptr<Line> line, bool fTelnet) {
    auto session = std::make_unique<LiveSession>(library, options, std::move(line));
    if (fTelnet)
        session->SpeakTelnet();
    return session;
}

int RunSession(DriverLibrary& library, const SessionOptions& options, std::unique_ptr<Line> line,
               SessionControl* pControl, SessionReport& report, std::string& error, bool fTelnet) {
    LiveSession session(library, options, std::move(line));
    if (fTelnet)
        session.SpeakTelnet();
    if (pControl)
        pControl->Attach([&session] { session.Stop(); });
    int status = session.Run(error, report);
    if (pControl)
        pControl->Detach();
    return status;
}

int RunLive(const SessionOptions& options, std::string& error) {
    signal(SIGPIPE, SIG_IGN);
    // The stop signals end the session (every session of a listener) the
    // ordinary way: the child hung up and killed if it lingers, reaped, the
    // screen torn down. They are taken by a thread of their own, so they are
    // blocked here, before the driver library or any thread starts (the
    // child starts with a clean mask).
    const bool fListener = !options.ListenAddress.empty() || options.ActivatedFd >= 0;
    StopSignals signals = fListener ? StopSignals() : StopSignals({SIGQUIT});
    DriverLibrary library;
    if (!library.Load(options.DriverPath, error))
        return 1;
    if (fListener)
        return Serve(library, options, error);

    std::unique_ptr<Line> line = OpenUserTerminal(error);
    if (!line)
        return 1;
    // The session's page is the largest text mode the terminal shows whole,
    // when it can be asked for its size and --size did not say.
    int sizeFd = dup(STDIN_FILENO);
    SessionOptions sized = options;
    std::string sizeWarning;
    unsigned columns, rows;
    if (!options.fSizeGiven && sizeFd >= 0 && TerminalSize(sizeFd, columns, rows)) {
        bool fTooSmall = false;
        const TextMode& mode = FittingTextMode(columns, rows, &fTooSmall);
        sized.Columns = mode.Columns;
        sized.Rows = mode.Rows;
        if (fTooSmall)
            sizeWarning = "the terminal (" + std::to_string(columns) + "x" + std::to_string(rows) +
                          ") is smaller than the smallest text mode; the session is 80x24";
    } else if (options.fSizeGiven && sizeFd >= 0 && TerminalSize(sizeFd, columns, rows)) {
        const TextMode* page = EnclosingTextMode(options.Columns, options.Rows);
        if (page && (page->Columns > columns || page->Rows > rows))
            sizeWarning = "the page (" + std::to_string(page->Columns) + "x" +
                          std::to_string(page->Rows) + ") is larger than the terminal (" +
                          std::to_string(columns) + "x" + std::to_string(rows) +
                          "); what lies beyond the terminal's edge is not seen";
    }
    // The user's terminal tells of window changes with SIGWINCH, taken as a
    // descriptor; it is blocked before any thread of the session starts, so
    // that none sees it (the child starts with a clean mask).
    int windowFd = -1;
    if (!options.fSizeGiven && sizeFd >= 0) {
        sigset_t windowSignal;
        sigemptyset(&windowSignal);
        sigaddset(&windowSignal, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &windowSignal, nullptr);
        windowFd = signalfd(-1, &windowSignal, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    SessionReport report;
    int status;
    {
        LiveSession session(library, sized, std::move(line));
        session.WatchWindow(windowFd, sizeFd);
        // Said on the session's own screen, which the driver's first clear
        // would wipe off anything written before it.
        if (!sizeWarning.empty())
            session.Notice("wdhost: " + sizeWarning);
        if (options.Terminal == TerminalKind::Vt420) {
            session.EndOnEscape();
            session.Notice("wdhost: keys go as scan codes; Enter ~ . ends the session");
        }
        std::atomic<int> caught{0};
        std::atomic<bool> fEnded{false};
        // With nobody to take them, the signals take their own course.
        std::string signalError;
        (void)signals.Start(
            [&](int signal) {
                if (!fEnded.load()) {
                    caught.store(signal);
                    session.Stop();
                }
                return false;
            },
            signalError);
        status = session.Run(error, report);
        fEnded.store(true);
        signals.Finish();
        if (caught.load())
            status = 128 + caught.load();
    }
    if (windowFd >= 0)
        close(windowFd);
    if (sizeFd >= 0)
        close(sizeFd);
    // Said again once the terminal is back in its own mode.
    if (!sizeWarning.empty())
        fprintf(stderr, "wdhost: %s\n", sizeWarning.c_str());
    if (options.fStats)
        PrintReport(stderr, report);
    return status;
}

} // namespace host
