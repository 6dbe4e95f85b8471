#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console_output.h"

// Standard output stays in the runtime library's text mode, so on Windows
// every line end reaches the console, file or pipe as CR LF.
// NOLINTNEXTLINE(cert-dcl50-cpp): the printf-style interface lets the compiler check each format.
int ConsolePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above initialises it.
    int written = std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    // A flush that fails changes nothing for the update: the output is the
    // user's, and losing it must never stop the exchange with the device.
    if (StdoutIsConsole())
        (void)std::fflush(stdout);
    return written;
}
