#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/socket.h"
#include "platform/socket_error.h"

namespace {

int FailFromErrno() {
    switch (errno) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            return SocketFail(SOCKET_ERROR_CLOSED);
        case ETIMEDOUT:
            return SocketFail(SOCKET_ERROR_TIMED_OUT);
        default:
            return SocketFail(SOCKET_ERROR_OTHER);
    }
}

int RefuseFromErrno() {
    FailFromErrno();
    return 0;
}

int Fd(const CAsyncSocket& socket) {
    return static_cast<int>(socket.m_hSocket);
}

using Clock = std::chrono::steady_clock;

// What is left of a limit of the given microseconds that began at started, in
// microseconds; 0 once it has passed.
long long MicrosecondsLeft(Clock::time_point started, long long limit) {
    auto spent =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
    return spent < limit ? limit - spent : 0;
}

// Polls the entries for at most timeout milliseconds (-1: no limit). A signal
// does not start the wait again: it goes on for what is left of the
// time-out, counted from the start. Returns what poll returns: the number of
// entries ready, 0 on timeout, -1 on error.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): poll's own order of the three.
int PollWithin(pollfd* entries, nfds_t count, int timeout) {
    const auto started = Clock::now();
    int left = timeout;
    for (;;) {
        int n = poll(entries, count, left);
        if (n >= 0 || errno != EINTR)
            return n;
        if (timeout >= 0) {
            // Rounded up, so that a wait never ends before its time.
            long long micros = MicrosecondsLeft(started, timeout * 1000LL);
            if (micros == 0)
                return 0;
            left = static_cast<int>((micros + 999) / 1000);
        }
    }
}

// Waits for the given poll events on one socket, as PollWithin does. Returns
// 1 when ready, 0 on timeout, -1 on error.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): poll's own order of the three.
int WaitFor(int fd, short events, int timeout) {
    pollfd entry{fd, events, 0};
    int n = PollWithin(&entry, 1, timeout);
    return n > 0 ? 1 : n;
}

