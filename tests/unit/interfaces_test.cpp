#include "platform/interfaces.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AddCase {
    const char* what;
    const char* name;
    unsigned char address[4];
    unsigned char broadcast[4];
    bool added;
};

// Each case is added to a list that already holds eth0 with 10.0.1.1 and
// its broadcast address 10.0.1.255.
const AddCase kAdds[] = {
    {"another interface", "eth1", {10, 0, 2, 1}, {10, 0, 2, 255}, true},
    {"a second network on eth0", "eth0", {10, 0, 5, 1}, {10, 0, 5, 255}, true},
    {"a second address on the same network", "eth0", {10, 0, 1, 9}, {10, 0, 1, 255}, false},
    {"no broadcast address", "eth1", {10, 0, 2, 1}, {0, 0, 0, 0}, false},
    {"a network of one address", "eth1", {10, 0, 2, 1}, {10, 0, 2, 1}, false},
};

TEST(AddBroadcastInterface, KeepsOneEntryPerInterfaceAndBroadcastAddress) {
    const unsigned char first[4] = {10, 0, 1, 1};
    const unsigned char firstBroadcast[4] = {10, 0, 1, 255};
    for (const AddCase& c : kAdds) {
        BroadcastInterface list[4] = {};
        int count = AddBroadcastInterface(list, 0, 4, "eth0", first, firstBroadcast);
        ASSERT_EQ(count, 1);
        count = AddBroadcastInterface(list, count, 4, c.name, c.address, c.broadcast);
        EXPECT_EQ(count, c.added ? 2 : 1) << c.what;
        EXPECT_STREQ(list[0].broadcast, "10.0.1.255") << c.what;
        if (c.added) {
            EXPECT_STREQ(list[1].name, c.name) << c.what;
            char address[INTERFACE_ADDRESS_SIZE];
            (void)snprintf(address, sizeof address, "%d.%d.%d.%d", c.address[0], c.address[1],
                           c.address[2], c.address[3]);
            EXPECT_STREQ(list[1].address, address) << c.what;
        }
    }
}

TEST(AddBroadcastInterface, StopsAtCapacityAndCutsLongNames) {
    const unsigned char address[4] = {192, 168, 1, 2};
    const unsigned char broadcast[4] = {192, 168, 1, 255};
    BroadcastInterface list[1] = {};
    std::string longName(INTERFACE_NAME_SIZE + 10, 'n');
    EXPECT_EQ(AddBroadcastInterface(list, 0, 1, longName.c_str(), address, broadcast), 1);
    EXPECT_EQ(std::string(list[0].name), longName.substr(0, INTERFACE_NAME_SIZE - 1));
    EXPECT_STREQ(list[0].address, "192.168.1.2");
    EXPECT_STREQ(list[0].broadcast, "192.168.1.255");
    EXPECT_EQ(AddBroadcastInterface(list, 1, 1, "eth9", address, broadcast), 1);
}

}  // namespace
