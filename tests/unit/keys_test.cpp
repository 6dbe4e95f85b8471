#include "platform/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TerminalCase {
    std::string bytes;
    int complete;
};

const TerminalCase kTerminal[] = {
    {"a", 1},
    {"\x03", 1},  // Ctrl+C is a key like any other
    {"\r", 1},
    {"\x1b", 0},  // ESC alone waits for what may follow
    {"\x1b[", 0},
    {"\x1b[A", 1},  // cursor up
    {"\x1b[1", 0},
    {"\x1b[15", 0},
    {"\x1b[15~", 1},   // F5
    {"\x1b[1;5C", 1},  // Ctrl+right
    {"\x1b[[", 0},
    {"\x1b[[A", 1},  // F1 on the Linux console
    {"\x1bO", 0},
    {"\x1bOP", 1},  // F1
    {"\x1bx", 1},   // Alt+x
    {"\x1b\x1b[", 0},
    {"\x1b\x1b[A", 1},  // Alt+cursor up
    {"\x1b\xc3", 0},
    {"\x1b\xc3\xa9", 1},  // Alt+e acute
    {"\xc3", 0},
    {"\xc3\xa9", 1},  // e acute
    {"\xe2\x82", 0},
    {"\xe2\x82\xac", 1},  // euro sign
    {"\xf0\x9f\x98", 0},
    {"\xf0\x9f\x98\x80", 1},
    {"\xff", 1},
    {"\x1b[" + std::string(14, '1'), 1},  // no key runs on for ever
};

TEST(TerminalKeyComplete, TakesAWholeKeySequence) {
    for (const TerminalCase& c : kTerminal) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(TerminalKeyComplete(bytes, static_cast<int>(c.bytes.size())), c.complete)
            << "sequence of " << c.bytes.size() << " bytes starting " << int(bytes[0]);
    }
}

struct ConsoleCase {
    ConsoleKeyRecord record;
    int ends;
    const char* what;
};

const ConsoleCase kConsole[] = {
    {{1, 0x41, 'a'}, 1, "a pressed"}, {{0, 0x41, 'a'}, 0, "a released"},
    {{1, 0x43, 0x03}, 1, "Ctrl+C"},   {{1, 0x0D, '\r'}, 1, "Enter"},
    {{1, 0x1B, 0x1B}, 1, "Escape"},   {{1, 0x26, 0}, 1, "cursor up"},
    {{1, 0x25, 0}, 1, "cursor left"}, {{1, 0x24, 0}, 1, "Home"},
    {{1, 0x2D, 0}, 1, "Insert"},      {{1, 0x2E, 0}, 1, "Delete"},
    {{1, 0x70, 0}, 1, "F1"},          {{1, 0x7B, 0}, 1, "F12"},
    {{1, 0x87, 0}, 1, "F24"},         {{0, 0x70, 0}, 0, "F1 released"},
    {{1, 0x10, 0}, 0, "Shift"},       {{1, 0x11, 0}, 0, "Ctrl"},
    {{1, 0x12, 0}, 0, "Alt"},         {{1, 0x14, 0}, 0, "Caps Lock"},
    {{1, 0x5B, 0}, 0, "Windows key"}, {{1, 0x90, 0}, 0, "Num Lock"},
};

TEST(ConsoleKeyEndsWait, CountsKeysThatGoDownAndMeanSomething) {
    for (const ConsoleCase& c : kConsole) {
        EXPECT_EQ(ConsoleKeyEndsWait(c.record), c.ends) << c.what;
    }
}

// U+1F600 as its two halves, and a plain letter.
constexpr unsigned short kHigh = 0xD83D;
constexpr unsigned short kLow = 0xDE00;

TEST(ConsoleKeyStartsPair, OnlyAHighHalfGoingDown) {
    EXPECT_TRUE(ConsoleKeyStartsPair({1, 0, kHigh}));
    EXPECT_FALSE(ConsoleKeyStartsPair({0, 0, kHigh}));
    EXPECT_FALSE(ConsoleKeyStartsPair({1, 0, kLow}));
    EXPECT_FALSE(ConsoleKeyStartsPair({1, 0x58, 'x'}));
}

// After a high half ended the wait, each next event is taken while it belongs
// to the character, and left queued once it belongs to another key. The
// whole wait is driven through a real console by the Windows key wait test.
TEST(ConsoleKeyRestOfPair, TakesTheCharacterAndLeavesTheNextKey) {
    const struct {
        ConsoleKeyRecord next;
        ConsolePairStep step;
        const char* what;
    } cases[] = {
        {{0, 0, kHigh}, CONSOLE_PAIR_TAKE, "the high half's release"},
        {{1, 0, kLow}, CONSOLE_PAIR_TAKE, "the low half"},
        {{0, 0, kLow}, CONSOLE_PAIR_TAKE_LAST, "the low half's release ends the character"},
        {{1, 0, kHigh}, CONSOLE_PAIR_LEAVE, "a new character"},
        {{1, 0x58, 'x'}, CONSOLE_PAIR_LEAVE, "a letter after a console without releases"},
        {{0, 0x58, 'x'}, CONSOLE_PAIR_LEAVE, "another key's release"},
        {{1, 0x26, 0}, CONSOLE_PAIR_LEAVE, "a cursor key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConsoleKeyRestOfPair(c.next), c.step) << c.what;
    }
}

}  // namespace
