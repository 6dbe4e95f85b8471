#include <winsock.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_error.h"

namespace {

int FailFromCode(int code) {
    switch (code) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
            return SocketFail(SOCKET_ERROR_CLOSED);
        case WSAETIMEDOUT:
            return SocketFail(SOCKET_ERROR_TIMED_OUT);
        case WSAEMSGSIZE:
            return SocketFail(SOCKET_ERROR_MESSAGE_TOO_LONG);
        default:
            return SocketFail(SOCKET_ERROR_OTHER);
    }
}

int FailFromLastError() {
    return FailFromCode(WSAGetLastError());
}

int RefuseFromLastError() {
    FailFromLastError();
    return 0;
}

SOCKET Handle(const CAsyncSocket& socket) {
    return static_cast<SOCKET>(socket.m_hSocket);
}

int SetBlocking(SOCKET handle, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(handle, FIONBIO, &nonBlocking) == 0;
}

// Waits until a connection attempt has ended, for at most the given whole
// seconds (0: no limit). A failed attempt shows in the exception set, not as
// writability. Returns 1 when it ended, 0 on timeout and SOCKET_ERROR when the
// wait failed.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
int WaitConnected(SOCKET handle, int seconds) {
    fd_set connected;
    fd_set failed;
    FD_ZERO(&connected);
    FD_ZERO(&failed);
    FD_SET(handle, &connected);
    FD_SET(handle, &failed);
    timeval limit{seconds, 0};
    // The first argument is ignored by Windows Sockets.
    int n = select(0, nullptr, &connected, &failed, seconds > 0 ? &limit : nullptr);
    if (n == SOCKET_ERROR)
        return SOCKET_ERROR;
    return n > 0 ? 1 : 0;
}

// Sets one of the socket's time-outs, SO_RCVTIMEO or SO_SNDTIMEO, to the given
// milliseconds; 0 clears it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
void SetTimeout(SOCKET handle, int option, DWORD milliseconds) {
    setsockopt(handle, SOL_SOCKET, option, reinterpret_cast<const char*>(&milliseconds),
               sizeof milliseconds);
}

// The transfer limit as the socket's own send and receive time-outs, in
// milliseconds, so that each transfer is one call that ends with WSAETIMEDOUT
// when the limit passes; 0 clears them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
void ApplyTransferLimit(SOCKET handle, int seconds) {
    SetTimeout(handle, SO_RCVTIMEO, static_cast<DWORD>(seconds) * 1000);
    SetTimeout(handle, SO_SNDTIMEO, static_cast<DWORD>(seconds) * 1000);
}

using Clock = std::chrono::steady_clock;

// One time limit covers the whole of a send: when a call has moved only part
// of the bytes, the next one may wait only for what is left of the limit,
// counted from the start of the send. Returns 0 when nothing is left; 1
// otherwise, also without a limit.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
int NarrowSendTimeout(SOCKET handle, int seconds, Clock::time_point started) {
    if (seconds <= 0)
        return 1;
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    long long left = seconds * 1000LL - spent;
    if (left <= 0)
        return 0;
    SetTimeout(handle, SO_SNDTIMEO, static_cast<DWORD>(left));
    return 1;
}

// The dotted form first, then a host name look-up for an IPv4 address.
int ResolveAddress(const char* text, in_addr* address) {
    unsigned long value = inet_addr(text);
    if (value != INADDR_NONE) {
        address->s_addr = value;
        return 1;
    }
    hostent* host = gethostbyname(text);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != sizeof *address ||
        host->h_addr_list[0] == nullptr) {
        return 0;
    }
    *address = *reinterpret_cast<in_addr*>(host->h_addr_list[0]);
    return 1;
}

}  // namespace

CAsyncSocket::~CAsyncSocket() {
    Close();
}

