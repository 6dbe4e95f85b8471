// The file handle of the file service: a runtime library stream, opened by
// each system's FileOpenRead in its own way and read the same way on all.
#pragma once

#include <cstdio>

struct PlatformFile {
    std::FILE* stream;
};
