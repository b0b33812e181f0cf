// Bold turned around for modern terminals (see modern_sgr.h).
#include "host/modern_sgr.h"

namespace host {

std::vector<int> BrightBoldParams(const std::vector<int>& params) {
    std::vector<int> out;
    out.reserve(params.size() + 1);
    for (size_t i = 0; i < params.size(); ++i) {
        const int p = params[i];
        // A reset must be followed by bold, since plain text is shown bold here; 0;1 comes out as
        // 0;1;22 and ends not bold.
        if (p <= 0) {
            out.push_back(0);
            out.push_back(1);
        } else if (p == 1) {
            out.push_back(22);
        } else if (p == 22) {
            out.push_back(1);
        } else if (p == 38 || p == 48 || p == 58) {
            // An extended colour: its arguments are no renditions.
            size_t arguments = i + 1 < params.size() && params[i + 1] == 5   ? 2
                               : i + 1 < params.size() && params[i + 1] == 2 ? 4
                                                                             : 0;
            out.push_back(p);
            // Copied unexamined, so the 1 in 38;5;1 stays a colour index instead of becoming 22; a
            // list cut short ends the copy early.
            for (size_t k = 0; k < arguments && i + 1 < params.size(); ++k)
                out.push_back(params[++i]);
        } else {
            out.push_back(p);
        }
    }
    return out;
}

bool AppendBrightBoldSgr(std::string_view params, std::string& out) {
    std::vector<int> values;
    int value = -1;
    for (char ch : params) {
        if (ch >= '0' && ch <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (ch - '0');
            // Tested after each digit, so value cannot overflow however long the run of digits.
            if (value > 65535)
                return false;
        } else if (ch == ';') {
            values.push_back(value);
            value = -1;
        } else {
            return false;
        }
    }
    // The last parameter has no ';' after it; an empty string thus yields one -1, sent as 0;1.
    values.push_back(value);
    // Writing starts only once every character has parsed, which keeps out untouched on failure.
    out += "\x1b[";
    bool fFirst = true;
    for (int v : BrightBoldParams(values)) {
        if (!fFirst)
            out += ';';
        fFirst = false;
        out += std::to_string(v);
    }
    out += 'm';
    return true;
}

} // namespace host
