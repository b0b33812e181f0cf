// Replays of a recorded trace: the trace played into a console on the
// runtime's simulated clock, through a driver instance into a byte string.
#include "session.h"

#include "rt/rt.h"

#include "adapter.h"
#include "linepd.h"
#include "rewriter.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// Writes bytes to path, or to standard output for "-"; a file appears only
// once it is complete.
bool WriteOutput(const std::string& path, const std::string& bytes, std::string& error) {
    if (path == "-") {
        if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0) {
            error = "cannot write to standard output";
            return false;
        }
        return true;
    }
    // A device or pipe (/dev/null, a fifo) is written in place: renaming a
    // finished file over it would replace the device itself.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        FILE* file = fopen(path.c_str(), "wb");
        bool ok = file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (file)
            ok = fclose(file) == 0 && ok;
        if (!ok)
            error = path + ": " + strerror(errno);
        return ok;
    }
    std::string temporary = path + ".part" + std::to_string(getpid());
    FILE* file = fopen(temporary.c_str(), "wb");
    if (!file) {
        // The cause is the file's own (it cannot be written) or else its
        // directory's (no file can be made beside it). Opening the file
        // without truncating changes nothing in it.
        const int directoryErrno = errno;
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            error = path + ": " + strerror(errno);
        } else {
            if (fd >= 0)
                close(fd);
            size_t slash = path.find_last_of('/');
            std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
            error =
                path + ": cannot create a file in " + directory + ": " + strerror(directoryErrno);
        }
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = fclose(file) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A stage whose input and output a test sees, write by write.
class ObservedStage final : public OutputStage {
  public:
    ObservedStage(OutputStage* pStage,
                  const std::function<void(std::string_view, std::string_view)>& observer)
        : pStage_(pStage), observer_(observer) {}
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override {
        const size_t start = out.size();
        if (pStage_)
            pStage_->Rewrite(p, n, out);
        else
            out.append((const char*)p, n);
        if (observer_)
            observer_(std::string_view((const char*)p, n),
                      std::string_view(out.data() + start, out.size() - start));
    }

  private:
    OutputStage* pStage_;
    const std::function<void(std::string_view, std::string_view)>& observer_;
};

} // namespace

