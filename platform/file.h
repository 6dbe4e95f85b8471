// File input: open for reading in binary mode, read a block, close.
#pragma once

#include <cstddef>

struct PlatformFile;

// Opens the named file for reading in binary mode; nullptr when it cannot be
// opened.
PlatformFile* FileOpenRead(const char* name);

// Reads up to count bytes, as many as the file still holds, and returns how
// many were read. A read error ends the read early; it is not reported.
std::size_t FileRead(PlatformFile* file, void* buffer, std::size_t count);

void FileClose(PlatformFile* file);
