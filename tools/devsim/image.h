// Sample images that trelvo accepts, for trying the device by hand.
#pragma once

// The smallest image that holds the whole signature, the largest that trelvo sends, and the
// size made when none is given.
constexpr long MIN_SAMPLE_SIZE = 0x37 + 16;
constexpr long MAX_SAMPLE_SIZE = 131072;
constexpr long DEFAULT_SAMPLE_SIZE = 65536;

// Writes a sample image of the given size to path; false after a message on standard error.
bool MakeImage(const char* path, long size);
