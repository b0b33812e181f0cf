// The line optimizer on every recorded program: the optimized stream must
// leave the far terminal as the driver's does after every write, on the
// VT420 model, on xterm, and in rewriting mode on libvterm; and wdhost's
// replay reports and switches it.
#include "host/cast.h"
#include "host/driver.h"
#include "host/optimizer.h"
#include "host/session.h"
#include "host/console.h"
#include "support/host_optimizer_pair.h"
#include "support/vt420_model.h"
#include "support/xterm_far_end.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace optimizertest;
using vtmodel::Escape;

// Each parameter is the file name of one recording. The tests of this fixture all replay the cast
// that SetUp has parsed, through the driver library it has loaded, so no state passes from one
// recording or test to the next.
class OptimizerCorpus : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string error;
        // A driver library that does not load skips the test, while a recording that cannot be
        // read fails it. Either way the test body does not run, so the bodies use library and cast
        // without checking them.
        if (!library.Load(WDVT420_PATH, error))
            GTEST_SKIP() << error;
        ASSERT_TRUE(host::ReadTrace(DataPath(GetParam()), cast, error)) << error;
    }
    host::DriverLibrary library;
    host::Cast cast;
};

// Every recorded program replayed, the two streams compared after every
// write of the driver.
TEST_P(OptimizerCorpus, EveryWriteLeavesTheTerminalAsTheDriversBytes) {
    // Both models start the same and live for the whole replay, because a write means something
    // only on top of the state the earlier ones left. The callback below captures them by
    // reference, so they must outlive ReplayTrace.
    vtmodel::Screen want(24, 80), got(24, 80);
    size_t writes = 0, in = 0, out = 0;
    bool fMatched = true;
    host::SessionOptions options;
    options.OnWrite = [&](std::string_view driver, std::string_view line) {
        want.Feed(driver);
        got.Feed(line);
        writes++;
        in += driver.size();
        out += line.size();
        // A write may end inside a control sequence, where the two streams need not be at the same
        // point; the comparison then waits for a later write that completes it. After the first
        // mismatch no more are compared, since later writes build on screens that already differ,
        // but feeding and counting go on for the totals below.
        if (fMatched && !want.InSequence()) {
            ::testing::AssertionResult same = SameTerminal(want, got);
            if (!same) {
                fMatched = false;
                ADD_FAILURE() << "after write " << writes << ": " << same.message();
            }
        }
    };
    std::string bytes, error;
    host::SessionReport report;
    ASSERT_TRUE(host::ReplayTrace(library, options, cast, bytes, report, error)) << error;
    EXPECT_GT(writes, 0u);
    EXPECT_TRUE(report.fOptimizer);
    // The session's own counters must agree with what the callback saw, so bytes that went to the
    // line without passing through OnWrite would show up here.
    EXPECT_EQ(report.Optimizer.BytesIn, in);
    EXPECT_EQ(report.Optimizer.BytesOut, out);
    EXPECT_LT(out, in) << "the optimizer saved nothing";
    EXPECT_TRUE(got.Unknowns().empty())
        << "the model did not understand "
        << Escape(got.Unknowns().empty() ? "" : got.Unknowns()[0].bytes);

    // --exact gives the driver's stream itself.
    host::SessionOptions exact;
    // The lengths are compared across two separate replays, so this also relies on the driver
    // producing the same amount of output each time it replays a recording.
    exact.fExact = true;
    std::string driverBytes;
    host::SessionReport exactReport;
    ASSERT_TRUE(host::ReplayTrace(library, exact, cast, driverBytes, exactReport, error)) << error;
    EXPECT_EQ(driverBytes.size(), in);
    EXPECT_FALSE(exactReport.fOptimizer);
}

