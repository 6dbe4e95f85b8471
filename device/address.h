// The check of an address typed by the user.
#pragma once

#include <cstdint>
#include <string>

// The address field of a run: room for a dotted address of up to 31
// characters and its terminating zero.
constexpr int TARGET_ADDRESS_SIZE = 32;

// Accepts exactly four dot-separated groups of one to three decimal digits,
// each at most 255, optionally followed by blanks. Returns the four octets
// with the first in the lowest byte, or 0 when the text is refused; the text
// 0.0.0.0 is refused for that reason too.
std::uint32_t CheckIpAddress(const char* text);

// The address text as the connection is to read it: without the trailing
// blanks the check allows, and without leading zeros in a group, so that a
// group typed as 010 means 10 there too (the system's conversion would read
// it as octal 8, a different device) and 08 is no host name to look up.
std::string ConnectionAddress(const char* text);
