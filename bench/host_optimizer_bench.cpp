// The line optimizer on driver-like streams of a 24 x 80 page: driver bytes
// per second, and the bytes the line gets per driver byte (counter
// "line_per_driver").
#include "host/optimizer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::string Cup(int row, int col) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

std::string Line(int n, int width) {
    std::string s = "line " + std::to_string(n) + " ";
    while (int(s.size()) < width)
        s += char(s.size() % 7 == 0 ? ' ' : 'a' + s.size() % 26);
    return s;
}

// A listing scrolling a few rows per write, as the driver sends it: line
// feeds at the bottom row, then the new rows written and the rest of each
// erased, the cursor put back after the last one.
std::vector<std::string> Scrolling() {
    std::vector<std::string> writes;
    int n = 0;
    for (int page = 0; page < 200; ++page) {
        std::string w = "\x1b[?25l";
        const int rows = 1 + page % 4;
        w += Cup(23, 0) + std::string(size_t(rows), '\n');
        for (int r = 24 - rows; r < 24; ++r, ++n)
            w += Cup(r, 0) + "\x1b[1m" + Line(n, 20 + n % 50) + "\x1b[0K";
        w += Cup(23, 0) + "\x1b[?25h";
        writes.push_back(w);
    }
    return writes;
}

// An editor's screen redrawn: every row written again at its start, most of
// it unchanged, a word changed here and there, a status line in reverse, the
// cursor hidden while it is drawn.
std::vector<std::string> Redrawing() {
    std::vector<std::string> writes;
    for (int frame = 0; frame < 40; ++frame) {
        std::string w = "\x1b[?25l";
        for (int r = 0; r < 23; ++r) {
            std::string text = Line(r, 72);
            if ((r + frame) % 5 == 0)
                text.replace(10, 6, std::to_string(100000 + frame));
            w += Cup(r, 0) + "\x1b[1m" + text + "\x1b[0K";
        }
        w += Cup(23, 0) + "\x1b[7m" + Line(frame, 60) + "\x1b[27m";
        w += Cup(frame % 23, frame % 60) + "\x1b[?25h";
        writes.push_back(w);
    }
    return writes;
}

const std::string kSetup = "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r";

void Run(benchmark::State& state, const std::vector<std::string>& writes) {
    size_t driverBytes = 0, lineBytes = 0;
    std::string out;
    out.reserve(1 << 16);
    for (auto _ : state) {
        host::LineOptimizer optimizer(24, 80);
        out.clear();
        optimizer.Rewrite((const uint8_t*)kSetup.data(), kSetup.size(), out);
        for (const std::string& w : writes) {
            out.clear();
            optimizer.Rewrite((const uint8_t*)w.data(), w.size(), out);
            benchmark::DoNotOptimize(out.data());
            driverBytes += w.size();
            lineBytes += out.size();
        }
    }
    state.SetBytesProcessed(int64_t(driverBytes));
    state.counters["line_per_driver"] = double(lineBytes) / double(driverBytes);
}

void BM_OptimizeScrolling(benchmark::State& state) {
    Run(state, Scrolling());
}
void BM_OptimizeRedrawing(benchmark::State& state) {
    Run(state, Redrawing());
}

BENCHMARK(BM_OptimizeScrolling);
BENCHMARK(BM_OptimizeRedrawing);

} // namespace
