/*
 * Checks both directions of the discovery exchange on plain byte arrays, without a socket. The
 * request is compared byte by byte, so the host's byte order cannot hide a mistake. Replies come
 * from a table, and for each the test checks the count and what happened to the caller's address
 * buffer.
 */
#include "device/discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(SwapBytes16, ExchangesTheTwoBytes) {
    EXPECT_EQ(SwapBytes16(0x4321), 0x2143);
    EXPECT_EQ(SwapBytes16(0x3039), 0x3930);
    EXPECT_EQ(SwapBytes16(0x00FF), 0xFF00);
}

TEST(BuildDiscoveryRequest, GivesTheWireBytesOnEveryHost) {
    // Filled beforehand so that the zeros are seen to be written.
    unsigned char request[DISCOVERY_DATAGRAM_SIZE];
    std::memset(request, 0xA5, sizeof request);
    BuildDiscoveryRequest(request);
    // The elements not listed are zero, so the rest of the datagram must be zero too.
    const unsigned char expected[DISCOVERY_DATAGRAM_SIZE] = {0x43, 0x21, 0x30, 0x39};
    for (int i = 0; i < DISCOVERY_DATAGRAM_SIZE; ++i)
        EXPECT_EQ(request[i], expected[i]) << "byte " << i;
}

struct ReplyCase {
    std::vector<unsigned char> datagram;
    int counted;
    unsigned char address[4];
};

// Bytes 2 and 3 decide, in this order; bytes 0 and 1 may differ, as the second row shows. The
// address is bytes 4 to 7, so 8 bytes is the shortest counted reply, and what follows is ignored.
const ReplyCase kReplies[] = {
    {{0x43, 0x21, 0x30, 0x39, 10, 0, 0, 200}, 1, {10, 0, 0, 200}},
    {{0, 0, 0x30, 0x39, 192, 168, 1, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
     1,
     {192, 168, 1, 20}},
    {{0x43, 0x21, 0x30, 0x39, 255, 255, 255, 255}, 1, {255, 255, 255, 255}},
    {{0x43, 0x21, 0x39, 0x30, 10, 0, 0, 1}, 0, {}},
    {{0x43, 0x21, 0x00, 0x00, 10, 0, 0, 1}, 0, {}},
    {{0x43, 0x21, 0x30, 0x39, 10, 0, 0}, 0, {}},  // the tag, but half an address
    {{0x43, 0x21, 0x30, 0x39}, 0, {}},
    {{0x43, 0x21, 0x30}, 0, {}},
    {{}, 0, {}},
};

TEST(ExamineDiscoveryReply, CountsTaggedRepliesWithAWholeAddress) {
    for (const ReplyCase& c : kReplies) {
        // A reply that is not counted must leave the caller's address as it was.
        const unsigned char untouched[4] = {7, 7, 7, 7};
        unsigned char address[4] = {7, 7, 7, 7};
        int counted =
            ExamineDiscoveryReply(c.datagram.data(), static_cast<int>(c.datagram.size()), address);
        EXPECT_EQ(counted, c.counted) << "datagram of " << c.datagram.size() << " bytes";
        const unsigned char* expected = c.counted ? c.address : untouched;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(address[i], expected[i]);
    }
}

TEST(ExamineDiscoveryReply, IgnoresAFailedReceive) {
    // The buffer holds a reply that would count, so only the length can cause the refusal.
    unsigned char datagram[20] = {0x43, 0x21, 0x30, 0x39, 1, 2, 3, 4};
    unsigned char address[4] = {7, 7, 7, 7};
    EXPECT_EQ(ExamineDiscoveryReply(datagram, SOCKET_ERROR, address), 0);
    EXPECT_EQ(address[0], 7);
}

}  // namespace
