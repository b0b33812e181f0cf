// The modern-terminal adapter: a modern terminal's keys become scan codes
// (and, through the keyboard map and libvterm, the same bytes for the
// child); the driver's code-page output becomes UTF-8 glyphs, control
// sequences untouched; detection from the device attributes.
#include "host/adapter.h"
#include "host/keymap.h"
#include "host/rewriter.h"
#include "rt/rt.h"
#include "support/host_keys.h"
#include "support/host_pd.h"

#include <gtest/gtest.h>

namespace {

using hosttest::Printable;

// Passes the whole string as one read to a new adapter, so no state carries over from an earlier
// case and whatever is still open at the end has to be settled within that read. That is why a
// lone ESC comes out as the Escape key (01 81) without a second call.
std::string ToScanCodes(const std::string& typed) {
    host::InputAdapter adapter;
    std::string scan;
    adapter.Translate((const uint8_t*)typed.data(), typed.size(), scan);
    return scan;
}

// The output twin of ToScanCodes: one new adapter and one write, so only what Rewrite appends
// during that single call is seen. Splitting a stream over several writes has a test of its own
// further down.
std::string ToTerminal(const std::string& driverBytes) {
    host::OutputAdapter adapter;
    std::string out;
    adapter.Rewrite((const uint8_t*)driverBytes.data(), driverBytes.size(), out);
    return out;
}

// The strings are built from plain literals, which stop at the first NUL. A case that needs a NUL
// must give its length, as the Ctrl+Space row does with std::string(1, '\0').
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// The code page is process-wide state that the expected bytes depend on: the same 0x80 gives
// different glyphs under 437 and 1252. It is therefore set before each test and put back
// afterwards, because one test switches to 1252.
class HostAdapter : public ::testing::Test {
  protected:
    // A failed ASSERT here makes gtest skip the test body, so no table is compared under the wrong
    // code page.
    void SetUp() override { ASSERT_TRUE(rt::SetCodePage(437)); }
    void TearDown() override { ASSERT_TRUE(rt::SetCodePage(437)); }
};

// A release is the press code with 0x80 added, and an extended key repeats its E0 prefix on both.
// Modifiers wrap the key and come up in reverse order, so "A" is 2a 1e 9e aa: Shift down, key
// down, key up, Shift up. With all three modifiers the order down is Ctrl, Alt, Shift.
TEST_F(HostAdapter, KeysBecomeScanCodePressesAndReleases) {
    // The second parameter of a cursor or editing sequence is one plus the sum of Shift 1, Alt 2
    // and Ctrl 4, so 5 is Ctrl and 8 is all three. A character beyond ASCII is typed as its
    // decimal code-page number on the keypad with Alt held: e acute is 0x82, or 130, giving 38
    // (Alt), 4f cf (1), 51 d1 (3), 52 d2 (0), b8. A character the code page lacks types nothing.
    const Case cases[] = {
        {"letter", "a", "\x1e\x9e"},
        {"capital", "A", "\x2a\x1e\x9e\xaa"},
        {"shifted symbol", "~", "\x2a\x29\xa9\xaa"},
        {"word", "ls", "\x26\xa6\x1f\x9f"},
        {"space", " ", "\x39\xb9"},
        {"enter", "\r", "\x1c\x9c"},
        {"backspace", "\x7f", "\x0e\x8e"},
        {"ctrl h", "\x08", "\x1d\x23\xa3\x9d"},
        {"tab", "\t", "\x0f\x8f"},
        {"ctrl c", "\x03", "\x1d\x2e\xae\x9d"},
        {"ctrl j", "\n", "\x1d\x24\xa4\x9d"},
        {"ctrl space", std::string(1, '\0'), "\x1d\x39\xb9\x9d"},
        {"ctrl backslash, ], ^, _", "\x1c\x1d\x1e\x1f",
         "\x1d\x2b\xab\x9d\x1d\x1b\x9b\x9d\x1d\x07\x87\x9d\x1d\x0c\x8c\x9d"},
        {"lone escape", "\x1b", "\x01\x81"},
        {"escape twice", "\x1b\x1b", "\x01\x81\x01\x81"},
        {"escape then a key sequence", "\x1b\x1b[A", "\x01\x81\xe0\x48\xe0\xc8"},
        {"alt letter", "\x1bx", "\x38\x2d\xad\xb8"},
        {"alt capital", "\x1bX", "\x38\x2a\x2d\xad\xaa\xb8"},
        {"alt ctrl letter", "\x1b\x03", "\x1d\x38\x2e\xae\xb8\x9d"},
        {"alt backspace", "\x1b\x7f", "\x38\x0e\x8e\xb8"},
        {"cut-off CSI is alt [", "\x1b[", "\x38\x1a\x9a\xb8"},
        {"cut-off SS3 is alt O", "\x1bO", "\x38\x2a\x18\x98\xaa\xb8"},
        // cursor and editing keys, both cursor modes
        {"up", "\x1b[A", "\xe0\x48\xe0\xc8"},
        {"up, application mode", "\x1bOA", "\xe0\x48\xe0\xc8"},
        {"down right left", "\x1b[B\x1b[C\x1b[D",
         "\xe0\x50\xe0\xd0\xe0\x4d\xe0\xcd\xe0\x4b\xe0\xcb"},
        {"ctrl up", "\x1b[1;5A", "\x1d\xe0\x48\xe0\xc8\x9d"},
        {"shift left", "\x1b[1;2D", "\x2a\xe0\x4b\xe0\xcb\xaa"},
        {"alt right", "\x1b[1;3C", "\x38\xe0\x4d\xe0\xcd\xb8"},
        {"ctrl shift alt down", "\x1b[1;8B", "\x1d\x38\x2a\xe0\x50\xe0\xd0\xaa\xb8\x9d"},
        {"home end", "\x1b[H\x1b[F", "\xe0\x47\xe0\xc7\xe0\x4f\xe0\xcf"},
        {"home end, vt220 style", "\x1b[1~\x1b[4~", "\xe0\x47\xe0\xc7\xe0\x4f\xe0\xcf"},
        {"home end, application mode", "\x1bOH\x1bOF", "\xe0\x47\xe0\xc7\xe0\x4f\xe0\xcf"},
        {"insert delete", "\x1b[2~\x1b[3~", "\xe0\x52\xe0\xd2\xe0\x53\xe0\xd3"},
        {"ctrl delete", "\x1b[3;5~", "\x1d\xe0\x53\xe0\xd3\x9d"},
        {"page up down", "\x1b[5~\x1b[6~", "\xe0\x49\xe0\xc9\xe0\x51\xe0\xd1"},
        {"back tab", "\x1b[Z", "\x2a\x0f\x8f\xaa"},
        // function keys
        {"F1 as PF1", "\x1bOP", "\x3b\xbb"},
        {"F1 to F4, vt220 style", "\x1b[11~\x1b[14~", "\x3b\xbb\x3e\xbe"},
        {"F5", "\x1b[15~", "\x3f\xbf"},
        {"F6 to F10", "\x1b[17~\x1b[21~", "\x40\xc0\x44\xc4"},
        {"F11 F12", "\x1b[23~\x1b[24~", "\x57\xd7\x58\xd8"},
        {"shift F5", "\x1b[15;2~", "\x2a\x3f\xbf\xaa"},
        {"ctrl F1", "\x1b[1;5P", "\x1d\x3b\xbb\x9d"},
        // application keypad
        {"keypad enter", "\x1bOM", "\xe0\x1c\xe0\x9c"},
        {"keypad 0 and 9", "\x1bOp\x1bOy", "\x52\xd2\x49\xc9"},
        {"keypad operators", "\x1bOj\x1bOm\x1bOo", "\x37\xb7\x4a\xca\xe0\x35\xe0\xb5"},
        // characters beyond ASCII: Alt + keypad digits of the code-page byte
        {"e acute is 130", "\xc3\xa9", "\x38\x4f\xcf\x51\xd1\x52\xd2\xb8"},
        {"box line is 196", "\xe2\x94\x80", "\x38\x4f\xcf\x49\xc9\x4d\xcd\xb8"},
        {"smiley is 1", "\xe2\x98\xba", "\x38\x4f\xcf\xb8"},
        // nothing to type
        {"euro is not in 437", "\xe2\x82\xac", ""},
        {"device attributes answer", "\x1b[?64;1;2;6;9;15;18;21;22;28c", ""},
        {"answer between keys", "a\x1b[?1;2cb", "\x1e\x9e\x30\xb0"},
        {"paste bracket", "\x1b[200~", ""},
        {"F13", "\x1b[25~", ""},
        {"secondary attributes", "\x1b[>41;354;0c", ""},
        {"stray continuation byte", "\x80z", "\x2c\xac"},
        {"bad lead byte", "\xff", ""},
        {"truncated character then ASCII", "\xc3z", "\x2c\xac"},
    };
    for (const Case& c : cases) {
        const std::string got = ToScanCodes(c.in);
        // Both sides go through Printable, so a mismatch shows readable text instead of raw
        // control bytes.
        EXPECT_EQ(Printable(got), Printable(c.out))
            << c.name << ": typed \"" << Printable(c.in) << "\"";
    }
}

// Far-end bytes that must not become the keys they resemble: UTF-8 outside
// its shortest form, and control sequences too long, broken or cut, which a
// terminal's parser swallows up to their final byte.
TEST_F(HostAdapter, MalformedInputTypesNoKeyItDoesNotSpell) {
    // unmapped is the expected count of input that typed nothing. Ill-formed UTF-8 counts by the
    // byte when no byte can start or continue a character (C0 83 gives 2), but a valid beginning
    // that breaks off counts once: E2 94 03 gives 1, and the 03 is then read afresh as Ctrl+C. A
    // dropped control sequence counts once, whatever its length.
    struct Row {
        const char* name;
        std::string in;
        std::string out;
        uint64_t unmapped;
    };
    // 1,048,576 digits, far more than a parameter can hold. The parser must keep swallowing up to
    // the final "A" and count one lost sequence; giving up midway would type the remaining sevens
    // as keys.
    const std::string digits(1 << 20, '7');
    // The limits are tested on both sides. "1;5" plus 30 semicolons makes exactly 32 parameters
    // and is still Ctrl+Up, while 40 semicolons make 41 and type nothing. 65535 is accepted as a
    // modifier: less one it is 65534, whose low three bits are Alt and Ctrl without Shift, hence
    // 1d 38 around the key. A CR inside a sequence is typed at once, so its 1c 9c comes before the
    // key that the sequence ends up as.
    const Row rows[] = {
        // overlong forms of controls and of ASCII, never ^C, ESC, CR or NUL
        {"C0 83 is no ^C", "\xc0\x83", "", 2},
        {"C0 9B is no ESC", "\xc0\x9b[A", "\x1a\x9a\x2a\x1e\x9e\xaa", 2},
        {"C0 8D is no CR", "\xc0\x8d", "", 2},
        {"C0 80 is no NUL", "\xc0\x80", "", 2},
        {"C1 81 is no A", "\xc1\x81", "", 2},
        {"three-byte overlong ^C", "\xe0\x80\x83", "", 3},
        {"four-byte overlong ^C", "\xf0\x80\x80\x83", "", 4},
        {"surrogate", "\xed\xa0\x80", "", 3},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "", 4},
        {"leads F5 to FF", "\xf5\xf8\xfe\xff", "", 4},
        {"broken character, then the byte read afresh", "\xe2\x94\x03", "\x1d\x2e\xae\x9d", 1},
        {"shortest forms still type", "\xc3\xa9\xe2\x94\x80",
         "\x38\x4f\xcf\x51\xd1\x52\xd2\xb8\x38\x4f\xcf\x49\xc9\x4d\xcd\xb8", 0},
        {"last valid four-byte lead", "\xf4\x8f\xbf\xbf", "", 1}, // U+10FFFF: not in 437
        // control sequences
        {"a megabyte of digits is no key", "\x1b[" + digits + "A", "", 1},
        {"too many parameters", "\x1b[" + std::string(40, ';') + "1A", "", 1},
        {"thirty-two parameters are kept", "\x1b[1;5" + std::string(30, ';') + "A",
         "\x1d\xe0\x48\xe0\xc8\x9d", 0},
        {"a parameter past 65535 is no key", "\x1b[1;65536A", "", 1},
        {"65535 is a parameter", "\x1b[1;65535A", "\x1d\x38\xe0\x48\xe0\xc8\xb8\x9d", 0},
        {"sub-parameters", "\x1b[1:5A", "", 1},
        {"marker after a parameter", "\x1b[1?A", "", 1},
        {"intermediate then digits", "\x1b[ 1A", "", 1},
        {"CR inside acts and the sequence goes on", "\x1b[1;\r5A",
         "\x1c\x9c\x1d\xe0\x48\xe0\xc8\x9d", 0},
        {"DEL inside is ignored", "\x1b[1\x7f;5A", "\x1d\xe0\x48\xe0\xc8\x9d", 0},
        {"CAN cancels and is typed", "\x1b[12\x18x", "\x1d\x2d\xad\x9d\x2d\xad", 1},
        {"ESC starts another", "\x1b[12\x1b[B", "\xe0\x50\xe0\xd0", 1},
        {"non-ASCII breaks it and is text", "\x1b[1\xc3\xa9", "\x38\x4f\xcf\x51\xd1\x52\xd2\xb8",
         1},
        {"SS3 with a control is Alt O, then the control", "\x1bO\r",
         "\x38\x2a\x18\x98\xaa\xb8\x1c\x9c", 0},
    };
    for (const Row& r : rows) {
        // Built here and not through ToScanCodes, because the count has to be read from the same
        // adapter after the translation.
        host::InputAdapter adapter;
        std::string scan;
        adapter.Translate((const uint8_t*)r.in.data(), r.in.size(), scan);
        EXPECT_EQ(Printable(scan), Printable(r.out)) << r.name;
        EXPECT_EQ(adapter.Unmapped(), r.unmapped) << r.name;
    }
}

