// vtdecode: prints a terminal byte stream (what went over the line, such as
// the session host's --output file) as named control functions and text, one
// per line with its byte offset, or with --stats the bytes each function took.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Goes to standard output for --help, and to standard error after the message for bad use. The
// tests match its first line.
const char kUsage[] =
    "usage: vtdecode [--stats] [FILE]\n"
    "Reads a VT420 byte stream from FILE, or from standard input when FILE is\n"
    "absent or \"-\", and prints one line per control function or text run:\n"
    "its byte offset, the function's mnemonic and its parameters, e.g.\n"
    "      0  CUP 3;6\n"
    "      6  TEXT \"hello\"\n"
    "     11  DECFRA 'A' 1;1;1;17\n"
    "     27  MONITOR ESC ^G\n"
    "  --stats  instead, the count and the bytes of each function, most bytes first\n"
    "  --help   this text\n";

// Names of the C0 controls; DC1 and DC3 are the line's flow control.
const char* const kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX",  "EOT", "ENQ", "ACK", "BEL", // 0x00-0x07
    "BS",  "HT",  "LF",  "VT",   "FF",  "CR",  "SO",  "SI",  // 0x08-0x0F
    "DLE", "XON", "DC2", "XOFF", "DC4", "NAK", "SYN", "ETB", // 0x10-0x17
    "CAN", "EM",  "SUB", "ESC",  "FS",  "GS",  "RS",  "US",  // 0x18-0x1F
};

// Control sequences by private marker, intermediates and final byte.
struct CsiName {
    // CsiLine builds its key in this same order, so "?$p" is marker ?, intermediate $ and final p.
    // Parameters are never part of it.
    const char* key; // marker + intermediates + final
    const char* name;
};
// The search runs through the whole table and keeps the last match, so keys must be unique. Finals
// h and l are missing because CsiLine handles modes before it uses the result.
const CsiName kCsiNames[] = {
    {"H", "CUP"},      {"f", "HVP"},      {"m", "SGR"},      {"K", "EL"},      {"J", "ED"},
    {"A", "CUU"},      {"B", "CUD"},      {"C", "CUF"},      {"D", "CUB"},     {"G", "CHA"},
    {"d", "VPA"},      {"@", "ICH"},      {"P", "DCH"},      {"L", "IL"},      {"M", "DL"},
    {"X", "ECH"},      {"S", "SU"},       {"T", "SD"},       {"r", "DECSTBM"}, {"n", "DSR"},
    {"c", "DA"},       {"g", "TBC"},      {"i", "MC"},       {"t", "DECSLPP"}, {"?r", "DECPCTERM"},
    {"?n", "DECDSR"},  {"$x", "DECFRA"},  {"$v", "DECCRA"},  {"$z", "DECERA"}, {"${", "DECSERA"},
    {"$|", "DECSCPP"}, {"*|", "DECSNLS"}, {"?$p", "DECRQM"}, {"$p", "DECRQM"}, {"$w", "DECRQPSR"},
    {"!p", "DECSTR"},  {"\"p", "DECSCL"}, {"\"q", "DECSCA"}, {">c", "DA2"},    {"?K", "DECSEL"},
    {"?J", "DECSED"},
};

// Modes of SM/RM and DECSET/DECRST that get their own names.
struct ModeName {
    // True for modes set with the ? marker. The same number can mean different things in the two
    // sets, so both fields must match.
    bool dec;
    int mode;
    const char* name;
};
// A mode that is not listed here still prints, under the general name and its number:
// "\x1b[?1049h" becomes DECSET 1049.
const ModeName kModeNames[] = {
    {false, 2, "KAM"},     {false, 4, "IRM"},     {false, 12, "SRM"},    {false, 20, "LNM"},
    {true, 1, "DECCKM"},   {true, 3, "DECCOLM"},  {true, 5, "DECSCNM"},  {true, 6, "DECOM"},
    {true, 7, "DECAWM"},   {true, 8, "DECARM"},   {true, 25, "DECTCEM"}, {true, 66, "DECNKM"},
    {true, 69, "DECLRMM"}, {true, 95, "DECNCSM"},
};

