// The line optimizer's tests' common parts: the connect-time setup string,
// the recorded programs, and two VT420 screen models fed write by write (the
// input's bytes and the optimizer's) with the comparison of what they show.
#pragma once

#include "host/optimizer.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace optimizertest {

using vtmodel::Escape;

// The connect-time setup string, then the cursor home and shown: after it
// the optimizer knows the whole far terminal.
inline const std::string kSetup =
    "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r\x1b[4l\x1b[20l\x1b[?6l"
    "\x1b[?69l\x1b(B\x1b[r\x1b[H\x1b[?25h";

inline std::string DataPath(const std::string& name) {
    return std::string(WD_TEST_DATA_DIR) + "/" + name;
}

inline std::vector<std::string> Casts() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(WD_TEST_DATA_DIR))
        if (entry.path().extension() == ".cast")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A cell as a person sees it: a blank with neither underline nor reverse
// looks the same bold or blinking or not. The driver never changes a cell's
// rendition in place, so nothing it sends later shows the difference either.
template <typename Cell> Cell Shown(Cell cell) {
    if (cell.ch == ' ' && !(cell.rendition & (vtmodel::kUnderline | vtmodel::kReverse)))
        cell.rendition = 0;
    return cell;
}

// Everything a later byte could depend on or a person could see.
inline ::testing::AssertionResult SameTerminal(const vtmodel::Screen& want,
                                               const vtmodel::Screen& got) {
    std::string why;
    if (want.Rows() != got.Rows() || want.Columns() != got.Columns()) {
        why = "page size";
    } else {
        for (unsigned r = 0; r < want.Rows() && why.empty(); r++)
            for (unsigned c = 0; c < want.Columns() && why.empty(); c++)
                if (!(Shown(want.At(r, c)) == Shown(got.At(r, c))))
                    why = "cell " + std::to_string(r + 1) + ";" + std::to_string(c + 1);
    }
    if (why.empty()) {
        if (want.CursorRow() != got.CursorRow() || want.CursorColumn() != got.CursorColumn())
            why = "cursor";
        else if (want.WrapPending() != got.WrapPending())
            why = "pending wrap";
        else if (want.Rendition() != got.Rendition())
            why = "rendition";
        else if (want.CursorVisible() != got.CursorVisible())
            why = "cursor visibility";
        else if (want.Autowrap() != got.Autowrap())
            why = "autowrap";
        else if (want.KeyboardLocked() != got.KeyboardLocked() || want.PcTerm() != got.PcTerm())
            why = "keyboard modes";
        else if (want.BellCount() != got.BellCount())
            why = "bells";
    }
    if (why.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why << " differs\nthe input's bytes leave:\n"
                                         << want.Dump() << "the optimized bytes leave:\n"
                                         << got.Dump();
}

// Two models fed write by write: one the input, one the optimizer's output.
struct Pair {
    // The optimizer's page is rows x columns; the two screens are as large,
    // or as large as the far terminal's window where it is larger.
    Pair(unsigned rows, unsigned columns, host::LineOptimizerOptions options = {},
         unsigned windowRows = 0, unsigned windowColumns = 0)
        : want(std::max(rows, windowRows), std::max(columns, windowColumns)),
          got(std::max(rows, windowRows), std::max(columns, windowColumns)),
          optimizer(int(rows), int(columns), options) {}

    // Returns the optimizer's bytes for the write.
    std::string Write(std::string_view in) {
        std::string out;
        optimizer.Rewrite((const uint8_t*)in.data(), in.size(), out);
        want.Feed(in);
        got.Feed(out);
        inBytes += in.size();
        outBytes += out.size();
        return out;
    }

    vtmodel::Screen want, got;
    host::LineOptimizer optimizer;
    size_t inBytes = 0, outBytes = 0;
};

} // namespace optimizertest
