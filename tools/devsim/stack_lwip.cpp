// lwIP 2.1 on a TAP interface. The library is used as Debian builds it: its own lwipopts.h,
// its sockets under their lwip_ names (so they coexist with the kernel's in this program),
// one thread for the stack's core and one that reads the TAP interface. The TAP driver is
// told by PRECONFIGURED_TAPIF to attach to an interface that already exists; it gives every
// instance the same MAC address, which Start() overwrites with the --mac one.
//
// Every frame between the driver and the stack can pass the impairable wire (wire.h): the
// driver's input function and its output function are both wrapped.
//
// lwIP's poll() knows nothing of signals, so the stop signals stay blocked here and each wait
// looks for a pending one every SIGNAL_CHECK_MS.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The installed lwipopts.h and the TAP driver's header declare C functions without saying so.
extern "C" {
#include <lwip/api.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/sockets_priv.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/sockets.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <netif/ethernet.h>
#include <netif/tapif.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "log.h"
#include "options.h"
#include "stack.h"
#include "wire.h"

namespace {

constexpr long SIGNAL_CHECK_MS = 20;

netif Device;
netif_linkoutput_fn DriverOutput = nullptr;

// Copies a frame into a new buffer for the stack or the driver.
pbuf* FrameBuffer(const std::string& frame) {
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(frame.size()), PBUF_RAM);
    if (p != nullptr) {
        pbuf_take(p, frame.data(), static_cast<u16_t>(frame.size()));
    }
    return p;
}

std::string FrameBytes(pbuf* p) {
    std::string frame(p->tot_len, '\0');
    pbuf_copy_partial(p, &frame[0], p->tot_len, 0);
    return frame;
}

void DeliverFrame(int direction, const std::string& frame) {
    pbuf* p = FrameBuffer(frame);
    if (p == nullptr) {
        return;
    }
    // An incoming frame is taken in here and now, under the core lock, rather than queued for
    // the stack's thread: whatever the stack sends in answer is then on the wire before the
    // wire counts as idle again, so a last acknowledgement is not lost when the program ends.
    if (direction == WIRE_IN) {
        LOCK_TCPIP_CORE();
        ethernet_input(p, &Device);
        UNLOCK_TCPIP_CORE();
        return;
    }
    LOCK_TCPIP_CORE();
    DriverOutput(&Device, p);
    UNLOCK_TCPIP_CORE();
    pbuf_free(p);
}

// The driver's thread hands every frame it reads to this input function.
err_t WireInput(pbuf* p, netif* inp) {
    if (!Impaired(Settings.wireIn)) {
        return tcpip_input(p, inp);
    }
    PassFrame(WIRE_IN, FrameBytes(p));
    pbuf_free(p);
    return ERR_OK;
}

// The stack sends every frame through here, holding its core lock.
err_t WireOutput(netif* out, pbuf* p) {
    if (!Impaired(Settings.wireOut)) {
        return DriverOutput(out, p);
    }
    PassFrame(WIRE_OUT, FrameBytes(p));
    return ERR_OK;
}

void OnCoreReady(void* promise) {
    static_cast<std::promise<void>*>(promise)->set_value();
}

std::string MacText(const unsigned char* mac) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return text;
}

// Whether the TAP interface can be attached to, tried the way lwIP's driver will: the driver
// calls exit(1) when it cannot, another device holding the interface being the usual cause,
// and that is better named here.
bool Attachable(const char* tap) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Log("cannot attach to %s: /dev/net/tun: %s", tap, strerror(errno));
        return false;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(request.ifr_name, tap, IFNAMSIZ - 1);
    bool attached = ioctl(fd, TUNSETIFF, &request) == 0;
    int error = errno;
    close(fd);
    if (!attached) {
        Log("cannot attach to %s: %s", tap, strerror(error));
    }
    return attached;
}

