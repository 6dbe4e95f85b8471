// trelvo-devsim plays the networked device that trelvo updates, so that the tool can be run
// end to end on Linux without hardware. It is a test tool, not part of the product, and talks
// to the kernel's sockets or to lwIP's directly. Every fault it can stage is chosen on the
// command line.
//
// The flash exchange runs over one TCP connection (default port 80). All texts are ASCII and
// travel without a terminating zero:
//
//   client -> device   "GET /Program.htm\r\n\r\n"                    (20 bytes)
//   client -> device   the password, then "\r\n"                     (just "\r\n" when empty)
//   client -> device   "Flash\r\n"
//   device -> client   the login reply, 1 to 16 bytes; the tool does not examine it
//   client -> device   the image size in decimal, then "\r\n"; a multiple of 256, 256..131072
//   for every 256-byte block k of the image:
//   client -> device   block k, 256 bytes
//   device -> client   its acknowledgement; the first byte decides: ' ' accepted, '+' wrong
//                      product, '*' flash programming failed, anything else undefined
//   device -> client   after the last acknowledgement, the closing text (up to 16 bytes),
//                      after which the device closes the connection
//
// There is no framing beyond these delimiters and byte counts. The device reads the first
// three rows by their delimiters only ("\r\n\r\n", then "\r\n" twice), so a client that sends
// something else is logged rather than refused. The tool reads the login reply with one
// receive of at most 16 bytes and each acknowledgement with one receive of at most 2 bytes,
// so whatever the device sends beyond that stays queued and shifts the verdicts that follow.
//
// Discovery runs over UDP (default port 36). The tool broadcasts one 20-byte request to
// 255.255.255.255: the bytes 0x43 0x21 0x30 0x39 followed by 16 zero bytes. A device answers
// the sender's address and port with a datagram whose bytes 2 and 3 are 0x30 0x39 and whose
// bytes 4 to 7 hold its IPv4 address, first octet first. This device answers with 20 bytes:
// 0x43 0x21 0x30 0x39, the four address bytes, then 12 zero bytes.
//
// The program is single-threaded as far as the device's behaviour goes. One wait loop watches
// the TCP listener and the UDP socket; a TCP session is served inline from accept to its end,
// and the discovery side waits meanwhile. The behaviour lives in session.cpp and
// discovery.cpp, and reaches the network only through a stack layer (stack.h): the kernel's
// sockets (stack_kernel.cpp) or lwIP on a TAP interface (stack_lwip.cpp), whose frames may
// cross an impairable wire (wire.cpp). This file holds start-up and the wait loop.
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery.h"
#include "image.h"
#include "log.h"
#include "options.h"
#include "session.h"
#include "stack.h"

volatile sig_atomic_t StopRequested = 0;
sigset_t StopSignals;
const StackLayer* Net = &KernelStack;

bool Pause(long ms) {
    return ms <= 0 || Net->wait(nullptr, 0, ms) == Wait::TIMED_OUT;
}

