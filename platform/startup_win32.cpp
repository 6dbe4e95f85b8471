#include <windows.h>
#include <winsock.h>

#include "platform/startup.h"

// Unlike on POSIX systems, nothing needs doing here for the program's own
// output: a standard handle that was closed at start is never handed out
// again, the runtime library keeps descriptors 0 to 2 for the standard streams
// whatever they hold, and a socket is no descriptor at all, so no output can
// reach the image file or the connection; and a write to a pipe whose reader
// has gone fails without ending the process.
int AfxWinInit() {
    // A missing floppy or an unreadable file must come back to the program as
    // a failed call, not stop the run behind a message box nobody answers.
    // The flags are added to those the process inherited.
    UINT inherited = SetErrorMode(0);
    SetErrorMode(inherited | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    return 1;
}

// Handles are not numbered from the lowest free one: none needs holding.
void FillClosedStandardDescriptors() {}

int AfxSocketInit() {
    // The tool is written against Windows Sockets 1.1. A library that offers
    // only some other version is given back at once, so that nothing stays
    // registered with it.
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0)
        return 0;
    if (data.wVersion != MAKEWORD(1, 1)) {
        WSACleanup();
        return 0;
    }
    return 1;
}