// The same replays on xterm as the far end: the optimized stream must leave
// it as the driver's stream does (24x80 recordings: the far end's page).
TEST_P(OptimizerCorpus, XtermAgreesAtTheEnd) {
    const std::string missing = xtermfe::MissingPrograms();
    if (!missing.empty())
        GTEST_SKIP() << missing << " not installed: no far end";
    if (cast.Width != 80 || cast.Height != 24)
        GTEST_SKIP() << "the far end's page is 24x80";
    std::string driverBytes, optimized, error;
    host::SessionReport report;
    host::SessionOptions exact;
    exact.fExact = true;
    ASSERT_TRUE(host::ReplayTrace(library, exact, cast, driverBytes, report, error)) << error;
    ASSERT_TRUE(host::ReplayTrace(library, host::SessionOptions{}, cast, optimized, report, error))
        << error;

    // One terminal serves both streams. The reset before each stream keeps the screen, modes and
    // rendition left by the driver's bytes from leaking into the optimized run.
    xtermfe::XtermFarEnd xterm;
    ASSERT_TRUE(xterm.Start(&error)) << error;
    xtermfe::Screen screens[2];
    const std::string* streams[2] = {&driverBytes, &optimized};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(xterm.Reset(&error)) << error;
        ASSERT_TRUE(xterm.Write(*streams[i], &error)) << error;
        ASSERT_TRUE(xterm.Read(&screens[i], &error)) << error;
    }
    const xtermfe::Screen& a = screens[0];
    const xtermfe::Screen& b = screens[1];
    auto shownCells = [](const xtermfe::Screen& screen) {
        std::vector<xtermfe::Cell> cells;
        for (const xtermfe::Cell& cell : screen.cells)
            cells.push_back(Shown(cell));
        return cells;
    };
    // All parts are joined into one condition so that any difference prints both screens once. A
    // pending wrap counts as well: the cursor can stand in the same column with or without it, yet
    // the next character lands in a different place.
    EXPECT_EQ(shownCells(a) == shownCells(b) && a.cursorRow == b.cursorRow &&
                  a.cursorColumn == b.cursorColumn && a.wrapPending == b.wrapPending &&
                  a.rendition == b.rendition && a.cursorVisible == b.cursorVisible &&
                  a.autowrap == b.autowrap,
              true)
        << "driver's bytes:\n"
        << a.Dump() << "optimized:\n"
        << b.Dump();
}

