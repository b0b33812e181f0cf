/*
 * Turns terminal recordings into Cast values and writes new ones, one JSON value per line. Reading
 * goes from ReadTrace, which loads the file, to ParseTrace, which splits it into lines, has a
 * fresh JsonParser turn each one into a Json tree and checks that tree before storing an event.
 * Writing goes through CastWriter: Output cleans bytes with SanitizeUtf8, EventLine formats the
 * event, and Emit puts it in the file while counting the bytes of whole lines. Open must come
 * before the events and Close after them, because Close also writes out a UTF-8 sequence still
 * waiting for its end.
 */
#include "cast.h"
#include "utf8.h"

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace host {

namespace {

// ---------------------------------------------------------------- JSON

// Just enough JSON for a cast line: every value type, with the text of
// numbers kept so that times keep their precision.
struct Json {
    // The type says which of the fields below count: boolean for Bool, text for Number and String,
    // items for Array, members for Object.
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    std::string text; // a number's text, or a string's value (UTF-8)
    std::vector<Json> items;
    // An object's members, each named in name; a vector of pairs would need
    // Json complete, which not every standard library allows here.
    std::vector<Json> members;
    std::string name;

    // A linear search that returns the first match, so with a duplicate name the earlier member
    // wins: {"width":80,"width":90} gives 80. The pointer is null when the name is missing, and it
    // points into members, so it lasts only as long as this value stays unchanged.
    const Json* Member(std::string_view wanted) const {
        for (const auto& member : members)
            if (member.name == wanted)
                return &member;
        return nullptr;
    }
};

// A recursive descent parser over one line. Each Parse method starts with pos_ on the first
// character of its value and, on success, leaves it just past the last one. A false result goes
// straight up through all callers to ParseAll.
class JsonParser {
  public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // The whole text must be one value; false with error set otherwise.
    bool ParseAll(Json& value, std::string& error) {
        bool ok = ParseValue(value, 0);
        if (ok) {
            // Only white space may follow the value, so two values on one line are refused even
            // when each is well formed.
            SkipSpace();
            if (pos_ != text_.size())
                ok = Fail("unexpected text after the value");
        }
        if (!ok)
            error = error_;
        return ok;
    }

  private:
    // Returns false so that callers can write "return Fail(...)". Only the first message is kept,
    // as it is the one closest to the cause. The column counts bytes from 1, not characters.
    bool Fail(const char* what) {
        if (error_.empty()) {
            if (pos_ >= text_.size())
                error_ = std::string(what) + " (the line ends too early)";
            else
                error_ = std::string(what) + " at column " + std::to_string(pos_ + 1);
        }
        return false;
    }

    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n'))
            pos_++;
    }

    // Compares only as many characters as the word has. What follows it is left to the caller:
    // "trueX" passes here and then fails in ParseAll, which finds text after the value.
    bool Literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return Fail("unknown word");
        pos_ += word.size();
        return true;
    }

    bool ParseValue(Json& value, int depth) {
        // Arrays and objects recurse through here, so this limit bounds the stack that a line can
        // use. The outermost value has depth 0: 65 arrays inside each other pass, and the 66th, at
        // depth 65, fails.
        if (depth > 64)
            return Fail("nested too deeply");
        SkipSpace();
        if (pos_ >= text_.size())
            return Fail("a value is missing");
        char c = text_[pos_];
        if (c == '{')
            return ParseObject(value, depth);
        if (c == '[')
            return ParseArray(value, depth);
        if (c == '"') {
            value.type = Json::String;
            return ParseString(value.text);
        }
        if (c == 't') {
            value.type = Json::Bool;
            value.boolean = true;
            return Literal("true");
        }
        if (c == 'f') {
            value.type = Json::Bool;
            return Literal("false");
        }
        if (c == 'n') {
            value.type = Json::Null;
            return Literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return ParseNumber(value);
        return Fail("unexpected character");
    }

    // Checks the number's shape and keeps its text without converting it. SizeValue and TimeValue
    // convert later, each with its own range, so a number too large for them still parses here.
    bool ParseNumber(Json& value) {
        size_t start = pos_;
        if (text_[pos_] == '-')
            pos_++;
        // Steps over a run of digits and tells whether there was at least one, which is required
        // before the point, after it and in the exponent: "-", "1." and "1e+" all fail.
        auto digits = [&] {
            size_t first = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                pos_++;
            return pos_ > first;
        };
        if (!digits())
            return Fail("a number has no digits");
        if (pos_ < text_.size() && text_[pos_] == '.') {
            pos_++;
            if (!digits())
                return Fail("a number has no digits after its point");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            pos_++;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                pos_++;
            if (!digits())
                return Fail("a number has no exponent digits");
        }
        value.type = Json::Number;
        value.text = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    // Builds the unit from the highest digit down, shifting by four bits each time: "20ac" gives
    // 0x2, 0x20, 0x20A, 0x20AC. It has no surrogate rules; ParseString applies them.
    bool Hex4(uint32_t& unit) {
        if (pos_ + 4 > text_.size())
            return Fail("a \\u escape is cut short");
        unit = 0;
        for (int i = 0; i < 4; i++) {
            char h = text_[pos_++];
            unit <<= 4;
            if (h >= '0' && h <= '9')
                unit |= (uint32_t)(h - '0');
            else if (h >= 'a' && h <= 'f')
                unit |= (uint32_t)(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                unit |= (uint32_t)(h - 'A' + 10);
            else
                return Fail("a \\u escape has a character that is not hexadecimal");
        }
        return true;
    }

    // Expects pos_ on the opening quote and appends to out without clearing it, so callers pass an
    // empty string. Bytes outside escapes are copied as they are, with no check that they form
    // valid UTF-8.
    bool ParseString(std::string& out) {
        pos_++; // the opening quote
        while (true) {
            if (pos_ >= text_.size())
                return Fail("a string is not closed");
            // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall under the
            // control character test.
            unsigned char c = (unsigned char)text_[pos_];
            if (c == '"') {
                pos_++;
                return true;
            }
            if (c < 0x20)
                return Fail("a control character stands unescaped in a string");
            if (c != '\\') {
                out += (char)c;
                pos_++;
                continue;
            }
            pos_++;
            if (pos_ >= text_.size())
                return Fail("a string ends in an escape");
            char e = text_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t unit = 0;
                if (!Hex4(unit))
                    return false;
                // JSON writes characters above U+FFFF as two escapes, a high half and then a low
                // half, so the second is read ahead here.
                if (unit >= 0xD800 && unit < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                    size_t mark = pos_;
                    pos_ += 2;
                    uint32_t low = 0;
                    if (!Hex4(low))
                        return false;
                    if (low >= 0xDC00 && low < 0xE000) {
                        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                        break;
                    }
                    pos_ = mark; // not a pair: the first half stands alone
                }
                // A lone half of a surrogate pair shows as the replacement.
                AppendUtf8(out, (unit >= 0xD800 && unit < 0xE000) ? 0xFFFD : unit);
                break;
            }
            default:
                // Steps back so that the column in the message is that of the character after the
                // backslash.
                pos_--;
                return Fail("unknown escape in a string");
            }
        }
    }

    bool ParseArray(Json& value, int depth) {
        value.type = Json::Array;
        pos_++;
        SkipSpace();
        // The empty array is handled before the loop because the loop demands a value at each
        // turn. That is also why a comma before the closing bracket fails: ParseValue meets ']'
        // and refuses it.
        if (pos_ < text_.size() && text_[pos_] == ']') {
            pos_++;
            return true;
        }
        while (true) {
            Json item;
            if (!ParseValue(item, depth + 1))
                return false;
            value.items.push_back(std::move(item));
            SkipSpace();
            if (pos_ >= text_.size())
                return Fail("an array is not closed");
            if (text_[pos_] == ',') {
                pos_++;
                continue;
            }
            if (text_[pos_] == ']') {
                pos_++;
                return true;
            }
            return Fail("expected ',' or ']'");
        }
    }

    bool ParseObject(Json& value, int depth) {
        value.type = Json::Object;
        pos_++;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            pos_++;
            return true;
        }
        while (true) {
            SkipSpace();
            // Runs again after each comma, so a comma before the closing brace is refused here.
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return Fail("expected a member name");
            std::string name;
            if (!ParseString(name))
                return false;
            SkipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':')
                return Fail("expected ':'");
            pos_++;
            Json member;
            if (!ParseValue(member, depth + 1))
                return false;
            // The name is set only after ParseValue has filled the member. Duplicate names are all
            // stored, in the order of the text; Member picks the first.
            member.name = std::move(name);
            value.members.push_back(std::move(member));
            SkipSpace();
            if (pos_ >= text_.size())
                return Fail("an object is not closed");
            if (text_[pos_] == ',') {
                pos_++;
                continue;
            }
            if (text_[pos_] == '}') {
                pos_++;
                return true;
            }
            return Fail("expected ',' or '}'");
        }
    }

    // A view, not a copy: the line must outlive the parser.
    std::string_view text_;
    // Byte offset of the next unread character. It never passes text_.size(), which matters
    // because substr throws when it starts beyond the end.
    size_t pos_ = 0;
    std::string error_;
};

