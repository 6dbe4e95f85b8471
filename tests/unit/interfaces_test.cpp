/*
 * Checks what AddBroadcastInterface appends to a list, given an interface's name, index, IPv4
 * address, prefix length and, optionally, a broadcast address. The first two tests run over tables
 * and the last takes a single over-long name. Each case starts from an empty list of its own, so
 * the rows can be reordered or extended freely. A return of 1 goes with a new entry and 0 with a
 * refusal.
 */
#include "platform/interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AddCase {
    const char* what;
    const char* name;
    unsigned char address[4];
    unsigned char broadcast[4];
    // False only where both the name and the broadcast address match the entry already held; a new
    // address alone does not earn a second entry.
    bool added;
};

// Each case is added to a list that already holds eth0 with 10.0.1.1 and
// its broadcast address 10.0.1.255, on a /24.
const AddCase kAdds[] = {
    {"another interface", "eth1", {10, 0, 2, 1}, {10, 0, 2, 255}, true},
    {"a second network on eth0", "eth0", {10, 0, 5, 1}, {10, 0, 5, 255}, true},
    {"a second address on the same network", "eth0", {10, 0, 1, 9}, {10, 0, 1, 255}, false},
};

TEST(AddBroadcastInterface, KeepsOneEntryPerInterfaceAndBroadcastAddress) {
    const unsigned char first[4] = {10, 0, 1, 1};
    const unsigned char firstBroadcast[4] = {10, 0, 1, 255};
    for (const AddCase& c : kAdds) {
        std::vector<BroadcastInterface> list;
        ASSERT_EQ(AddBroadcastInterface(&list, "eth0", 2, first, 24, firstBroadcast), 1);
        // The index is 3 even for eth0, which was added with 2, so the refused case also shows
        // that a different index does not make a new entry.
        EXPECT_EQ(AddBroadcastInterface(&list, c.name, 3, c.address, 24, c.broadcast),
                  c.added ? 1 : 0)
            << c.what;
        // Stops the test on a wrong size, because list[0] and list[1] are read below.
        ASSERT_EQ(list.size(), c.added ? 2u : 1u) << c.what;
        EXPECT_STREQ(list[0].broadcast, "10.0.1.255") << c.what;
        if (c.added) {
            EXPECT_STREQ(list[1].name, c.name) << c.what;
            EXPECT_EQ(list[1].index, 3) << c.what;
            char address[INTERFACE_ADDRESS_SIZE];
            (void)snprintf(address, sizeof address, "%d.%d.%d.%d", c.address[0], c.address[1],
                           c.address[2], c.address[3]);
            EXPECT_STREQ(list[1].address, address) << c.what;
        }
    }
}

struct PrefixCase {
    int prefixLength;
    unsigned char address[4];
    bool given;  // whether the system names the broadcast address below
    unsigned char named[4];
    const char* broadcast;  // nullptr: not added
};

// The rule that both systems' lists follow.
const PrefixCase kPrefixes[] = {
    {24, {10, 0, 1, 1}, true, {10, 0, 1, 255}, "10.0.1.255"},
    {24, {10, 0, 1, 1}, false, {}, "10.0.1.255"},
    // A broadcast address that is the address itself or zero is none.
    {24, {10, 0, 1, 1}, true, {10, 0, 1, 1}, "10.0.1.255"},
    {24, {10, 0, 1, 1}, true, {0, 0, 0, 0}, "10.0.1.255"},
    {20, {172, 16, 33, 7}, false, {}, "172.16.47.255"},
    {8, {10, 1, 2, 3}, false, {}, "10.255.255.255"},
    {30, {10, 0, 9, 5}, false, {}, "10.0.9.7"},
    // Both ends of a point-to-point link, whatever the system names.
    {31, {10, 0, 9, 0}, false, {}, "255.255.255.255"},
    {31, {10, 0, 9, 1}, true, {10, 0, 9, 1}, "255.255.255.255"},
    {32, {10, 0, 9, 1}, false, {}, nullptr},
    {32, {10, 0, 9, 1}, true, {10, 0, 9, 1}, nullptr},
};

TEST(AddBroadcastInterface, FollowsThePrefixLength) {
    for (const PrefixCase& c : kPrefixes) {
        std::vector<BroadcastInterface> list;
        int added = AddBroadcastInterface(&list, "eth0", 2, c.address, c.prefixLength,
                                          c.given ? c.named : nullptr);
        std::string what =
            "/" + std::to_string(c.prefixLength) + " at " + std::to_string(c.address[3]);
        EXPECT_EQ(added, c.broadcast != nullptr ? 1 : 0) << what;
        // The check above does not stop the case, so an empty list must be ruled out before
        // list[0] is read.
        if (c.broadcast != nullptr && !list.empty()) {
            EXPECT_STREQ(list[0].broadcast, c.broadcast) << what;
        }
    }
}

TEST(AddBroadcastInterface, CutsLongNames) {
    const unsigned char address[4] = {192, 168, 1, 2};
    std::vector<BroadcastInterface> list;
    std::string longName(INTERFACE_NAME_SIZE + 10, 'n');
    EXPECT_EQ(AddBroadcastInterface(&list, longName.c_str(), 7, address, 24, nullptr), 1);
    ASSERT_EQ(list.size(), 1u);
    // One place goes to the terminating zero, leaving INTERFACE_NAME_SIZE - 1 characters of the
    // name.
    EXPECT_EQ(std::string(list[0].name), longName.substr(0, INTERFACE_NAME_SIZE - 1));
    EXPECT_STREQ(list[0].address, "192.168.1.2");
    EXPECT_STREQ(list[0].broadcast, "192.168.1.255");
}

}  // namespace