namespace {

int ListenHandle = -1;

void OnStopSignal(int) {
    StopRequested = 1;
}

// Namespaces made at boot keep fixed identities, nsfs inode numbers below the range that all
// later ones are numbered from: the initial user and PID namespaces since Linux 3.8, the
// initial network namespace since 6.18.
constexpr ino_t INITIAL_USER_NAMESPACE = 0xEFFFFFFDU;
constexpr ino_t INITIAL_PID_NAMESPACE = 0xEFFFFFFCU;
constexpr ino_t INITIAL_NETWORK_NAMESPACE = 0xEFFFFFF9U;

// The identity of one of a process's namespaces (kind: "net", "pid"); false when it cannot be
// read.
bool NamespaceOf(const char* process, const char* kind, struct stat& info) {
    std::string path = std::string("/proc/") + process + "/ns/" + kind;
    return stat(path.c_str(), &info) == 0;
}

// Whether the user namespace that owns this process's network namespace is one below the
// initial user namespace that this process can see, as when the two were made together by
// `unshare -rn`. A network namespace owned by a user namespace above this process's own, as
// after `unshare -r` alone, is out of reach (EPERM): that is the machine's network, or
// somebody else's.
bool NetworkOwnedBelowInitialUsers() {
    int net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (net < 0) {
        return false;
    }
    int owner = ioctl(net, NS_GET_USERNS);
    close(net);
    if (owner < 0) {
        return false;
    }
    struct stat info {};
    bool below = fstat(owner, &info) == 0 && info.st_ino != INITIAL_USER_NAMESPACE;
    close(owner);
    return below;
}

// The machine's own network namespace, as that of a process of the initial PID namespace:
// its first process or, where that one cannot be looked at, the kernel's thread daemon
// (PID 2), which always lives in it. A /proc mounted in another PID namespace shows that
// namespace's processes under the same numbers; they tell nothing, and neither counts. False
// when no process of the initial PID namespace can be looked at.
bool MachineNetworkNamespace(struct stat& machine) {
    for (const char* process : {"1", "2"}) {
        struct stat pid {};
        if (NamespaceOf(process, "pid", pid) && pid.st_ino == INITIAL_PID_NAMESPACE &&
            NamespaceOf(process, "net", machine)) {
            return true;
        }
    }
    return false;
}

// Whether the running kernel numbers the initial network namespace with its fixed identity.
// Before Linux 6.18 it took a number like any other, so that a namespace could not be told
// from the machine's by its number alone.
bool KernelNumbersInitialNetwork() {
    utsname name{};
    unsigned major = 0;
    unsigned minor = 0;
    return uname(&name) == 0 && sscanf(name.release, "%u.%u", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 18));
}

// Started by mistake on a real network, the device would answer every discovery request
// there and take firmware meant for real devices. So it serves only where it can tell that
// its network namespace is a private one: one made with a user namespace of its own, or,
// for root, one other than the machine's. Whatever cannot be told counts as the machine's
// network.
bool OnHostNetwork() {
    struct stat own {};
    if (!NamespaceOf("self", "net", own)) {
        return true;
    }
    // No namespace made after boot takes this number, on any kernel.
    if (own.st_ino == INITIAL_NETWORK_NAMESPACE) {
        return true;
    }
    if (NetworkOwnedBelowInitialUsers()) {
        return false;
    }
    struct stat machine {};
    if (MachineNetworkNamespace(machine)) {
        return own.st_dev == machine.st_dev && own.st_ino == machine.st_ino;
    }
    // In a PID namespace with a /proc of its own, as container-style sandboxes make, only the
    // initial network namespace's fixed number is left to go by.
    return !KernelNumbersInitialNetwork();
}

bool OpenSockets() {
    if (!Net->start()) {
        return false;
    }
    if (Settings.tcp) {
        sockaddr_in bound{};
        ListenHandle = Net->openListener(Settings.listenAddress.c_str(), Settings.port, bound);
        if (ListenHandle < 0) {
            Log("cannot listen on tcp %s:%ld: %s", Settings.listenAddress.c_str(), Settings.port,
                strerror(errno));
            return false;
        }
        Log("listening tcp %s", Endpoint(bound).c_str());
    }
    return !Settings.discovery || OpenDiscovery();
}

