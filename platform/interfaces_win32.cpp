// Windows Sockets 2 is included here alone: the adapter list needs its
// address types, while the sockets themselves stay on Windows Sockets 1.1.
#include <winsock2.h>
#include <ws2tcpip.h>
// The adapter list's header needs the sockets' types before it.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/interfaces.h"

namespace {

// Adapters whose link has no broadcast: the loopback, dial-up links and
// tunnels.
bool CanBroadcast(const IP_ADAPTER_ADDRESSES& adapter) {
    return adapter.IfType != IF_TYPE_SOFTWARE_LOOPBACK && adapter.IfType != IF_TYPE_PPP &&
           adapter.IfType != IF_TYPE_TUNNEL;
}

// The adapters with their IPv4 addresses, in storage; the system's result.
ULONG ReadAdapters(std::vector<unsigned char>* storage) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list's size is known only when asked; it may grow between two
    // calls, so the call is repeated a few times with the size it asks for.
    ULONG size = 16384;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        storage->assign(size, 0);
        result =
            GetAdaptersAddresses(AF_INET, flags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage->data()), &size);
    }
    return result;
}

// The adapter's name as Windows shows it (its friendly name), else its own
// identifier.
void AdapterName(const IP_ADAPTER_ADDRESSES& adapter, char (&name)[INTERFACE_NAME_SIZE]) {
    std::memset(name, 0, sizeof name);
    if (WideCharToMultiByte(CP_UTF8, 0, adapter.FriendlyName, -1, name, sizeof name - 1, nullptr,
                            nullptr) == 0) {
        std::strncpy(name, adapter.AdapterName, sizeof name - 1);
    }
}

}  // namespace

int ListBroadcastInterfaces(std::vector<BroadcastInterface>* list) {
    list->clear();
    std::vector<unsigned char> storage;
    ULONG result = ReadAdapters(&storage);
    if (result == ERROR_NO_DATA)
        return 0;
    if (result != NO_ERROR)
        return -1;
    for (const IP_ADAPTER_ADDRESSES* adapter =
             reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
         adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || !CanBroadcast(*adapter))
            continue;
        char name[INTERFACE_NAME_SIZE];
        AdapterName(*adapter, name);
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* found = unicast->Address.lpSockaddr;
            if (found == nullptr || found->sa_family != AF_INET)
                continue;
            unsigned char address[4];
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(found)->sin_addr, 4);
            // Windows names no broadcast address: it is the network's own,
            // worked out from the prefix length by the rule of every system.
            (void)AddBroadcastInterface(list, name, static_cast<int>(adapter->IfIndex), address,
                                        unicast->OnLinkPrefixLength, nullptr);
        }
    }
    return static_cast<int>(list->size());
}

int HasInterface(const char* name) {
    std::vector<unsigned char> storage;
    if (ReadAdapters(&storage) != NO_ERROR)
        return 0;
    for (const IP_ADAPTER_ADDRESSES* adapter =
             reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
         adapter != nullptr; adapter = adapter->Next) {
        char shown[INTERFACE_NAME_SIZE];
        AdapterName(*adapter, shown);
        if (std::strcmp(shown, name) == 0 || std::strcmp(adapter->AdapterName, name) == 0)
            return 1;
    }
    return 0;
}
