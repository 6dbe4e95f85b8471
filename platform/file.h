// File input: open for reading in binary mode, read a block, close.
#pragma once

#include <cstddef>

struct PlatformFile;

// Opens the named file for reading in binary mode; nullptr when it cannot be
// opened.
PlatformFile* FileOpenRead(const char* name);

// Reads up to count bytes, as many as the file still holds, and returns how
// many were read. Fewer than count come back at the end of the file and after
// a read error; FileFailed tells the two apart.
std::size_t FileRead(PlatformFile* file, void* buffer, std::size_t count);

// Nonzero once a read of this file has failed: the bytes read before the
// failure are all there is, and the rest of the file is unknown.
int FileFailed(PlatformFile* file);

void FileClose(PlatformFile* file);
