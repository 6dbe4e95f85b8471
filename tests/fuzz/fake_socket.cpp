// The socket interface of platform/socket.h over a scripted network. When the
// fuzz input runs out, every call that could carry the exchange on ends it
// instead: a connection attempt and a send fail, a receive sees the peer
// close and a readiness wait times out, so that every run comes to an end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/socket.h"
#include "platform/socket_error.h"
#include "tests/fuzz/fake_platform.h"

namespace {

fake::Script* Input = nullptr;
int CallLimit = 0;
int CallCount = 0;
std::vector<fake::Call> Calls;
// Never destroyed: the flash socket, an object of static storage in another
// file, closes itself at exit, possibly after a set of static storage here
// would already be gone.
std::set<PlatformSocketHandle>& Open = *new std::set<PlatformSocketHandle>;
PlatformSocketHandle NextHandle = 3;

bool Exhausted() {
    return Input == nullptr || Input->Empty();
}

// A number from 0 to count - 1. Zero is the ordinary outcome of each call, so
// that a seed written by hand needs a nonzero byte only where a fault goes.
int Choice(int count) {
    return Input == nullptr ? 0 : Input->Pick(count);
}

fake::Call& Record(fake::CallKind kind) {
    if (++CallCount > CallLimit) {
        std::fprintf(stderr, "more than %d socket calls in one run: the product does not stop\n",
                     CallLimit);
        std::abort();
    }
    fake::Call call;
    call.kind = kind;
    Calls.push_back(call);
    return Calls.back();
}

int Fail(fake::Call& call, int code) {
    call.result = SOCKET_ERROR;
    return SocketFail(code);
}

int Refuse(fake::Call& call, int code) {
    call.result = 0;
    return SocketRefuse(code);
}

int Succeed(fake::Call& call, int result) {
    call.result = result;
    return result;
}

int AnyError() {
    static const int kCodes[] = {SOCKET_ERROR_CLOSED, SOCKET_ERROR_TIMED_OUT, SOCKET_ERROR_OTHER};
    return kCodes[Choice(3)];
}

// Copying what the product hands over reads every byte of it, so that the
// sanitizer sees a length that runs past the product's buffer.
std::vector<std::uint8_t> Copy(const void* buffer, int length) {
    if (length <= 0)
        return {};
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

bool IsOpen(const CAsyncSocket& socket) {
    return Open.count(socket.m_hSocket) != 0;
}

}  // namespace

namespace fake {

void Begin(Script* input, int callLimit) {
    Input = input;
    CallLimit = callLimit;
    CallCount = 0;
    Calls.clear();
    SocketRefuse(SOCKET_ERROR_NONE);
}

std::vector<Call> TakeCalls() {
    std::vector<Call> taken;
    taken.swap(Calls);
    return taken;
}

int OpenSockets() {
    return static_cast<int>(Open.size());
}

void Discard(CAsyncSocket& socket) {
    Open.erase(socket.m_hSocket);
    socket.m_hSocket = PLATFORM_INVALID_SOCKET;
}

}  // namespace fake

CAsyncSocket::~CAsyncSocket() {
    // Like the real one, this closes a socket that is still open. The close
    // is not recorded: the flash socket's comes at process exit, after every
    // run is over.
    fake::Discard(*this);
}

int CAsyncSocket::CreateSocket(unsigned, SocketType, const char*, bool) {
    fake::Call& call = Record(fake::CallKind::Create);
    if (m_hSocket != PLATFORM_INVALID_SOCKET)
        return Refuse(call, SOCKET_ERROR_OTHER);
    if (Choice(8) == 7)
        return Refuse(call, AnyError());
    m_hSocket = NextHandle++;
    Open.insert(m_hSocket);
    return Succeed(call, 1);
}

int CAsyncSocket::SetSockOpt(SocketOption option, int value) {
    fake::Call& call = Record(fake::CallKind::SetSockOpt);
    call.number = value;
    if (!IsOpen(*this) || option != SOCKET_OPTION_BROADCAST) {
        return Refuse(call, SOCKET_ERROR_OTHER);
    }
    if (Choice(4) == 3)
        return Refuse(call, SOCKET_ERROR_OTHER);
    return Succeed(call, 1);
}

int CAsyncSocket::SendTo(const void* buffer, int length, unsigned port, const char* host, int) {
    fake::Call& call = Record(fake::CallKind::SendTo);
    call.bytes = Copy(buffer, length);
    call.number = static_cast<int>(port);
    if (host != nullptr) {
        call.text = host;
        call.hasText = true;
    }
    if (!IsOpen(*this))
        return Fail(call, SOCKET_ERROR_OTHER);
    if (Choice(4) == 3)
        return Fail(call, AnyError());
    return Succeed(call, length);
}

int CAsyncSocket::ReceiveFrom(void* buffer, int length, int) {
    fake::Call& call = Record(fake::CallKind::ReceiveFrom);
    call.number = length;
    if (!IsOpen(*this) || Exhausted())
        return Fail(call, SOCKET_ERROR_OTHER);
    int kind = Choice(4);
    if (kind == 3)
        return Fail(call, SOCKET_ERROR_OTHER);  // nothing queued after all
    std::vector<std::uint8_t> datagram = Input->Bytes(Input->Byte() % 65);
    // Mostly a device's reply with arbitrary contents around the tag, so that
    // counting and the address are reached without the fuzzer finding the
    // tag first.
    if (kind != 2) {
        if (datagram.size() > 2)
            datagram[2] = 0x30;
        if (datagram.size() > 3)
            datagram[3] = 0x39;
    }
    call.bytes = datagram;
    int placed =
        static_cast<int>(datagram.size()) < length ? static_cast<int>(datagram.size()) : length;
    if (placed > 0)
        std::memcpy(buffer, datagram.data(), static_cast<std::size_t>(placed));
    if (static_cast<int>(datagram.size()) > length) {
        return Fail(call, SOCKET_ERROR_MESSAGE_TOO_LONG);
    }
    return Succeed(call, placed);
}

int CAsyncSocket::Connect(const char* address, unsigned port) {
    fake::Call& call = Record(fake::CallKind::Connect);
    call.text = address;
    call.hasText = true;
    call.number = static_cast<int>(port);
    if (!IsOpen(*this) || Exhausted())
        return Refuse(call, SOCKET_ERROR_OTHER);
    if (Choice(8) == 7)
        return Refuse(call, AnyError());
    return Succeed(call, 1);
}

void CAsyncSocket::Close() {
    Record(fake::CallKind::Close);
    Open.erase(m_hSocket);
    m_hSocket = PLATFORM_INVALID_SOCKET;
}

void CSocket::SetTimeLimits(int connectSeconds, int transferSeconds) {
    m_connectLimit = connectSeconds;
    m_transferLimit = transferSeconds;
}

int CSocket::Send(const void* buffer, int length, int) {
    fake::Call& call = Record(fake::CallKind::Send);
    call.bytes = Copy(buffer, length);
    if (!IsOpen(*this) || Exhausted())
        return Fail(call, SOCKET_ERROR_CLOSED);
    switch (Choice(8)) {
        case 6:
            return Fail(call, AnyError());
        case 7:
            // Not what the interface promises, but a caller must not take a
            // short count for success either.
            return Succeed(call, length > 0 ? Choice(length) : 0);
        default:
            return Succeed(call, length);
    }
}

int CSocket::Receive(void* buffer, int length, int) {
    fake::Call& call = Record(fake::CallKind::Receive);
    call.number = length;
    if (!IsOpen(*this) || Exhausted() || length <= 0)
        return Succeed(call, 0);
    std::vector<std::uint8_t> piece;
    switch (Choice(16)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            // An accepted block, the answer an upload needs most often.
            piece.assign(1, ' ');
            break;
        case 5:
            piece.assign(2, ' ');
            break;
        case 12:
            return Succeed(call, 0);
        case 13:
            return Fail(call, SOCKET_ERROR_CLOSED);
        case 14:
            return Fail(call, SOCKET_ERROR_TIMED_OUT);
        case 15:
            return Fail(call, SOCKET_ERROR_OTHER);
        default:
            piece = Input->Bytes(1 + static_cast<std::size_t>(Choice(length)));
            if (piece.empty())
                return Succeed(call, 0);
            break;
    }
    if (static_cast<int>(piece.size()) > length)
        piece.resize(static_cast<std::size_t>(length));
    std::memcpy(buffer, piece.data(), piece.size());
    call.bytes = piece;
    return Succeed(call, static_cast<int>(piece.size()));
}

int WaitSocketReadable(const CAsyncSocket& socket, int seconds) {
    fake::Call& call = Record(fake::CallKind::Wait);
    call.number = seconds;
    if (!IsOpen(socket) || Exhausted())
        return Succeed(call, 0);
    switch (Choice(8)) {
        case 6:
            return Succeed(call, 0);
        case 7:
            return Succeed(call, -1);
        default:
            return Succeed(call, 1);
    }
}
