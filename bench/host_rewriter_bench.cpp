// The rewriting output stage on driver-like streams of a 24 x 80 screen:
// time per driver byte, and the bytes the far terminal gets per driver byte
// (counter "line_per_driver").
#include "host/rewriter.h"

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
        s += char('a' + s.size() % 26);
    return s;
}

// A listing scrolling by 12 rows at a time: the copy of the rows that stay,
// the uncovered rows blanked in the rendition of light grey on black (bold),
// the new rows written.
std::vector<std::string> Scrolling() {
    std::vector<std::string> writes;
    int n = 0;
    for (int page = 0; page < 50; ++page) {
        std::string w = "\x1b[13;1;24;80;;1;1;;$v\x1b[1m\x1b[32;13;1;24;80$x";
        for (int r = 12; r < 24; ++r)
            w += Cup(r, 0) + Line(n++, 60) + "\x1b[0K";
        writes.push_back(w);
    }
    return writes;
}

// A text user interface redrawn: per row a label, a run of box-drawing
// lines sent as a fill, a status field sent as a fill of blanks; the lines
// and the status field's rendition change from frame to frame.
std::vector<std::string> Redrawing() {
    std::vector<std::string> writes;
    for (int frame = 0; frame < 20; ++frame) {
        std::string w;
        for (int r = 0; r < 24; ++r) {
            w += Cup(r, 0) + "\x1b[22m" + Line(frame * 24 + r, 30);
            bool fOdd = frame % 2;
            w += "\x1b[" + std::string(fOdd ? "205" : "196") + ";" + std::to_string(r + 1) +
                 ";31;" + std::to_string(r + 1) + ";60$x";
            w += std::string(fOdd ? "\x1b[7m" : "\x1b[4m") + "\x1b[32;" + std::to_string(r + 1) +
                 ";61;" + std::to_string(r + 1) + ";80$x";
            w += Cup(r, 62) + std::to_string(frame) + (fOdd ? "\x1b[27m" : "\x1b[24m");
        }
        writes.push_back(w);
    }
    return writes;
}

void Run(benchmark::State& state, const std::vector<std::string>& writes) {
    size_t driverBytes = 0, lineBytes = 0;
    for (auto _ : state) {
        host::Rewriter rewriter(24, 80);
        lineBytes += rewriter.Filter("\x1b[2J\x1b[0m").size();
        for (const std::string& w : writes) {
            std::string out = rewriter.Filter(w);
            benchmark::DoNotOptimize(out.data());
            driverBytes += w.size();
            lineBytes += out.size();
        }
    }
    state.SetBytesProcessed(int64_t(driverBytes));
    state.counters["line_per_driver"] = double(lineBytes) / double(driverBytes);
}

void BM_RewriteScrolling(benchmark::State& state) {
    Run(state, Scrolling());
}
void BM_RewriteRedrawing(benchmark::State& state) {
    Run(state, Redrawing());
}

BENCHMARK(BM_RewriteScrolling);
BENCHMARK(BM_RewriteRedrawing);

} // namespace
