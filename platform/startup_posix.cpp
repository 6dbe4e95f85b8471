#include "platform/startup.h"

// There are no message boxes to suppress here.
int AfxWinInit() {
    return 1;
}

// The socket interface needs no start-up. Sends ask for no SIGPIPE one by one
// instead of changing the process's signal handling here.
int AfxSocketInit() {
    return 1;
}
