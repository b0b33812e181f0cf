// Replays of the recorded programs through the driver: how long a replay
// takes, and how many bytes reach the terminal against the program's own
// output, with merged updates (the default) and with every update sent.
#include "host/cast.h"
#include "host/driver.h"
#include "host/session.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Loading the driver and reading the trace happen once, outside the timed loop; each round then
// replays the whole trace. A failure at any step marks the benchmark as skipped and returns before
// any counter is set.
void Replay(benchmark::State& state, const char* trace, bool fEveryUpdate) {
    host::DriverLibrary library;
    std::string error;
    if (!library.Load(WDVT420_PATH, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::Cast cast;
    if (!host::ReadTrace(std::string(WD_TEST_DATA_DIR) + "/" + trace, cast, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t raw = 0;
    for (const host::CastEvent& event : cast.Events)
        if (event.Code == 'o')
            raw += event.Data.size();
    host::SessionOptions options;
    options.fEveryUpdate = fEveryUpdate;
    std::string bytes;
    host::SessionReport report;
    for (auto _ : state) {
        if (!host::ReplayTrace(library, options, cast, bytes, report, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    // The counters are not divided by the number of rounds: they describe bytes and report as the
    // last round left them, so they rely on ReplayTrace starting both afresh.
    state.counters["program_bytes"] = (double)raw;
    state.counters["terminal_bytes"] = (double)bytes.size();
    // 5000 terminal bytes for 10000 program bytes give 0.5; a trace without output gives 0 instead
    // of dividing by zero.
    state.counters["terminal_per_program"] = raw ? (double)bytes.size() / (double)raw : 0;
    state.counters["updates"] = (double)report.Console.Updates;
    state.counters["pd_writes"] = (double)report.PdWrites;
}

void Merged(benchmark::State& state, const char* trace) {
    Replay(state, trace, false);
}
void EveryUpdate(benchmark::State& state, const char* trace) {
    Replay(state, trace, true);
}

// Both variants run the same four traces under the same names, so Merged/ls can be set directly
// against EveryUpdate/ls.
BENCHMARK_CAPTURE(Merged, ls, "ls-color.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Merged, less, "less.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Merged, vi, "vi.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Merged, dialog, "dialog.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EveryUpdate, ls, "ls-color.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EveryUpdate, less, "less.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EveryUpdate, vi, "vi.cast")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EveryUpdate, dialog, "dialog.cast")->Unit(benchmark::kMillisecond);

} // namespace
