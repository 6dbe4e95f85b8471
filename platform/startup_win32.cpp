#include <windows.h>
#include <winsock.h>

#include "platform/startup.h"

int AfxWinInit() {
    // A missing floppy or an unreadable file must come back to the program as
    // a failed call, not stop the run behind a message box nobody answers.
    // The flags are added to those the process inherited.
    UINT inherited = SetErrorMode(0);
    SetErrorMode(inherited | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    return 1;
}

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
