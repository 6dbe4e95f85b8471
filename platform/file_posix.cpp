#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file.h"
#include "platform/file_stream.h"

PlatformFile* FileOpenRead(const char* name) {
    // Opening a FIFO without O_NONBLOCK would wait for a writer for ever;
    // opened this way, a FIFO with no writer simply reads as empty.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    // A directory opens here but is no file to read, as on other systems.
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        close(fd);
        return nullptr;
    }
    return new PlatformFile{stream};
}
