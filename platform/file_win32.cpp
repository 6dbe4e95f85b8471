#include <cstdio>

#include "platform/file.h"

// The runtime library's binary mode keeps every byte as it is in the file: no
// CR LF pair is folded and no Ctrl+Z ends the read early.
struct PlatformFile {
    std::FILE* stream;
};

PlatformFile* FileOpenRead(const char* name) {
    std::FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr)
        return nullptr;
    return new PlatformFile{stream};
}

std::size_t FileRead(PlatformFile* file, void* buffer, std::size_t count) {
    return std::fread(buffer, 1, count, file->stream);
}

void FileClose(PlatformFile* file) {
    std::fclose(file->stream);
    delete file;
}
