// trelvo-fleet --scan: the devices on every network the machine is on.
//
// The tool's own discovery broadcasts to 255.255.255.255, which leaves by the
// interface of the default route alone, so a device on a second network port
// is never asked. The scan sends the same 20-byte request once on each IPv4
// interface that is up, is not a loopback and can broadcast, to that
// interface's broadcast address (on a point-to-point link of two addresses,
// a /31, to the limited broadcast) and out of that interface alone, from a
// socket bound to the interface's own address. Two interfaces on one network
// share its routes, so the interface is named for each request rather than
// left to the routes. Each reply is credited to the interface it arrived on,
// as the system reports it; where the system does not (Windows), to the
// interface whose address it was sent to. Replies are examined as the tool
// examines them (the tag at bytes 2 and 3, the address at bytes 4 to 7) and
// collected until one second passes with no datagram on any interface, or
// until the tool's total bound has passed since the requests left, however
// many datagrams keep arriving. With --interface the requests leave by the
// interfaces named alone, so that a host with an uplink asks only on its
// device networks.
//
// The output is a list file for trelvo-fleet --list: one line per device and
// interface, the address and a comment saying where and how often it answered:
//
//   10.0.1.2  # eth0
//   10.0.2.2  # eth1, answered twice
//
// A line that would make the list unusable is written as a comment: the
// address 0.0.0.0, which trelvo refuses, and a device seen again on a further
// interface (the same address twice is refused too).
#include "fleet/scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/discovery.h"
#include "platform/interfaces.h"
#include "platform/socket.h"
#include "platform/startup.h"

namespace {

struct ScanReply {
    unsigned char address[4];
    int interfaceIndex;
    long count;
};

std::vector<ScanReply> Replies;

void CountReply(const unsigned char address[4], int interfaceIndex) {
    for (ScanReply& reply : Replies) {
        if (reply.interfaceIndex == interfaceIndex && std::memcmp(reply.address, address, 4) == 0) {
            ++reply.count;
            return;
        }
    }
    ScanReply reply{};
    std::memcpy(reply.address, address, 4);
    reply.interfaceIndex = interfaceIndex;
    reply.count = 1;
    Replies.push_back(reply);
}

std::string HowOften(long count) {
    if (count == 1)
        return "";
    if (count == 2)
        return ", answered twice";
    return ", answered " + std::to_string(count) + " times";
}

void PrintReplies(const std::vector<BroadcastInterface>& interfaces) {
    // By interface in the system's order, then by address, so that two scans
    // of the same networks give the same list.
    std::stable_sort(Replies.begin(), Replies.end(), [](const ScanReply& a, const ScanReply& b) {
        if (a.interfaceIndex != b.interfaceIndex)
            return a.interfaceIndex < b.interfaceIndex;
        return std::memcmp(a.address, b.address, 4) < 0;
    });
    std::vector<const ScanReply*> listed;
    for (const ScanReply& reply : Replies) {
        char text[INTERFACE_ADDRESS_SIZE];
        (void)std::snprintf(text, sizeof text, "%d.%d.%d.%d", reply.address[0], reply.address[1],
                            reply.address[2], reply.address[3]);
        const char* name = interfaces[static_cast<size_t>(reply.interfaceIndex)].name;
        std::string how = HowOften(reply.count);
        const ScanReply* earlier = nullptr;
        for (const ScanReply* seen : listed) {
            if (std::memcmp(seen->address, reply.address, 4) == 0)
                earlier = seen;
        }
        if ((reply.address[0] | reply.address[1] | reply.address[2] | reply.address[3]) == 0) {
            std::printf("# %s  # %s%s (not an address trelvo can use)\n", text, name, how.c_str());
        } else if (earlier != nullptr) {
            std::printf("# %s  # %s%s (listed above for %s)\n", text, name, how.c_str(),
                        interfaces[static_cast<size_t>(earlier->interfaceIndex)].name);
        } else {
            std::printf("%s  # %s%s\n", text, name, how.c_str());
            listed.push_back(&reply);
        }
    }
}

// The entry of the first address of the interface with the given system
// index, so that the replies on one interface, whichever of its networks they
// came from, count together; fallback where the system did not say or named
// an interface that is not in the list.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what was reported, then its stand-in.
int EntryOf(const std::vector<BroadcastInterface>& interfaces, int arrivedOn, int fallback) {
    for (size_t i = 0; arrivedOn >= 0 && i < interfaces.size(); ++i) {
        if (interfaces[i].index == arrivedOn)
            return static_cast<int>(i);
    }
    return fallback;
}

// Keeps the interfaces named in only (all when it is empty), saying which
// of those named cannot be scanned.
void KeepNamed(std::vector<BroadcastInterface>* interfaces, const std::vector<std::string>& only) {
    if (only.empty())
        return;
    std::vector<BroadcastInterface> kept;
    for (const BroadcastInterface& link : *interfaces) {
        if (std::find(only.begin(), only.end(), link.name) != only.end())
            kept.push_back(link);
    }
    for (const std::string& name : only) {
        bool found = std::any_of(kept.begin(), kept.end(), [&name](const BroadcastInterface& link) {
            return name == link.name;
        });
        if (!found)
            (void)std::fprintf(stderr,
                               "trelvo-fleet: %s is left out: it is down, a loopback, cannot "
                               "broadcast or has no IPv4 address\n",
                               name.c_str());
    }
    *interfaces = kept;
}

}  // namespace