// A sequence goes on across reads wherever they are cut after "ESC [" and
// something more, however long it is.
TEST_F(HostAdapter, SequencesGoOnAcrossReads) {
    host::InputAdapter adapter;
    std::string scan;
    // All reads go to one adapter in this order. The first three are one sequence in pieces; the
    // last two show the exception, where a read ending right after "ESC [" is settled as a key and
    // the "B" that follows is an ordinary capital.
    std::vector<std::string> reads = {"\x1b[0", ";5", "A", "\x1b[", "B"};
    // Each insertion goes right behind the first read, so a million zeros land between "ESC [0"
    // and ";5". The first parameter is still zero after all of them, so the sequence must end as
    // Ctrl+Up: length alone may not make it invalid, only a value that is too large.
    for (int i = 0; i < 1000; ++i)
        reads.insert(reads.begin() + 1, std::string(1000, '0'));
    for (const std::string& read : reads)
        adapter.Translate((const uint8_t*)read.data(), read.size(), scan);
    // Ctrl + Up; then "ESC [" at the end of a read is Alt + '['.
    EXPECT_EQ(Printable(scan),
              Printable("\x1d\xe0\x48\xe0\xc8\x9d\x38\x1a\x9a\xb8\x2a\x30\xb0\xaa"));
    EXPECT_EQ(adapter.Unmapped(), 0u);
    scan.clear();
    // Both starts are exactly three bytes long, which is the length passed below. The third byte
    // then picks the tail, fed one byte per read: "1" goes on as Ctrl+Down, "?" as a device
    // attributes answer.
    for (const char* start : {"\x1b[1", "\x1b[?"}) {
        adapter.Translate((const uint8_t*)start, 3, scan);
        for (const char* p = start[2] == '1' ? ";5B" : "64;28c"; *p; ++p)
            adapter.Translate((const uint8_t*)p, 1, scan);
    }
    // Only Ctrl+Down shows up, since an answer types nothing. Its effect is visible in
    // HasRectangles, set by the parameter 28.
    EXPECT_EQ(Printable(scan), Printable("\x1d\xe0\x50\xe0\xd0\x9d"));
    EXPECT_TRUE(adapter.HasRectangles());
}

