#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/startup.h"

// A standard descriptor that was closed when the program started would be
// handed to the next file or socket the program opens, and console output
// would then go into the image file or into the device's connection. Each
// closed one is given /dev/null to hold its number, or, on a system without
// it, one end of a pipe whose other end is closed at once: reading it gives
// the end of the input and writing to it fails.
void FillClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so the lowest free number,
        // which open and pipe hand out first, is this very one.
        int null = open("/dev/null", O_RDWR);
        if (null == fd)
            continue;
        if (null >= 0)
            close(null);
        int ends[2];
        if (pipe(ends) != 0)
            continue;
        if (fd != STDIN_FILENO)
            (void)dup2(ends[1], fd);
        close(ends[1]);
    }
}

// There are no message boxes to suppress here. What can stop a run halfway
// instead is the program's own output: standard output on a pipe whose
// reader has gone would end the process by SIGPIPE in the middle of an
// upload, so the signal is ignored and such a write merely fails, like one to
// a full disk. The terminal going away (an ssh connection dropped, a terminal
// window closed) would end it by SIGHUP just as well, with the device's flash
// half written; that signal is ignored too, so the exchange goes on to its
// end, output to the dead terminal fails like any other, and the closing key
// wait ends at once because the terminal can no longer be read. Ctrl+C and
// SIGTERM keep their default action and still end a running stage at once.
int AfxWinInit() {
    // Ignoring a signal that exists cannot fail.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGHUP, SIG_IGN);
    FillClosedStandardDescriptors();
    return 1;
}

// The socket interface needs no start-up.
int AfxSocketInit() {
    return 1;
}
