// IPv4 sockets: a non-blocking datagram class and a blocking stream class
// derived from it.
#pragma once

#include <cstdint>

#ifndef SOCKET_ERROR
#define SOCKET_ERROR (-1)
#endif

using PlatformSocketHandle = std::intptr_t;
constexpr PlatformSocketHandle PLATFORM_INVALID_SOCKET = -1;

enum SocketType { SOCKET_TYPE_STREAM, SOCKET_TYPE_DATAGRAM };
enum SocketOption { SOCKET_OPTION_BROADCAST };

// What GetLastError reports about the last failed socket call.
enum SocketErrorCode {
    SOCKET_ERROR_NONE = 0,
    SOCKET_ERROR_MESSAGE_TOO_LONG,  // a datagram was cut to the buffer's size
    SOCKET_ERROR_TIMED_OUT,         // a time limit passed before the call could complete
    SOCKET_ERROR_CLOSED,            // the peer closed or reset the connection
    SOCKET_ERROR_OTHER,
};

class CAsyncSocket {
  public:
    CAsyncSocket() = default;
    // Closes a socket that is still open.
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // Makes an IPv4 socket bound to the given local address (nullptr: any)
    // and port (0: ephemeral). Event notifications are not supported, so
    // events must be 0. The socket is non-blocking. A socket whose binding
    // fails is closed again. Returns nonzero on success.
    int Create(unsigned port = 0, SocketType type = SOCKET_TYPE_STREAM, long events = 0,
               const char* address = nullptr);

    // Returns nonzero on success.
    int SetSockOpt(SocketOption option, int value);

    // Sends one datagram to host:port; with no host, to the limited broadcast
    // address 255.255.255.255. Returns the bytes sent or SOCKET_ERROR.
    int SendTo(const void* buffer, int length, unsigned port, const char* host = nullptr,
               int flags = 0);

    // Takes one queued datagram and places at most length of its bytes in the
    // buffer. Returns the bytes placed, or SOCKET_ERROR. A longer datagram
    // fills the buffer, loses the rest and is reported as SOCKET_ERROR with
    // SOCKET_ERROR_MESSAGE_TOO_LONG all the same.
    int ReceiveFrom(void* buffer, int length, int flags = 0);

    // Connects to address:port. The text is read as a dotted IPv4 address
    // first and looked up as a host name when that fails. On a blocking
    // socket this returns when the connection is made, refused, or the
    // connection time limit has passed. Returns nonzero on success.
    int Connect(const char* address, unsigned port);

    void Close();

    static int GetLastError();

    PlatformSocketHandle m_hSocket = PLATFORM_INVALID_SOCKET;

  protected:
    int CreateSocket(unsigned port, SocketType type, const char* address, bool blocking);

    // Set by the class that made the socket: CSocket's wait for each call.
    bool m_blocking = false;

    // Limits in whole seconds for a blocking socket; 0 waits without limit.
    int m_connectLimit = 0;
    int m_transferLimit = 0;
};

class CSocket : public CAsyncSocket {
  public:
    // Makes a blocking IPv4 socket bound to any local address (or the given
    // one) and the given port (0: ephemeral). Returns nonzero on success.
    int Create(unsigned port = 0, SocketType type = SOCKET_TYPE_STREAM,
               const char* address = nullptr);

    // Sets how long Connect may wait for the connection, and how long one
    // Send or Receive may take in all, in whole seconds (0: no limit). Each
    // limit counts from the start of its call; neither a signal nor a send
    // that moved part of its bytes starts it again.
    void SetTimeLimits(int connectSeconds, int transferSeconds);

    // Returns length when every byte has been handed to the network, and
    // SOCKET_ERROR otherwise, also when the time limit passed before the last
    // byte was taken. A peer that has gone never stops the process.
    int Send(const void* buffer, int length, int flags = 0);

    // One receive: waits until at least one byte has arrived, the peer has
    // closed the connection, an error occurred or the time limit passed.
    // Returns the bytes placed (1 to length), 0 when the peer closed the
    // connection, or SOCKET_ERROR.
    int Receive(void* buffer, int length, int flags = 0);
};

// Waits until the socket is readable or the given whole seconds have passed.
// Returns 1 when readable, 0 on timeout and -1 when the wait failed.
int WaitSocketReadable(const CAsyncSocket& socket, int seconds);

// Waits until at least one of count sockets is readable or the given whole
// seconds have passed, and sets ready[i] to whether socket i is readable.
// Returns 1 when any is readable, 0 on timeout and -1 when the wait failed.
// Any number of sockets can be waited on at once.
int WaitSocketsReadable(const CAsyncSocket* const* sockets, int count, int seconds, bool* ready);

// Sends one datagram to host:port, as SendTo does, out of the interface with
// the given system index, whatever the routes would pick: two interfaces on
// one network share its routes, which would send every datagram by the first.
// Needs no privilege. Where the system can, the socket also records from now
// on the interface each datagram arrives on, for ReceiveFromInterface.
// Returns the bytes sent or SOCKET_ERROR.
int SendToInterface(CAsyncSocket& socket, const void* buffer, int length, unsigned port,
                    const char* host, int interfaceIndex);

// Takes one datagram as ReceiveFrom does and sets *arrivedOn to the system
// index of the interface it arrived on, or to -1 where the system does not
// tell (Windows Sockets, which knows only the address it was sent to).
int ReceiveFromInterface(CAsyncSocket& socket, void* buffer, int length, int* arrivedOn);
