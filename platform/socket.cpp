// The parts of the socket classes that are the same on every system.
#include "platform/socket.h"

#include "platform/socket_error.h"

namespace {

thread_local int LastError = SOCKET_ERROR_NONE;

}  // namespace

int SocketFail(int code) {
    LastError = code;
    return SOCKET_ERROR;
}

int SocketRefuse(int code) {
    LastError = code;
    return 0;
}

int CAsyncSocket::GetLastError() {
    return LastError;
}

int CAsyncSocket::Create(unsigned port, SocketType type, long events, const char* address) {
    // No notifications can be delivered; asking for any is a failure.
    if (events != 0)
        return SocketRefuse(SOCKET_ERROR_OTHER);
    return CreateSocket(port, type, address, false);
}

int CSocket::Create(unsigned port, SocketType type, const char* address) {
    return CreateSocket(port, type, address, true);
}
