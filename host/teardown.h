// What a line is left in when its session ends, however it ends (the
// program exits, a signal, the host stops): the terminal's own keyboard and
// modes back, and the cursor below what the session showed, so that what
// runs on the line next starts on a fresh row.
#pragma once

#include <string>

namespace host {

struct TeardownOptions {
    // The driver's PC-Term and keyboard controls reached the terminal (a
    // VT420, or a modern terminal in pass-through); the rewriting stage
    // drops them.
    bool fPcTerm = false;
    // The last row (1-based) the session showed anything on; 0: none.
    unsigned LastUsedRow = 0;
    // The window's size to give back, where the session changed it; 0: none.
    unsigned RestoreColumns = 0, RestoreRows = 0;
};

// In this order: renditions off, PC-Term off (fPcTerm only), keyboard
// unlocked, top/bottom and left/right margins reset, autowrap on, cursor
// visible, the window's size given back (if asked), and the cursor put on
// the last used row followed by CR LF (or home when nothing was used).
std::string TeardownBytes(const TeardownOptions& options);

} // namespace host
