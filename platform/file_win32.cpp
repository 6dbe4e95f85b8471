#include <cstdio>

#include "platform/file.h"
#include "platform/file_stream.h"

// The runtime library's binary mode keeps every byte as it is in the file: no
// CR LF pair is folded and no Ctrl+Z ends the read early.
PlatformFile* FileOpenRead(const char* name) {
    std::FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr)
        return nullptr;
    return new PlatformFile{stream};
}