bool Start() {
    // The driver calls exit(1) when it cannot attach; a missing interface is the usual cause
    // and is better named here.
    if (if_nametoindex(Settings.tap.c_str()) == 0) {
        Log("no interface %s for the lwIP device", Settings.tap.c_str());
        return false;
    }
    setenv("PRECONFIGURED_TAPIF", Settings.tap.c_str(), 1);
    if (!Settings.wireSeedGiven) {
        Settings.wireSeed = static_cast<unsigned long long>(NowMs()) % 2147483647ULL;
    }
    if (Impaired(Settings.wireIn) || Impaired(Settings.wireOut)) {
        StartWire(Settings.wireSeed, DeliverFrame);
        Log("wire seed %llu", Settings.wireSeed);
    }

    std::promise<void> ready;
    tcpip_init(OnCoreReady, &ready);
    ready.get_future().wait();

    if (!Attachable(Settings.tap.c_str())) {
        return false;
    }
    ip4_addr_t address;
    ip4_addr_t mask;
    ip4_addr_t gateway;
    address.addr = Settings.address.s_addr;
    mask.addr = htonl(0xFFFFFFFFu << (32 - Settings.prefixLength));
    gateway.addr = 0;
    LOCK_TCPIP_CORE();
    netif* added = netif_add(&Device, &address, &mask, &gateway, nullptr, tapif_init, WireInput);
    if (added != nullptr) {
        memcpy(Device.hwaddr, Settings.mac, sizeof Settings.mac);
        DriverOutput = Device.linkoutput;
        Device.linkoutput = WireOutput;
        netif_set_default(&Device);
        netif_set_up(&Device);
        netif_set_link_up(&Device);
    }
    UNLOCK_TCPIP_CORE();
    if (added == nullptr) {
        Log("lwIP could not add interface %s", Settings.tap.c_str());
        return false;
    }
    char text[16];
    Log("lwip on %s address %s/%ld mac %s", Settings.tap.c_str(),
        inet_ntop(AF_INET, &Settings.address, text, sizeof text), Settings.prefixLength,
        MacText(Settings.mac).c_str());
    return true;
}

bool StopPending() {
    if (StopRequested) {
        return true;
    }
    timespec now{};
    if (sigtimedwait(&StopSignals, nullptr, &now) > 0) {
        StopRequested = 1;
    }
    return StopRequested;
}

Wait WaitFor(Watch* watches, int count, long timeoutMs) {
    long deadline = NowMs() + timeoutMs;
    for (;;) {
        if (StopPending()) {
            return Wait::STOPPED;
        }
        long slice = SIGNAL_CHECK_MS;
        if (timeoutMs >= 0) {
            long left = deadline - NowMs();
            if (left <= 0) {
                return Wait::TIMED_OUT;
            }
            slice = left < slice ? left : slice;
        }
        if (count == 0) {
            timespec limit{slice / 1000, (slice % 1000) * 1000000};
            if (sigtimedwait(&StopSignals, nullptr, &limit) > 0) {
                StopRequested = 1;
            }
            continue;
        }
        pollfd entries[4];
        for (int i = 0; i < count; ++i) {
            entries[i] = {watches[i].handle, watches[i].events, 0};
        }
        int ready = lwip_poll(entries, static_cast<nfds_t>(count), static_cast<int>(slice));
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
    int s = lwip_socket(AF_INET, type, 0);
    if (s < 0) {
        return -1;
    }
    int on = 1;
    lwip_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) {
        lwip_setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &bound.sin_addr);
    socklen_t length = sizeof bound;
    if (lwip_bind(s, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        (type == SOCK_STREAM && lwip_listen(s, 16) != 0) ||
        lwip_getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        lwip_fcntl(s, F_SETFL, O_NONBLOCK) != 0) {
        int error = errno;
        lwip_close(s);
        errno = error;
        return -1;
    }
    return s;
}

int OpenListener(const char* address, long port, sockaddr_in& bound) {
    return OpenSocket(SOCK_STREAM, address, port, bound);
}

int OpenDatagram(long port, sockaddr_in& bound) {
    return OpenSocket(SOCK_DGRAM, "0.0.0.0", port, bound);
}

int Accept(int listener, sockaddr_in& peer) {
    socklen_t length = sizeof peer;
    int s = lwip_accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s >= 0) {
        lwip_fcntl(s, F_SETFL, O_NONBLOCK);
    }
    return s;
}

