// A helper of the Windows key wait test, run on the same console as trelvo.exe.
//
//   console-probe mode FILE
//                          waits until a program on the console has turned line input
//                          off (the key wait has begun), for at most 20 s, and writes
//                          the console's input mode to FILE as four hex digits and a
//                          line end
//   console-probe events   queues a focus event and a mouse-wheel event on the
//                          console's input, for the next program to read
//
// A Ctrl+C typed at a terminal under Wine ends every program on the console whatever
// the mode, so the mode itself is what shows whether the wait reads Ctrl+C as a key.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD MODE_WAIT_MS = 20000;
constexpr DWORD MODE_CHECK_MS = 10;

HANDLE OpenConsoleInput() {
    return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

int WriteModeDuringWait(HANDLE input, const char* path) {
    DWORD mode = 0;
    for (DWORD waited = 0;; waited += MODE_CHECK_MS) {
        if (!GetConsoleMode(input, &mode))
            return 1;
        if ((mode & ENABLE_LINE_INPUT) == 0 || waited >= MODE_WAIT_MS)
            break;
        Sleep(MODE_CHECK_MS);
    }
    FILE* file = std::fopen(path, "w");
    if (file == nullptr)
        return 1;
    std::fprintf(file, "%04lx\n", static_cast<unsigned long>(mode));
    return std::fclose(file) == 0 ? 0 : 1;
}

// Neither event is a key. Read as a key record, the wheel event would be a key going down
// (its position) with virtual key 0x78, F9 (the wheel's step of 120 in the high half of
// its button state).
int QueueEventsThatAreNoKeys(HANDLE input) {
    INPUT_RECORD records[2];
    std::memset(records, 0, sizeof records);
    records[0].EventType = FOCUS_EVENT;
    records[0].Event.FocusEvent.bSetFocus = TRUE;
    records[1].EventType = MOUSE_EVENT;
    records[1].Event.MouseEvent.dwMousePosition = COORD{5, 3};
    records[1].Event.MouseEvent.dwButtonState = 120u << 16;
    records[1].Event.MouseEvent.dwEventFlags = MOUSE_WHEELED;
    DWORD written = 0;
    return WriteConsoleInputW(input, records, 2, &written) && written == 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    HANDLE input = OpenConsoleInput();
    if (argc < 2 || input == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "usage: console-probe mode FILE | events, on a console\n");
        return 2;
    }
    int status = 2;
    if (argc == 3 && std::strcmp(argv[1], "mode") == 0)
        status = WriteModeDuringWait(input, argv[2]);
    else if (argc == 2 && std::strcmp(argv[1], "events") == 0)
        status = QueueEventsThatAreNoKeys(input);
    CloseHandle(input);
    return status;
}