// A JSON number that is a whole number in [1, 9999].
bool SizeValue(const Json* value, unsigned& out) {
    // A null value stands for a missing member, so the result of Member can be passed in
    // unchecked.
    if (!value || value->type != Json::Number)
        return false;
    unsigned n = 0;
    auto [end, ec] =
        std::from_chars(value->text.data(), value->text.data() + value->text.size(), n);
    // The conversion must use up the whole text. "80.5" stops at the point and "8e1" at the
    // exponent, so both are refused, and a minus sign is not accepted for an unsigned number.
    if (ec != std::errc() || end != value->text.data() + value->text.size() || n == 0 || n > 9999)
        return false;
    out = n;
    return true;
}

// Seconds (a JSON number, not negative) to microseconds.
bool TimeValue(const Json& value, uint64_t& us) {
    if (value.type != Json::Number)
        return false;
    double seconds = 0;
    auto [end, ec] =
        std::from_chars(value.text.data(), value.text.data() + value.text.size(), seconds);
    // The upper limit keeps the product within what llround can return: 1e12 seconds are 1e18
    // microseconds, below the 64-bit limit of about 9.2e18.
    if (ec != std::errc() || end != value.text.data() + value.text.size() || !(seconds >= 0) ||
        seconds > 1e12)
        return false;
    // Rounds rather than cuts, because most decimal fractions are not exact in binary: a product
    // that lands just below a whole microsecond would otherwise lose one.
    us = (uint64_t)std::llround(seconds * 1e6);
    return true;
}

} // namespace