// Escape sequences without parameters.
struct EscName {
    const char* key; // intermediates + final
    const char* name;
};
// ST is listed for one that stands alone; the ST that ends a string is consumed by String.
// Character set selection is not listed, because Escape works it out from the first byte of the
// key.
const EscName kEscNames[] = {
    {"7", "DECSC"},
    {"8", "DECRC"},
    {"c", "RIS"},
    {"D", "IND"},
    {"E", "NEL"},
    {"M", "RI"},
    {"H", "HTS"},
    {"=", "DECKPAM"},
    {">", "DECKPNM"},
    {"#3", "DECDHL top"},
    {"#4", "DECDHL bottom"},
    {"#5", "DECSWL"},
    {"#6", "DECDWL"},
    {"#8", "DECALN"},
    {"\\", "ST"},
};

// Makes arbitrary bytes printable on one line. Quotes and backslashes are escaped too, so a
// literal \x1b in the text cannot be mistaken for an escape byte. The loop variable is unsigned so
// that 0xE9 prints as \xe9 and is not sign-extended.
std::string Quoted(std::string_view bytes) {
    std::string out = "\"";
    char hex[8];
    for (unsigned char b : bytes) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += char(b);
        } else if (b >= 0x20 && b < 0x7F) {
            out += char(b);
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out + "\"";
}