TEST_F(HostAdapter, PiecesOfCharactersAndAnswersWaitForTheNextRead) {
    host::InputAdapter adapter;
    std::string scan;
    // The cuts fall between the two bytes of e acute and inside the parameter list of an answer.
    // The final "x" shows that the adapter is back to plain typing after the answer ends; were it
    // still waiting, 2d ad would be missing.
    const std::string pieces[] = {"\xc3", "\xa9", "\x1b[?64;1;2", ";28c", "x"};
    for (const std::string& piece : pieces)
        adapter.Translate((const uint8_t*)piece.data(), piece.size(), scan);
    EXPECT_EQ(Printable(scan), Printable("\x38\x4f\xcf\x51\xd1\x52\xd2\xb8\x2d\xad"));
    EXPECT_TRUE(adapter.HasDeviceAttributes());
    EXPECT_TRUE(adapter.HasRectangles());
    EXPECT_EQ(adapter.Unmapped(), 0u);
}

TEST_F(HostAdapter, CountsWhatBecameNoKey) {
    host::InputAdapter adapter;
    std::string scan;
    const std::string typed = "\xe2\x82\xac\x1b[200~\xff";
    adapter.Translate((const uint8_t*)typed.data(), typed.size(), scan);
    EXPECT_EQ(scan, "");
    // One each for the euro sign, which 437 lacks, the paste bracket, which is well formed but no
    // key, and the byte FF. The three bytes of the euro sign count as one character.
    EXPECT_EQ(adapter.Unmapped(), 3u);
}

