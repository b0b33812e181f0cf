// Rendering the console: WdWriteRegion over a whole window for typical text,
// a blank screen, a colourful text UI and a single changed cell, and WdScroll
// by one line over the whole screen. Reports cells per second and the bytes
// sent per call, with a PD that hands every buffer back at once.
#include "support/render_support.h"

#include "wd/common/buffer.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace wdtest;

// The PD's only work: count the bytes, hand the buffer back.
struct CountingPd {
    static NTSTATUS Call(PVOID pContext, ULONG Index, PVOID pParam) {
        if (Index == PD_WRITE) {
            auto* pPd = static_cast<CountingPd*>(pContext);
            POUTBUF pOutBuf = *static_cast<POUTBUF*>(pParam);
            pPd->Bytes += pOutBuf->ByteCount;
            BufferFree(pPd->pWd, pOutBuf);
        }
        return STATUS_SUCCESS;
    }
    PWD pWd = nullptr;
    uint64_t Bytes = 0;
};

// A raw instance of the given page with the terminal opened, both locks held
// by the benchmark's thread while it runs.
struct Bench {
    Bench(ULONG Rows, ULONG Columns)
        : I(Options(Rows, Columns)), Console((SHORT)Columns, (SHORT)Rows) {
        OpenTerminal(I);
        Pd.pWd = I.pWd;
        I.pWd->pPdContext = &Pd;
        I.pWd->pPdCall = CountingPd::Call;
        Guard = std::make_unique<Locks>(I.pWd);
    }
    ~Bench() { Guard.reset(); }
    static RawOptions Options(ULONG Rows, ULONG Columns) {
        RawOptions O;
        O.ScreenRows = Rows;
        O.ScreenColumns = Columns;
        O.OutBufCount = 4;
        O.OutBufLength = 2048;
        return O;
    }
    // Bytes appended so far, written or still in the current buffer.
    uint64_t Appended() const {
        return Pd.Bytes + (I.pWd->pOutBufCurrent ? I.pWd->pOutBufCurrent->ByteCount : 0);
    }
    RawInstance I;
    CountingPd Pd;
    TestConsole Console;
    std::unique_ptr<Locks> Guard;
};

// A page of source code: indentation, a keyword, the rest of the line, and
// now and then a comment in another colour: one to four runs per row.
void TypicalText(TestConsole& Console, int Width, int Height) {
    static const char* const Lines[] = {
        "#include \"terminal.h\"",
        "",
        "// Appends a control sequence built in a small local buffer.",
        "NTSTATUS AppendCursorPosition(PWD pWd, ULONG Row, ULONG Column) {",
        "    ULONG Index = Row * pWd->ScreenColumns + Column;",
        "    if (Index == pWd->CursorIndex && pWd->CursorState == CURSOR_KNOWN)",
        "        return STATUS_SUCCESS; // nothing to send",
        "    WdTrace(TRACE_TERMINAL, \"AppendCursorPosition(%u,%u)\\n\", Row, Column);",
        "    pWd->CursorIndex = Index;",
        "    Sequence Cup;",
        "    Cup.Text(\"\\033[\").Number(Row + 1).Char(';').Number(Column + 1).Char('H');",
        "    return Cup.Append(pWd);",
        "}",
        "",
        "    for (ULONG k = 0; k < Count; k++) { // every cell of the run",
        "        Total += Table[k] * Weight;",
        "    }",
    };
    for (int y = 0; y < Height; y++) {
        std::string Text = Lines[y % std::size(Lines)];
        if ((int)Text.size() > Width)
            Text.resize(Width);
        size_t Indent = Text.find_first_not_of(' ');
        size_t Comment = Text.find("//");
        std::vector<ATTRRUN> Runs;
        SHORT At = 0;
        auto Run = [&](size_t To, USHORT Attribute) {
            SHORT End = (SHORT)std::min<size_t>(To, Width);
            if (End > At) {
                Runs.push_back({(SHORT)(End - At), Attribute});
                At = End;
            }
        };
        if (Indent != std::string::npos) {
            Run(Indent, 0x07);
            Run(Text.find(' ', Indent), 0x0B); // the first word
        }
        if (Comment != std::string::npos) {
            Run(Comment, 0x07);
            Run(Width, 0x02);
        }
        Run(Width, 0x07);
        Console.SetRow(y, Text, Runs);
    }
}

// A text UI: a menu bar with hot keys, a framed list in alternating colours,
// a status line: ten or more runs per row.
void ColourfulUi(TestConsole& Console, int Width, int Height) {
    for (int y = 0; y < Height; y++) {
        std::string Text;
        std::vector<ATTRRUN> Runs;
        if (y == 0 || y == Height - 1) {
            const char* Item =
                y == 0 ? " File  Edit  View  Search  Run  Help " : " F1 Help  F2 Save  F10 Quit ";
            while ((int)Text.size() < Width)
                Text += Item;
            Text.resize(Width);
            for (int x = 0; x < Width; x += 6) {
                Runs.push_back({1, 0x74});
                Runs.push_back({(SHORT)std::min(5, Width - x - 1), 0x70});
            }
        } else {
            Text = "\xB3";
            Runs.push_back({1, 0x1F});
            int x = 1;
            for (int Column = 0; x < Width - 1; Column++) {
                int Length = std::min(6 + (Column * 3 + y) % 5, Width - 1 - x);
                std::string Cell = y % 4 == 0 ? std::string(Length, '\xC4')
                                              : "item" + std::to_string(y * 10 + Column);
                Cell.resize(Length, ' ');
                Text += Cell;
                Runs.push_back({(SHORT)Length, (USHORT)((Column + y) % 2 ? 0x1E : 0x3F)});
                x += Length;
            }
            Text += "\xB3";
            Runs.push_back({1, 0x1F});
        }
        // The runs must add up to the width exactly.
        int Sum = 0;
        for (ATTRRUN& R : Runs) {
            R.Length = (SHORT)std::max(0, std::min<int>(R.Length, Width - Sum));
            Sum += R.Length;
        }
        Console.SetRow(y, Text, Runs);
    }
}

