// The console alone: a fast writer's output fed in 4 KB pieces (what a read
// of a pseudo-terminal gives), with an update (Sync and Send to a sink that
// takes everything) after every 32 pieces, as a burst between two updates
// of the default delay would be. Throughput is the program's bytes.
#include "host/console.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

class NullSink : public host::ConsoleSink {
  public:
    NTSTATUS WriteRegion(WDWRITEREGION&) override { return STATUS_SUCCESS; }
    NTSTATUS Scroll(WDSCROLL&) override { return STATUS_SUCCESS; }
    NTSTATUS Beep(WDBEEP&) override { return STATUS_SUCCESS; }
    NTSTATUS SetInformation(WDSETINFORMATION&) override { return STATUS_SUCCESS; }
};

std::string Yes() {
    std::string text;
    while (text.size() < (4u << 20))
        text += "y\n";
    return text;
}

std::string Seq() {
    std::string text;
    for (int i = 1; text.size() < (4u << 20); i++)
        text += std::to_string(i) + "\n";
    return text;
}

// Prose of full lines.
std::string Text() {
    const std::string line =
        "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs.\n";
    std::string text;
    while (text.size() < (4u << 20))
        text += line;
    return text;
}

// A coloured long listing.
std::string Listing() {
    std::string text;
    for (int i = 0; text.size() < (4u << 20); i++)
        text += "-rwxr-xr-x 1 root root   " + std::to_string(10000 + i) +
                " Jan  1 00:00 \x1b[01;32mprogram-" + std::to_string(i) + "\x1b[0m\n";
    return text;
}

// Accented text in decomposed form, and characters the code page lacks.
std::string Unicode() {
    const std::string line = "cafe\xcc\x81 \xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x94\x8f\xe2\x94\x81"
                             "\xe2\x94\x93 na\xc3\xafve \xe4\xb8\xad\xe6\x96\x87 \xe2\x80\xa6\n";
    std::string text;
    while (text.size() < (4u << 20))
        text += line;
    return text;
}

void Feed(benchmark::State& state, std::string (*make)()) {
    std::string text = make();
    // A pseudo-terminal gives a line feed as CR LF.
    std::string bytes;
    for (char c : text) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    NullSink sink;
    for (auto _ : state) {
        host::Console console(80, 24);
        size_t pieces = 0;
        for (size_t at = 0; at < bytes.size(); at += 4096) {
            console.Write(bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
            if (++pieces % 32 == 0)
                benchmark::DoNotOptimize(console.Update(sink));
        }
        benchmark::DoNotOptimize(console.Update(sink));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}

BENCHMARK_CAPTURE(Feed, yes, Yes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Feed, seq, Seq)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Feed, text, Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Feed, listing, Listing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Feed, unicode, Unicode)->Unit(benchmark::kMillisecond);

} // namespace
