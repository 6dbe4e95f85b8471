#include <windows.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/console_output.h"
#include "platform/keys.h"

namespace {

// How long the rest of a character may take to arrive, in milliseconds. A
// console writes both halves of a surrogate pair at once.
constexpr DWORD KEY_REST_MS = 100;

ConsoleKeyRecord KeyRecord(const INPUT_RECORD& record) {
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    return ConsoleKeyRecord{key.bKeyDown ? 1 : 0, key.wVirtualKeyCode, key.uChar.UnicodeChar};
}

// Takes the rest of a character outside the Basic Multilingual Plane whose
// high half ended the wait, so that its low half is not left queued for the
// next program to read as a key of its own. Each event is looked at before it
// is taken: one that belongs to another key stays queued.
void TakeRestOfPair(HANDLE input) {
    for (;;) {
        if (WaitForSingleObject(input, KEY_REST_MS) != WAIT_OBJECT_0)
            return;
        INPUT_RECORD next;
        DWORD count = 0;
        if (!PeekConsoleInputW(input, &next, 1, &count) || count == 0)
            return;
        // Mouse, focus and window size events are no part of the key, and
        // no part of anybody else's either.
        ConsolePairStep step =
            next.EventType == KEY_EVENT ? ConsoleKeyRestOfPair(KeyRecord(next)) : CONSOLE_PAIR_TAKE;
        if (step == CONSOLE_PAIR_LEAVE)
            return;
        if (!ReadConsoleInputW(input, &next, 1, &count) || count == 0 ||
            step == CONSOLE_PAIR_TAKE_LAST) {
            return;
        }
    }
}

}  // namespace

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

// The runtime library's stream would turn each LF into CR LF, so the bytes
// go past it, straight to the handle that the stream writes to, once the
// stream has written out what it holds.
void StdoutWriteUnchanged(const char* bytes, int length) {
    (void)std::fflush(stdout);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr)
        return;
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(output, bytes, static_cast<DWORD>(length), &written, nullptr) ||
            written == 0) {
            return;
        }
        bytes += written;
        length -= static_cast<int>(written);
    }
}

void ConsoleWaitKey() {
    // The whole output is in its file or pipe before the program waits, also
    // when nobody ever presses the key.
    (void)std::fflush(stdout);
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
        ConsoleKeyRecord event = KeyRecord(record);
        if (ConsoleKeyEndsWait(event)) {
            if (ConsoleKeyStartsPair(event))
                TakeRestOfPair(input);
            break;
        }
    }
    SetConsoleMode(input, saved);
    CloseHandle(input);
}
