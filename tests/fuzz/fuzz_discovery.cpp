// Discovery on arbitrary datagrams. First ExamineDiscoveryReply on the whole
// input taken as one datagram of exactly its length; then DiscoverDevice over
// the in-memory network, which answers the broadcast with datagrams of any
// length and contents, failed receives and failed waits, as the input says.
// A run is held against the rules: a datagram counts when the bytes it placed
// in the buffer are at least 8 and carry the tag at bytes 2 and 3, the result
// is the count, and the address is written only when exactly one counted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/discovery.h"
#include "driver/state.h"
#include "tests/fuzz/fake_platform.h"

namespace {

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "discovery: %s\n", what);
    std::abort();
}

bool Tagged(const std::uint8_t* bytes, std::size_t length) {
    return length >= 8 && bytes[2] == 0x30 && bytes[3] == 0x39;
}

void CheckExamine(const std::uint8_t* data, std::size_t size) {
    // The datagram is copied to an allocation of its own length so that a
    // read past its end is reported.
    std::size_t length = size < 64 ? size : 64;
    std::vector<std::uint8_t> datagram(data, data + length);
    unsigned char address[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    int counted = ExamineDiscoveryReply(datagram.data(), static_cast<int>(length), address);
    bool expected = Tagged(datagram.data(), length);
    if (counted != (expected ? 1 : 0))
        Fault("ExamineDiscoveryReply counted the wrong datagrams");
    const unsigned char untouched[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    const unsigned char* wanted = expected ? datagram.data() + 4 : untouched;
    if (std::memcmp(address, wanted, 4) != 0)
        Fault("ExamineDiscoveryReply took the wrong address");
}

void CheckDiscover(const std::uint8_t* data, std::size_t size) {
    fake::Script input(data, size);
    fake::Begin(&input, static_cast<int>(3 * size + 16));

    // The field is an allocation of exactly its own size, filled with a mark
    // that must survive every run that does not count exactly one device.
    char* out = static_cast<char*>(std::malloc(TARGET_ADDRESS_SIZE));
    std::memset(out, 'm', TARGET_ADDRESS_SIZE - 1);
    out[TARGET_ADDRESS_SIZE - 1] = '\0';
    const std::string mark(out);

    int count = DiscoverDevice(out);
    std::string printed = fake::TakeOutput();
    std::vector<fake::Call> calls = fake::TakeCalls();

    if (fake::OpenSockets() != 0)
        Fault("the discovery socket was left open");
    if (calls.empty() || calls[0].kind != fake::CallKind::Create)
        Fault("no socket was created");
    if (calls[0].result == 0) {
        if (printed != "Socket create error\n" || count != 0)
            Fault("a failed create went unreported");
        std::free(out);
        return;
    }
    if (!printed.empty())
        Fault("discovery printed something besides a create error");

    int requests = 0;
    int expected = 0;
    std::string address;
    for (const fake::Call& call : calls) {
        switch (call.kind) {
            case fake::CallKind::SendTo: {
                static const std::uint8_t kRequest[20] = {0x43, 0x21, 0x30, 0x39};
                ++requests;
                if (call.bytes.size() != 20 || std::memcmp(call.bytes.data(), kRequest, 20) != 0 ||
                    call.number != 36 || call.hasText) {
                    Fault("the request is not 43 21 30 39 and zeros broadcast to port 36");
                }
                break;
            }
            case fake::CallKind::Wait:
                if (call.number != 1)
                    Fault("a wait was not one second");
                break;
            case fake::CallKind::ReceiveFrom: {
                if (call.number != 20)
                    Fault("a reply was not read into 20 bytes");
                std::size_t placed = call.bytes.size() < 20 ? call.bytes.size() : 20;
                if (Tagged(call.bytes.data(), placed)) {
                    ++expected;
                    char text[16];
                    std::snprintf(text, sizeof text, "%d.%d.%d.%d", call.bytes[4], call.bytes[5],
                                  call.bytes[6], call.bytes[7]);
                    address = text;
                }
                break;
            }
            default:
                break;
        }
    }
    if (requests != 1)
        Fault("the request was not sent exactly once");
    if (count != expected)
        Fault("the count differs from the tagged datagrams delivered");
    const std::string& wanted = count == 1 ? address : mark;
    if (wanted != out)
        Fault("the address field holds the wrong text");
    std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckExamine(data, size);
    CheckDiscover(data, size);
    return 0;
}
