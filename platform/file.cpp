#include "platform/file.h"

#include "platform/file_stream.h"

std::size_t FileRead(PlatformFile* file, void* buffer, std::size_t count) {
    return std::fread(buffer, 1, count, file->stream);
}

void FileClose(PlatformFile* file) {
    // The file was only read, so closing it cannot lose anything.
    (void)std::fclose(file->stream);
    delete file;
}