// Splits at the first 'x', so "80x24" gives 80 and 24, while "80x24x1" fails because "24x1" is not
// all digits. The outputs count only when the result is true: "80x0" has already set columns when
// rows fail.
bool ParseSize(std::string_view text, unsigned& columns, unsigned& rows) {
    size_t x = text.find('x');
    if (x == std::string_view::npos)
        return false;
    auto number = [](std::string_view part, unsigned& out) {
        if (part.empty())
            return false;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && end == part.data() + part.size() && out > 0 && out <= 9999;
    };
    return number(text.substr(0, x), columns) && number(text.substr(x + 1), rows);
}

bool ParseTrace(std::string_view text, Cast& cast, std::string& error) {
    cast = Cast{};
    size_t start = text.find_first_not_of(" \t\r\n");
    // The first character that is not white space decides alone. Once it is '{', errors are
    // reported and the text is no longer taken as raw output. Empty text succeeds with no events.
    if (start == std::string_view::npos || text[start] != '{') {
        // Not a cast: the whole file is one chunk of output.
        cast.fRaw = true;
        if (!text.empty())
            cast.Events.push_back(CastEvent{0, 'o', std::string(text), 1});
        return true;
    }

    bool fHeader = false;
    uint64_t lastTime = 0;
    unsigned lineNumber = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // Blank lines are counted before they are skipped, so that messages and CastEvent::Line
        // match what an editor shows.
        lineNumber++;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            continue;
        // Clears the cast as well, so a caller never sees the events read before the error.
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(lineNumber) + ": " + what;
            cast = Cast{};
            return false;
        };
        Json value;
        std::string what;
        if (!JsonParser(line).ParseAll(value, what)) {
            // A last event cut off without its line end (the recording
            // program was killed while writing it): the events before it
            // still replay.
            if (fHeader && end == std::string_view::npos) {
                const size_t kept = cast.Events.size();
                cast.Warning =
                    "line " + std::to_string(lineNumber) + " is cut short (" + what + "); " +
                    (kept == 1 ? std::string("the event before it is kept")
                               : "the " + std::to_string(kept) + " events before it are kept");
                break;
            }
            return fail(what);
        }
        // The first line that is not blank must be the header; each later one is an event.
        if (!fHeader) {
            if (value.type != Json::Object)
                return fail("the header is not an object");
            const Json* version = value.Member("version");
            if (!version || version->type != Json::Number)
                return fail("the header has no version");
            // Compares the text of the number, so "2.0" is refused too.
            if (version->text != "2")
                return fail("version " + version->text + " is not supported (only 2)");
            if (!SizeValue(value.Member("width"), cast.Width))
                return fail("the header has no usable width");
            if (!SizeValue(value.Member("height"), cast.Height))
                return fail("the header has no usable height");
            fHeader = true;
            continue;
        }
        // Items after the third are accepted and ignored.
        if (value.type != Json::Array || value.items.size() < 3)
            return fail("an event is not [time, code, data]");
        CastEvent event;
        event.Line = lineNumber;
        if (!TimeValue(value.items[0], event.TimeUs))
            return fail("the event's time is not a number of seconds");
        // Compared after rounding to microseconds. Equal times are allowed, so several events may
        // share one moment.
        if (event.TimeUs < lastTime)
            return fail("the event's time goes back");
        lastTime = event.TimeUs;
        // The size is in bytes after escapes are decoded, so a single character outside ASCII is
        // refused too.
        if (value.items[1].type != Json::String || value.items[1].text.size() != 1)
            return fail("the event's code is not one letter");
        event.Code = value.items[1].text[0];
        if (value.items[2].type != Json::String)
            return fail("the event's data is not a string");
        event.Data = std::move(value.items[2].text);
        // Only checks the size; the event keeps its text, and whoever replays it must parse it
        // again.
        if (event.Code == 'r') {
            unsigned columns, rows;
            if (!ParseSize(event.Data, columns, rows))
                return fail("the resize event's size is not COLSxROWS");
        }
        cast.Events.push_back(std::move(event));
    }
    if (!fHeader) {
        error = "line 1: the header is missing";
        return false;
    }
    return true;
}