// The whole road of a key: the terminal's bytes through the adapter, the
// driver's records, the keyboard map and libvterm, to what the child reads.
TEST_F(HostAdapter, KeysReachTheChildAsTheTerminalSentThem) {
    // childSetup is what the child writes to its terminal before anything is typed. With "ESC
    // [?1h" it asks for application cursor keys, so an Up typed as "ESC [A" must reach it as "ESC
    // OA": the bytes follow the child's mode, not the far terminal's.
    struct RoundTrip {
        const char* name;
        std::string childSetup;
        std::string typed;
        std::string childReads;
    };
    // The control-character row gives its length, 9, and appends the NUL separately, because a NUL
    // inside a plain literal would end the string there.
    const RoundTrip cases[] = {
        {"text", "", "Hello, World! 42 ~`|\\{}\"'<>?", "Hello, World! 42 ~`|\\{}\"'<>?"},
        {"enter, backspace, tab", "", "\r\x7f\t", "\r\x7f\t"},
        {"control characters", "", std::string("\x01\x03\x08\n\x1a\x1c\x1d\x1e\x1f", 9) + '\0',
         std::string("\x01\x03\x08\n\x1a\x1c\x1d\x1e\x1f", 9) + '\0'},
        {"escape", "", "\x1b", "\x1b"},
        {"alt letter", "",
         "\x1b"
         "f",
         "\x1b"
         "f"},
        {"cursor keys", "", "\x1b[A\x1b[B\x1b[C\x1b[D", "\x1b[A\x1b[B\x1b[C\x1b[D"},
        {"cursor keys for an application", "\x1b[?1h", "\x1b[A\x1b[D", "\x1bOA\x1bOD"},
        {"modified cursor keys", "", "\x1b[1;5C\x1b[1;2A", "\x1b[1;5C\x1b[1;2A"},
        {"editing keys", "", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1b[F"},
        {"function keys", "", "\x1bOP\x1bOS\x1b[15~\x1b[24~", "\x1bOP\x1bOS\x1b[15~\x1b[24~"},
        {"back tab", "", "\x1b[Z", "\x1b[Z"},
        {"accented letters", "", "\xc3\xa9\xc3\xbc\xc3\x85", "\xc3\xa9\xc3\xbc\xc3\x85"},
    };
    for (const RoundTrip& c : cases) {
        host::KeyMap map;
        hosttest::VtermKeys vt;
        vt.ChildWrites(c.childSetup);
        // Drops anything the setup itself made the terminal send, so that only bytes caused by
        // keys are compared.
        vt.Bytes().clear();
        // One map takes all records of a case in order, because a modifier's press and release are
        // records of their own and have to affect the keys between them.
        for (const KEYBOARD_INPUT_DATA& record : hosttest::Records(ToScanCodes(c.typed)))
            map.Feed(record, vt);
        EXPECT_EQ(Printable(vt.Bytes()), Printable(c.childReads)) << c.name;
    }
}

TEST_F(HostAdapter, OutputGlyphsBecomeUtf8AndSequencesPassUnchanged) {
    // A fill is "character;top;left;bottom;right$x". Character 130 is e acute, U+00E9, so within
    // Latin-1 the sequence stays and only the number becomes 233. Character 196 is a box line
    // outside Latin-1, so 2;3;3;5 is written out as three glyphs at column 3 of rows 2 and 3,
    // between ESC 7 and ESC 8, which save and restore the cursor. With top 5 below bottom 3 the
    // fill is empty and passes as it is. Literals are split after "\x1b" because a hex escape
    // would take a following "7" or "b" as another digit.
    const Case cases[] = {
        {"ASCII", "plain text", "plain text"},
        {"code-page letters",
         "caf\x82 \x81"
         "ber",
         "caf\xc3\xa9 \xc3\xbc"
         "ber"},
        {"box drawing", "\xc9\xcd\xbb", "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97"},
        {"block and shade", "\xdb\xb0", "\xe2\x96\x88\xe2\x96\x91"},
        {"glyph control bytes", "\x01\x0e\x18\x7f",
         "\xe2\x98\xba\xe2\x99\xab\xe2\x86\x91\xe2\x8c\x82"},
        {"controls the terminal acts on", "\r\n\b\t\x07", "\r\n\b\t\x07"},
        {"monitor form BEL", "\x1b\x07", "\xe2\x80\xa2"},
        {"monitor form ESC", "\x1b\x1b", "\xe2\x86\x90"},
        {"monitor form CR LF", "\x1b\r\x1b\n", "\xe2\x99\xaa\xe2\x97\x99"},
        {"monitor form DC3 and its DC1", "\x1b\x13\x1b\x13\x11x",
         "\xe2\x80\xbc\xe2\x80\xbc"
         "x"},
        {"a DC1 of its own", "\x11", "\x11"},
        {"cursor position", "\x1b[12;40H\x82", "\x1b[12;40H\xc3\xa9"},
        {"rendition", "\x1b[0;1;5;7m\xb0", "\x1b[0;1;5;7m\xe2\x96\x91"},
        {"private modes", "\x1b[?7l\x1b[?25h", "\x1b[?7l\x1b[?25h"},
        {"setup string", "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r",
         "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r"},
        {"page size", "\x1b[24t\x1b[80$|", "\x1b[24t\x1b[80$|"},
        {"rectangle copy", "\x1b[2;1;24;80;;1;1;;$v", "\x1b[2;1;24;80;;1;1;;$v"},
        {"two-byte escapes",
         "\x1b"
         "7\x1b(B\x1b#8",
         "\x1b"
         "7\x1b(B\x1b#8"},
        {"strings keep their bytes", "\x1bP1$r\x82\x1b\\\x1b]0;\x82\x07",
         "\x1bP1$r\x82\x1b\\\x1b]0;\x82\x07"},
        {"a cancelled sequence", "\x1b[1;\x18\x82", "\x1b[1;\x18\xc3\xa9"},
        // rectangle fills
        {"fill with blanks", "\x1b[32;1;1;24;80$x", "\x1b[32;1;1;24;80$x"},
        {"fill with a letter", "\x1b[65;1;1;1;17$x", "\x1b[65;1;1;1;17$x"},
        {"fill with a Latin-1 glyph names it", "\x1b[130;2;3;4;5$x", "\x1b[233;2;3;4;5$x"},
        {"fill with a box line writes it out", "\x1b[196;2;3;3;5$x",
         "\x1b"
         "7\x1b[2;3H\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\x1b[3;"
         "3H\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\x1b"
         "8"},
        {"fill with a glyph control byte", "\x1b[1;1;1;1;2$x",
         "\x1b"
         "7\x1b[1;1H\xe2\x98\xba\xe2\x98\xba\x1b"
         "8"},
        {"malformed fill passes", "\x1b[196;2;3$x", "\x1b[196;2;3$x"},
        {"empty fill passes", "\x1b[196;5;3;4;5$x", "\x1b[196;5;3;4;5$x"},
    };
    for (const Case& c : cases) {
        const std::string got = ToTerminal(c.in);
        EXPECT_EQ(Printable(got), Printable(c.out))
            << c.name << ": driver sent \"" << Printable(c.in) << "\"";
    }
}

// Buffers end where they fill up, inside a sequence as often as not: the
// output must not depend on where the driver's writes were cut.
TEST_F(HostAdapter, OutputDoesNotDependOnWhereWritesAreCut) {
    // Mixes the forms that need memory across writes: control sequences, ESC with a control byte,
    // the DC3 form with its DC1, fills of both kinds, and a device control string whose 82 must
    // stay a raw byte.
    const std::string stream =
        "\x1b[?3l\x1b[2J\x1b[1;1H\xc9\xcd\xcd\xbb\x1b\x07\x1b\x13\x11\x1b[196;2;3;3;5$x"
        "caf\x82\x1b[130;1;1;1;20$x\x1bP1$r\x82\x1b\\\x1b[0;7m\x01\x1b\x1b\x1b(B\x7f\x1b[m";
    // The uncut result is the yardstick, so this test shows only that cutting changes nothing.
    // Whether the result itself is right is left to the table in the test before.
    const std::string whole = ToTerminal(stream);
    // Runs from 1 to size - 1, so both pieces always hold at least one byte and each inner
    // position is tried once, with a new adapter each time.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        host::OutputAdapter adapter;
        std::string out;
        adapter.Rewrite((const uint8_t*)stream.data(), cut, out);
        adapter.Rewrite((const uint8_t*)stream.data() + cut, stream.size() - cut, out);
        ASSERT_EQ(Printable(out), Printable(whole)) << "cut after byte " << cut;
    }
}

TEST_F(HostAdapter, GlyphsFollowTheCodePage) {
    // Must come before the adapters are made and used below. TearDown puts 437 back even if an
    // assertion ends the test early.
    ASSERT_TRUE(rt::SetCodePage(1252));
    // In 1252 the euro sign is byte 128 but U+20AC, outside Latin-1, so its fill is written out; e
    // acute is 233 in both, so its fill stays as it was. Control bytes have no glyphs here: a bare
    // 01 passes through, and the ESC BEL form, which asks for a glyph, yields "?".
    const Case cases[] = {
        {"euro and e acute", "\x80\xe9", "\xe2\x82\xac\xc3\xa9"},
        {"no glyphs for controls", "\x01", "\x01"},
        {"monitor form without a glyph", "\x1b\x07", "?"},
        {"a Latin-1 fill names itself", "\x1b[233;1;1;1;20$x", "\x1b[233;1;1;1;20$x"},
        {"a fill outside Latin-1 is written out", "\x1b[128;1;1;1;2$x",
         "\x1b"
         "7\x1b[1;1H\xe2\x82\xac\xe2\x82\xac\x1b"
         "8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Printable(ToTerminal(c.in)), Printable(c.out)) << c.name;
}

// ---------------------------------------------------------------- inside the line PD

struct ModernPd {
    // Declared first and so destroyed last: the PD is given pointers to this driver's locks and
    // must be gone before them.
    hosttest::FakeDriver driver;
    std::unique_ptr<hosttest::FarEnd> far;
    std::unique_ptr<host::LinePd> pd;
    std::thread terminal;

    // answer: what the far terminal replies to the attributes query (empty:
    // nothing); typedEarly: keys it sends before the reply.
    ModernPd(const std::string& answer, const std::string& typedEarly,
             host::LinePdOptions options = {}) {
        auto [line, farEnd] = hosttest::SocketLine();
        far = std::move(farEnd);
        // With no reply coming, detection can end only by its timeout, so it is cut to 50 ms for
        // these cases.
        if (answer.empty())
            options.DetectTimeoutMs = 50;
        pd = std::make_unique<host::LinePd>(std::move(line), options);
        pd->SetLocks(&driver.ioLock, &driver.pdWdLock);
        // Runs on its own thread so that the query can be answered while Start is still running.
        // It waits for "ESC [c" before sending, which puts the early keys after the query but
        // ahead of the answer.
        terminal = std::thread([this, answer, typedEarly] {
            far->ReadUntil("\x1b[c");
            far->Send(typedEarly);
            if (!answer.empty())
                far->Send(answer);
        });
        pd->Start();
        // After the join nothing else uses the far end, so the test body may read and send without
        // sharing it.
        terminal.join();
        // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(driver.Register(*pd), STATUS_SUCCESS);
    }
    // Stops the PD while the far end and the driver still exist, before any member is destroyed.
    ~ModernPd() { pd->Stop(); }
};

TEST_F(HostAdapter, DetectionReadsExtension28) {
    struct DetectCase {
        const char* name;
        std::string answer;
        host::TerminalCaps caps;
        bool fNotice;
    };
    // The parameter has to be 28 as a whole number: "128;280" contains those digits twice and
    // still means no rectangles. Silence is reported as NoAnswer, apart from a terminal that
    // answered without 28, though both lead to the notice.
    const DetectCase cases[] = {
        {"VT420-class", "\x1b[?64;1;2;6;9;15;18;21;22;28c", host::TerminalCaps::Rectangles, false},
        {"no rectangles", "\x1b[?62;1;2;6;9;15;22c", host::TerminalCaps::NoRectangles, true},
        {"28 only as part of another number", "\x1b[?64;128;280c", host::TerminalCaps::NoRectangles,
         true},
        {"no answer", "", host::TerminalCaps::NoAnswer, true},
    };
    for (const DetectCase& c : cases) {
        ModernPd s(c.answer, "");
        EXPECT_EQ((int)s.pd->Caps(), (int)c.caps) << c.name;
        // "#end" marks the end of what to read. Anything the PD sent earlier is then in seen, so a
        // missing notice can be checked without waiting for time to pass.
        ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer("#end")), STATUS_SUCCESS);
        const std::string seen = s.far->ReadUntil("#end");
        // rfind with position 0 matches only at the very start, so this is a starts-with test.
        EXPECT_EQ(seen.rfind("\x1b[c", 0), 0u) << c.name << ": the query comes first";
        EXPECT_EQ(seen.find("xterm -ti vt420") != std::string::npos, c.fNotice)
            << c.name << ": " << Printable(seen);
    }
}

TEST_F(HostAdapter, KeysTypedBeforeTheAnswerAreKept) {
    ModernPd s("\x1b[?64;28c", "ab");
    // Two letters, each a press and a release, make four bytes: 1e 9e for "a" and 30 b0 for "b".
    ASSERT_TRUE(s.driver.WaitFor([](hosttest::FakeDriver& d) { return d.InputSizeLocked() == 4; }));
    EXPECT_EQ(Printable(s.driver.InputBytes()), Printable("\x1e\x9e\x30\xb0"));
    EXPECT_EQ((int)s.pd->Caps(), (int)host::TerminalCaps::Rectangles);
}

TEST_F(HostAdapter, ThePdAdaptsBothWays) {
    ModernPd s("\x1b[?64;28c", "");
    s.far->Send("\x1b[A\xc3\xa9");
    // Up gives 4 bytes and e acute gives 8: Alt down, three keypad digits pressed and released,
    // Alt up.
    ASSERT_TRUE(
        s.driver.WaitFor([](hosttest::FakeDriver& d) { return d.InputSizeLocked() == 12; }));
    EXPECT_EQ(Printable(s.driver.InputBytes()),
              Printable("\xe0\x48\xe0\xc8\x38\x4f\xcf\x51\xd1\x52\xd2\xb8"));
    // A sequence cut between two buffers still comes out whole.
    ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer("\x1b[5;1H\xc4\x1b[196;1;1;1")),
              STATUS_SUCCESS);
    // Completes the fill begun in the previous write as 196;1;1;1;2, two box lines on row 1. The
    // 82 behind it must come out as a glyph, not be taken as part of the sequence.
    ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer(";2$x\x82")), STATUS_SUCCESS);
    // Starts with the query because the far end gives back everything received since the
    // connection opened, including what the script already waited for.
    const std::string expected = "\x1b[c\x1b[5;1H\xe2\x94\x80\x1b"
                                 "7\x1b[1;1H\xe2\x94\x80\xe2\x94\x80\x1b"
                                 "8\xc3\xa9";
    EXPECT_EQ(Printable(s.far->ReadAtLeast(expected.size())), Printable(expected));
}

