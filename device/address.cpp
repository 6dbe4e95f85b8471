/*
 * Reads a dotted address with one forward-moving cursor, and separately rewrites such text for the
 * connection; the rewrite does no checking of its own.
 */
#include "device/address.h"

std::uint32_t CheckIpAddress(const char* text) {
    const char* cursor = text;
    std::uint32_t packed = 0;
    for (int group = 0; group < 4; ++group) {
        std::uint16_t value = 0;
        int digits = 0;
        // A fourth digit stays under the cursor and fails the dot or end test.
        while (digits < 3 && *cursor >= '0' && *cursor <= '9') {
            value = static_cast<std::uint16_t>(value * 10 + (*cursor - '0'));
            ++cursor;
            ++digits;
        }
        if (digits == 0 || value > 255)
            return 0;
        packed |= static_cast<std::uint32_t>(value) << (8 * group);
        if (group < 3) {
            if (*cursor != '.')
                return 0;
            ++cursor;
        }
    }
    while (*cursor == ' ')
        ++cursor;
    if (*cursor != '\0')
        return 0;
    return packed;
}

std::string ConnectionAddress(const char* text) {
    std::string address;
    bool groupStart = true;
    for (const char* c = text; *c != '\0'; ++c) {
        // The last digit of a group stays, so 000 becomes 0.
        bool digitFollows = c[1] >= '0' && c[1] <= '9';
        if (groupStart && *c == '0' && digitFollows)
            continue;
        groupStart = *c == '.';
        address += *c;
    }
    // For all blanks, npos + 1 wraps to 0 and everything is erased.
    address.erase(address.find_last_not_of(' ') + 1);
    return address;
}