// Sets one of the socket's time-outs, SO_RCVTIMEO or SO_SNDTIMEO, to the given
// microseconds; 0 clears it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
void SetTimeout(int fd, int option, long long micros) {
    timeval limit{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
    setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

// One time limit covers the whole of a transfer: when a call has moved only
// part of it (the time-out passed after some bytes, or a signal came), the next
// call may wait only for what is left of the limit, counted from the transfer's
// start. Returns 0 when nothing is left; 1 otherwise, also without a limit.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
int NarrowTimeout(int fd, int option, int seconds, Clock::time_point started) {
    if (seconds <= 0)
        return 1;
    long long micros = MicrosecondsLeft(started, seconds * 1000000LL);
    if (micros == 0)
        return 0;
    SetTimeout(fd, option, micros);
    return 1;
}

// The transfer limit as the socket's own send and receive time-outs, so that
// each transfer is one system call; 0 clears them.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the socket first, as in every socket call.
void ApplyTransferLimit(int fd, int seconds) {
    SetTimeout(fd, SO_RCVTIMEO, seconds * 1000000LL);
    SetTimeout(fd, SO_SNDTIMEO, seconds * 1000000LL);
}

int SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return 0;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// The dotted form first, then a host name look-up for an IPv4 address.
int ResolveAddress(const char* text, in_addr* address) {
    in_addr_t value = inet_addr(text);
    if (value != INADDR_NONE) {
        address->s_addr = value;
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}

// The address a datagram goes to: host:port, or the limited broadcast
// address 255.255.255.255 with no host. Returns 1, or 0 when host names no
// IPv4 address.
int Destination(unsigned port, const char* host, sockaddr_in* peer) {
    *peer = sockaddr_in{};
    peer->sin_family = AF_INET;
    peer->sin_port = htons(static_cast<uint16_t>(port));
    peer->sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return host == nullptr || ResolveAddress(host, &peer->sin_addr);
}

}  // namespace

CAsyncSocket::~CAsyncSocket() {
    Close();
}

int CAsyncSocket::CreateSocket(unsigned port, SocketType type, const char* address, bool blocking) {
    if (m_hSocket != PLATFORM_INVALID_SOCKET)
        return SocketRefuse(SOCKET_ERROR_OTHER);
    int fd = ::socket(AF_INET,
                      (type == SOCKET_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return RefuseFromErrno();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && !ResolveAddress(address, &local.sin_addr)) {
        ::close(fd);
        return SocketRefuse(SOCKET_ERROR_OTHER);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        !SetBlocking(fd, blocking)) {
        FailFromErrno();
        ::close(fd);
        return 0;
    }
    m_hSocket = fd;
    m_blocking = blocking;
    if (blocking)
        ApplyTransferLimit(fd, m_transferLimit);
    return 1;
}

int CAsyncSocket::SetSockOpt(SocketOption option, int value) {
    if (option != SOCKET_OPTION_BROADCAST)
        return SocketRefuse(SOCKET_ERROR_OTHER);
    if (setsockopt(Fd(*this), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) {
        return RefuseFromErrno();
    }
    return 1;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the framework's signature.
int CAsyncSocket::SendTo(const void* buffer, int length, unsigned port, const char* host,
                         int flags) {
    sockaddr_in peer;
    if (!Destination(port, host, &peer))
        return SocketFail(SOCKET_ERROR_OTHER);
    ssize_t sent = ::sendto(Fd(*this), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (sent < 0)
        return FailFromErrno();
    return static_cast<int>(sent);
}

int CAsyncSocket::ReceiveFrom(void* buffer, int length, int flags) {
    // MSG_TRUNC makes the call return the datagram's whole length, so that a
    // cut can be told from a datagram that just fits.
    ssize_t n;
    do {
        n = ::recv(Fd(*this), buffer, static_cast<size_t>(length), flags | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailFromErrno();
    if (n > length)
        return SocketFail(SOCKET_ERROR_MESSAGE_TOO_LONG);
    return static_cast<int>(n);
}

int CAsyncSocket::Connect(const char* address, unsigned port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (!ResolveAddress(address, &peer.sin_addr))
        return SocketRefuse(SOCKET_ERROR_OTHER);
    // Linux takes the unspecified address 0.0.0.0 for this machine; it names
    // no device, and Windows Sockets refuses it as a destination too.
    if (peer.sin_addr.s_addr == htonl(INADDR_ANY))
        return SocketRefuse(SOCKET_ERROR_OTHER);

    int fd = Fd(*this);
    if (!m_blocking) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
            return 1;
        return RefuseFromErrno();
    }

    // A blocking connect cannot be given a time limit, so it is started
    // non-blocking and waited for.
    if (!SetBlocking(fd, false))
        return RefuseFromErrno();
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (result != 0 && errno == EINPROGRESS) {
        int ready = WaitFor(fd, POLLOUT, m_connectLimit > 0 ? m_connectLimit * 1000 : -1);
        int error = 0;
        socklen_t size = sizeof error;
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        // Only an established connection can be reset: a peer that resets
        // it before the wait is over has been connected to, and the reset
        // is for the next send or receive to meet.
        if (error == ECONNRESET)
            error = 0;
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    int saved = errno;
    SetBlocking(fd, true);
    errno = saved;
    if (result != 0)
        return RefuseFromErrno();
    return 1;
}

void CAsyncSocket::Close() {
    if (m_hSocket == PLATFORM_INVALID_SOCKET)
        return;
    ::close(Fd(*this));
    m_hSocket = PLATFORM_INVALID_SOCKET;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): both are seconds, in the order they apply.
void CSocket::SetTimeLimits(int connectSeconds, int transferSeconds) {
    m_connectLimit = connectSeconds;
    m_transferLimit = transferSeconds;
    if (m_hSocket != PLATFORM_INVALID_SOCKET)
        ApplyTransferLimit(Fd(*this), transferSeconds);
}

int CSocket::Send(const void* buffer, int length, int flags) {
    const auto started = Clock::now();
    const char* bytes = static_cast<const char*>(buffer);
    int fd = Fd(*this);
    int done = 0;
    int result = length;
    bool narrowed = false;
    while (done < length) {
        ssize_t n =
            ::send(fd, bytes + done, static_cast<size_t>(length - done), flags | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<int>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The time limit passed with no further byte taken.
            result = SocketFail(SOCKET_ERROR_TIMED_OUT);
            break;
        } else if (errno != EINTR) {
            result = FailFromErrno();
            break;
        }
        if (done < length) {
            if (!NarrowTimeout(fd, SO_SNDTIMEO, m_transferLimit, started)) {
                result = SocketFail(SOCKET_ERROR_TIMED_OUT);
                break;
            }
            narrowed = m_transferLimit > 0;
        }
    }
    if (narrowed)
        SetTimeout(fd, SO_SNDTIMEO, m_transferLimit * 1000000LL);
    return result;
}

int CSocket::Receive(void* buffer, int length, int flags) {
    const auto started = Clock::now();
    int fd = Fd(*this);
    int result = 0;
    bool narrowed = false;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, static_cast<size_t>(length), flags);
        if (n >= 0) {
            result = static_cast<int>(n);
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result = SocketFail(SOCKET_ERROR_TIMED_OUT);
            break;
        }
        if (errno != EINTR) {
            result = FailFromErrno();
            break;
        }
        // A signal, or a stop and continue, ends a receive that has a time
        // limit; the wait goes on for what is left of it.
        if (!NarrowTimeout(fd, SO_RCVTIMEO, m_transferLimit, started)) {
            result = SocketFail(SOCKET_ERROR_TIMED_OUT);
            break;
        }
        narrowed = m_transferLimit > 0;
    }
    if (narrowed)
        SetTimeout(fd, SO_RCVTIMEO, m_transferLimit * 1000000LL);
    return result;
}

int WaitSocketReadable(const CAsyncSocket& socket, int seconds) {
    return WaitFor(Fd(socket), POLLIN, seconds * 1000);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the sockets and their count first.
int WaitSocketsReadable(const CAsyncSocket* const* sockets, int count, int seconds, bool* ready) {
    std::vector<pollfd> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        entries[i] = pollfd{Fd(*sockets[i]), POLLIN, 0};
    int n = PollWithin(entries.data(), entries.size(), seconds * 1000);
    for (int i = 0; i < count; ++i)
        ready[i] = n > 0 && (entries[i].revents & (POLLIN | POLLERR)) != 0;
    if (n < 0)
        return -1;
    return n > 0 ? 1 : 0;
}

// IP_PKTINFO chooses the interface for one datagram and tells the one a
// datagram came in by, with no privilege, unlike SO_BINDTODEVICE (which needs
// CAP_NET_RAW before Linux 5.7). The source address stays the one the socket
// is bound to.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): SendTo's order, then the interface.
int SendToInterface(CAsyncSocket& socket, const void* buffer, int length, unsigned port,
                    const char* host, int interfaceIndex) {
    int fd = Fd(socket);
    int on = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return FailFromErrno();
    sockaddr_in peer;
    if (!Destination(port, host, &peer))
        return SocketFail(SOCKET_ERROR_OTHER);
    iovec bytes{const_cast<void*>(buffer), static_cast<size_t>(length)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo chosen{};
    chosen.ipi_ifindex = interfaceIndex;
    std::memcpy(CMSG_DATA(header), &chosen, sizeof chosen);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return FailFromErrno();
    return static_cast<int>(sent);
}

int ReceiveFromInterface(CAsyncSocket& socket, void* buffer, int length, int* arrivedOn) {
    *arrivedOn = -1;
    iovec bytes{buffer, static_cast<size_t>(length)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC makes the call return the datagram's whole length, as in
    // ReceiveFrom.
    ssize_t n;
    do {
        n = ::recvmsg(Fd(socket), &message, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailFromErrno();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo arrival{};
            std::memcpy(&arrival, CMSG_DATA(header), sizeof arrival);
            *arrivedOn = arrival.ipi_ifindex;
        }
    }
    if (n > length)
        return SocketFail(SOCKET_ERROR_MESSAGE_TOO_LONG);
    return static_cast<int>(n);
}