void SetNoDelay(int s) {
    int on = 1;
    lwip_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ssize_t Receive(int s, void* buffer, size_t size, bool dontWait) {
    return lwip_recv(s, buffer, size, dontWait ? MSG_DONTWAIT : 0);
}

ssize_t Send(int s, const void* bytes, size_t size) {
    return lwip_send(s, bytes, size, 0);
}

ssize_t ReceiveFrom(int s, void* buffer, size_t size, sockaddr_in& from) {
    socklen_t length = sizeof from;
    return lwip_recvfrom(s, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &length);
}

ssize_t SendTo(int s, const void* bytes, size_t size, const sockaddr_in& to) {
    return lwip_sendto(s, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The connection's protocol control block, or nullptr once lwIP has dropped it. Call with
// the core lock held.
tcp_pcb* ConnectionOf(int s) {
    lwip_sock* sock = lwip_socket_dbg_get_socket(s);
    if (sock == nullptr || sock->conn == nullptr) {
        return nullptr;
    }
    return sock->conn->pcb.tcp;
}

// lwIP's sockets shut the receiving side down by themselves when they hand over the end of
// the stream, and the stack takes that for a socket that has let go of its connection. So a
// connection whose FIN followed the client's (LAST_ACK) and whose end of stream was then read
// is freed when the last acknowledgement comes, without a word to the socket: its close later
// frees it a second time. When the client has already closed, the FIN is therefore left to
// Close(), which lets go of the connection as it sends it; the client has nothing more to say
// and the drain before the close sees the end of the stream at once. The state is looked at
// and the FIN queued under one hold of the core lock, so the client's FIN cannot come between.
void ShutdownWrite(int s) {
    LOCK_TCPIP_CORE();
    tcp_pcb* pcb = ConnectionOf(s);
    if (pcb != nullptr && pcb->state == ESTABLISHED) {
        tcp_shutdown(pcb, 0, 1);
    }
    UNLOCK_TCPIP_CORE();
}

bool AllAcknowledged(int s) {
    LOCK_TCPIP_CORE();
    tcp_pcb* pcb = ConnectionOf(s);
    bool acknowledged = pcb == nullptr || (pcb->unsent == nullptr && pcb->unacked == nullptr);
    UNLOCK_TCPIP_CORE();
    return acknowledged;
}

void PrepareAbort(int) {}

// lwIP's close with a zero linger time resets only while sent data is unacknowledged, so the
// reset is made directly on the connection: tcp_abort() sends it and tells the socket layer,
// which then lets go of the connection like after a reset from the peer.
void Abort(int s) {
    LOCK_TCPIP_CORE();
    tcp_pcb* pcb = ConnectionOf(s);
    if (pcb != nullptr) {
        tcp_abort(pcb);
    }
    UNLOCK_TCPIP_CORE();
    lwip_close(s);
}

void Close(int s) {
    lwip_close(s);
}

// A closed socket's connection lives on in lwIP until its last segment, the FIN included,
// has been acknowledged; the stack ends with this program, so the program waits for that.
// Otherwise a lost last acknowledgement or closing text would never be sent again, and the
// tool would wait for it in vain.
constexpr long SETTLE_LIMIT_MS = 60 * 1000;
constexpr long SETTLE_CHECK_MS = 10;

bool Undelivered() {
    LOCK_TCPIP_CORE();
    bool undelivered = false;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->unsent != nullptr || pcb->unacked != nullptr || pcb->state == FIN_WAIT_1 ||
            pcb->state == CLOSING || pcb->state == LAST_ACK) {
            undelivered = true;
        }
    }
    UNLOCK_TCPIP_CORE();
    return undelivered;
}

// A connection that lwIP has let go of may still have frames on a delayed or jittered wire,
// the reset of an aborted one above all: it leaves no connection behind to wait for.
bool Settled() {
    return !Undelivered() && WireIdle();
}

void Settle() {
    long started = NowMs();
    if (!Settled()) {
        while (!Settled() && NowMs() - started < SETTLE_LIMIT_MS && Pause(SETTLE_CHECK_MS)) {
        }
        Log("settled in %ld ms", NowMs() - started);
    }
    LogWireCounts();
}

const StackLayer Layer = {"lwip", Start,         WaitFor,         OpenListener, OpenDatagram,
                          Accept, SetNoDelay,    Receive,         Send,         ReceiveFrom,
                          SendTo, ShutdownWrite, AllAcknowledged, PrepareAbort, Abort,
                          Close,  Settle};

}  // namespace

const StackLayer* const LwipStack = &Layer;

bool LwipStackBuilt() {
    return true;
}
