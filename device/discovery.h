// Finding the device by one UDP broadcast.
#pragma once

#include <cstdint>

#include "platform/socket.h"

constexpr unsigned DISCOVERY_PORT = 36;
constexpr std::uint16_t DISCOVERY_MAGIC = 0x4321;
constexpr std::uint16_t DISCOVERY_TAG = 0x3039;
constexpr int DISCOVERY_DATAGRAM_SIZE = 20;
constexpr int DISCOVERY_QUIET_SECONDS = 1;
// However long datagrams keep coming, no further one is waited for once this
// many seconds have passed since the request; a chatty host on the network
// could otherwise keep the tool in discovery for ever.
constexpr int DISCOVERY_TIME_LIMIT = 10;

// The datagram socket of the search; it only adds the readiness wait.
class DiscoverySocket : public CAsyncSocket {
  public:
    // True only when the socket became readable within the given seconds; a
    // timeout and a failed wait both give false.
    bool WaitReadable(int seconds);
};

std::uint16_t SwapBytes16(std::uint16_t value);

// Fills request with the discovery request: the magic and the tag, each
// big-endian, then zeros. The bytes are the same on every host.
void BuildDiscoveryRequest(unsigned char request[DISCOVERY_DATAGRAM_SIZE]);

// Examines one received datagram of length bytes. Returns 1 when it is a
// device reply and then stores the device's address in address[0..3].
int ExamineDiscoveryReply(const unsigned char* datagram, int length, unsigned char address[4]);

// Broadcasts the request and counts the replies until a second passes with
// none, or until DISCOVERY_TIME_LIMIT has passed; the count stops at the
// largest int rather than overflow. When exactly one reply was counted, out
// (a field of TARGET_ADDRESS_SIZE characters) receives its address in dotted
// form; otherwise out is left as it was.
int DiscoverDevice(char* out);
