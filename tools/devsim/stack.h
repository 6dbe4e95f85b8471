// The device's two stack layers: the kernel's sockets, or lwIP attached to a TAP interface.
// The device's behaviour (session.cpp, discovery.cpp) reaches the network only through the
// table of functions below, so one copy of it runs on either stack. A handle is a kernel
// descriptor or an lwIP socket number, according to the stack in use; the two never mix.
// Failed calls leave the reason in errno, as the socket calls do.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>

// Set by the stop signals (SIGTERM, SIGINT). They are blocked in every thread; the stack's
// waits are where they are let through or looked for.
extern volatile sig_atomic_t StopRequested;
extern sigset_t StopSignals;

// Ends the program with this status once start-up is past: flushes the log and leaves at
// once, without exit()'s tidying up under threads that still run.
[[noreturn]] void Finish(int status);

enum class Wait { READY, TIMED_OUT, STOPPED, FAILED };

// One handle to wait for, with the poll() events asked for and those found.
struct Watch {
    int handle;
    short events;
    short revents;
};

struct StackLayer {
    const char* name;
    // Brings the stack up; false after a log line when it cannot be.
    bool (*start)();
    // Waits until one of the handles is ready, the time passes (a negative timeout: never) or
    // a stop signal arrives. With no handles it only sleeps.
    Wait (*wait)(Watch* watches, int count, long timeoutMs);
    // A non-blocking TCP listener or UDP socket bound to address:port; -1 on failure. bound
    // receives the address actually bound.
    int (*openListener)(const char* address, long port, sockaddr_in& bound);
    int (*openDatagram)(long port, sockaddr_in& bound);
    // Accepts a connection without waiting; the new handle does not block either.
    int (*accept)(int listener, sockaddr_in& peer);
    void (*setNoDelay)(int handle);
    ssize_t (*receive)(int handle, void* buffer, size_t size, bool dontWait);
    ssize_t (*send)(int handle, const void* bytes, size_t size);
    ssize_t (*receiveFrom)(int handle, void* buffer, size_t size, sockaddr_in& from);
    ssize_t (*sendTo)(int handle, const void* bytes, size_t size, const sockaddr_in& to);
    // Sends the FIN behind whatever is queued.
    void (*shutdownWrite)(int handle);
    // True once the peer's stack has acknowledged every byte sent on the connection.
    bool (*allAcknowledged)(int handle);
    // Called before the last send when a reset is to follow it at once, so that nothing
    // comes between that send and abort().
    void (*prepareAbort)(int handle);
    // Drops the connection with a reset and closes the handle.
    void (*abort)(int handle);
    void (*close)(int handle);
    // Before the program ends: waits until the stack has delivered what the device sent, for
    // a stack that ends with the program (lwIP) and would take its retransmissions along,
    // and logs what the wire did.
    void (*settle)();
};

extern const StackLayer KernelStack;
// Present only when the program was built with lwIP; LwipStackBuilt() tells.
extern const StackLayer* const LwipStack;
bool LwipStackBuilt();

// The layer in use, chosen by --stack before anything is opened.
extern const StackLayer* Net;

// Sleeps for the given time; false when a stop signal cut the sleep short.
bool Pause(long ms);
