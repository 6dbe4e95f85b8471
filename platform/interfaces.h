// The machine's IPv4 interfaces that a broadcast can leave by.
#pragma once

// Room for an interface's name and its terminating zero; a longer name is cut.
constexpr int INTERFACE_NAME_SIZE = 64;
// Room for a dotted IPv4 address and its terminating zero.
constexpr int INTERFACE_ADDRESS_SIZE = 16;
// The most interfaces a list holds; the readiness wait over one socket per
// interface must fit the system's limit for one wait (64 on Windows).
constexpr int MAX_BROADCAST_INTERFACES = 64;

struct BroadcastInterface {
    char name[INTERFACE_NAME_SIZE];
    char address[INTERFACE_ADDRESS_SIZE];    // the interface's own address
    char broadcast[INTERFACE_ADDRESS_SIZE];  // the broadcast address of its network
};

// Fills list with at most capacity of the interfaces that are up, are not a
// loopback, can broadcast and carry an IPv4 address with a broadcast address,
// in the order the system gives them, one entry per interface and broadcast
// address. Returns the number filled in, or -1 when the system could not list
// its interfaces.
int ListBroadcastInterfaces(BroadcastInterface* list, int capacity);

// Adds one IPv4 address of an interface to a list of count entries, unless
// the list is full, the broadcast address is 0.0.0.0 or the address itself
// (a network too small to have one), or the interface already
// has an entry for that broadcast address (a second address on the same
// network would only ask the same devices twice). Returns the new count.
int AddBroadcastInterface(BroadcastInterface* list, int count, int capacity, const char* name,
                          const unsigned char address[4], const unsigned char broadcast[4]);
