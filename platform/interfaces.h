// The machine's IPv4 interfaces that a broadcast can leave by.
#pragma once

#include <vector>

// Room for an interface's name and its terminating zero; a longer name is cut.
constexpr int INTERFACE_NAME_SIZE = 64;
// Room for a dotted IPv4 address and its terminating zero.
constexpr int INTERFACE_ADDRESS_SIZE = 16;

struct BroadcastInterface {
    char name[INTERFACE_NAME_SIZE];
    int index;                               // the system's number for the interface
    char address[INTERFACE_ADDRESS_SIZE];    // the interface's own address
    char broadcast[INTERFACE_ADDRESS_SIZE];  // where a broadcast on its network goes
};

// Fills list with the interfaces that are up, are not a loopback, can
// broadcast and carry an IPv4 address on a network of more than one address,
// in the order the system gives them, one entry per interface and broadcast
// address, however many there are. Returns the number of entries, or -1 when
// the system could not list its interfaces.
int ListBroadcastInterfaces(std::vector<BroadcastInterface>* list);

// Adds one IPv4 address of an interface, on a network of the given prefix
// length, to the list, with given as the broadcast address the system names
// for it (nullptr, 0.0.0.0 or the address itself: none). The same rule holds
// on every system:
//   - up to 30 bits: the broadcast address given, else the network's own
//     (every host bit set);
//   - 31 bits, a point-to-point link of two addresses (RFC 3021), which has
//     no broadcast address: the limited broadcast, 255.255.255.255, which
//     the scan sends out of that interface alone;
//   - 32 bits, an address with nobody else on its network: not added.
// An interface that already has an entry for the same broadcast address is
// not added again (a second address on one network would only ask the same
// devices twice). Returns 1 when the entry was added, 0 otherwise.
int AddBroadcastInterface(std::vector<BroadcastInterface>* list, const char* name, int index,
                          const unsigned char address[4], int prefixLength,
                          const unsigned char* given);

// Whether the system has a network interface of this name (on Windows, the
// adapter's name as the system shows it, or its own identifier), whatever
// its state: a name that is none is a mistake to point out, while an
// interface that is down is merely left out of a scan.
int HasInterface(const char* name);