bool ReadTrace(const std::string& path, Cast& cast, std::string& error) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        error = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    const bool fFailed = ferror(file);
    // Saved before fclose, which may change errno.
    const int readErrno = errno;
    fclose(file);
    if (fFailed) {
        error = path + ": " + strerror(readErrno); // a directory: "Is a directory"
        return false;
    }
    if (!ParseTrace(text, cast, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    // Unsigned for the same reason as in ParseString: bytes from 0x80 up must reach the default
    // case and be copied, not be escaped as controls. The text is expected to be UTF-8 already.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
}

// Decodes from the front, with the tail of the previous call put before the new bytes. For
// example, E2 82 at the end of one call is kept in tail, and AC at the start of the next completes
// it to U+20AC. Use one tail per stream and pass the same one each time.
std::string SanitizeUtf8(std::string_view bytes, bool fFinal, std::string& tail) {
    std::string in = tail + std::string(bytes);
    tail.clear();
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = (unsigned char)in[i];
        size_t length;
        // The smallest code point that needs this length. A smaller result is an overlong form,
        // such as C0 AF for '/', and gets replaced.
        uint32_t min;
        if (c < 0x80) {
            out += (char)c;
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
        } else {
            // A continuation byte without a lead, or a byte from F8 up, can start no sequence;
            // each one is replaced singly.
            AppendUtf8(out, 0xFFFD);
            i++;
            continue;
        }
        size_t have = 1;
        while (have < length && i + have < in.size() &&
               ((unsigned char)in[i + have] & 0xC0) == 0x80)
            have++;
        // Waits only if the bytes ran out. A sequence broken by another byte can no longer be
        // completed and is replaced at once.
        if (have < length && i + have == in.size() && !fFinal) {
            tail = in.substr(i); // may complete with the next bytes
            break;
        }
        if (have < length) {
            AppendUtf8(out, 0xFFFD);
            // Skips only the lead and the continuation bytes that were found, so the byte that
            // broke the sequence is read afresh: E2 82 41 gives U+FFFD and "A".
            i += have;
            continue;
        }
        // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for
        // three and 0x07 for four.
        uint32_t code = c & (0x7F >> length);
        for (size_t k = 1; k < length; k++)
            code = (code << 6) | ((unsigned char)in[i + k] & 0x3F);
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
            AppendUtf8(out, 0xFFFD);
        else
            out.append(in, i, length);
        i += length;
    }
    return out;
}

// ---------------------------------------------------------------- writer

