// The load tools' command lines: a number given after an option.
#pragma once

#include <cstdlib>

namespace tools {

// The argument after argv[i] as a number from low to high: i moves on to
// it. False when it is missing, not a number, or out of range.
inline bool NumberAfter(int argc, char** argv, int& i, unsigned& out, unsigned low, unsigned high) {
    if (i + 1 >= argc)
        return false;
    char* end = nullptr;
    unsigned long v = strtoul(argv[++i], &end, 10);
    if (!end || *end || v < low || v > high)
        return false;
    out = (unsigned)v;
    return true;
}

} // namespace tools
