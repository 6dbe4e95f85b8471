#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace {

std::string AllPrintable() {
    std::string text;
    for (int byte = 0x20; byte <= 0x7E; ++byte)
        text += static_cast<char>(byte);
    return text;
}

struct VisibleCase {
    std::string bytes;
    std::string shown;
};

const VisibleCase kCases[] = {
    {"Update complete", "Update complete"},
    {AllPrintable(), AllPrintable()},
    // The edges of the printable range, and the bytes a device could use to
    // set the window title, paint over the line or start a C1 sequence.
    {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
    {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"\rUpdate complete\b\b\n", "\\x0dUpdate complete\\x08\\x08\\x0a"},
    {"\x9b"
     "2J\xff",
     "\\x9b2J\\xff"},
    {std::string(1, '\0'), "\\x00"},
    {"", ""},
};

TEST(ConsoleVisibleText, ShowsEveryByteOutsideThePrintableRangeAsItsCode) {
    for (const VisibleCase& c : kCases) {
        EXPECT_EQ(ConsoleVisibleText(c.bytes.data(), static_cast<int>(c.bytes.size())), c.shown)
            << "bytes: " << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace
