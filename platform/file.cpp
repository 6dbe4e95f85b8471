#include "platform/file.h"

#include <cerrno>

#include "platform/file_stream.h"

std::size_t FileRead(PlatformFile* file, void* buffer, std::size_t count) {
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        done += std::fread(bytes + done, 1, count - done, file->stream);
        // A read cut short by a signal has lost nothing and is tried again;
        // any other error leaves the stream's error flag set for FileFailed.
        if (done == count || !std::ferror(file->stream) || errno != EINTR)
            break;
        std::clearerr(file->stream);
    }
    return done;
}

int FileFailed(PlatformFile* file) {
    return std::ferror(file->stream) != 0;
}

void FileClose(PlatformFile* file) {
    // The file was only read, so closing it cannot lose anything.
    (void)std::fclose(file->stream);
    delete file;
}