// libvterm as a modern far terminal, for the rewriting stage's output.
class Vterm {
  public:
    // UTF-8 is switched on before any input, or the multibyte glyphs would be read as single
    // bytes. The hard reset puts the screen in a known state before its cells are read.
    Vterm(int rows, int columns) : rows_(rows), columns_(columns) {
        vt_ = vterm_new(rows, columns);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    // The screen belongs to the VTerm and is freed with it, so screen_ needs no release of its
    // own. Copying is deleted because two owners would free the same terminal twice.
    ~Vterm() { vterm_free(vt_); }
    Vterm(const Vterm&) = delete;
    Vterm& operator=(const Vterm&) = delete;
    void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // Rows of glyphs (as code points in hex where not ASCII), renditions and
    // the cursor. Bold and blink on a blank show nothing, so they are left
    // out there.
    std::string Shown() const {
        std::string out;
        for (int r = 0; r < rows_; r++) {
            std::string text, renditions;
            for (int c = 0; c < columns_; c++) {
                VTermScreenCell cell;
                vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
                // An empty cell holds 0 and is read as a space, so an erased cell and a written
                // blank compare equal.
                uint32_t ch = cell.chars[0] ? cell.chars[0] : ' ';
                // One bit for each attribute: a bold, reversed letter gives 1 + 8 = 9, while a
                // blank with the same attributes is masked to 8. The value stays within 0 to 15,
                // so it indexes one hex digit for each cell.
                int rendition = (cell.attrs.bold ? 1 : 0) | (cell.attrs.underline ? 2 : 0) |
                                (cell.attrs.blink ? 4 : 0) | (cell.attrs.reverse ? 8 : 0);
                if (ch == ' ')
                    rendition &= 2 | 8;
                // Other characters are written as their decimal code point in angle brackets, so
                // U+00E9 becomes <233> and different glyphs stay distinct in the dump.
                if (ch >= 0x20 && ch < 0x7F)
                    text += char(ch);
                else
                    text += "<" + std::to_string(ch) + ">";
                renditions += "0123456789abcdef"[rendition];
            }
            out += "|" + text + "| " + renditions + "\n";
        }
        VTermPos pos;
        // libvterm counts from 0; adding 1 gives the numbering of cursor addressing, so the home
        // position reads 1;1.
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        out += "cursor " + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "\n";
        return out;
    }

  private:
    int rows_, columns_;
    VTerm* vt_;
    VTermScreen* screen_;
};

// In rewriting mode the optimizer works on what the rewriting stage makes of
// each write (UTF-8 glyphs, no rectangles): libvterm fed its output must show
// what libvterm fed the rewriter's shows, after every write.
TEST_P(OptimizerCorpus, RewritingModeEveryWriteLeavesTheSameScreen) {
    // The optimizer and both terminals take their size from the text mode chosen for the
    // recording, not from the recording's own width and height.
    const host::TextMode* page = host::EnclosingTextMode(cast.Width, cast.Height);
    ASSERT_NE(page, nullptr);
    const int rows = int(page->Rows), columns = int(page->Columns);
    host::SessionOptions options;
    options.Terminal = host::TerminalKind::Basic;
    // This keeps the session's own optimizer out, so the callback receives the rewriting stage's
    // bytes and the optimizer made below is the only one at work.
    options.fExact = true;
    host::LineOptimizerOptions optimizerOptions;
    optimizerOptions.fRectangles = false;
    optimizerOptions.fUtf8 = true;
    // One optimizer sees the whole stream, in order, as it would on a real line; a new one for
    // each write would know nothing of what is already on the screen.
    host::LineOptimizer optimizer(rows, columns, optimizerOptions);
    Vterm want(rows, columns), got(rows, columns);
    size_t writes = 0, in = 0, out = 0;
    bool fMatched = true;
    options.OnWrite = [&](std::string_view, std::string_view rewritten) {
        std::string line;
        optimizer.Rewrite((const uint8_t*)rewritten.data(), rewritten.size(), line);
        want.Feed(rewritten);
        got.Feed(line);
        writes++;
        in += rewritten.size();
        out += line.size();
        if (fMatched) {
            const std::string a = want.Shown(), b = got.Shown();
            if (a != b) {
                fMatched = false;
                ADD_FAILURE() << "after write " << writes << "\nthe rewriter's bytes leave:\n"
                              << a << "the optimized bytes leave:\n"
                              << b << "last write: " << Escape(rewritten)
                              << "\nsent: " << Escape(line);
            }
        }
    };
    std::string bytes, error;
    host::SessionReport report;
    ASSERT_TRUE(host::ReplayTrace(library, options, cast, bytes, report, error)) << error;
    EXPECT_GT(writes, 0u);
    // Equality is allowed here, unlike in the VT420 test: a recording may leave nothing to save
    // after rewriting, but the output must not grow.
    EXPECT_LE(out, in);
}

INSTANTIATE_TEST_SUITE_P(Recorded, OptimizerCorpus, ::testing::ValuesIn(Casts()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so vi.cast becomes vi and a-b.cast would become a_b.
                             // Recordings that differ only in punctuation or after the first dot
                             // would clash.
                             std::string name = info.param.substr(0, info.param.find('.'));
                             for (char& ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// wdhost itself: --stats counts the bytes saved, --exact sends the driver's.
TEST(LineOptimizer, WdhostReplayStatsAndExact) {
    const std::string trace = DataPath("vi.cast");
    const std::string base =
        std::string(WDHOST_PATH) + " --driver " + WDVT420_PATH + " --replay " + trace;
    const std::string dir = ::testing::TempDir();
    // The process id in the names keeps test processes that run at the same time from overwriting
    // each other's files.
    const std::string optimized = dir + "/opt-" + std::to_string(getpid());
    const std::string exact = dir + "/exact-" + std::to_string(getpid());
    const std::string stats = dir + "/stats-" + std::to_string(getpid());
    // The statistics go to standard error, apart from the stream in the output file, and are
    // captured there for the checks below.
    ASSERT_EQ(system((base + " --stats --output " + optimized + " 2>" + stats).c_str()), 0);
    ASSERT_EQ(system((base + " --exact --output " + exact).c_str()), 0);
    auto size = [](const std::string& path) { return std::filesystem::file_size(path); };
    std::ifstream in(stats);
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(report.find("bytes saved"), std::string::npos) << report;
    // The label is matched with its padding, so a change to the report's column layout must be
    // made here too. The number must be the size of the file actually written.
    EXPECT_NE(report.find("optimizer out      " + std::to_string(size(optimized))),
              std::string::npos)
        << report;
    EXPECT_LT(size(optimized), size(exact));
    for (const std::string& path : {optimized, exact, stats})
        unlink(path.c_str());
}

} // namespace
