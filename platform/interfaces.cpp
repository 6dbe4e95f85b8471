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

bool IsZero(const unsigned char address[4]) {
    return (address[0] | address[1] | address[2] | address[3]) == 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the interface, then its address.
int AddBroadcastInterface(std::vector<BroadcastInterface>* list, const char* name, int index,
                          const unsigned char address[4], int prefixLength,
                          const unsigned char* given) {
    // A negative length is refused as well, so the code below only sees 0 to 31.
    if (prefixLength < 0 || prefixLength >= 32)
        return 0;
    unsigned char broadcast[4];
    if (prefixLength == 31) {
        // A broadcast address passed in given is not looked at for this length.
        std::memset(broadcast, 0xFF, sizeof broadcast);
    } else if (given != nullptr && !IsZero(given) && std::memcmp(given, address, 4) != 0) {
        std::memcpy(broadcast, given, 4);
    } else {
        for (int i = 0; i < 4; ++i) {
            int bits = prefixLength - 8 * i;
            unsigned mask = bits >= 8 ? 0xFFu : bits <= 0 ? 0u : (0xFFu << (8 - bits)) & 0xFFu;
            broadcast[i] = static_cast<unsigned char>(address[i] | (~mask & 0xFFu));
        }
    }
    BroadcastInterface entry{};
    (void)std::snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.index = index;
    FormatAddress(entry.address, address);
    FormatAddress(entry.broadcast, broadcast);
    for (const BroadcastInterface& known : *list) {
        // The name is compared as cut to fit the entry. Index and own address don't count, so the
        // first address added stays.
        if (std::strcmp(known.name, entry.name) == 0 &&
            std::strcmp(known.broadcast, entry.broadcast) == 0) {
            return 0;
        }
    }
    list->push_back(entry);
    return 1;
}
