// Console services: formatted output to standard output and the closing key
// wait.
#pragma once

// Writes a printf-style message to standard output. When standard output is a
// terminal the message is on the screen when this returns, also one without a
// line end; otherwise output is block-buffered and complete at exit.
int ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits for one key press at the terminal itself, never at standard input. The
// key is not echoed and is discarded; Ctrl+C counts as a key. The terminal's
// mode is restored before this returns. Without a terminal it returns at once.
void ConsoleWaitKey();
