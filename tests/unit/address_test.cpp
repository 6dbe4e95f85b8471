/*
 * Checks which address texts CheckIpAddress accepts, the number it packs them into, and the
 * normalised text ConnectionAddress makes of them. Both functions are driven from tables of typed
 * texts. The last test feeds ConnectionAddress's result back into CheckIpAddress, so the two
 * cannot drift apart in how they read a group.
 */
#include "device/address.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The first group lands in the lowest byte: Pack(1, 2, 3, 4) is 0x04030201. A group above 255
// would spill into the next one.
constexpr std::uint32_t Pack(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a | (b << 8) | (c << 16) | (d << 24);
}

struct AddressCase {
    const char* text;
    std::uint32_t expected;  // 0: refused
};

const AddressCase kCases[] = {
    {"192.168.1.20", Pack(192, 168, 1, 20)},
    {"192.168.1.20   ", Pack(192, 168, 1, 20)},
    {"255.255.255.255", Pack(255, 255, 255, 255)},
    {"001.002.003.004", Pack(1, 2, 3, 4)},
    {"010.0.0.1", Pack(10, 0, 0, 1)},
    {"0.0.0.1", Pack(0, 0, 0, 1)},
    {"1.2.3.0", Pack(1, 2, 3, 0)},
    {"0.0.0.0", 0},
    {"00.000.0.0", 0},
    {"", 0},
    {" 1.2.3.4", 0},
    {"1 .2.3.4", 0},
    {"1. 2.3.4", 0},
    {"1.2.3.4\t", 0},
    {"1.2.3.4 x", 0},
    {"1.2.3", 0},
    {"1.2.3.", 0},
    {"1..2.3", 0},
    {"1.2.3.4.", 0},
    {"1.2.3.4.5", 0},
    {"256.1.1.1", 0},
    {"1.2.3.256", 0},
    {"999.1.1.1", 0},
    {"1234.1.1.1", 0},
    {"1.2.3.1234", 0},
    {"0001.2.3.4", 0},
    {"+1.2.3.4", 0},
    {"-1.2.3.4", 0},
    {"0x1.2.3.4", 0},
    {"localhost", 0},
    {"1.2.3.4\n", 0},
    {"\xd9\xa1.2.3.4", 0},  // a non-ASCII digit is no digit
};

TEST(CheckIpAddress, AcceptsOnlyPlainDottedQuads) {
    for (const AddressCase& c : kCases) {
        EXPECT_EQ(CheckIpAddress(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

TEST(CheckIpAddress, ReadsNoFurtherThanTheTerminatingZero) {
    // The zero stands where a full stop or a fourth digit would be read next.
    const char text[] = {'1', '.', '2', '.', '3', '.', '4', '\0', '5'};
    EXPECT_EQ(CheckIpAddress(text), Pack(1, 2, 3, 4));
    // Reading on past the zero would find the two missing groups.
    const char cut[] = {'1', '.', '2', '\0', '.', '3', '.', '4', '\0'};
    EXPECT_EQ(CheckIpAddress(cut), 0u);
}

struct ConnectionCase {
    const char* typed;
    const char* connected;
};

// Leading zeros do not mean octal: 010 stays 10, not 8, and 08 is a valid group.
const ConnectionCase kConnections[] = {
    {"192.168.1.20", "192.168.1.20"}, {"192.168.1.20   ", "192.168.1.20"},
    {"010.0.0.1", "10.0.0.1"},        {"001.002.003.004", "1.2.3.4"},
    {"127.0.0.010", "127.0.0.10"},    {"10.08.0.1", "10.8.0.1"},
    {"0.000.00.0", "0.0.0.0"},        {"100.200.10.0", "100.200.10.0"},
};

TEST(ConnectionAddress, ReadsGroupsAsTheCheckDoes) {
    for (const ConnectionCase& c : kConnections) {
        EXPECT_EQ(ConnectionAddress(c.typed), c.connected) << "typed: \"" << c.typed << "\"";
        // The connection goes where the check said it would.
        EXPECT_EQ(CheckIpAddress(ConnectionAddress(c.typed).c_str()), CheckIpAddress(c.typed))
            << "typed: \"" << c.typed << "\"";
    }
}

}  // namespace