int ScanDevices(const std::vector<std::string>& only) {
    // The rest of the companion only runs trelvo; the scan is the one part
    // that opens sockets itself, so it starts the socket library here.
    if (!AfxSocketInit()) {
        (void)std::fprintf(stderr, "trelvo-fleet: the socket library cannot be started\n");
        return 1;
    }
    std::vector<BroadcastInterface> interfaces;
    int count = ListBroadcastInterfaces(&interfaces);
    if (count > 0) {
        KeepNamed(&interfaces, only);
        count = static_cast<int>(interfaces.size());
    }
    if (count < 0) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: the system cannot list the network interfaces; give the "
                           "devices' addresses instead\n");
        return 1;
    }
    if (count == 0) {
        (void)std::fprintf(
            stderr,
            "trelvo-fleet: no interface to scan: none is up, can broadcast and has an "
            "IPv4 address\n");
        return 1;
    }

    // The request exactly as the tool sends it.
    unsigned char request[DISCOVERY_DATAGRAM_SIZE];
    BuildDiscoveryRequest(request);

    std::unique_ptr<DiscoverySocket[]> sockets(new DiscoverySocket[count]);
    std::vector<const CAsyncSocket*> waiting;
    std::vector<int> waitingInterface;
    for (int i = 0; i < count; ++i) {
        DiscoverySocket& socket = sockets[i];
        const BroadcastInterface& link = interfaces[static_cast<size_t>(i)];
        if (!socket.Create(0, SOCKET_TYPE_DATAGRAM, 0, link.address)) {
            (void)std::fprintf(
                stderr,
                "trelvo-fleet: %s: cannot open a socket on %s; that interface is left out\n",
                link.name, link.address);
            continue;
        }
        socket.SetSockOpt(SOCKET_OPTION_BROADCAST, 1);
        if (SendToInterface(socket, request, DISCOVERY_DATAGRAM_SIZE, DISCOVERY_PORT,
                            link.broadcast, link.index) != DISCOVERY_DATAGRAM_SIZE) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: %s: cannot send to %s; that interface is left out\n",
                               link.name, link.broadcast);
            socket.Close();
            continue;
        }
        waiting.push_back(&socket);
        waitingInterface.push_back(i);
    }
    // Where the requests went, so that a device behind another port is
    // looked for knowingly.
    if (!waiting.empty()) {
        std::string sent;
        for (int i : waitingInterface) {
            const BroadcastInterface& link = interfaces[static_cast<size_t>(i)];
            sent += std::string(sent.empty() ? "" : ", ") + link.name + " (" + link.address +
                    " to " + link.broadcast + ")";
        }
        (void)std::fprintf(stderr, "trelvo-fleet: discovery request sent on %s\n", sent.c_str());
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(DISCOVERY_TIME_LIMIT);
    std::unique_ptr<bool[]> ready(new bool[waiting.size() + 1]);
    while (!waiting.empty() && WaitSocketsReadable(waiting.data(), static_cast<int>(waiting.size()),
                                                   DISCOVERY_QUIET_SECONDS, ready.get()) == 1) {
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (!ready[i])
                continue;
            unsigned char buffer[DISCOVERY_DATAGRAM_SIZE] = {};
            int own = waitingInterface[i];
            int arrivedOn = -1;
            int received =
                ReceiveFromInterface(sockets[own], buffer, DISCOVERY_DATAGRAM_SIZE, &arrivedOn);
            if (received == SOCKET_ERROR &&
                CAsyncSocket::GetLastError() == SOCKET_ERROR_MESSAGE_TOO_LONG) {
                received = DISCOVERY_DATAGRAM_SIZE;
            }
            unsigned char address[4];
            if (ExamineDiscoveryReply(buffer, received, address))
                CountReply(address, EntryOf(interfaces, arrivedOn, own));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    for (int i = 0; i < count; ++i)
        sockets[i].Close();

    if (Replies.empty()) {
        std::string names;
        for (int i = 0; i < count; ++i)
            names += std::string(i > 0 ? ", " : "") + interfaces[static_cast<size_t>(i)].name;
        (void)std::fprintf(stderr, "trelvo-fleet: no device answered on %s\n", names.c_str());
        return 1;
    }
    PrintReplies(interfaces);
    // A list cut short by a full disk would pass for a scan that found less.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot write the list of devices\n");
        return 1;
    }
    return 0;
}