bool OpenFiles() {
    if (!Settings.logPath.empty()) {
        FILE* file = fopen(Settings.logPath.c_str(), "ae");
        if (file == nullptr) {
            fprintf(stderr, "trelvo-devsim: cannot open log %s: %s\n", Settings.logPath.c_str(),
                    strerror(errno));
            return false;
        }
        LogFile = file;
    }
    if (!Settings.capturePath.empty()) {
        CaptureFd =
            open(Settings.capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (CaptureFd < 0) {
            Log("cannot open capture file %s: %s", Settings.capturePath.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool SignalReady() {
    if (Settings.readyPath.empty()) {
        return true;
    }
    int fd = open(Settings.readyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Log("cannot create ready file %s: %s", Settings.readyPath.c_str(), strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

// Once a stop signal has been taken, the main thread has this long to end the program by
// itself before the stop thread ends it.
constexpr long STOP_GRACE_MS = 2000;

pthread_t MainThread;

// The stop thread takes the stop signals that no wait is there to take (every thread blocks
// them), so that one is always honoured: it asks the main thread to stop, points the signal
// at that thread too, so that a wait it is just entering returns at once, and ends the
// program itself when the main thread is held up elsewhere (opening a FIFO, say) or when a
// second signal follows.
void* StopThread(void*) {
    int signal = 0;
    while (sigwait(&StopSignals, &signal) != 0) {
    }
    StopRequested = 1;
    pthread_kill(MainThread, signal);
    timespec grace{STOP_GRACE_MS / 1000, (STOP_GRACE_MS % 1000) * 1000000};
    while (sigtimedwait(&StopSignals, nullptr, &grace) < 0 && errno == EINTR) {
    }
    // The main thread may hold the log's lock, stuck in the very write that holds it up.
    if (ftrylockfile(LogFile) == 0) {
        fputs("exit on signal\n", LogFile);
        funlockfile(LogFile);
    }
    Finish(0);
}

// exit() called from inside the stack (lwIP's TAP driver calls exit(1) when it cannot
// attach) would run the static destructors under the threads still using those objects; it
// ends here instead, as a failure.
void FinishFromExit() {
    Finish(1);
}

// Stop signals stay blocked in every thread; the stack layer's waits let them through or
// look for them, so a signal sent at any other moment is held until the next wait and then
// ends it at once, or else is taken by the stop thread. Blocked before the stack starts,
// they stay blocked in its threads too.
void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&StopSignals);
    sigaddset(&StopSignals, SIGTERM);
    sigaddset(&StopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &StopSignals, nullptr);
    MainThread = pthread_self();
    pthread_t stopper;
    if (pthread_create(&stopper, nullptr, StopThread, nullptr) == 0) {
        pthread_detach(stopper);
    }
    atexit(FinishFromExit);
}

// The status the program ends with: 0 when the sessions asked for were served or a stop
// signal came, 1 when waiting for the network failed.
int Serve() {
    long served = 0;
    while (!StopRequested) {
        Watch watches[2];
        int count = 0;
        if (ListenHandle >= 0) {
            watches[count++] = {ListenHandle, POLLIN, 0};
        }
        if (DiscoveryHandle >= 0) {
            watches[count++] = {DiscoveryHandle, POLLIN, 0};
        }
        Wait result = Net->wait(watches, count, -1);
        if (result == Wait::STOPPED) {
            return 0;
        }
        if (result == Wait::FAILED) {
            Log("poll failed: %s", strerror(errno));
            return 1;
        }
        for (int i = 0; i < count && !StopRequested; ++i) {
            if (watches[i].revents == 0) {
                continue;
            }
            if (watches[i].handle == DiscoveryHandle) {
                AnswerDiscovery();
                continue;
            }
            sockaddr_in peer{};
            int handle = Net->accept(ListenHandle, peer);
            if (handle < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                    errno != ECONNABORTED) {
                    Log("accept failed: %s", strerror(errno));
                }
                continue;
            }
            ServeSession(handle, peer);
            ++served;
            if (Settings.sessions > 0 && served >= Settings.sessions) {
                Log("exit after %ld sessions", served);
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

pthread_mutex_t Finishing = PTHREAD_MUTEX_INITIALIZER;

// Once the stop thread and the stack's threads run, exit() would run the static destructors
// under threads that still use those objects (a condition variable with a waiter blocks its
// destructor, with the stop signals blocked), and nothing is left to tidy up that the kernel
// does not. So every end after start-up comes here, from whichever thread gets here first.
void Finish(int status) {
    pthread_mutex_lock(&Finishing);
    fflush(LogFile);
    _exit(status);
}

int main(int argc, char** argv) {
    if (!ParseArguments(argc, argv)) {
        return 2;
    }
    if (!Settings.makeImagePath.empty()) {
        return MakeImage(Settings.makeImagePath.c_str(), Settings.makeImageSize) ? 0 : 1;
    }
    if (!Settings.allowHostNetwork && OnHostNetwork()) {
        fprintf(stderr,
                "trelvo-devsim: refusing to serve on the machine's own network; run it in a "
                "private network namespace (unshare -n as root, unshare -rn as a user) or give "
                "--allow-host-network\n");
        return 2;
    }
    if (Settings.stack == StackKind::LWIP) {
        Net = LwipStack;
    }
    InstallSignalHandlers();
    if (!OpenFiles() || !OpenSockets() || !SignalReady()) {
        Finish(1);
    }
    int status = Serve();
    Net->settle();
    if (StopRequested) {
        Log("exit on signal");
    }
    Finish(status);
}