enum Screen { kTypical, kBlank, kColourful };

void BM_WriteRegion(benchmark::State& State) {
    const ULONG Rows = (ULONG)State.range(0), Columns = (ULONG)State.range(1);
    const Screen Kind = (Screen)State.range(2);
    const bool fOneCell = State.range(3) != 0;
    Bench B(Rows, Columns);
    if (B.I.SetupStatus != STATUS_SUCCESS) {
        State.SkipWithError("set-up failed");
        return;
    }
    if (Kind == kTypical)
        TypicalText(B.Console, Columns, Rows);
    else if (Kind == kColourful)
        ColourfulUi(B.Console, Columns, Rows);
    CELLRECT Region =
        fOneCell ? CELLRECT{5, 3, 5, 3} : CELLRECT{0, 0, (SHORT)(Columns - 1), (SHORT)(Rows - 1)};
    WDWRITEREGION Request{&B.Console.Info, &Region, 0};
    uint64_t Before = B.Appended();
    for (auto _ : State) {
        NTSTATUS Status = WdWriteRegion(B.I.pWd, &Request);
        if (Status != STATUS_SUCCESS) {
            State.SkipWithError("WdWriteRegion failed");
            break;
        }
    }
    uint64_t Cells = fOneCell ? 1 : (uint64_t)Rows * Columns;
    State.counters["cells/s"] =
        benchmark::Counter((double)Cells * State.iterations(), benchmark::Counter::kIsRate);
    State.counters["bytes/call"] =
        benchmark::Counter((double)(B.Appended() - Before) / State.iterations());
}

void WriteRegionArguments(benchmark::internal::Benchmark* pBench) {
    pBench->ArgNames({"rows", "cols", "screen", "onecell"});
    for (auto Page : {std::pair{24, 80}, std::pair{48, 132}}) {
        for (int Kind : {kTypical, kBlank, kColourful})
            pBench->Args({Page.first, Page.second, Kind, 0});
        pBench->Args({Page.first, Page.second, kTypical, 1});
    }
}
BENCHMARK(BM_WriteRegion)->Apply(WriteRegionArguments);

// The whole screen up by one line: blank lines in attribute 7 go as a line
// feed at the bottom row, others as a rectangle copy and a fill.
void BM_ScrollOneLine(benchmark::State& State) {
    const ULONG Rows = (ULONG)State.range(0), Columns = (ULONG)State.range(1);
    const USHORT FillAttribute = (USHORT)State.range(2);
    Bench B(Rows, Columns);
    if (B.I.SetupStatus != STATUS_SUCCESS) {
        State.SkipWithError("set-up failed");
        return;
    }
    TypicalText(B.Console, Columns, Rows);
    CELLRECT Rect;
    WDSCROLL Request{};
    Request.pScreenInfo = &B.Console.Info;
    Request.pScrollRect = &Rect;
    Request.Destination = {0, 0};
    Request.FillChar = L' ';
    Request.FillAttribute = FillAttribute;
    Request.ScrollKind = SCROLL_SCREEN_UP;
    uint64_t Before = B.Appended();
    for (auto _ : State) {
        Rect = {0, 1, (SHORT)(Columns - 1), (SHORT)(Rows - 1)};
        NTSTATUS Status = WdScroll(B.I.pWd, &Request);
        if (Status != STATUS_SUCCESS) {
            State.SkipWithError("WdScroll failed");
            break;
        }
    }
    State.counters["bytes/call"] =
        benchmark::Counter((double)(B.Appended() - Before) / State.iterations());
}
BENCHMARK(BM_ScrollOneLine)
    ->ArgNames({"rows", "cols", "fill"})
    ->Args({24, 80, 0x07})
    ->Args({24, 80, 0x1F})
    ->Args({48, 132, 0x07})
    ->Args({48, 132, 0x1F});

// A scroll as the host sends it: the line feed, then the new bottom row drawn.
void BM_ScrollAndDrawRow(benchmark::State& State) {
    Bench B(24, 80);
    if (B.I.SetupStatus != STATUS_SUCCESS) {
        State.SkipWithError("set-up failed");
        return;
    }
    TypicalText(B.Console, 80, 24);
    CELLRECT Rect, Row{0, 23, 79, 23};
    WDSCROLL Scroll{};
    Scroll.pScreenInfo = &B.Console.Info;
    Scroll.pScrollRect = &Rect;
    Scroll.FillChar = L' ';
    Scroll.FillAttribute = 7;
    Scroll.ScrollKind = SCROLL_SCREEN_UP;
    WDWRITEREGION Write{&B.Console.Info, &Row, 0};
    uint64_t Before = B.Appended();
    for (auto _ : State) {
        Rect = {0, 1, 79, 23};
        benchmark::DoNotOptimize(WdScroll(B.I.pWd, &Scroll));
        benchmark::DoNotOptimize(WdWriteRegion(B.I.pWd, &Write));
    }
    State.counters["bytes/call"] =
        benchmark::Counter((double)(B.Appended() - Before) / State.iterations());
}
BENCHMARK(BM_ScrollAndDrawRow);

} // namespace
