#include <windows.h>

#include "platform/console.h"
#include "platform/console_output.h"
#include "platform/keys.h"

// A console shows each message as soon as it is printed; a file or a pipe
// keeps the runtime library's buffering and gets everything by the exit at the
// latest. The character device NUL is no console: only a handle whose mode can
// be read is one.
int StdoutIsConsole() {
    static int console = -1;
    if (console < 0) {
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode;
        console = output != INVALID_HANDLE_VALUE && output != nullptr &&
                          GetFileType(output) == FILE_TYPE_CHAR && GetConsoleMode(output, &mode)
                      ? 1
                      : 0;
    }
    return console;
}

void ConsoleWaitKey() {
    // The console's own input, so that a redirected standard input is never
    // consumed. Without a console there is nobody to press a key.
    HANDLE input =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return;
    DWORD saved;
    if (!GetConsoleMode(input, &saved)) {
        CloseHandle(input);
        return;
    }
    // Without processed input Ctrl+C arrives as a key record instead of
    // ending the process. Keys typed before the prompt stay queued and count,
    // as they would when read from the runtime library.
    DWORD raw =
        saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    // A console that cannot be put in raw mode cannot be waited on as
    // promised: no echo and Ctrl+C read as a key.
    if (!SetConsoleMode(input, raw)) {
        CloseHandle(input);
        return;
    }
    for (;;) {
        INPUT_RECORD record;
        DWORD count = 0;
        if (!ReadConsoleInputW(input, &record, 1, &count) || count == 0)
            break;
        // Mouse, focus and window size events are no key presses.
        if (record.EventType != KEY_EVENT)
            continue;
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        ConsoleKeyRecord event{key.bKeyDown ? 1 : 0, key.wVirtualKeyCode, key.uChar.UnicodeChar};
        if (ConsoleKeyEndsWait(event))
            break;
    }
    SetConsoleMode(input, saved);
    CloseHandle(input);
}
