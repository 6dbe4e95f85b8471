// In-memory stand-ins for the platform's sockets and console, linked into the
// fuzz targets in place of platform/socket_posix.cpp and
// platform/console_posix.cpp. Every answer that a network would give (a socket
// that cannot be made, a refused connection, the bytes a device sends and how
// they are cut into pieces, a close, a reset, a time limit running out) is
// taken from the fuzz input, and every call is recorded so that a target can
// hold the product's output against what the network did. No system socket is
// ever opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace fake {

// The fuzz input, read from front to back one decision at a time, so that a
// seed can be written by hand in the order in which the calls happen. Past
// the end every read gives zero bytes and the value 0.
class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const {
        return used_ >= size_;
    }

    // The next byte, 0 when none is left.
    unsigned Byte() {
        return Empty() ? 0 : data_[used_++];
    }

    // A number from 0 to count - 1, from the next byte.
    int Pick(int count) {
        return static_cast<int>(Byte() % static_cast<unsigned>(count));
    }

    // The next count bytes, fewer when the input ends first.
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        std::size_t left = size_ - (used_ < size_ ? used_ : size_);
        if (count > left)
            count = left;
        std::vector<std::uint8_t> bytes(data_ + used_, data_ + used_ + count);
        used_ += count;
        return bytes;
    }

    // A text of up to max bytes: a length byte, then the bytes.
    std::string Text(std::size_t max) {
        std::vector<std::uint8_t> bytes = Bytes(Byte() % (max + 1));
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t used_ = 0;
};

enum class CallKind {
    Create,
    SetSockOpt,
    SendTo,
    ReceiveFrom,
    Wait,
    Connect,
    Send,
    Receive,
    Close,
};

struct Call {
    CallKind kind = CallKind::Create;
    // What the call returned to the product.
    int result = 0;
    // Sent calls: the bytes the product handed over. Receiving calls: the
    // bytes placed in the product's buffer, or for ReceiveFrom the whole
    // datagram, of which at most the buffer's length was placed.
    std::vector<std::uint8_t> bytes;
    // Connect, SendTo: the port; Wait: the seconds; SetSockOpt: the value;
    // Receive, ReceiveFrom: the length of the product's buffer.
    int number = 0;
    // Connect, SendTo: the address text, and whether one was given at all.
    std::string text;
    bool hasText = false;
};

// Starts a run: answers are drawn from input, and a run that makes more than
// callLimit socket calls is taken for a product caught in a loop and aborted.
// The record of the previous run is cleared.
void Begin(Script* input, int callLimit);

// The calls made since Begin or the last TakeCalls.
std::vector<Call> TakeCalls();

// How many system sockets the fake holds open right now.
int OpenSockets();

// Drops a socket that an earlier run left open, as the end of that run's
// process would have, without recording a call.
void Discard(CAsyncSocket& socket);

// Everything the product printed since the last call.
std::string TakeOutput();

}  // namespace fake
