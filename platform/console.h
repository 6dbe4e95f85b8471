// Console services: formatted output to standard output and the closing key
// wait.
#pragma once

#include <string>

// Writes a printf-style message to standard output. When standard output is a
// terminal the message is on the screen when this returns, also one without a
// line end; otherwise output is block-buffered and complete at exit.
int ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes length bytes that came from outside the program, such as the
// device's closing text. On a terminal they could move the cursor, paint over
// the line, set the window title or worse, so there every byte outside 0x20 to
// 0x7E is shown in its visible form; into a file or a pipe the bytes go
// unchanged, so that a log holds what was sent.
void ConsolePrintForeign(const char* bytes, int length);

// The visible form of foreign bytes: 0x20 to 0x7E as they are, every other
// byte as a backslash, x and two lower-case hexadecimal digits (ESC is \x1b).
std::string ConsoleVisibleText(const char* bytes, int length);

// Waits for one key press at the terminal itself, never at standard input. The
// key is not echoed and is discarded; Ctrl+C counts as a key. The terminal's
// mode is restored before this returns. Without a terminal it returns at once.
void ConsoleWaitKey();
