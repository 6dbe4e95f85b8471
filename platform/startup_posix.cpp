#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/startup.h"

namespace {

// A standard descriptor that was closed when the program started would be
// handed to the next file or socket the program opens, and console output
// would then go into the image file or into the device's connection. Each
// closed one is given /dev/null to hold its number.
int FillClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            return 0;
        // The lower descriptors are open by now, so the new one normally
        // takes this very number.
        if (null != fd) {
            int moved = dup2(null, fd);
            close(null);
            if (moved != fd)
                return 0;
        }
    }
    return 1;
}

}  // namespace

// There are no message boxes to suppress here. What can stop a run halfway
// instead is the program's own output: standard output on a pipe whose
// reader has gone would end the process by SIGPIPE in the middle of an
// upload, so the signal is ignored and such a write merely fails, like one to
// a full disk. A process whose standard descriptors cannot be made safe does
// not go on to open anything.
int AfxWinInit() {
    if (!FillClosedStandardDescriptors())
        return 0;
    // Ignoring a signal that exists cannot fail.
    (void)signal(SIGPIPE, SIG_IGN);
    return 1;
}

// The socket interface needs no start-up.
int AfxSocketInit() {
    return 1;
}
