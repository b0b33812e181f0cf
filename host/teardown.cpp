// The bytes that end a session on its line (see teardown.h).
#include "host/teardown.h"

namespace host {

std::string TeardownBytes(const TeardownOptions& options) {
    std::string bytes = "\x1b[0m"; // SGR 0
    if (options.fPcTerm)
        bytes += "\x1b[?0;0r"; // DECPCTERM off: the keyboard sends characters again
    bytes += "\x1b[2l";        // KAM reset: keyboard unlocked
    bytes += "\x1b[r";         // DECSTBM reset (homes the cursor)
    bytes += "\x1b[?69l";      // DECLRMM reset: no left/right margins
    bytes += "\x1b[?7h";       // DECAWM set
    bytes += "\x1b[?25h";      // DECTCEM set: cursor visible
    if (options.RestoreColumns && options.RestoreRows)
        bytes += "\x1b[8;" + std::to_string(options.RestoreRows) + ";" +
                 std::to_string(options.RestoreColumns) + "t";
    if (options.LastUsedRow)
        bytes += "\x1b[" + std::to_string(options.LastUsedRow) + ";1H\r\n";
    else
        bytes += "\x1b[H";
    return bytes;
}

} // namespace host
