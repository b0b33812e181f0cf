// What the fuzz targets of the session host's parsers do with one input,
// shared with the tests that replay inputs the fuzzers found. Each returns
// the violated expectations (empty when all held).
//
//   CastInput     the input as a recorded session: parsed; a trace that
//                 parses is written out again with the host's own writer and
//                 must parse back to the same events. Sizes and UTF-8
//                 cleaning see the input too.
//   AdapterInput  the input as bytes from a modern terminal, cut into reads
//                 where the input says: keys become scan codes, device
//                 attribute answers are taken apart; the same bytes as
//                 driver output through the output adapter (bold as it is
//                 and turned around), and as a TCP client's bytes through
//                 the telnet parser. No control key is typed but for a C0 or
//                 DEL byte of the input.
#pragma once

#include "host/adapter.h"
#include "host/cast.h"
#include "host/telnet.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string CastInput(const uint8_t* pData, size_t Size) {
    std::string_view Text(reinterpret_cast<const char*>(pData), Size);
    std::string Violations;
    unsigned Columns, Rows;
    if (host::ParseSize(Text, Columns, Rows) &&
        (Columns == 0 || Rows == 0 || Columns > 9999 || Rows > 9999))
        Violations += "ParseSize accepted a size outside 1..9999\n";
    std::string Tail;
    (void)host::SanitizeUtf8(Text, Size % 2 == 0, Tail);

    host::Cast First;
    std::string Error;
    if (!host::ParseTrace(Text, First, Error) || First.fRaw)
        return Violations;
    std::string Again = host::CastWriter::Header(First.Width, First.Height, 0);
    for (const host::CastEvent& Event : First.Events)
        Again += host::CastWriter::EventLine(Event.TimeUs, Event.Code, Event.Data);
    host::Cast Second;
    if (!host::ParseTrace(Again, Second, Error))
        return Violations + "a trace written again does not parse: " + Error + "\n";
    if (Second.Width != First.Width || Second.Height != First.Height ||
        Second.Events.size() != First.Events.size())
        return Violations + "a trace written again has another header or event count\n";
    for (size_t k = 0; k < First.Events.size(); k++) {
        const host::CastEvent &A = First.Events[k], &B = Second.Events[k];
        if (A.TimeUs != B.TimeUs || A.Code != B.Code || A.Data != B.Data)
            Violations += "event " + std::to_string(k) + " differs after writing it again\n";
    }
    return Violations;
}

inline std::string AdapterInput(const uint8_t* pData, size_t Size) {
    if (Size == 0)
        return {};
    // The first byte says where the reads are cut.
    size_t Step = 1 + pData[0] % 32;
    const uint8_t* p = pData + 1;
    size_t n = Size - 1;
    host::InputAdapter Input;
    host::OutputAdapter Output, Modern;
    Modern.ShowBrightAsBold(true);
    host::TelnetParser Telnet;
    std::string ScanCodes, Glyphs, ModernGlyphs, TelnetData, TelnetReplies;
    for (size_t At = 0; At < n; At += Step) {
        size_t Count = std::min(Step, n - At);
        Input.Translate(p + At, Count, ScanCodes);
        Output.Rewrite(p + At, Count, Glyphs);
        Modern.Rewrite(p + At, Count, ModernGlyphs);
        Telnet.Feed(p + At, Count, TelnetData, TelnetReplies);
        unsigned Columns, Rows;
        (void)Telnet.TakeWindowSize(Columns, Rows);
    }
    (void)Input.HasRectangles();
    std::string Violations;
    // A client that never sends IAC is a raw one: its bytes pass unchanged.
    if (std::find(p, p + n, 0xFF) == p + n &&
        (TelnetData != std::string(reinterpret_cast<const char*>(p), n) || !TelnetReplies.empty()))
        Violations += "bytes without IAC did not pass the telnet parser unchanged\n";
    // Every key goes down and comes up again: as many releases as presses.
    size_t Presses = 0, Releases = 0;
    for (size_t k = 0; k < ScanCodes.size(); k++) {
        unsigned char Code = (unsigned char)ScanCodes[k];
        if (Code == 0xE0 || Code == 0xE1)
            continue;
        (Code & 0x80 ? Releases : Presses)++;
    }
    if (Presses != Releases)
        Violations +=
            std::to_string(Presses) + " presses but " + std::to_string(Releases) + " releases\n";
    // A control key (Escape, Enter, Tab, Backspace, anything with Ctrl) is
    // typed only for a C0 or DEL byte, or a known sequence, which begins
    // with one (ESC): never for bytes of text or malformed UTF-8.
    size_t Controls = 0, ControlBytes = 0;
    bool fCtrl = false, fE0 = false;
    for (unsigned char Code : ScanCodes) {
        if (Code == 0xE0 || Code == 0xE1) {
            fE0 = true;
            continue;
        }
        const bool fPrefixed = fE0;
        fE0 = false;
        if (Code == 0x1D || Code == 0x9D) { // either Ctrl key
            fCtrl = Code == 0x1D;
            continue;
        }
        if (Code & 0x80 || Code == 0x2A || Code == 0x36 || Code == 0x38)
            continue; // releases and the other modifiers
        const bool fControlKey =
            !fPrefixed && (Code == 0x01 || Code == 0x0E || Code == 0x0F || Code == 0x1C);
        if (fCtrl || fControlKey || (fPrefixed && Code == 0x1C))
            Controls++;
    }
    for (size_t k = 0; k < n; k++)
        if (p[k] < 0x20 || p[k] == 0x7F)
            ControlBytes++;
    if (Controls > ControlBytes)
        Violations += std::to_string(Controls) + " control keys typed for " +
                      std::to_string(ControlBytes) + " C0 and DEL bytes\n";
    return Violations;
}

} // namespace fuzz
