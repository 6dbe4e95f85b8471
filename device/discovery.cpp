// Discovery over UDP. The request is broadcast once to 255.255.255.255 port
// 36 from an ephemeral port:
//
//   offset 0  2 bytes  magic 0x43 0x21
//   offset 2  2 bytes  tag   0x30 0x39
//   offset 4 16 bytes  zero
//
// A device answers to the sender's port; of its reply only the first 20 bytes
// are read:
//
//   offset 0  2 bytes  not examined
//   offset 2  2 bytes  tag 0x30 0x39, or the datagram is not a device
//   offset 4  4 bytes  the device's IPv4 address, first octet first
//   offset 8 12 bytes  not examined
//
// Replies are counted until one second passes with no datagram at all; a
// datagram that is not a reply still restarts that second. A sender that never
// falls silent for a second is cut off by the total time limit, after which
// the replies counted so far decide as usual.
#include "device/discovery.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "device/address.h"
#include "platform/console.h"

bool DiscoverySocket::WaitReadable(int seconds) {
    return WaitSocketReadable(*this, seconds) == 1;
}

std::uint16_t SwapBytes16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

namespace {

// Stores a 16-bit value low byte first, whatever the host's own byte order.
void StoreLowByteFirst(unsigned char* out, std::uint16_t value) {
    out[0] = static_cast<unsigned char>(value & 0xFF);
    out[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

void BuildDiscoveryRequest(unsigned char request[DISCOVERY_DATAGRAM_SIZE]) {
    // The devices expect the magic and the tag big-endian. The values are
    // swapped and then stored low byte first, one byte at a time: copying the
    // swapped values as the host holds them would give the right bytes on
    // little-endian processors only.
    std::memset(request, 0, DISCOVERY_DATAGRAM_SIZE);
    StoreLowByteFirst(request, SwapBytes16(DISCOVERY_MAGIC));
    StoreLowByteFirst(request + 2, SwapBytes16(DISCOVERY_TAG));
}

int ExamineDiscoveryReply(const unsigned char* datagram, int length, unsigned char address[4]) {
    // A datagram that carries the tag but stops before the end of the
    // address is not taken for a device: there is no address to use.
    if (length < 8)
        return 0;
    if (datagram[2] != 0x30 || datagram[3] != 0x39)
        return 0;
    std::memcpy(address, datagram + 4, 4);
    return 1;
}

int DiscoverDevice(char* out) {
    DiscoverySocket socket;
    if (!socket.Create(0, SOCKET_TYPE_DATAGRAM, 0, nullptr)) {
        ConsolePrint("Socket create error\n");
        return 0;
    }
    socket.SetSockOpt(SOCKET_OPTION_BROADCAST, 1);

    unsigned char buffer[DISCOVERY_DATAGRAM_SIZE];
    BuildDiscoveryRequest(buffer);
    socket.SendTo(buffer, DISCOVERY_DATAGRAM_SIZE, DISCOVERY_PORT);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(DISCOVERY_TIME_LIMIT);
    int count = 0;
    unsigned char candidate[4] = {};
    while (socket.WaitReadable(DISCOVERY_QUIET_SECONDS)) {
        int received = socket.ReceiveFrom(buffer, DISCOVERY_DATAGRAM_SIZE);
        if (received == SOCKET_ERROR &&
            CAsyncSocket::GetLastError() == SOCKET_ERROR_MESSAGE_TOO_LONG) {
            received = DISCOVERY_DATAGRAM_SIZE;
        }
        // Only none, one and more than one matter to the driver, so a count
        // that stops at its largest value still decides rightly.
        if (ExamineDiscoveryReply(buffer, received, candidate) && count < INT_MAX)
            ++count;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    socket.Close();

    if (count == 1) {
        // Four numbers below 256 always fit the field, so the text is never
        // cut and the count of characters is not needed.
        (void)std::snprintf(out, TARGET_ADDRESS_SIZE, "%d.%d.%d.%d", candidate[0], candidate[1],
                            candidate[2], candidate[3]);
    }
    return count;
}
