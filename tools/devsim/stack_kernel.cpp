// The kernel's own sockets. Stop signals are blocked except inside ppoll(), which unblocks
// them while it waits, so a stop request is never lost between a check and a wait.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "options.h"
#include "stack.h"

namespace {

// The receive buffer of a device that stalls (--stall, --stall-reset): far smaller than an
// image, so that the tool's sends stop long before its last block.
constexpr int STALL_RECEIVE_BUFFER = 4096;
constexpr int STALL_SEGMENT_SIZE = 536;

sigset_t WaitMask;  // the signal mask in force while ppoll() waits

bool Start() {
    sigprocmask(SIG_BLOCK, nullptr, &WaitMask);
    sigdelset(&WaitMask, SIGTERM);
    sigdelset(&WaitMask, SIGINT);
    return true;
}

Wait WaitFor(Watch* watches, int count, long timeoutMs) {
    long deadline = NowMs() + timeoutMs;
    for (;;) {
        if (StopRequested) {
            return Wait::STOPPED;
        }
        timespec limit{};
        timespec* limitPointer = nullptr;
        if (timeoutMs >= 0) {
            long left = deadline - NowMs();
            if (left <= 0) {
                return Wait::TIMED_OUT;
            }
            limit.tv_sec = left / 1000;
            limit.tv_nsec = (left % 1000) * 1000000;
            limitPointer = &limit;
        }
        pollfd entries[4];
        for (int i = 0; i < count; ++i) {
            entries[i] = {watches[i].handle, watches[i].events, 0};
        }
        int ready = ppoll(count > 0 ? entries : nullptr, count, limitPointer, &WaitMask);
        if (ready > 0) {
            for (int i = 0; i < count; ++i) {
                watches[i].revents = entries[i].revents;
            }
            return Wait::READY;
        }
        if (ready < 0 && errno != EINTR) {
            return Wait::FAILED;
        }
    }
}

int OpenSocket(int type, const char* address, long port, sockaddr_in& bound) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // SO_REUSEADDR lets a restarted device rebind its TCP port at once and lets several
    // devices in one namespace share the discovery port, each receiving every broadcast.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listen() so that accepted connections inherit it and advertise a window
    // that small from the start.
    if (type == SOCK_STREAM && Stalls(Settings)) {
        int size = STALL_RECEIVE_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &size, sizeof size);
        // The tool sizes its send buffer from the segment size, which on loopback is large
        // enough for a whole image; a small one keeps that buffer small too.
        int segment = STALL_SEGMENT_SIZE;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    if (type == SOCK_DGRAM) {
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &bound.sin_addr);
    socklen_t length = sizeof bound;
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int OpenListener(const char* address, long port, sockaddr_in& bound) {
    return OpenSocket(SOCK_STREAM, address, port, bound);
}

int OpenDatagram(long port, sockaddr_in& bound) {
    return OpenSocket(SOCK_DGRAM, "0.0.0.0", port, bound);
}

int Accept(int listener, sockaddr_in& peer) {
    socklen_t length = sizeof peer;
    return accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void SetNoDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ssize_t Receive(int fd, void* buffer, size_t size, bool dontWait) {
    return recv(fd, buffer, size, dontWait ? MSG_DONTWAIT : 0);
}

ssize_t Send(int fd, const void* bytes, size_t size) {
    return send(fd, bytes, size, MSG_NOSIGNAL);
}

ssize_t ReceiveFrom(int fd, void* buffer, size_t size, sockaddr_in& from) {
    socklen_t length = sizeof from;
    return recvfrom(fd, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
}

ssize_t SendTo(int fd, const void* bytes, size_t size, const sockaddr_in& to) {
    return sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void ShutdownWrite(int fd) {
    shutdown(fd, SHUT_WR);
}

// SIOCOUTQ counts the bytes sent and not yet acknowledged as well as those not yet sent.
bool AllAcknowledged(int fd) {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0;
}

// A zero linger time makes close() drop the connection with a reset instead of a FIN.
void PrepareAbort(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void Abort(int fd) {
    PrepareAbort(fd);
    close(fd);
}

void Close(int fd) {
    close(fd);
}

// The kernel goes on retransmitting for connections whose program has ended.
void Settle() {}

}  // namespace

const StackLayer KernelStack = {
    "kernel",        Start,        WaitFor, OpenListener, OpenDatagram, Accept,
    SetNoDelay,      Receive,      Send,    ReceiveFrom,  SendTo,       ShutdownWrite,
    AllAcknowledged, PrepareAbort, Abort,   Close,        Settle};
