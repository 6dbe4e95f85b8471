// The event log and the notations it shares with the command line.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <string>

extern FILE* LogFile;

// One event per line, flushed at once so that a test reads a complete log even after a kill.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds on the monotonic clock.
long NowMs();

// Bytes as a double-quoted C string in the BYTES notation of the options.
std::string Quote(const std::string& bytes);

// Datagrams are logged in hex; a long one is shown by its first 64 bytes.
std::string Hex(const unsigned char* bytes, size_t count);

std::string Endpoint(const sockaddr_in& address);
