// libFuzzer target: a child's output for the host's console (the live screen
// on libvterm's state layer and the record the driver reads), with resizes
// and updates at points the input chooses. After every update the record
// must be well formed and show what the live screen shows; a violated
// invariant ends the run like a sanitizer report does. The same output also
// goes to two live screens of their own, one putting runs of text into its
// cells itself and one leaving all to libvterm: after every step both must
// show the same cells with the cursor in the same place. That holds for
// output in well-formed UTF-8; for the rest libvterm itself shows broken
// sequences differently by where its writes end, and only memory safety is
// asked.
//
// Input: a sequence of steps, each one byte then its data. Byte % 4 == 0:
// resize to one of a few sizes; 1: an update; otherwise the next byte / 4
// bytes of output (at least one).
#include "host/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class NullSink : public host::ConsoleSink {
  public:
    NTSTATUS WriteRegion(WDWRITEREGION&) override { return STATUS_SUCCESS; }
    NTSTATUS Scroll(WDSCROLL&) override { return STATUS_SUCCESS; }
    NTSTATUS Beep(WDBEEP&) override { return STATUS_SUCCESS; }
    NTSTATUS SetInformation(WDSETINFORMATION&) override { return STATUS_SUCCESS; }
};

constexpr unsigned kSizes[][2] = {{80, 24}, {40, 10}, {80, 25}, {100, 30}, {132, 48}, {1, 1}};

[[noreturn]] void Violated(const std::string& what) {
    fprintf(stderr, "invariant violated: %s\n", what.c_str());
    abort();
}

void Check(host::Console& console) {
    const SCREENINFO& info = console.ScreenInfo();
    if ((unsigned)info.BufferWidth != console.PageColumns() ||
        (unsigned)info.BufferHeight != console.PageRows())
        Violated("the record's size is not the page's");
    for (unsigned y = 0; y < console.PageRows(); y++) {
        const SCREENROW& row = console.RecordRow(y);
        int total = 0;
        for (int i = 0; i < row.RunCount; i++)
            total += row.pRuns[i].Length;
        if (row.RunCount < 1 || total != info.BufferWidth)
            Violated("runs of row " + std::to_string(y) + " do not cover it");
        if (row.Left < 0 || row.Right > info.BufferWidth || row.Left > row.Right)
            Violated("extents of row " + std::to_string(y) + " out of the row");
        for (unsigned x = 0; x < console.PageColumns(); x++) {
            WCHAR ch;
            USHORT attribute;
            console.LiveCell(x, y, ch, attribute);
            if (row.pChars[x] != ch)
                Violated("cell " + std::to_string(x) + "," + std::to_string(y) +
                         " differs from the live screen");
        }
    }
}

// Whether bytes are well-formed UTF-8 (controls and sequences included).
bool WellFormed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        size_t length = c < 0x80                ? 1
                        : c >= 0xC2 && c < 0xE0 ? 2
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xF0 && c < 0xF5 ? 4
                                                : 0;
        if (length == 0 || i + length > n)
            return false;
        for (size_t k = 1; k < length; k++)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

WCHAR Plain(const uint32_t* pChars, void*) {
    return (WCHAR)pChars[0];
}

void Compare(const host::LiveScreen& fast, const host::LiveScreen& slow) {
    int fx, fy, sx, sy;
    fast.Cursor(fx, fy);
    slow.Cursor(sx, sy);
    if (fx != sx || fy != sy)
        Violated("the fast text path left libvterm's cursor elsewhere");
    for (unsigned y = 0; y < fast.Rows(); y++)
        for (unsigned x = 0; x < fast.Columns(); x++)
            if (fast.RowChars(y)[x] != slow.RowChars(y)[x] ||
                fast.RowPens(y)[x] != slow.RowPens(y)[x])
                Violated("the fast text path wrote cell " + std::to_string(x) + "," +
                         std::to_string(y) + " otherwise than libvterm");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t Size) {
    host::Console console(80, 24);
    NullSink sink;
    host::LiveScreen fast(80, 24, Plain, nullptr), slow(80, 24, Plain, nullptr);
    slow.SetFastText(false);
    std::string written; // every write's bytes, in order
    for (size_t at = 0; at < Size;) {
        const uint8_t op = pData[at++];
        if (op % 4 >= 2) {
            const size_t count = std::min<size_t>(std::max<size_t>(op / 4, 1), Size - at);
            written.append(reinterpret_cast<const char*>(pData + at), count);
            at += count;
        }
    }
    const bool fCompare =
        WellFormed(reinterpret_cast<const uint8_t*>(written.data()), written.size());
    size_t at = 0;
    while (at < Size) {
        uint8_t op = pData[at++];
        if (op % 4 == 0) {
            const unsigned* size = kSizes[(op / 4) % (sizeof kSizes / sizeof kSizes[0])];
            (void)console.Resize(size[0], size[1]);
            fast.Resize(size[0], size[1]);
            slow.Resize(size[0], size[1]);
        } else if (op % 4 == 1) {
            if (console.Update(sink) != STATUS_SUCCESS)
                Violated("an update to a sink that takes everything failed");
            Check(console);
        } else {
            size_t count = std::min<size_t>(std::max<size_t>(op / 4, 1), Size - at);
            console.Write(pData + at, count);
            (void)console.TakeInput();
            fast.Write(pData + at, count);
            slow.Write(pData + at, count);
            if (fast.TakeInput() != slow.TakeInput() && fCompare)
                Violated("the fast text path changed libvterm's answers");
            if (fCompare)
                Compare(fast, slow);
            at += count;
        }
    }
    if (console.Update(sink) != STATUS_SUCCESS)
        Violated("the last update failed");
    Check(console);
    return 0;
}
