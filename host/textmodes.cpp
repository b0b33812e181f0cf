// The console's text modes and colours: the pages a terminal can show and
// the 16 console colours libvterm's colours map to.
#include "console.h"

#include <algorithm>

namespace host {

namespace {

// The pages a terminal can show, smallest first within each width; the mode
// index is the one a video mode request names.
constexpr TextMode kTextModes[] = {
    {9, 80, 24},   // DECSLPP 24, DECSCPP 80
    {1, 80, 25},   // DECSLPP 25, DECSCPP 80
    {10, 80, 36},  // DECSLPP 36, DECSCPP 80
    {11, 80, 48},  // DECSLPP 48, DECSCPP 80
    {12, 80, 72},  // DECSLPP 72, DECSCPP 80
    {13, 80, 144}, // DECSLPP 144, DECSCPP 80
    {14, 132, 24}, // DECSLPP 24, DECSCPP 132
    {5, 132, 25},  // DECSLPP 25, DECSCPP 132
    {15, 132, 36}, // DECSLPP 36, DECSCPP 132
    {16, 132, 48}, // DECSLPP 48, DECSCPP 132
    {17, 132, 72}, // DECSLPP 72, DECSCPP 132
    {18, 132, 144} // DECSLPP 144, DECSCPP 132
};

// RGB of the 16 console colours, in console order (bit 0 blue, bit 1 green,
// bit 2 red, bit 3 intensity).
constexpr uint8_t kConsolePalette[16][3] = {
    {0, 0, 0},       // 0 black
    {0, 0, 128},     // 1 blue
    {0, 128, 0},     // 2 green
    {0, 128, 128},   // 3 cyan
    {128, 0, 0},     // 4 red
    {128, 0, 128},   // 5 magenta
    {128, 128, 0},   // 6 brown
    {192, 192, 192}, // 7 light grey
    {128, 128, 128}, // 8 dark grey
    {0, 0, 255},     // 9 bright blue
    {0, 255, 0},     // 10 bright green
    {0, 255, 255},   // 11 bright cyan
    {255, 0, 0},     // 12 bright red
    {255, 0, 255},   // 13 bright magenta
    {255, 255, 0},   // 14 yellow
    {255, 255, 255}, // 15 white
};

// ANSI colour numbers (bit 0 red, bit 2 blue) to console colours.
constexpr uint8_t kAnsiToConsole[16] = {
    0,  // black
    4,  // red
    2,  // green
    6,  // yellow (brown)
    1,  // blue
    5,  // magenta
    3,  // cyan
    7,  // white (light grey)
    8,  // bright black (dark grey)
    12, // bright red
    10, // bright green
    14, // bright yellow
    9,  // bright blue
    13, // bright magenta
    11, // bright cyan
    15, // bright white
};

} // namespace

unsigned ConsoleColour(const VTermState* pState, VTermColor colour) {
    if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16)
        return kAnsiToConsole[colour.indexed.idx];
    vterm_state_convert_color_to_rgb(pState, &colour);
    return NearestConsoleColour(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

const TextMode* EnclosingTextMode(unsigned columns, unsigned rows) {
    if (columns == 0 || rows == 0)
        return nullptr;
    for (const TextMode& mode : kTextModes)
        if (mode.Columns >= columns && mode.Rows >= rows)
            return &mode;
    return nullptr;
}

const TextMode* ExactTextMode(unsigned columns, unsigned rows) {
    for (const TextMode& mode : kTextModes)
        if (mode.Columns == columns && mode.Rows == rows)
            return &mode;
    return nullptr;
}

const TextMode& FittingTextMode(unsigned columns, unsigned rows, bool* pfTooSmall) {
    const TextMode* best = nullptr;
    for (const TextMode& mode : kTextModes)
        if (mode.Columns <= columns && mode.Rows <= rows &&
            (!best || mode.Columns * mode.Rows > best->Columns * best->Rows))
            best = &mode;
    if (pfTooSmall)
        *pfTooSmall = best == nullptr;
    return best ? *best : kTextModes[0];
}

unsigned NearestConsoleColour(uint8_t red, uint8_t green, uint8_t blue) {
    unsigned best = 0;
    long bestDistance = -1;
    for (unsigned i = 0; i < 16; i++) {
        long dr = (long)red - kConsolePalette[i][0];
        long dg = (long)green - kConsolePalette[i][1];
        long db = (long)blue - kConsolePalette[i][2];
        long distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

USHORT MapCellAttribute(const VTermScreen* pScreen, const VTermScreenCell& cell) {
    auto colour = [&](VTermColor c) {
        if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16)
            return (unsigned)kAnsiToConsole[c.indexed.idx];
        vterm_screen_convert_color_to_rgb(pScreen, &c);
        return NearestConsoleColour(c.rgb.red, c.rgb.green, c.rgb.blue);
    };
    unsigned fg = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) ? 7 : colour(cell.fg);
    unsigned bg = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) ? 0 : colour(cell.bg);
    if (cell.attrs.bold)
        fg |= 8;
    if (cell.attrs.reverse)
        std::swap(fg, bg);
    return (USHORT)((fg & 0xF) | ((bg & 0x7) << 4) | (cell.attrs.blink ? 0x80 : 0));
}

} // namespace host
