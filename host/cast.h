// Recorded sessions: the cast format people share terminal recordings in
// (version 2: one JSON object per line, a header with version, width and
// height, then [seconds, code, data] events: "o" output, "i" input, "r"
// resize to "COLSxROWS", "m" marker), and plain raw byte files, which are
// one output chunk. Reading checks the whole trace first, so that a damaged
// or truncated one is refused with the line it broke on before anything
// plays.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct CastEvent {
    uint64_t TimeUs = 0; // microseconds from the start
    char Code = 'o';     // 'o', 'i', 'r', 'm', or another code kept as it is
    std::string Data;    // UTF-8; for 'r' "COLSxROWS", for 'm' the label
    unsigned Line = 0;   // line of the trace it came from (1-based)
};

struct Cast {
    bool fRaw = false; // a raw byte file: one 'o' event, no size of its own
    unsigned Width = 0, Height = 0;
    std::vector<CastEvent> Events;
    // Set when the last line was cut short and left out: what to tell.
    std::string Warning;
};

// Parses a trace; on failure returns false with a message that names the
// line ("line 3: ...").
bool ParseTrace(std::string_view text, Cast& cast, std::string& error);
// Reads and parses a file; messages start with the file's name.
bool ReadTrace(const std::string& path, Cast& cast, std::string& error);

// "COLSxROWS" with both in 1..9999.
bool ParseSize(std::string_view text, unsigned& columns, unsigned& rows);

// Appends s as a JSON string literal (with the quotes).
void AppendJsonString(std::string& out, std::string_view s);

// Writes a cast as a session goes: the header first, then one line per
// event. Output that ends inside a UTF-8 sequence keeps the tail for the
// next event, so that no character is split between two events; bytes that
// are not UTF-8 become U+FFFD. The first event that cannot be written whole
// (a full disk, a file-size limit) ends the recording: the file is cut back
// to the last whole event, so that it still reads back, and nothing more is
// written.
class CastWriter {
  public:
    CastWriter() = default;
    ~CastWriter();
    CastWriter(const CastWriter&) = delete;
    CastWriter& operator=(const CastWriter&) = delete;

    // Opens path for writing and writes the header; false with a message on
    // failure.
    bool Open(const std::string& path, unsigned width, unsigned height, std::string& error);
    // Each records an event; false once the recording has stopped (from the
    // call whose event could not be written on), Failure() saying why.
    bool Output(uint64_t timeUs, const void* pBytes, size_t count);
    bool Resize(uint64_t timeUs, unsigned width, unsigned height);
    bool Marker(uint64_t timeUs, std::string_view label);
    // Closes; false if the recording stopped early or the close failed.
    bool Close(std::string& error);
    bool Failed() const { return fFailed_; }
    const std::string& Failure() const { return failure_; }

    // The same lines, into a string (tests, and a writer with no file).
    static std::string Header(unsigned width, unsigned height, int64_t timestamp);
    static std::string EventLine(uint64_t timeUs, char code, std::string_view data);

  private:
    bool Emit(uint64_t timeUs, const std::string& line);
    bool Emit(const std::string& line);

    int fd_ = -1;
    std::string path_;
    std::string pending_;    // an incomplete UTF-8 sequence from the last output
    uint64_t committed_ = 0; // bytes of whole lines in the file
    bool fFailed_ = false;
    std::string failure_;
    uint64_t lastTimeUs_ = 0;
};

// Turns bytes into valid UTF-8, replacing what is not with U+FFFD; the
// incomplete sequence at the end (if fFinal is false) is left in tail.
std::string SanitizeUtf8(std::string_view bytes, bool fFinal, std::string& tail);

} // namespace host