int CAsyncSocket::CreateSocket(unsigned port, SocketType type, const char* address, bool blocking) {
    if (m_hSocket != PLATFORM_INVALID_SOCKET)
        return SocketRefuse(SOCKET_ERROR_OTHER);
    SOCKET handle = ::socket(AF_INET, type == SOCKET_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (handle == INVALID_SOCKET)
        return RefuseFromLastError();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<u_short>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && !ResolveAddress(address, &local.sin_addr)) {
        ::closesocket(handle);
        return SocketRefuse(SOCKET_ERROR_OTHER);
    }
    if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        !SetBlocking(handle, blocking)) {
        FailFromLastError();
        ::closesocket(handle);
        return 0;
    }
    m_blocking = blocking;
    m_hSocket = static_cast<PlatformSocketHandle>(handle);
    if (blocking)
        ApplyTransferLimit(handle, m_transferLimit);
    return 1;
}

int CAsyncSocket::SetSockOpt(SocketOption option, int value) {
    if (option != SOCKET_OPTION_BROADCAST)
        return SocketRefuse(SOCKET_ERROR_OTHER);
    BOOL enabled = value;
    if (setsockopt(Handle(*this), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&enabled),
                   sizeof enabled) != 0) {
        return RefuseFromLastError();
    }
    return 1;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the framework's signature.
int CAsyncSocket::SendTo(const void* buffer, int length, unsigned port, const char* host,
                         int flags) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    peer.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (host != nullptr && !ResolveAddress(host, &peer.sin_addr))
        return SocketFail(SOCKET_ERROR_OTHER);
    int sent = ::sendto(Handle(*this), static_cast<const char*>(buffer), length, flags,
                        reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (sent == SOCKET_ERROR)
        return FailFromLastError();
    return sent;
}

int CAsyncSocket::ReceiveFrom(void* buffer, int length, int flags) {
    // A datagram longer than the buffer fills it and is reported as
    // WSAEMSGSIZE, which the caller can tell from a datagram that just fits.
    int n = ::recv(Handle(*this), static_cast<char*>(buffer), length, flags);
    if (n == SOCKET_ERROR)
        return FailFromLastError();
    return n;
}

int CAsyncSocket::Connect(const char* address, unsigned port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<u_short>(port));
    if (!ResolveAddress(address, &peer.sin_addr))
        return SocketRefuse(SOCKET_ERROR_OTHER);
    // The unspecified address 0.0.0.0 names no device. Windows Sockets
    // refuses it as a destination; said here, it is refused on every stack
    // the program may run on, Wine's included.
    if (peer.sin_addr.s_addr == htonl(INADDR_ANY))
        return SocketRefuse(SOCKET_ERROR_OTHER);

    SOCKET handle = Handle(*this);
    if (!m_blocking) {
        if (::connect(handle, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
            return 1;
        return RefuseFromLastError();
    }

    // A blocking connect cannot be given a time limit, so it is started
    // non-blocking and waited for.
    if (!SetBlocking(handle, false))
        return RefuseFromLastError();
    int error = 0;
    if (::connect(handle, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            int ready = WaitConnected(handle, m_connectLimit);
            if (ready == 0) {
                error = WSAETIMEDOUT;
            } else if (ready == SOCKET_ERROR) {
                error = WSAGetLastError();
            } else {
                // Writable means connected; in the exception set, the
                // attempt failed and the socket holds the reason.
                int size = sizeof error;
                error = 0;
                if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                               &size) != 0) {
                    error = WSAGetLastError();
                }
                // Only an established connection can be reset: a peer that
                // resets it before the wait is over has been connected to,
                // and the reset is for the next send or receive to meet.
                if (error == WSAECONNRESET)
                    error = 0;
            }
        }
    }
    SetBlocking(handle, true);
    if (error != 0) {
        FailFromCode(error);
        return 0;
    }
    return 1;
}

void CAsyncSocket::Close() {
    if (m_hSocket == PLATFORM_INVALID_SOCKET)
        return;
    ::closesocket(Handle(*this));
    m_hSocket = PLATFORM_INVALID_SOCKET;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): both are seconds, in the order they apply.
