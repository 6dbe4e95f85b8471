// CheckIpAddress against a plain model of the rules, on any text. The text is
// copied into an allocation that ends with its terminating zero, so that a
// read past the zero is an overrun the sanitizer reports.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/address.h"

namespace {

// The rules, written the other way round from the product's cursor: split at
// full stops after dropping trailing blanks, then judge each part whole.
std::uint32_t ModelAddress(const std::string& typed) {
    std::string text = typed;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();

    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t stop = text.find('.', start);
        parts.push_back(text.substr(start, stop == std::string::npos ? stop : stop - start));
        if (stop == std::string::npos)
            break;
        start = stop + 1;
    }
    if (parts.size() != 4)
        return 0;

    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& part = parts[i];
        if (part.empty() || part.size() > 3)
            return 0;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return 0;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255)
            return 0;
        packed |= value << (8 * i);
    }
    return packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text is the input up to its first zero byte.
    std::size_t length = 0;
    while (length < size && data[length] != 0)
        ++length;
    char* text = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(text, data, length);
    text[length] = '\0';

    std::uint32_t expected = ModelAddress(std::string(text, length));
    std::uint32_t actual = CheckIpAddress(text);
    if (actual != expected || std::memcmp(text, data, length) != 0) {
        std::fprintf(stderr, "CheckIpAddress(\"%s\") gave 0x%08x, the rules give 0x%08x\n", text,
                     static_cast<unsigned>(actual), static_cast<unsigned>(expected));
        std::abort();
    }
    std::free(text);
    return 0;
}
