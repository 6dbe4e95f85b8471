// The check of an address typed by the user.
#pragma once

#include <cstdint>

// Accepts exactly four dot-separated groups of one to three decimal digits,
// each at most 255, optionally followed by blanks. Returns the four octets
// with the first in the lowest byte, or 0 when the text is refused; the text
// 0.0.0.0 is refused for that reason too.
std::uint32_t CheckIpAddress(const char* text);
