// The parts of the interface list that are the same on every system.
#include "platform/interfaces.h"

#include <cstdio>
#include <cstring>

namespace {

void FormatAddress(char* out, const unsigned char address[4]) {
    // Four numbers below 256 always fit the field.
    (void)std::snprintf(out, INTERFACE_ADDRESS_SIZE, "%d.%d.%d.%d", address[0], address[1],
                        address[2], address[3]);
}

}  // namespace

int AddBroadcastInterface(BroadcastInterface* list, int count, int capacity, const char* name,
                          const unsigned char address[4], const unsigned char broadcast[4]) {
    if (count >= capacity)
        return count;
    // A network of one or two addresses (a prefix of 31 or 32 bits) has
    // no broadcast address: it is then the interface's own or zero.
    if ((broadcast[0] | broadcast[1] | broadcast[2] | broadcast[3]) == 0 ||
        std::memcmp(broadcast, address, 4) == 0)
        return count;
    BroadcastInterface entry{};
    (void)std::snprintf(entry.name, sizeof entry.name, "%s", name);
    FormatAddress(entry.address, address);
    FormatAddress(entry.broadcast, broadcast);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(list[i].name, entry.name) == 0 &&
            std::strcmp(list[i].broadcast, entry.broadcast) == 0) {
            return count;
        }
    }
    list[count] = entry;
    return count + 1;
}
