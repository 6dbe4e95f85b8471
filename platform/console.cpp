#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console_output.h"

// Standard output stays in the runtime library's text mode, so on Windows
// every line end reaches the console, file or pipe as CR LF.
int ConsolePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    int written = std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    if (StdoutIsConsole())
        std::fflush(stdout);
    return written;
}
