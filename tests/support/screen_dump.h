// The text dump of a page of cells shared by the VT420 screen model and the
// xterm far end, for failure messages: per row its text ('~' for a byte that
// is not printable ASCII, listed after the row), and a line of rendition
// digits when the row has any.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace screendump {

// Screen: At(row, column) gives a cell with ch (a byte) and rendition (bits).
template <typename Screen>
void AppendRows(std::string& out, const Screen& screen, unsigned rows, unsigned columns) {
    char line[32];
    for (unsigned r = 0; r < rows; r++) {
        unsigned lastText = 0, lastRendition = 0;
        for (unsigned c = 0; c < columns; c++) {
            if (screen.At(r, c).ch != ' ')
                lastText = c + 1;
            if (screen.At(r, c).rendition)
                lastRendition = c + 1;
        }
        if (!lastText && !lastRendition)
            continue;
        std::string text, renditions, others;
        for (unsigned c = 0; c < std::max(lastText, lastRendition); c++) {
            const auto& cell = screen.At(r, c);
            bool plain = cell.ch >= 0x20 && cell.ch < 0x7F;
            text += plain ? char(cell.ch) : '~';
            if (!plain) {
                snprintf(line, sizeof line, " %u:0x%02x", c + 1, (unsigned)cell.ch);
                others += line;
            }
            renditions += cell.rendition ? "0123456789abcdef"[cell.rendition & 0xF] : '.';
        }
        snprintf(line, sizeof line, "%3u |", r + 1);
        out += line + text + "|\n";
        if (lastRendition)
            out += "    |" + renditions + "|\n";
        if (!others.empty())
            out += "    glyphs at" + others + "\n";
    }
}

} // namespace screendump