void CSocket::SetTimeLimits(int connectSeconds, int transferSeconds) {
    m_connectLimit = connectSeconds;
    m_transferLimit = transferSeconds;
    if (m_hSocket != PLATFORM_INVALID_SOCKET)
        ApplyTransferLimit(Handle(*this), transferSeconds);
}

int CSocket::Send(const void* buffer, int length, int flags) {
    const auto started = Clock::now();
    const char* bytes = static_cast<const char*>(buffer);
    SOCKET handle = Handle(*this);
    int done = 0;
    int result = length;
    bool narrowed = false;
    while (done < length) {
        int n = ::send(handle, bytes + done, length - done, flags);
        // The send time-out passed with no byte taken: WSAETIMEDOUT. No call
        // is ever interrupted here, since no blocking call is cancelled.
        if (n == SOCKET_ERROR) {
            result = FailFromLastError();
            break;
        }
        done += n;
        if (done < length) {
            if (!NarrowSendTimeout(handle, m_transferLimit, started)) {
                result = SocketFail(SOCKET_ERROR_TIMED_OUT);
                break;
            }
            narrowed = m_transferLimit > 0;
        }
    }
    if (narrowed)
        SetTimeout(handle, SO_SNDTIMEO, static_cast<DWORD>(m_transferLimit) * 1000);
    return result;
}

int CSocket::Receive(void* buffer, int length, int flags) {
    // The receive time-out ends the call with WSAETIMEDOUT.
    int n = ::recv(Handle(*this), static_cast<char*>(buffer), length, flags);
    if (n == SOCKET_ERROR)
        return FailFromLastError();
    return n;
}

int WaitSocketReadable(const CAsyncSocket& socket, int seconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Handle(socket), &readable);
    timeval limit{seconds, 0};
    int n = select(0, &readable, nullptr, nullptr, &limit);
    if (n == SOCKET_ERROR)
        return -1;
    return n > 0 ? 1 : 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the sockets and their count first.
int WaitSocketsReadable(const CAsyncSocket* const* sockets, int count, int seconds, bool* ready) {
    // An fd_set is a count followed by that many sockets, and select reads
    // as many as the count says: FD_SETSIZE (64) is only the size of the
    // declared array. The set is laid out here with room for every socket,
    // so that a machine with more interfaces than that is waited on whole.
    static_assert(offsetof(fd_set, fd_array) == sizeof(SOCKET),
                  "an fd_set is a count, then sockets");
    std::vector<SOCKET> storage(static_cast<size_t>(count) + 1);
    fd_set* readable = reinterpret_cast<fd_set*>(storage.data());
    readable->fd_count = static_cast<u_int>(count);
    for (int i = 0; i < count; ++i)
        readable->fd_array[i] = Handle(*sockets[i]);
    timeval limit{seconds, 0};
    int n = select(0, readable, nullptr, nullptr, &limit);
    // select leaves in the set the sockets that are readable.
    for (int i = 0; i < count; ++i) {
        ready[i] = false;
        for (u_int k = 0; n > 0 && k < readable->fd_count; ++k) {
            if (readable->fd_array[k] == Handle(*sockets[i]))
                ready[i] = true;
        }
    }
    if (n == SOCKET_ERROR)
        return -1;
    return n > 0 ? 1 : 0;
}

// Windows Sockets cannot be told which interface a datagram leaves by, nor
// says which one it came in by; a socket bound to an adapter's address sends
// by that adapter, and its replies are the ones sent to that address.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): SendTo's order, then the interface.
int SendToInterface(CAsyncSocket& socket, const void* buffer, int length, unsigned port,
                    const char* host, int interfaceIndex) {
    (void)interfaceIndex;
    return socket.SendTo(buffer, length, port, host);
}

int ReceiveFromInterface(CAsyncSocket& socket, void* buffer, int length, int* arrivedOn) {
    *arrivedOn = -1;
    return socket.ReceiveFrom(buffer, length);
}
