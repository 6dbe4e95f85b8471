// The blocking socket's time limits, on a real TCP connection over loopback to
// a peer in a child process that plays the part each case needs: silent, late,
// slow to read, or stopping the test process and continuing it. A stop and
// continue makes Linux end a receive or a send on a socket with a time limit
// with EINTR, as a signal would.
//
// Everything here sends, so tests/socket/in-private-netns runs it in a network
// namespace of its own, with nothing but lo.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/socket.h"

namespace {

// The transfer limit of every case, in seconds: long enough to tell what is
// left of it from all of it on a loaded machine, short enough for a quick
// test.
constexpr int LIMIT = 3;
// How far past its limit a call may return on a loaded machine.
constexpr double LATE = 1.5;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Pause(double seconds) {
    timespec left{static_cast<time_t>(seconds),
                  static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Waits until the given seconds have passed since start, however late the
// waits before it ended.
void PauseUntil(Clock::time_point start, double seconds) {
    double left = seconds - SecondsSince(start);
    if (left > 0)
        Pause(left);
}

// Stops the test process and continues it, from the peer.
void StopAndContinue(pid_t test) {
    kill(test, SIGSTOP);
    Pause(0.05);
    kill(test, SIGCONT);
}

// Reads until the connection ends; returns the bytes read.
long ReadToEnd(int fd) {
    char chunk[65536];
    long total = 0;
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            total += n;
        else if (n == 0 || errno != EINTR)
            return total;
    }
}

// A connection from a CSocket with the transfer limit to a peer, which runs
// in a child process on the accepted end and ends with the status it
// returns. A receive buffer size above 0 is set on the peer's end before the
// connection is made.
class Connection {
  public:
    Connection(int peerReceiveBuffer, std::function<int(int fd, pid_t test)> peer)
        : peer_(std::move(peer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peerReceiveBuffer > 0) {
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer,
                       sizeof peerReceiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
        EXPECT_TRUE(client.Create());
        client.SetTimeLimits(LIMIT, LIMIT);
    }

    ~Connection() {
        client.Close();
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(listener_);
    }

    // Connects, and starts the peer only then, so that whatever the test
    // queued before is already there.
    void Connect() {
        ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    }

    void StartPeer() {
        pid_t test = getpid();
        child_ = fork();
        if (child_ == 0) {
            // The client's end stays the test's alone, so that closing it
            // ends the connection.
            close(static_cast<int>(client.m_hSocket));
            int fd = accept(listener_, nullptr, nullptr);
            _exit(fd < 0 ? 100 : peer_(fd, test));
        }
    }

    // The peer's exit status, once the client's end is closed.
    int PeerStatus() {
        client.Close();
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }

    CSocket client;

  private:
    std::function<int(int, pid_t)> peer_;
    int listener_ = -1;
    unsigned port_ = 0;
    pid_t child_ = -1;
};

// A receive interrupted late in its wait goes on for what is left of its
// limit, and the next receive has the whole limit again: its byte comes
// after what was left of the first wait (some 1.2 s), but within the limit.
// Each side has 0.9 s to spare.
TEST(SocketLimits, AReceiveAfterAnInterruptedOneHasTheWholeLimit) {
    Connection connection(0, [](int fd, pid_t test) {
        Pause(1.8);
        StopAndContinue(test);
        Pause(0.3);
        send(fd, "a", 1, 0);
        Pause(2.1);
        send(fd, "b", 1, 0);
        return 0;
    });
    connection.Connect();
    connection.StartPeer();
    char byte = 0;
    ASSERT_EQ(connection.client.Receive(&byte, 1), 1);
    EXPECT_EQ(byte, 'a');
    ASSERT_EQ(connection.client.Receive(&byte, 1), 1) << "error " << CAsyncSocket::GetLastError();
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(connection.PeerStatus(), 0);
}

// A peer that stops reading but keeps acknowledging, and then takes what has
// queued every half second by the clock, from 1 s to four times the limit:
// each take lets part of the send through, and the send still ends at its
// limit, counted from its start. A send that counted its limit afresh for
// each part would go on for as long as the takes go on (12 s and more), so
// that a busy machine, which may delay the takes but keeps to their times,
// cannot hide it.
TEST(SocketLimits, ASendEndsAtItsLimitThoughPartsOfItGoThrough) {
    constexpr int SMALL = 4096;
    Connection connection(SMALL, [](int fd, pid_t) {
        auto begun = Clock::now();
        char chunk[65536];
        for (int take = 0; 1.0 + 0.5 * take <= 4.0 * LIMIT; ++take) {
            PauseUntil(begun, 1.0 + 0.5 * take);
            while (recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
            }
        }
        return 0;
    });
    int small = SMALL;
    setsockopt(static_cast<int>(connection.client.m_hSocket), SOL_SOCKET, SO_SNDBUF, &small,
               sizeof small);
    connection.Connect();
    connection.StartPeer();
    std::vector<char> data(8 << 20, 'x');
    auto start = Clock::now();
    EXPECT_EQ(connection.client.Send(data.data(), static_cast<int>(data.size())), SOCKET_ERROR);
    double took = SecondsSince(start);
    EXPECT_EQ(CAsyncSocket::GetLastError(), SOCKET_ERROR_TIMED_OUT);
    EXPECT_GE(took, LIMIT - 0.1);
    EXPECT_LE(took, LIMIT + LATE);
}

// A send interrupted before it could hand over a byte (the socket's buffers
// are full) goes on, and every byte arrives once the peer reads.
TEST(SocketLimits, AnInterruptedSendGoesOn) {
    std::vector<char> block(1000, 'b');
    long queued = 0;
    Connection connection(0, [&](int fd, pid_t test) {
        Pause(0.5);
        StopAndContinue(test);
        Pause(0.3);
        return ReadToEnd(fd) == queued + static_cast<long>(block.size()) ? 0 : 1;
    });
    connection.Connect();
    int fd = static_cast<int>(connection.client.m_hSocket);
    char chunk[65536] = {};
    for (;;) {
        ssize_t n = send(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            break;
        queued += n;
    }
    connection.StartPeer();
    EXPECT_EQ(connection.client.Send(block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()))
        << "error " << CAsyncSocket::GetLastError();
    EXPECT_EQ(connection.PeerStatus(), 0);
}

}  // namespace
