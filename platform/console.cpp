#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console_output.h"

// Standard output stays in the runtime library's text mode, so on Windows
// every line end of the program's own messages reaches the console, file or
// pipe as CR LF. The device's bytes into a file or a pipe are the exception:
// they are written as they came.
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

std::string ConsoleVisibleText(const char* bytes, int length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte <= 0x7E) {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += DIGITS[byte >> 4];
            text += DIGITS[byte & 0x0F];
        }
    }
    return text;
}

void ConsolePrintForeign(const char* bytes, int length) {
    if (length <= 0)
        return;
    if (StdoutIsConsole()) {
        ConsolePrint("%s", ConsoleVisibleText(bytes, length).c_str());
    } else {
        // Like every other message, output that cannot be written is lost
        // without stopping the update.
        StdoutWriteUnchanged(bytes, length);
    }
}
