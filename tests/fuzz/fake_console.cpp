// The console of platform/console.h over a buffer: output is collected for
// the fuzz targets to examine, and the key wait returns at once, as it does
// without a terminal.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/console.h"
#include "tests/fuzz/fake_platform.h"

namespace {

std::string Output;

}  // namespace

int ConsolePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
        Output += text;
    }
    va_end(again);
    return length;
}

// As into a file or a pipe: the bytes as they came.
void ConsolePrintForeign(const char* bytes, int length) {
    if (length > 0)
        Output.append(bytes, static_cast<std::size_t>(length));
}

void ConsoleWaitKey() {}

namespace fake {

std::string TakeOutput() {
    std::string taken;
    taken.swap(Output);
    return taken;
}

}  // namespace fake