// A stage that marks each write, standing in for the any-terminal rewriter.
class MarkingStage : public host::OutputStage {
  public:
    // The brackets make the bounds of each call visible: two writes give two bracket pairs, where
    // joined writes would give one. The bytes between them stay raw, so a glyph conversion before
    // or after this stage would show up as well.
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override {
        out += "<";
        out.append((const char*)p, n);
        out += ">";
    }
};

TEST_F(HostAdapter, ARewriterIsPluggedInForATerminalWithoutRectangles) {
    struct PlugCase {
        const char* name;
        std::string answer;
        bool fPlugged;
    };
    const PlugCase cases[] = {
        {"rectangles: no rewriter", "\x1b[?64;28c", false},
        {"no rectangles: rewriter", "\x1b[?62;22c", true},
        {"no answer: rewriter", "", true},
    };
    for (const PlugCase& c : cases) {
        host::LinePdOptions options;
        // The PD calls this factory only if it needs a rewriter; with a terminal that reports 28
        // the output must show no brackets at all.
        options.MakeRewriter = [] { return std::make_unique<MarkingStage>(); };
        ModernPd s(c.answer, "", options);
        ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer("a\x82")), STATUS_SUCCESS);
        ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer("b")), STATUS_SUCCESS);
        // One rewrite per driver write, of the driver's own bytes, in place
        // of the adapter's glyph conversion.
        const std::string expected = std::string("\x1b[c") + (c.fPlugged ? "<a\x82><b>"
                                                                         : "a\xc3\xa9"
                                                                           "b");
        EXPECT_EQ(Printable(s.far->ReadAtLeast(expected.size())), Printable(expected)) << c.name;
    }
}

