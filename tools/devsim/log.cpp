#include "log.h"

#include <arpa/inet.h>
#include <time.h>

#include <cstdarg>

FILE* LogFile = stderr;

// The lwIP device's wire logs from threads of its own; the lock keeps each line whole.
void Log(const char* format, ...) {
    flockfile(LogFile);
    va_list args;
    va_start(args, format);
    vfprintf(LogFile, format, args);
    va_end(args);
    fputc('\n', LogFile);
    fflush(LogFile);
    funlockfile(LogFile);
}

long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A logged value can be pasted back onto the command line.
std::string Quote(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // A quote character is written as \x22, like the unprintable bytes, because
                // ParseBytes knows no \" escape.
                if (c >= 0x20 && c < 0x7F && c != '"') {
                    out += static_cast<char>(c);
                } else {
                    char hex[5];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                }
        }
    }
    return out + "\"";
}

std::string Hex(const unsigned char* bytes, size_t count) {
    std::string out;
    size_t shown = count < 64 ? count : 64;
    for (size_t i = 0; i < shown; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    if (shown < count) {
        out += "...";
    }
    return out;
}

std::string Endpoint(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}