std::string CastWriter::Header(unsigned width, unsigned height, int64_t timestamp) {
    return "{\"version\": 2, \"width\": " + std::to_string(width) +
           ", \"height\": " + std::to_string(height) +
           ", \"timestamp\": " + std::to_string(timestamp) +
           ", \"env\": {\"TERM\": \"xterm-256color\"}}\n";
}

std::string CastWriter::EventLine(uint64_t timeUs, char code, std::string_view data) {
    char time[32];
    // Whole numbers keep the time exact: 1500000 becomes 1.500000. The six-digit padding is
    // needed, or 1000005 would read as 1.5 instead of 1.000005.
    snprintf(time, sizeof time, "%llu.%06llu", (unsigned long long)(timeUs / 1000000),
             (unsigned long long)(timeUs % 1000000));
    std::string line = "[";
    line += time;
    line += ", ";
    // The code as a string of its own: a trace may carry any one character
    // there, a quote or a control character included.
    AppendJsonString(line, std::string_view(&code, 1));
    line += ", ";
    AppendJsonString(line, data);
    line += "]\n";
    return line;
}

// Covers a writer that was not closed. Errors are lost here, so call Close to learn whether the
// recording is complete. After an earlier Close this does nothing.
CastWriter::~CastWriter() {
    std::string ignored;
    Close(ignored);
}

// Call it once, on a new writer: committed_ and fFailed_ rely on their initial values and are not
// reset here. An existing file is emptied.
bool CastWriter::Open(const std::string& path, unsigned width, unsigned height,
                      std::string& error) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    path_ = path;
    if (!Emit(Header(width, height, (int64_t)time(nullptr)))) {
        error = failure_;
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool CastWriter::Emit(uint64_t timeUs, const std::string& line) {
    // Remembered for Close, which may have to add one more output event and must not give it an
    // earlier time than the last.
    lastTimeUs_ = timeUs;
    return Emit(line);
}

bool CastWriter::Emit(const std::string& line) {
    if (fFailed_)
        return false;
    // With no file open, events are dropped and still count as success.
    if (fd_ < 0)
        return true;
    size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line, so the loop goes on from where it stopped.
        ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            const int e = n < 0 ? errno : ENOSPC;
            fFailed_ = true;
            failure_ = path_ + ": " + strerror(e) + "; the recording stops after " +
                       std::to_string(committed_) + " bytes, at its last whole event";
            // Removes the part of the line that did get written. If 100 bytes are committed and 15
            // of a 40-byte event went out, the file goes back to 100.
            if (ftruncate(fd_, (off_t)committed_) != 0)
                failure_ +=
                    " (and could not be cut back to it: " + std::string(strerror(errno)) + ")";
            return false;
        }
        done += (size_t)n;
    }
    // Counted only once the whole line is written, so committed_ marks the end of a line whenever
    // Emit is entered.
    committed_ += line.size();
    return true;
}

bool CastWriter::Output(uint64_t timeUs, const void* pBytes, size_t count) {
    std::string text =
        SanitizeUtf8(std::string_view(static_cast<const char*>(pBytes), count), false, pending_);
    // The text is empty when all the bytes went into pending_ or none were given. No event is
    // written then, but an earlier failure is still reported.
    return text.empty() ? !fFailed_ : Emit(timeUs, EventLine(timeUs, 'o', text));
}

bool CastWriter::Resize(uint64_t timeUs, unsigned width, unsigned height) {
    return Emit(timeUs,
                EventLine(timeUs, 'r', std::to_string(width) + "x" + std::to_string(height)));
}

bool CastWriter::Marker(uint64_t timeUs, std::string_view label) {
    return Emit(timeUs, EventLine(timeUs, 'm', label));
}

bool CastWriter::Close(std::string& error) {
    // Also reached after a failed Open or an earlier Close; a recording that failed keeps
    // reporting its failure.
    if (fd_ < 0) {
        if (fFailed_)
            error = failure_;
        return !fFailed_;
    }
    // Must come before the descriptor is closed, because Emit needs it. No more bytes can complete
    // the sequence, so it goes out as U+FFFD.
    if (!pending_.empty()) {
        std::string rest = SanitizeUtf8("", true, pending_);
        if (!rest.empty())
            Emit(EventLine(lastTimeUs_, 'o', rest));
    }
    const bool fClosed = close(fd_) == 0;
    fd_ = -1;
    // A write failure is reported ahead of a close failure, as it came first and says where the
    // recording ends.
    if (fFailed_) {
        error = failure_;
        return false;
    }
    if (!fClosed) {
        error = path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace host