TEST_F(HostAdapter, TheRewriterTakesFillsForATerminalWithoutThem) {
    host::LinePdOptions options;
    // 24 rows by 80 columns, which leaves room for the three-column fill on row 1 below.
    options.MakeRewriter = [] { return std::make_unique<host::Rewriter>(24, 80); };
    ModernPd s("\x1b[?62;1;6c", "", options);
    ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer("\x1b[2J\x1b[196;1;1;1;3$x")), STATUS_SUCCESS);
    ASSERT_EQ(s.driver.Write(*s.pd, s.driver.Buffer("#end")), STATUS_SUCCESS);
    const std::string seen = s.far->ReadUntil("#end");
    // The fill sequence itself must not reach a terminal that cannot carry it out. Its effect
    // must, as three box lines in a row, which the next check looks for.
    EXPECT_EQ(seen.find("$x"), std::string::npos) << Printable(seen);
    EXPECT_NE(seen.find("\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"), std::string::npos)
        << Printable(seen);
    EXPECT_EQ(seen.find("xterm -ti vt420"), std::string::npos)
        << "no notice when a rewriter serves";
}

TEST_F(HostAdapter, Vt420ModeAsksNothingAndChangesNothing) {
    // Set up by hand because ModernPd's script waits for the attributes query, which this mode
    // does not send.
    auto [line, far] = hosttest::SocketLine();
    hosttest::FakeDriver driver;
    host::LinePdOptions options;
    options.Mode = host::TerminalMode::Vt420;
    host::LinePd pd(std::move(line), options);
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    EXPECT_EQ((int)pd.Caps(), (int)host::TerminalCaps::NotAsked);
    // 1e tells the two modes apart: passed on unchanged it is one byte, while the adapter would
    // read it as Ctrl+^ and turn it into four.
    far->Send("a\x1e");
    ASSERT_EQ(driver.Write(pd, driver.Buffer("\x82\x1b\x07")), STATUS_SUCCESS);
    // Comparing from the first byte received also shows that no query went out ahead of the
    // driver's output. The 82 stays a code-page byte and ESC BEL stays as sent.
    EXPECT_EQ(Printable(far->ReadAtLeast(3)), Printable("\x82\x1b\x07"));
    ASSERT_TRUE(driver.WaitFor([](hosttest::FakeDriver& d) { return d.InputSizeLocked() == 2; }));
    EXPECT_EQ(driver.InputBytes(), "a\x1e");
    pd.Stop();
}

} // namespace
