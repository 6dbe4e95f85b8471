// What the console output needs to know of the system it runs on.
#pragma once

// Returns 1 when standard output is a console or terminal, where every
// message must be shown as soon as it is printed; 0 for a file or a pipe.
int StdoutIsConsole();

// Writes length bytes to standard output exactly as they are, after
// everything printed before them. Standard output is a text-mode stream, and
// where the system ends its lines with CR LF such a stream would write each
// LF as CR LF. Output that cannot be written is lost without a word.
void StdoutWriteUnchanged(const char* bytes, int length);