bool ReplayTrace(DriverLibrary& library, const SessionOptions& options, const Cast& cast,
                 std::string& bytes, SessionReport& report, std::string& error,
                 const ReplayObserver& observer) {
    unsigned columns = options.Columns, rows = options.Rows;
    if (!options.fSizeGiven && !cast.fRaw) {
        columns = cast.Width;
        rows = cast.Height;
    }
    if (!EnclosingTextMode(columns, rows)) {
        error = "the trace's size " + std::to_string(columns) + "x" + std::to_string(rows) +
                " is larger than any text mode (at most 132x144); give --size";
        return false;
    }

    // The line's output stage, as a live session on such a terminal has it.
    // With no terminal to ask, a replay writes the driver's bytes unchanged
    // unless --terminal names a modern one.
    OutputPd pd;
    std::unique_ptr<OutputStage> stage;
    Rewriter* pRewriter = nullptr;
    if (options.Terminal == TerminalKind::Xterm) {
        stage = std::make_unique<OutputAdapter>();
    } else if (options.Terminal == TerminalKind::Basic) {
        const TextMode* page = EnclosingTextMode(columns, rows);
        auto rewriter = std::make_unique<Rewriter>((int)page->Rows, (int)page->Columns);
        pRewriter = rewriter.get();
        stage = std::move(rewriter);
    }
    // The line optimizer, as a live session on the same terminal has it:
    // after the driver (before the adapter's glyphs) or after the rewriter.
    std::unique_ptr<LineOptimizer> optimizer;
    std::unique_ptr<ChainedStage> chain;
    OutputStage* pStage = stage.get();
    if (!options.fExact) {
        const TextMode* page = EnclosingTextMode(columns, rows);
        LineOptimizerOptions optimizerOptions;
        optimizerOptions.fRectangles = options.Terminal != TerminalKind::Basic;
        optimizerOptions.fUtf8 = options.Terminal == TerminalKind::Basic;
        optimizerOptions.fScreenIsPage = options.Terminal == TerminalKind::Vt420;
        optimizer =
            std::make_unique<LineOptimizer>((int)page->Rows, (int)page->Columns, optimizerOptions);
        if (!stage)
            pStage = optimizer.get();
        else if (pRewriter)
            chain = std::make_unique<ChainedStage>(stage.get(), optimizer.get());
        else
            chain = std::make_unique<ChainedStage>(optimizer.get(), stage.get());
        if (chain)
            pStage = chain.get();
    }
    ObservedStage observed(pStage, options.OnWrite);
    pd.SetStage(options.OnWrite ? &observed : pStage);
    report.Mode = options.Terminal == TerminalKind::Detect
                      ? "vt420 (a replay's terminal unless --terminal names a modern one)"
                      : ForcedMode(options.Terminal);
    DriverInstance instance(library, options.Driver);
    // The driver starts on the real clock (connecting waits for the
    // terminal); the replay itself runs on the simulated one.
    NTSTATUS status = instance.Start(OutputPd::Call, pd.Context(), nullptr, nullptr, error);
    if (!NT_SUCCESS(status))
        return false;
    rt::UseSimulatedClock(true);
    auto advanceTo = [](uint64_t ms) {
        if (ms > rt::Now())
            rt::AdvanceClock(ms - rt::Now());
    };

    Console console(columns, rows);
    UpdatePacer pacer(options.Driver.OutBufDelay, options.fEveryUpdate);
    auto update = [&] {
        NTSTATUS s = console.Update(instance);
        pacer.Updated(rt::Now());
        if (observer)
            observer(console, pd.Bytes());
        if (!NT_SUCCESS(s) && error.empty())
            error = "the driver refused an update with " + Hex(s);
        return NT_SUCCESS(s);
    };

    bool ok = update();
    for (size_t i = 0; ok && i < cast.Events.size(); i++) {
        const CastEvent& event = cast.Events[i];
        uint64_t at = event.TimeUs / 1000;
        // Updates that fall due before this chunk arrives.
        while (ok && console.Dirty() && pacer.DueAt() <= at) {
            advanceTo(pacer.DueAt());
            ok = update();
        }
        if (!ok)
            break;
        advanceTo(at);
        switch (event.Code) {
        case 'o':
            console.Write(event.Data.data(), event.Data.size());
            (void)console.TakeInput(); // answers to queries have no one to go to
            break;
        case 'r': {
            unsigned c, r;
            const unsigned pageColumns = console.PageColumns(), pageRows = console.PageRows();
            if (ParseSize(event.Data, c, r) && !console.Resize(c, r)) {
                error = "line " + std::to_string(event.Line) + ": the size " + event.Data +
                        " is larger than any text mode";
                ok = false;
            } else if (pRewriter &&
                       (console.PageColumns() != pageColumns || console.PageRows() != pageRows)) {
                // The far terminal takes the session's new size, as a window
                // would: what the driver sent before goes out at the old one.
                WDSETINFORMATION sync{WdSyncOutput, nullptr, 0, 0};
                (void)instance.SetInformation(sync);
                pRewriter->Resize((int)console.PageRows(), (int)console.PageColumns());
                if (optimizer)
                    optimizer->Resize((int)console.PageRows(), (int)console.PageColumns());
            }
            break;
        }
        default:
            // Markers and input change nothing on the screen.
            break;
        }
        if (ok && console.Dirty() && pacer.DueAt() <= rt::Now())
            ok = update();
    }
    while (ok && console.Dirty()) {
        advanceTo(pacer.DueAt());
        ok = update();
    }
    // Let a pending delayed flush run out as it would in a session.
    if (ok)
        advanceTo(rt::Now() + options.Driver.OutBufDelay);
    instance.Close();
    rt::UseSimulatedClock(false);
    report.Driver = instance.Statistics();
    report.PdWrites = pd.WriteCount();
    report.LineBytes = pd.Bytes().size();
    report.Console = console.Statistics();
    if (pRewriter) {
        report.fRewriter = true;
        report.Rewriter = pRewriter->Statistics();
    }
    if (optimizer) {
        report.fOptimizer = true;
        report.Optimizer = optimizer->Statistics();
    }
    report.LiveBlocks = rt::LiveBlocks();
    if (!ok)
        return false;
    bytes = std::move(pd.Bytes());
    return true;
}

int RunReplay(const SessionOptions& options, const std::string& tracePath,
              const std::string& outputPath, std::string& error) {
    Cast cast;
    if (!ReadTrace(tracePath, cast, error))
        return 1;
    if (!cast.Warning.empty())
        fprintf(stderr, "wdhost: warning: %s: %s\n", tracePath.c_str(), cast.Warning.c_str());
    DriverLibrary library;
    if (!library.Load(options.DriverPath, error))
        return 1;
    std::string bytes;
    SessionReport report;
    if (!ReplayTrace(library, options, cast, bytes, report, error)) {
        error = tracePath + ": " + error;
        return 1;
    }
    if (!WriteOutput(outputPath, bytes, error))
        return 1;
    if (options.fStats)
        PrintReport(stderr, report);
    return 0;
}

} // namespace host
