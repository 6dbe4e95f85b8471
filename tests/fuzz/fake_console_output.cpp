// What platform/console.cpp asks of the system, for the fleet's target:
// standard output is a pipe, and whatever is written to it is dropped.
#include "platform/console_output.h"

int StdoutIsConsole() {
    return 0;
}

void StdoutWriteUnchanged(const char* bytes, int length) {
    (void)bytes;
    (void)length;
}
