// Enough of the telnet protocol for the ordinary telnet client on a TCP
// session, while a raw client (socat, nc) that never sends IAC keeps a plain
// byte stream.
//
// At the start the host offers WILL ECHO and WILL SUPPRESS-GO-AHEAD (the
// client stops echoing and sends every key as typed) and DO NAWS (it tells
// its window's size, and again on every change). What the client sends is
// stripped of commands and negotiation, also when they are cut between two
// reads; an option the host did not offer is refused once. Once the client
// has spoken telnet, CR NUL and CR LF arrive as the CR they stand for and a
// data byte 0xFF goes out doubled. A raw client sees the nine bytes of the
// offer before the session's first clear of its screen, and nothing else.
#pragma once

#include "host/linepd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host {

// IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD, IAC DO NAWS.
extern const char kTelnetOffer[9];

// The client's side of the conversation, byte by byte.
class TelnetParser {
  public:
    // Appends the data bytes of [p, p + n) to data and the answers owed to
    // the client to replies.
    void Feed(const uint8_t* p, size_t n, std::string& data, std::string& replies);
    // The client has sent at least one telnet command.
    bool Spoken() const { return fSpoken_; }
    // The window size the client last told (NAWS), once per change; false
    // when there is no news.
    bool TakeWindowSize(unsigned& columns, unsigned& rows);

    // Appends [p, p + n) to out as telnet data (0xFF doubled).
    static void Escape(const uint8_t* p, size_t n, std::string& out);

  private:
    enum class State { Data, Cr, Iac, Option, Sub, SubIac };
    void Negotiate(uint8_t verb, uint8_t option, std::string& replies);
    void EndSub();

    State state_ = State::Data;
    uint8_t verb_ = 0;
    std::string sub_;          // a subnegotiation's bytes, IAC IAC undone
    uint8_t refused_[32] = {}; // per option: a refusal sent (bit 0: WONT, bit 1: DONT)
    bool fSpoken_ = false;
    bool fSizeNews_ = false;
    unsigned columns_ = 0, rows_ = 0;
};

// A line that speaks telnet over inner: the offer is written at once;
// onWindow runs on the reading thread with every new window size.
std::unique_ptr<Line> MakeTelnetLine(std::unique_ptr<Line> inner,
                                     std::function<void(unsigned columns, unsigned rows)> onWindow);

} // namespace host
