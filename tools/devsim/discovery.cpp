// The device's discovery side: one datagram in, the configured replies out.
#include "discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "options.h"
#include "stack.h"

int DiscoveryHandle = -1;

namespace {

constexpr size_t DISCOVERY_SIZE = 20;
const unsigned char DISCOVERY_REQUEST_TAG[4] = {0x43, 0x21, 0x30, 0x39};

// Kept in network byte order, so DeviceReply can copy its four bytes as they stand. OpenDiscovery
// sets it before any request is answered.
in_addr AnnounceAddress{};

void SendDatagram(const char* kind, const std::string& bytes, const sockaddr_in& to) {
    // The byte count comes from the string's size, so zero bytes inside a reply are sent too.
    ssize_t sent = Net->sendTo(DiscoveryHandle, bytes.data(), bytes.size(), to);
    if (sent < 0) {
        Log("discovery %s to %s failed: %s", kind, Endpoint(to).c_str(), strerror(errno));
        return;
    }
    Log("discovery %s to %s %zu bytes %s", kind, Endpoint(to).c_str(), bytes.size(),
        Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).c_str());
}

// Bytes given with --reply-bytes go out unchanged and ignore replyLength. Otherwise the reply is
// the tag, the announced address and zeros up to 20 bytes, then padded or cut to replyLength. A
// length of 24 adds four 0xEE bytes, while 6 stops in the middle of the address.
std::string DeviceReply() {
    if (Settings.useReplyBytes) {
        return Settings.replyBytes;
    }
    std::string reply(reinterpret_cast<const char*>(DISCOVERY_REQUEST_TAG), 4);
    reply.append(reinterpret_cast<const char*>(&AnnounceAddress.s_addr), 4);
    reply.append(DISCOVERY_SIZE - reply.size(), '\0');
    size_t length = static_cast<size_t>(Settings.replyLength);
    if (length > reply.size()) {
        reply.append(length - reply.size(), '\xEE');
    }
    return reply.substr(0, length);
}

// A datagram from some other kind of device on the network: the right magic but a wrong tag,
// so the tool must not count it.
std::string ForeignReply() {
    const unsigned char head[8] = {0x43, 0x21, 0x00, 0x00, 9, 9, 9, 9};
    std::string reply(reinterpret_cast<const char*>(head), sizeof head);
    reply.append(DISCOVERY_SIZE - reply.size(), '\0');
    return reply;
}

}  // namespace

// Builds the whole list of datagrams first (foreign, own, foreign) and then sends it in that order
// to the sender of the request. Replies therefore arrive in a fixed order, and the two pauses
// affect timing alone.
void AnswerDiscovery() {
    // Larger than the biggest UDP payload IPv4 can carry, so a datagram is not cut short.
    unsigned char request[65536];
    sockaddr_in from{};
    ssize_t count = Net->receiveFrom(DiscoveryHandle, request, sizeof request, from);
    if (count < 0) {
        // These three mean that nothing was there to read or a signal came in between, so they are
        // not logged as failures.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log("discovery receive failed: %s", strerror(errno));
        }
        return;
    }
    Log("discovery request from %s %zd bytes %s", Endpoint(from).c_str(), count,
        Hex(request, count).c_str());
    // The length test comes first, so that memcmp does not read bytes the datagram did not fill.
    if (count < 4 || memcmp(request, DISCOVERY_REQUEST_TAG, 4) != 0) {
        Log("discovery request ignored: wrong tag");
        return;
    }
    std::vector<std::pair<const char*, std::string>> datagrams;
    for (long i = 0; i < Settings.foreignBefore; ++i) {
        datagrams.emplace_back("foreign", ForeignReply());
    }
    for (long i = 0; i < Settings.answers; ++i) {
        datagrams.emplace_back("reply", DeviceReply());
    }
    for (long i = 0; i < Settings.foreignAfter; ++i) {
        datagrams.emplace_back("foreign", ForeignReply());
    }
    // With no replies configured the function returns before the delay.
    if (datagrams.empty()) {
        Log("discovery request not answered");
        return;
    }
    // A false result from Pause abandons the datagrams still to be sent, here and in the loop
    // below.
    if (!Pause(Settings.replyDelayMs)) {
        return;
    }
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // The gap lies between datagrams: three of them take two gaps, with none before the first.
        if (i > 0 && !Pause(Settings.gapMs)) {
            return;
        }
        SendDatagram(datagrams[i].first, datagrams[i].second, from);
    }
}

namespace {

// The announced address: --announce, else the --listen address when it is not 0.0.0.0, else
// the lwIP device's own address, else the host's first IPv4 address that is not on a
// loopback interface, else the loopback address.
void ChooseAnnounceAddress() {
    if (!Settings.announce.empty()) {
        inet_pton(AF_INET, Settings.announce.c_str(), &AnnounceAddress);
        return;
    }
    if (Settings.listenAddress != "0.0.0.0") {
        inet_pton(AF_INET, Settings.listenAddress.c_str(), &AnnounceAddress);
        return;
    }
    if (Settings.stack == StackKind::LWIP) {
        AnnounceAddress = Settings.address;
        return;
    }
    // Set before the search, so it remains when getifaddrs fails or no interface matches.
    AnnounceAddress.s_addr = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            (entry->ifa_flags & IFF_LOOPBACK) == 0) {
            AnnounceAddress = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
            break;
        }
    }
    freeifaddrs(list);
}

}  // namespace

bool OpenDiscovery() {
    sockaddr_in bound{};
    DiscoveryHandle = Net->openDatagram(Settings.udpPort, bound);
    if (DiscoveryHandle < 0) {
        Log("cannot bind udp 0.0.0.0:%ld: %s", Settings.udpPort, strerror(errno));
        return false;
    }
    // Chosen once here and not looked up again, so a later change of the host's addresses does not
    // alter the replies.
    ChooseAnnounceAddress();
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &AnnounceAddress, text, sizeof text);
    Log("listening udp %s announce %s", Endpoint(bound).c_str(), text);
    return true;
}