// The loop runs one step past the end so that the last field is stored too. Empty fields are kept:
// "1;;2" gives "1", "" and "2", and an empty string gives one empty field, so the result is never
// empty.
std::vector<std::string> Split(std::string_view params) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= params.size(); i++)
        if (i == params.size() || params[i] == ';') {
            out.emplace_back(params.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// True for an empty string as well, so callers test for that separately before they call stoi.
bool AllDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One line of output: where it starts, its mnemonic (for --stats), its
// text, the bytes it took and how many functions it stands for (a run of one
// control byte is one line).
struct Item {
    size_t offset;
    // The key that --stats groups by. It carries no parameters or repeat count; those are only in
    // the line.
    std::string name;
    std::string line;
    // For a control sequence this leaves out control bytes found inside it, which have items of
    // their own.
    size_t bytes;
    size_t count;
};

// Builds the output line of a finished control sequence and stores its mnemonic in *name on every
// path. A marker of 0 means there was none. Modes come first, then unknown functions, then the two
// with a special layout, and last the plain name with its parameters.
std::string CsiLine(char marker, const std::string& params, const std::string& intermediates,
                    char final, std::string* name) {
    std::string key;
    if (marker)
        key += marker;
    key += intermediates;
    key += final;
    const char* found = nullptr;
    for (const CsiName& n : kCsiNames)
        if (key == n.key)
            found = n.name;

    // Other markers or intermediates with h or l are not mode settings, and fall through to the
    // table result.
    if ((final == 'h' || final == 'l') && intermediates.empty() && (marker == 0 || marker == '?')) {
        bool dec = marker == '?';
        const char* setting = final == 'h' ? "set" : "reset";
        std::vector<std::string> modes = Split(params);
        // A mode's own name is used only when it stands alone. "?7;25l" has two fields and prints
        // as DECRST 7;25, so one sequence stays one line.
        if (modes.size() == 1 && AllDigits(modes[0]) && !modes[0].empty()) {
            int mode = std::stoi(modes[0]);
            for (const ModeName& m : kModeNames)
                if (m.dec == dec && m.mode == mode) {
                    *name = m.name;
                    return *name + " " + setting;
                }
        }
        *name = dec ? (final == 'h' ? "DECSET" : "DECRST") : (final == 'h' ? "SM" : "RM");
        return *name + " " + params;
    }
    // An unknown sequence is shown with its parts in the order they are sent, so "\x1b[99z" prints
    // as CSI "99z". In --stats all of these share the name CSI.
    if (!found) {
        *name = "CSI";
        std::string body;
        if (marker)
            body += marker;
        return "CSI " + Quoted(body + params + intermediates + final);
    }
    *name = found;
    std::vector<std::string> p = Split(params);
    if (*name == "DECFRA" && !p.empty() && AllDigits(p[0]) && !p[0].empty()) {
        // The fill character as a glyph when it is plain ASCII.
        int ch = std::stoi(p[0]);
        // Skips the first parameter and its semicolon. With "39" alone there is no semicolon, and
        // without the min substr would start past the end and throw.
        std::string rest = params.substr(std::min(params.size(), p[0].size() + 1));
        // 65 prints as 'A' and 32 as a quoted space. The apostrophe (39) would be confused with
        // its own quotes, so it prints as a number, as do controls and codes from 127 up.
        std::string glyph = ch > 32 && ch < 127 && ch != '\'' ? std::string("'") + char(ch) + "'"
                            : ch == 32                        ? "' '"
                                                              : std::to_string(ch);
        return *name + " " + glyph + (rest.empty() ? "" : " " + rest);
    }
    // Fields 0 to 3 are the source area, 4 its page, 5 and 6 the target and 7 the target's page.
    // "1;1;2;2;1;3;3;1" prints as 1;1;2;2 page 1 -> 3;3 page 1. With fewer than seven fields the
    // parameters are printed as they came.
    if (*name == "DECCRA" && p.size() >= 7) {
        auto page = [](const std::string& v) { return v.empty() ? std::string() : " page " + v; };
        return *name + " " + p[0] + ";" + p[1] + ";" + p[2] + ";" + p[3] + page(p[4]) + " -> " +
               p[5] + ";" + p[6] + (p.size() > 7 ? page(p[7]) : "");
    }
    return params.empty() ? *name : *name + " " + params;
}

// Splits the input into items in one forward pass. Each handler takes the index where its part
// starts and returns the index after what it consumed, which is always further on, so the loop in
// Run ends. The input is only viewed and must outlive the decoder.
class Decoder {
  public:
    explicit Decoder(std::string_view in) : in_(in) {}

    std::vector<Item> Run() {
        size_t i = 0;
        while (i < in_.size()) {
            unsigned char b = in_[i];
            // ESC is itself below 0x20, so it has to be tested before the other controls.
            if (b == 0x1B)
                i = Escape(i);
            else if (b < 0x20 || b == 0x7F)
                i = Controls(i);
            else
                i = Text(i);
        }
        // Moves the items out, so Run is meant to be called once per decoder.
        return std::move(items_);
    }

  private:
    // Items stay in the order they are added, which is not strictly by offset: a control inside a
    // sequence is added before the sequence itself.
    void Add(size_t offset, std::string name, std::string line, size_t bytes, size_t count = 1) {
        items_.push_back({offset, std::move(name), std::move(line), bytes, count});
    }

    size_t Text(size_t start) {
        size_t i = start;
        // char may be signed, and without the casts a byte such as 0xE9 would be negative and end
        // the run. Bytes from 0x80 up count as text.
        while (i < in_.size() && uint8_t(in_[i]) >= 0x20 && uint8_t(in_[i]) != 0x7F)
            i++;
        Add(start, "TEXT", "TEXT " + Quoted(in_.substr(start, i - start)), i - start);
        return i;
    }

    // A run of one control byte is one line.
    size_t Controls(size_t start) {
        unsigned char b = in_[start];
        size_t i = start;
        while (i < in_.size() && uint8_t(in_[i]) == b)
            i++;
        // Run sends only bytes below 0x20 and DEL here, so the index stays within the 32 names.
        std::string name = b == 0x7F ? "DEL" : kControlNames[b];
        size_t n = i - start;
        Add(start, name, n > 1 ? name + " x" + std::to_string(n) : name, n, n);
        return i;
    }

    // Decodes what starts with ESC, choosing by the byte after it. An ESC that ends the input is
    // reported as incomplete.
    size_t Escape(size_t start) {
        if (start + 1 >= in_.size()) {
            Add(start, "INCOMPLETE", "INCOMPLETE " + Quoted(in_.substr(start)), in_.size() - start);
            return in_.size();
        }
        unsigned char b = in_[start + 1];
        if (b < 0x20) {
            // The monitor form: ESC and a control byte show the control's glyph.
            size_t i = start;
            // Takes whole pairs with the same control byte only. ESC ESC is such a pair too, so
            // six ESC bytes become three, and in ESC ESC [ the bracket is left over as text.
            while (i + 1 < in_.size() && in_[i] == 0x1B && uint8_t(in_[i + 1]) == b)
                i += 2;
            size_t n = (i - start) / 2;
            // Adding the control's code to '@' gives its caret letter: 0x07 gives G and 0x1B gives
            // [.
            std::string line = std::string("MONITOR ESC ^") + char('@' + b);
            Add(start, "MONITOR", n > 1 ? line + " x" + std::to_string(n) : line, i - start, n);
            return i;
        }
        if (b == '[')
            return Csi(start);
        if (b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_')
            return String(start);
        // ESC, intermediates, final.
        size_t i = start + 1;
        while (i < in_.size() && uint8_t(in_[i]) >= 0x20 && uint8_t(in_[i]) < 0x30)
            i++;
        if (i >= in_.size()) {
            Add(start, "INCOMPLETE", "INCOMPLETE " + Quoted(in_.substr(start)), in_.size() - start);
            return in_.size();
        }
        // The intermediates and the final byte, without the ESC.
        std::string key(in_.substr(start + 1, i - start));
        size_t end = i + 1;
        // The byte that cut the sequence short is not consumed. Run decodes it next: ESC ( LF
        // gives a line for "(" and then an LF.
        if (uint8_t(in_[i]) < 0x30 || uint8_t(in_[i]) > 0x7E) {
            Add(start, "ESC", "ESC " + Quoted(in_.substr(start + 1, i - start - 1)) + " cut short",
                i - start);
            return i;
        }
        for (const EscName& n : kEscNames)
            if (key == n.key) {
                Add(start, n.name, n.name, end - start);
                return end;
            }
        // The characters ( ) * + have consecutive codes, so the distance from ( is the number of
        // the set: "\x1b)B" prints as SCS G1 B.
        if (key.size() == 2 && (key[0] == '(' || key[0] == ')' || key[0] == '*' || key[0] == '+')) {
            Add(start, "SCS", std::string("SCS G") + char('0' + (key[0] - '(')) + " " + key[1],
                end - start);
            return end;
        }
        Add(start, "ESC", "ESC " + Quoted(key), end - start);
        return end;
    }

    // Collects marker, parameters and intermediates up to the final byte, then leaves the wording
    // to CsiLine.
    size_t Csi(size_t start) {
        size_t i = start + 2;
        char marker = 0;
        std::string params, intermediates;
        // A marker counts only directly after the bracket. The same characters later on are kept
        // with the parameters.
        if (i < in_.size() && in_[i] >= '<' && in_[i] <= '?')
            marker = in_[i++];
        for (; i < in_.size(); i++) {
            unsigned char b = in_[i];
            if (b == 0x18 || b == 0x1A || b == 0x1B) {
                // Cancelled, or cut by a new sequence: the bytes so far.
                Add(start, "CANCELLED", "CANCELLED " + Quoted(in_.substr(start, i - start)),
                    i - start);
                // The ending byte is left for Run, so CAN and SUB get their own line and an ESC
                // starts the next sequence.
                return i;
            }
            if (b < 0x20) {
                // A control inside a sequence acts at once; the sequence goes on.
                Add(i, kControlNames[b], std::string(kControlNames[b]) + " (inside a sequence)", 1);
                continue;
            }
            if (b >= 0x40 && b <= 0x7E) {
                std::string name;
                std::string line = CsiLine(marker, params, intermediates, char(b), &name);
                // Controls inside the sequence were already counted as one byte each, so they are
                // subtracted here; the opening ESC is not. In "\x1b[1\x07;2H" the seven bytes
                // split into six for CUP and one for BEL, and the total still matches the input.
                size_t controls = 0;
                for (size_t k = start; k <= i; k++)
                    controls += uint8_t(in_[k]) < 0x20 && k != start;
                Add(start, name, line, i + 1 - start - controls);
                return i + 1;
            }
            if (b < 0x30)
                intermediates += char(b);
            else
                params += char(b);
        }
        Add(start, "INCOMPLETE", "INCOMPLETE " + Quoted(in_.substr(start)), in_.size() - start);
        return in_.size();
    }

    // DCS, OSC, SOS, PM and APC run to ST (OSC also to BEL).
    size_t String(size_t start) {
        static const std::map<char, const char*> names = {
            {'P', "DCS"}, {']', "OSC"}, {'X', "SOS"}, {'^', "PM"}, {'_', "APC"}};
        // at cannot throw here, because Escape calls String for exactly these five characters. The
        // two lists must be kept in step.
        const char* name = names.at(in_[start + 1]);
        for (size_t i = start + 2; i < in_.size(); i++) {
            // An ESC without a backslash after it does not end the string and stays part of its
            // content.
            bool st = in_[i] == 0x1B && i + 1 < in_.size() && in_[i + 1] == '\\';
            bool bel = in_[i] == 0x07 && in_[start + 1] == ']';
            if (st || bel) {
                // The terminator counts towards the size but is not quoted. "\x1b]0;title\x07"
                // takes 2 + 7 + 1 = 10 bytes, so the next item starts at 10.
                size_t end = i + (st ? 2 : 1);
                Add(start, name,
                    std::string(name) + " " + Quoted(in_.substr(start + 2, i - start - 2)),
                    end - start);
                return end;
            }
        }
        // Without a terminator the rest of the input belongs to this one item.
        Add(start, "INCOMPLETE", "INCOMPLETE " + Quoted(in_.substr(start)), in_.size() - start);
        return in_.size();
    }

    std::string_view in_;
    std::vector<Item> items_;
};

bool ReadAll(FILE* f, std::string* out) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out->append(buffer, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    return !ferror(f);
}

} // namespace

int main(int argc, char** argv) {
    bool stats = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--stats") == 0) {
            // A lone "-" is not an option: it passes the next test and is taken as the input name,
            // so it also counts towards the limit of one.
            stats = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "vtdecode: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        } else if (path) {
            fprintf(stderr, "vtdecode: one input only\n%s", kUsage);
            return 2;
        } else {
            path = argv[i];
        }
    }

    std::string input;
    bool fromStdin = !path || strcmp(path, "-") == 0;
    FILE* f = fromStdin ? stdin : fopen(path, "rb");
    // Only fopen can give null here, so path is set when the message prints it.
    if (!f) {
        fprintf(stderr, "vtdecode: %s: %s\n", path, strerror(errno));
        return 1;
    }
    bool ok = ReadAll(f, &input);
    if (!fromStdin)
        fclose(f);
    // Nothing is decoded after a failed read, so a partial listing is never printed. On Linux a
    // directory ends up here: it opens, but reading it fails.
    if (!ok) {
        fprintf(stderr, "vtdecode: cannot read %s\n", fromStdin ? "standard input" : path);
        return 1;
    }

    // input stays alive in main while the decoder views it. The items own their strings and do not
    // depend on it.
    std::vector<Item> items = Decoder(input).Run();
    if (!stats) {
        for (const Item& item : items)
            printf("%7zu  %s\n", item.offset, item.line.c_str());
        return 0;
    }

    struct Sum {
        size_t count = 0, bytes = 0;
    };
    std::map<std::string, Sum> sums;
    for (const Item& item : items) {
        sums[item.name].count += item.count;
        sums[item.name].bytes += item.bytes;
    }
    std::vector<std::pair<std::string, Sum>> rows(sums.begin(), sums.end());
    // The map yields the rows in name order, and the stable sort keeps that order for equal sums,
    // so DECSCPP comes before DECTCEM when both have 6 bytes.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    Sum total;
    printf("%-12s %9s %9s\n", "function", "count", "bytes");
    for (const auto& [name, sum] : rows) {
        printf("%-12s %9zu %9zu\n", name.c_str(), sum.count, sum.bytes);
        total.count += sum.count;
        total.bytes += sum.bytes;
    }
    // Printed even when there are no rows, with both sums still at their initial zero.
    printf("%-12s %9zu %9zu\n", "total", total.count, total.bytes);
    return 0;
}
