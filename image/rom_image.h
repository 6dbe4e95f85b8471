// The firmware image: the buffer it is loaded into and its padded size.
#pragma once

#include <cstdint>

constexpr int ROM_BUFFER_SIZE = 0x20000;
constexpr int BLOCK_SIZE = 256;

// Where the signature stands in every image, and how long it is.
constexpr int ROM_SIGNATURE_OFFSET = 0x37;
constexpr int ROM_SIGNATURE_LENGTH = 16;
extern const char ROM_SIGNATURE[ROM_SIGNATURE_LENGTH + 1];

// Zero when the program starts; loaded once and never cleared, so that the
// bytes between the end of the file and the end of the last block are zero.
extern unsigned char RomImage[ROM_BUFFER_SIZE];

// The image size in bytes, rounded up to a whole number of blocks.
extern std::int32_t RomSize;

// Loads the named file into RomImage and sets RomSize. Returns 1 when the
// image carries the signature, 0 otherwise; it prints its own messages.
int LoadRomImage(const char* name);
