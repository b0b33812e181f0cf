// The keyboard map: scan codes, as the driver's keyboard records carry them,
// through the map and libvterm's keyboard encoding to the bytes the child
// reads.
#include "host/keymap.h"
#include "rt/rt.h"
#include "support/host_keys.h"

#include <gtest/gtest.h>

namespace {

using hosttest::Printable;

// Plays scan code strings through a real host::KeyMap and a real libvterm encoder, with no session
// or line in between, and compares the bytes that come out. Type does the work for all three
// tests: it makes a fresh terminal, applies the child's modes, then feeds the records to a map its
// caller owns. Lock and modifier state therefore lives as long as the caller's map, while terminal
// modes last for one call. The code page is set through rt and not through the map, so the tests
// that type Alt codes set it first.
struct KeyCase {
    const char* name;
    std::string childSetup; // modes the child set first
    // One byte per code: a press, then the same code with 0x80 added for the release, so \x1e\x9e
    // is one key down and up. Extended keys carry \xe0 ahead of both halves. A literal ends at its
    // first zero byte, so a code of 0 can't be written this way.
    std::string scanCodes;
    // Compared byte for byte, with characters beyond ASCII in UTF-8. A NUL needs std::string(1,
    // '\0'), since "\0" would make an empty string. A hex escape also swallows hex digits that
    // follow it: ESC and then "a" must be written as two adjacent literals.
    std::string childReads;
};

std::string Type(const std::string& setup, const std::string& scanCodes, host::KeyMap& map) {
    hosttest::VtermKeys vt;
    vt.ChildWrites(setup);
    // Drops whatever the terminal sent back while taking the setup, so that the result holds the
    // keys' bytes alone.
    vt.Bytes().clear();
    for (const KEYBOARD_INPUT_DATA& record : hosttest::Records(scanCodes))
        map.Feed(record, vt);
    return vt.Bytes();
}

TEST(HostKeyMap, ScanCodesBecomeTheChildsBytes) {
    // The Alt + keypad rows depend on this. In \x38\x4f\xcf\x51\xd1\x52\xd2\xb8, Alt goes down,
    // the keypad types 1, 3, 0 and Alt comes up: 130 is é in code page 437, read by the child as
    // c3 a9.
    ASSERT_TRUE(rt::SetCodePage(437));
    const KeyCase cases[] = {
        // characters, shift and caps lock
        {"letter", "", "\x1e\x9e", "a"},
        {"shifted letter", "", "\x2a\x1e\x9e\xaa", "A"},
        {"right shift", "", "\x36\x1e\x9e\xb6", "A"},
        {"shift released before the key", "", "\x2a\xaa\x1e\x9e", "a"},
        {"caps lock letter", "", "\x3a\xba\x1e\x9e", "A"},
        {"caps lock and shift", "", "\x3a\xba\x2a\x1e\x9e\xaa", "a"},
        {"caps lock leaves digits", "", "\x3a\xba\x02\x82", "1"},
        {"caps lock twice", "", "\x3a\xba\x3a\xba\x1e\x9e", "a"},
        {"shifted digit", "", "\x2a\x02\x82\xaa", "!"},
        {"shifted symbols", "", "\x2a\x0d\x8d\x28\xa8\x35\xb5\xaa", "+\"?"},
        {"unshifted symbols", "", "\x0c\x8c\x1a\x9a\x2b\xab\x29\xa9\x33\xb3", "-[\\`,"},
        {"space", "", "\x39\xb9", " "},
        {"shift space", "", "\x2a\x39\xb9\xaa", " "},
        {"held key repeats", "", "\x1e\x1e\x1e\x9e", "aaa"},
        {"releases alone type nothing", "", "\x9e\xaa\xb8", ""},
        // ctrl and alt
        {"ctrl letter", "", "\x1d\x2e\xae\x9d", "\x03"},
        {"right ctrl letter", "", "\xe0\x1d\x2e\xae\xe0\x9d", "\x03"},
        {"ctrl letter with caps lock", "", "\x3a\xba\x1d\x2e\xae\x9d", "\x03"},
        {"ctrl shift letter", "", "\x1d\x2a\x2e\xae\xaa\x9d", "\x03"},
        {"ctrl h is not backspace", "", "\x1d\x23\xa3\x9d", "\x08"},
        {"ctrl j, i, m", "", "\x1d\x24\xa4\x17\x97\x32\xb2\x9d", "\x0a\x09\x0d"},
        {"ctrl bracket", "", "\x1d\x1a\x9a\x9d", "\x1b"},
        {"ctrl backslash and close bracket", "", "\x1d\x2b\xab\x1b\x9b\x9d", "\x1c\x1d"},
        {"ctrl space", "", "\x1d\x39\xb9\x9d", std::string(1, '\0')},
        {"ctrl 2", "", "\x1d\x03\x83\x9d", std::string(1, '\0')},
        {"ctrl shift 6 and ctrl minus", "", "\x1d\x2a\x07\x87\x0c\x8c\xaa\x9d", "\x1e\x1f"},
        {"ctrl 8", "", "\x1d\x09\x89\x9d", "\x7f"},
        {"ctrl 1 goes to the encoder", "", "\x1d\x02\x82\x9d", "\x1b[49;5u"},
        {"alt letter", "", "\x38\x2d\xad\xb8", "\x1bx"},
        {"right alt letter", "", "\xe0\x38\x10\x90\xe0\xb8", "\x1bq"},
        {"alt shifted letter", "", "\x38\x2a\x2d\xad\xaa\xb8", "\x1bX"},
        {"alt ctrl letter", "", "\x1d\x38\x2d\xad\xb8\x9d", "\x1b\x18"},
        {"alt alone", "", "\x38\xb8", ""},
        // editing keys
        {"enter", "", "\x1c\x9c", "\r"},
        {"enter in newline mode", "\x1b[20h", "\x1c\x9c", "\r\n"},
        {"backspace", "", "\x0e\x8e", "\x7f"},
        {"tab", "", "\x0f\x8f", "\t"},
        {"shift tab", "", "\x2a\x0f\x8f\xaa", "\x1b[Z"},
        {"escape", "", "\x01\x81", "\x1b"},
        {"up", "", "\xe0\x48\xe0\xc8", "\x1b[A"},
        {"up in application cursor mode", "\x1b[?1h", "\xe0\x48\xe0\xc8", "\x1bOA"},
        {"down, right, left", "", "\xe0\x50\xe0\x4d\xe0\x4b", "\x1b[B\x1b[C\x1b[D"},
        {"ctrl up", "", "\x1d\xe0\x48\xe0\xc8\x9d", "\x1b[1;5A"},
        {"shift right", "", "\x2a\xe0\x4d\xe0\xcd\xaa", "\x1b[1;2C"},
        {"home and end", "", "\xe0\x47\xe0\x4f", "\x1b[H\x1b[F"},
        {"page up and down", "", "\xe0\x49\xe0\x51", "\x1b[5~\x1b[6~"},
        {"insert and delete", "", "\xe0\x52\xe0\x53", "\x1b[2~\x1b[3~"},
        {"home between fake shifts", "", "\xe0\x2a\xe0\x47\xe0\xc7\xe0\xaa", "\x1b[H"},
        // function keys
        {"F1", "", "\x3b\xbb", "\x1bOP"},
        {"F4", "", "\x3e\xbe", "\x1bOS"},
        {"F5", "", "\x3f\xbf", "\x1b[15~"},
        {"F10", "", "\x44\xc4", "\x1b[21~"},
        {"F11 and F12", "", "\x57\x58", "\x1b[23~\x1b[24~"},
        {"shift F5", "", "\x2a\x3f\xbf\xaa", "\x1b[15;2~"},
        // keypad
        {"keypad digit with num lock", "", "\x47\xc7", "7"},
        {"keypad without num lock", "", "\x45\xc5\x47\x48\x4c\x53", "\x1b[H\x1b[A\x1b[3~"},
        {"num lock twice", "", "\x45\xc5\x45\xc5\x4f", "1"},
        {"shift turns num lock round", "", "\x2a\x48\xc8\xaa", "\x1b[A"},
        {"shift without num lock gives digits", "", "\x45\xc5\x2a\x48\xc8\xaa", "8"},
        {"keypad operators", "", "\x37\x4a\x4e\xe0\x35", "*-+/"},
        {"keypad point", "", "\x53", "."},
        {"keypad enter", "", "\xe0\x1c\xe0\x9c", "\n"}, // libvterm's choice for the keypad
        {"application keypad", "\x1b=", "\x47\xe0\x1c", "\x1bOw\x1bOM"},
        // Alt + keypad digits type the code page's character
        {"alt keypad 130", "", "\x38\x4f\xcf\x51\xd1\x52\xd2\xb8", "\xc3\xa9"}, // é
        {"alt keypad 1", "", "\x38\x4f\xcf\xb8", "\xe2\x98\xba"},               // ☺
        {"alt keypad 196", "", "\x38\x4f\x49\x4d\xb8", "\xe2\x94\x80"},         // ─
        {"alt keypad 65", "", "\x38\x4d\xcd\x4c\xcc\xb8", "A"},
        // keys that type nothing
        {"pause", "", "\xe1\x1d\x45\xe1\x9d\xc5", ""},
        {"pause leaves num lock", "", "\xe1\x1d\x45\xe1\x9d\xc5\x47", "7"},
        {"windows, menu, print screen, scroll lock", "",
         "\xe0\x5b\xe0\xdb\xe0\x5d\xe0\x2a\xe0\x37\xe0\xb7\xe0\xaa\x46\xc6", ""},
        {"unknown scan codes", "", "\x54\x55\x59\x7f\xe0\x10", ""},
    };
    for (const KeyCase& c : cases) {
        // A new map for each row, because many rows end with a lock changed: "caps lock letter"
        // leaves caps lock on, and "keypad without num lock" leaves num lock off.
        host::KeyMap map;
        const std::string got = Type(c.childSetup, c.scanCodes, map);
        EXPECT_EQ(got, c.childReads)
            << c.name << ": scan codes " << Printable(c.scanCodes) << "\n  child read  \""
            << Printable(got) << "\"\n  expected    \"" << Printable(c.childReads) << "\"";
    }
}

TEST(HostKeyMap, LockKeysKeepTheirStateAcrossCalls) {
    host::KeyMap map;
    // The table's keypad rows rest on this start: \x47 gives "7" with no num lock key before it,
    // and \x45\xc5 turns the lock off.
    EXPECT_TRUE(map.NumLock());
    EXPECT_FALSE(map.CapsLock());
    // Each lock is pressed and released once and must turn once; a release that toggled too would
    // undo its press.
    Type("", "\x3a\xba\x45\xc5", map);
    EXPECT_TRUE(map.CapsLock());
    EXPECT_FALSE(map.NumLock());
    // A held modifier stays held from one delivery to the next.
    Type("", "\x2a", map);
    // Shift is still down from the call before and cancels caps lock, hence the small letter.
    EXPECT_EQ(Type("", "\x1e\x9e", map), "a"); // caps lock and shift
    // \xaa lets go of shift first, which leaves caps lock alone to make the capital.
    EXPECT_EQ(Type("", "\xaa\x1e\x9e", map), "A");
}

TEST(HostKeyMap, GlyphsFollowTheCodePage) {
    // Alt + keypad 130 is é in 437 and 850, but ‚ (U+201A) in 1252.
    ASSERT_TRUE(rt::SetCodePage(1252));
    host::KeyMap map;
    // Both sides are escaped text, hence the doubled backslashes. U+201A is e2 80 9a in UTF-8. A
    // mismatch here doesn't leave the test, so the code page is still put back below.
    EXPECT_EQ(Printable(Type("", "\x38\x4f\xcf\x51\xd1\x52\xd2\xb8", map)), "\\xe2\\x80\\x9a");
    // The setting outlives this test, and later tests in the same process would otherwise start in
    // 1252.
    ASSERT_TRUE(rt::SetCodePage(437));
}

} // namespace
