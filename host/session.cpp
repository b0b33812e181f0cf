#include "session.h"

#include "rt/rt.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace host {

void PrintReport(FILE* out, const SessionReport& report) {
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
}

namespace {

std::string Hex(NTSTATUS status) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", (unsigned)status);
    return text;
}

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
    std::string temporary = path + ".part" + std::to_string(getpid());
    FILE* file = fopen(temporary.c_str(), "wb");
    if (!file) {
        error = path + ": " + strerror(errno);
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

} // namespace

bool ReplayTrace(DriverLibrary& library, const SessionOptions& options, const Cast& cast,
                 std::string& bytes, SessionReport& report, std::string& error) {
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

    OutputPd pd;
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
            if (ParseSize(event.Data, c, r) && !console.Resize(c, r)) {
                error = "line " + std::to_string(event.Line) + ": the size " + event.Data +
                        " is larger than any text mode";
                ok = false;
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
    report.LineBytes = 0;
    report.Console = console.Statistics();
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

int RunLive(const SessionOptions&, std::string& error) {
    error = "live sessions are not available in this build yet; use --replay";
    return 1;
}

} // namespace host
