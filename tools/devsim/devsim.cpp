// trelvo-devsim plays the networked device that trelvo updates, so that the tool can be run
// end to end on Linux without hardware. It is a test tool, not part of the product, and talks
// to POSIX sockets directly. Every fault it can stage is chosen on the command line.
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
// The program is single-threaded. One ppoll() loop waits on the TCP listening socket and the
// UDP socket; a TCP session is served inline from accept to its end, and the discovery side
// waits meanwhile. SIGTERM and SIGINT are blocked except inside ppoll(), so a stop request is
// never lost between a check and a wait, and every wait, sleeps included, goes through ppoll().
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int BLOCK_SIZE = 256;
constexpr long MAX_IMAGE_SIZE = 131072;
constexpr size_t LINE_CAP = 1024 * 1024;
constexpr size_t DISCOVERY_SIZE = 20;
constexpr size_t MAX_REPLY_BYTES = 64;
constexpr long MAX_REPLY_LENGTH = 65507;

// A client that sends nothing for this long while the device waits for its next row or
// block is given up; the same limit bounds --silent-at and the wait after a refusal.
constexpr long IDLE_LIMIT_MS = 300 * 1000;

// After the device has sent its FIN it keeps reading until the client closes or stays quiet
// this long. Closing a socket with unread bytes makes Linux answer with a reset, and a fault
// that promises a normal close must not turn into one because the client's last row was
// still in flight.
constexpr long CLOSE_QUIET_MS = 1000;

// The receive buffer of a device that stalls (--stall-reset): far smaller than an image, so
// that the tool's sends stop long before its last block.
constexpr int STALL_RECEIVE_BUFFER = 4096;
constexpr int STALL_SEGMENT_SIZE = 536;

// The tool takes each answer with one receive of a few bytes, and that receive returns
// whatever has arrived by the time the tool runs. When the device sends two answers back to
// back (the last acknowledgement and the closing text, or the late half of a split
// acknowledgement and the answer to a block that was already waiting), a tool that wakes up
// late would find both in one receive, and the bytes it consumes would depend on scheduling.
// So an answer to input that had already arrived when the device last sent something waits
// until this long after that send; answers to fresh input, the normal lock-step case, go out
// at once.
constexpr long ANSWER_GAP_MS = 100;

constexpr long SPLIT_ACK_GAP_MS = 200;

const char EXPECTED_REQUEST[] = "GET /Program.htm\r\n\r\n";
const char EXPECTED_COMMAND[] = "Flash\r\n";
const unsigned char DISCOVERY_REQUEST_TAG[4] = {0x43, 0x21, 0x30, 0x39};

enum class StageKind { ACCEPT, ROW1, ROW2, ROW3, SIZE, BLOCK, CLOSING };

struct Stage {
    StageKind kind;
    long block;  // used only by StageKind::BLOCK
};

enum class FaultKind { CLOSE, RESET, SILENT };

struct Fault {
    Stage stage;
    FaultKind kind;
    std::string stageText;  // as written on the command line, for the log
};

struct Config {
    std::string listenAddress = "0.0.0.0";
    long port = 80;
    bool tcp = true;
    long sessions = 1;
    std::string storePath;
    std::string capturePath;
    std::string logPath;
    std::string readyPath;

    bool checkPassword = false;
    std::string password;
    std::string loginReply = "OK\r\n";

    std::string ack = " ";
    std::map<long, std::string> ackAt;
    bool refuse = false;
    long refuseBlock = 0;
    std::string refuseBytes;
    std::set<long> splitAck;
    long delayMs = 0;
    std::string closing = "Update complete";
    std::vector<Fault> faults;
    std::set<long> resetAfterAck;
    long stallResetMs = -1;

    bool discovery = true;
    long udpPort = 36;
    std::string announce;
    long answers = 1;
    long replyLength = 20;
    bool useReplyBytes = false;
    std::string replyBytes;
    long foreignBefore = 0;
    long foreignAfter = 0;
    long replyDelayMs = 0;
    long gapMs = 0;
};

// Outcomes of reading from or writing to the client.
enum class Io { OK, END_OF_STREAM, FAILED, STOPPED, TIMED_OUT, TOO_LONG };

// One TCP connection from accept to its end.
struct Session {
    int fd = -1;
    int storeFd = -1;
    std::string pending;    // received and not yet consumed
    int lastError = 0;      // errno of the last failed socket call
    int deferredError = 0;  // a failure seen while reading ahead, reported by the next read
    bool endOfStream = false;
    unsigned long long received = 0;  // bytes received on the connection so far
    unsigned long long consumed = 0;  // bytes of them that rows and blocks have taken
    unsigned long long receivedAtLastSend = 0;
    long lastSendMs = -1;
    bool sizeRead = false;
    bool blocksLogged = false;
    long blocks = 0;  // blocks received so far
};

Config Settings;
FILE* LogFile = stderr;
int CaptureFd = -1;
int ListenFd = -1;
int DiscoveryFd = -1;
in_addr AnnounceAddress{};
sigset_t WaitMask;  // the signal mask in force while ppoll() waits
volatile sig_atomic_t StopRequested = 0;

void OnStopSignal(int) {
    StopRequested = 1;
}

long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(LogFile, format, args);
    va_end(args);
    fputc('\n', LogFile);
    fflush(LogFile);
}

// Renders bytes as a double-quoted C string, the same notation the BYTES options accept, so
// that a logged value can be pasted back onto the command line.
std::string Quote(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // A quote character is written as \x22, like the unprintable bytes, because
                // ParseBytes knows no \" escape.
                if (c >= 0x20 && c < 0x7F && c != '"') {
                    out += static_cast<char>(c);
                } else {
                    char hex[5];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                }
        }
    }
    return out + "\"";
}

// Datagrams are logged in hex; a long one is shown by its first 64 bytes.
std::string Hex(const unsigned char* bytes, size_t count) {
    std::string out;
    size_t shown = count < 64 ? count : 64;
    for (size_t i = 0; i < shown; ++i) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    if (shown < count) {
        out += "...";
    }
    return out;
}

std::string Endpoint(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes the escapes a BYTES argument may hold: \r \n \t \0 \\ and \xNN with exactly two hex
// digits. \0 stands for a single zero byte and never starts an octal number, so "\01" is a
// zero byte followed by the digit 1.
bool ParseBytes(const char* text, std::string& out) {
    out.clear();
    for (const char* p = text; *p; ++p) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '0':
                out += '\0';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                int high = HexDigit(p[1]);
                int low = high < 0 ? -1 : HexDigit(p[2]);
                if (low < 0) {
                    return false;
                }
                out += static_cast<char>(high * 16 + low);
                p += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

bool ParseNumber(const char* text, long min, long max, long& out) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

bool ParseStage(const char* text, Stage& out) {
    static const std::map<std::string, StageKind> names = {
        {"accept", StageKind::ACCEPT},  {"row1", StageKind::ROW1},  {"row2", StageKind::ROW2},
        {"row3", StageKind::ROW3},      {"login", StageKind::ROW3}, {"size", StageKind::SIZE},
        {"closing", StageKind::CLOSING}};
    auto found = names.find(text);
    if (found != names.end()) {
        out = {found->second, 0};
        return true;
    }
    if (strncmp(text, "block:", 6) == 0 && ParseNumber(text + 6, 0, MAX_IMAGE_SIZE, out.block)) {
        out.kind = StageKind::BLOCK;
        return true;
    }
    return false;
}

bool SameStage(const Stage& a, const Stage& b) {
    return a.kind == b.kind && (a.kind != StageKind::BLOCK || a.block == b.block);
}

// Splits "K:BYTES" at its first colon.
bool ParseBlockBytes(const char* text, long& block, std::string& bytes) {
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    std::string number(text, colon);
    return ParseNumber(number.c_str(), 0, MAX_IMAGE_SIZE, block) && ParseBytes(colon + 1, bytes);
}

const char USAGE[] =
    "usage: trelvo-devsim [options]\n"
    "  --listen ADDR --port N --no-tcp --sessions N --store FILE --capture FILE\n"
    "  --log FILE --ready FILE --password TEXT --login-reply BYTES --ack BYTES\n"
    "  --ack-at K:BYTES --refuse K:BYTES --split-ack K --delay-ms N --closing BYTES\n"
    "  --close-at STAGE --reset-at STAGE --silent-at STAGE --reset-after-ack K\n"
    "  --stall-reset MS\n"
    "  --no-discovery --udp-port N --announce ADDR --answers N --no-answer\n"
    "  --reply-length N --reply-bytes BYTES --foreign-before N --foreign-after N\n"
    "  --reply-delay-ms N --gap-ms N\n"
    "STAGE: accept row1 row2 row3 login size block:K closing\n"
    "BYTES accept the escapes \\r \\n \\t \\0 \\\\ \\xNN\n"
    "See tools/devsim/README.md for what each option does.\n";

bool Fail(const char* option, const char* value, const char* why) {
    fprintf(stderr, "trelvo-devsim: %s %s: %s\n", option, value, why);
    return false;
}

bool ParseArguments(int argc, char** argv) {
    const long LONG_TIME = 24L * 3600 * 1000;
    Config& c = Settings;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        auto flag = [&](const char* name) { return strcmp(option, name) == 0; };
        if (flag("--help") || flag("-h")) {
            fputs(USAGE, stdout);
            exit(0);
        }
        if (flag("--no-tcp")) {
            c.tcp = false;
            continue;
        }
        if (flag("--no-discovery")) {
            c.discovery = false;
            continue;
        }
        if (flag("--no-answer")) {
            c.answers = 0;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "trelvo-devsim: %s: unknown option or missing value\n%s", option,
                    USAGE);
            return false;
        }
        const char* value = argv[++i];
        long number = 0;
        std::string bytes;
        auto count = [&](long max, long& out) {
            return ParseNumber(value, 0, max, out) || Fail(option, value, "not a valid number");
        };
        auto escaped = [&](std::string& out) {
            return ParseBytes(value, out) || Fail(option, value, "bad escape");
        };
        auto fault = [&](FaultKind kind) {
            Fault f{{StageKind::ACCEPT, 0}, kind, value};
            if (!ParseStage(value, f.stage)) {
                return Fail(option, value, "not a stage");
            }
            for (const Fault& other : c.faults) {
                if (SameStage(other.stage, f.stage)) {
                    return Fail(option, value, "a fault is already set for this stage");
                }
            }
            c.faults.push_back(f);
            return true;
        };
        bool ok = true;
        if (flag("--listen")) {
            in_addr unused{};
            c.listenAddress = value;
            ok = inet_pton(AF_INET, value, &unused) == 1 ||
                 Fail(option, value, "not an IPv4 address");
        } else if (flag("--port")) {
            ok = count(65535, c.port);
        } else if (flag("--sessions")) {
            ok = count(1000000, c.sessions);
        } else if (flag("--store")) {
            c.storePath = value;
        } else if (flag("--capture")) {
            c.capturePath = value;
        } else if (flag("--log")) {
            c.logPath = value;
        } else if (flag("--ready")) {
            c.readyPath = value;
        } else if (flag("--password")) {
            c.checkPassword = true;
            c.password = value;
        } else if (flag("--login-reply")) {
            ok = escaped(c.loginReply);
        } else if (flag("--ack")) {
            ok = escaped(c.ack);
        } else if (flag("--ack-at")) {
            ok = ParseBlockBytes(value, number, bytes) || Fail(option, value, "expected K:BYTES");
            c.ackAt[number] = bytes;
        } else if (flag("--refuse")) {
            ok = ParseBlockBytes(value, c.refuseBlock, c.refuseBytes) ||
                 Fail(option, value, "expected K:BYTES");
            c.refuse = true;
        } else if (flag("--split-ack")) {
            ok = count(MAX_IMAGE_SIZE, number);
            c.splitAck.insert(number);
        } else if (flag("--delay-ms")) {
            ok = count(LONG_TIME, c.delayMs);
        } else if (flag("--closing")) {
            ok = escaped(c.closing);
        } else if (flag("--close-at")) {
            ok = fault(FaultKind::CLOSE);
        } else if (flag("--reset-at")) {
            ok = fault(FaultKind::RESET);
        } else if (flag("--silent-at")) {
            ok = fault(FaultKind::SILENT);
        } else if (flag("--reset-after-ack")) {
            ok = count(MAX_IMAGE_SIZE, number);
            c.resetAfterAck.insert(number);
        } else if (flag("--stall-reset")) {
            ok = count(LONG_TIME, c.stallResetMs);
        } else if (flag("--udp-port")) {
            ok = count(65535, c.udpPort);
        } else if (flag("--announce")) {
            in_addr unused{};
            c.announce = value;
            ok = inet_pton(AF_INET, value, &unused) == 1 ||
                 Fail(option, value, "not an IPv4 address");
        } else if (flag("--answers")) {
            ok = count(1000, c.answers);
        } else if (flag("--reply-length")) {
            ok = count(MAX_REPLY_LENGTH, c.replyLength);
        } else if (flag("--reply-bytes")) {
            ok = escaped(c.replyBytes);
            if (ok && c.replyBytes.size() > MAX_REPLY_BYTES) {
                ok = Fail(option, value, "longer than 64 bytes");
            }
            c.useReplyBytes = true;
        } else if (flag("--foreign-before")) {
            ok = count(1000, c.foreignBefore);
        } else if (flag("--foreign-after")) {
            ok = count(1000, c.foreignAfter);
        } else if (flag("--reply-delay-ms")) {
            ok = count(LONG_TIME, c.replyDelayMs);
        } else if (flag("--gap-ms")) {
            ok = count(LONG_TIME, c.gapMs);
        } else {
            fprintf(stderr, "trelvo-devsim: %s: unknown option\n%s", option, USAGE);
            return false;
        }
        if (!ok) {
            return false;
        }
    }
    if (!c.tcp && !c.discovery) {
        fprintf(stderr, "trelvo-devsim: --no-tcp and --no-discovery leave nothing to serve\n");
        return false;
    }
    return true;
}

enum class Wait { READY, TIMED_OUT, STOPPED, FAILED };

// Waits for events on fd (or, with fd < 0, only for the time to pass). A negative timeout
// waits without limit. Stop signals are let through only here.
Wait WaitFor(int fd, short events, long timeoutMs) {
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
        pollfd entry{fd, events, 0};
        int ready = ppoll(fd >= 0 ? &entry : nullptr, fd >= 0 ? 1 : 0, limitPointer, &WaitMask);
        if (ready > 0) {
            return Wait::READY;
        }
        if (ready < 0 && errno != EINTR) {
            return Wait::FAILED;
        }
    }
}

// Sleeps for the given time; false when a stop signal cut the sleep short.
bool Pause(long ms) {
    return ms <= 0 || WaitFor(-1, 0, ms) == Wait::TIMED_OUT;
}

// Receives whatever has arrived (waiting for at least one byte) into s.pending, and copies it
// to the capture file first, so the capture holds every byte the connection delivered.
// Waits for the client's socket as WaitFor does, and says how that went as an Io outcome:
// OK when the socket is ready.
Io WaitOnSession(Session& s, short events, long timeoutMs) {
    switch (WaitFor(s.fd, events, timeoutMs)) {
        case Wait::STOPPED:
            return Io::STOPPED;
        case Wait::TIMED_OUT:
            return Io::TIMED_OUT;
        case Wait::FAILED:
            s.lastError = errno;
            return Io::FAILED;
        case Wait::READY:
            break;
    }
    return Io::OK;
}

Io ReceiveSome(Session& s, long timeoutMs) {
    if (s.endOfStream) {
        return Io::END_OF_STREAM;
    }
    if (s.deferredError != 0) {
        s.lastError = s.deferredError;
        return Io::FAILED;
    }
    for (;;) {
        Io ready = WaitOnSession(s, POLLIN, timeoutMs);
        if (ready != Io::OK) {
            return ready;
        }
        char chunk[65536];
        ssize_t count = recv(s.fd, chunk, sizeof chunk, 0);
        if (count > 0) {
            if (CaptureFd >= 0 && write(CaptureFd, chunk, count) != count) {
                Log("capture write failed: %s", strerror(errno));
            }
            s.pending.append(chunk, count);
            s.received += count;
            return Io::OK;
        }
        if (count == 0) {
            s.endOfStream = true;
            return Io::END_OF_STREAM;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            s.lastError = errno;
            return Io::FAILED;
        }
    }
}

// Takes in, without waiting, whatever the client has sent so far. A closed connection or a
// failure found here is kept for the next read to report.
void ReceiveAvailable(Session& s) {
    while (!s.endOfStream && s.deferredError == 0) {
        char chunk[65536];
        ssize_t count = recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0) {
            if (CaptureFd >= 0 && write(CaptureFd, chunk, count) != count) {
                Log("capture write failed: %s", strerror(errno));
            }
            s.pending.append(chunk, count);
            s.received += count;
        } else if (count == 0) {
            s.endOfStream = true;
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                s.deferredError = errno;
            }
            return;
        }
    }
}

// Reads one line ending in delimiter (delimiter included) into line.
Io ReadLine(Session& s, const std::string& delimiter, std::string& line) {
    size_t searchFrom = 0;
    for (;;) {
        size_t at = s.pending.find(delimiter, searchFrom);
        if (at != std::string::npos) {
            size_t length = at + delimiter.size();
            if (length > LINE_CAP) {
                return Io::TOO_LONG;
            }
            line = s.pending.substr(0, length);
            s.pending.erase(0, length);
            s.consumed += length;
            return Io::OK;
        }
        if (s.pending.size() >= LINE_CAP) {
            return Io::TOO_LONG;
        }
        // The delimiter may straddle the old end of the buffer and the new data.
        searchFrom =
            s.pending.size() >= delimiter.size() ? s.pending.size() - delimiter.size() + 1 : 0;
        Io result = ReceiveSome(s, IDLE_LIMIT_MS);
        if (result != Io::OK) {
            return result;
        }
    }
}

Io ReadExactly(Session& s, size_t count, std::string& bytes) {
    while (s.pending.size() < count) {
        Io result = ReceiveSome(s, IDLE_LIMIT_MS);
        if (result != Io::OK) {
            return result;
        }
    }
    bytes = s.pending.substr(0, count);
    s.pending.erase(0, count);
    s.consumed += count;
    return Io::OK;
}

Io SendBytes(Session& s, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = send(s.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count >= 0) {
            sent += count;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            s.lastError = errno;
            return Io::FAILED;
        }
        Io ready = WaitOnSession(s, POLLOUT, IDLE_LIMIT_MS);
        if (ready != Io::OK) {
            return ready;
        }
    }
    return Io::OK;
}

// Sends one answer of the device, held back by ANSWER_GAP_MS when the input it answers had
// already arrived at the previous send.
Io SendAnswer(Session& s, const std::string& bytes) {
    if (bytes.empty()) {
        return Io::OK;
    }
    if (s.lastSendMs >= 0 && s.consumed <= s.receivedAtLastSend &&
        !Pause(s.lastSendMs + ANSWER_GAP_MS - NowMs())) {
        return Io::STOPPED;
    }
    ReceiveAvailable(s);
    Io result = SendBytes(s, bytes);
    s.lastSendMs = NowMs();
    s.receivedAtLastSend = s.received;
    return result;
}

// Reads and throws away whatever arrives until the client closes, nothing arrives for quietMs
// (a negative value: no such limit) or totalMs pass. The bytes still reach the capture file.
Io Drain(Session& s, long quietMs, long totalMs) {
    long deadline = NowMs() + totalMs;
    size_t discarded = s.pending.size();
    s.pending.clear();
    Io result = Io::TIMED_OUT;
    for (;;) {
        long left = deadline - NowMs();
        if (left <= 0) {
            break;
        }
        result = ReceiveSome(s, quietMs >= 0 && quietMs < left ? quietMs : left);
        if (result != Io::OK) {
            break;
        }
        discarded += s.pending.size();
        s.pending.clear();
    }
    if (discarded > 0) {
        Log("discarded %zu bytes", discarded);
    }
    return result;
}

// The end of every session passes through here: one "end" line, then the socket is closed.
void Finish(Session& s, const char* reason) {
    if (s.sizeRead && !s.blocksLogged) {
        Log("blocks %ld", s.blocks);
        s.blocksLogged = true;
    }
    Log("end %s", reason);
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
    if (s.storeFd >= 0) {
        close(s.storeFd);
        s.storeFd = -1;
    }
}

const char* FailureReason(const Session& s) {
    return s.lastError == ECONNRESET || s.lastError == EPIPE ? "client-reset" : "error";
}

// Ends the session after a drain, whose result tells how the client left.
void FinishAfterDrain(Session& s, Io result, const char* timeoutReason) {
    switch (result) {
        case Io::END_OF_STREAM:
            Finish(s, "client-closed");
            break;
        case Io::FAILED:
            Log("receive failed: %s", strerror(s.lastError));
            Finish(s, FailureReason(s));
            break;
        case Io::STOPPED:
            Finish(s, "interrupted");
            break;
        default:
            Finish(s, timeoutReason);
            break;
    }
}

// Closes the connection the normal way: the FIN goes out at once, behind anything already
// sent, and the socket itself is closed once the client has nothing more to say.
void CloseByDevice(Session& s) {
    shutdown(s.fd, SHUT_WR);
    Drain(s, CLOSE_QUIET_MS, IDLE_LIMIT_MS);
    Finish(s, "device-closed");
}

// A zero linger time makes close() drop the connection with a reset instead of a FIN.
void AbortConnection(Session& s) {
    linger abort{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(s.fd);
    s.fd = -1;
}

void ResetConnection(Session& s) {
    AbortConnection(s);
    Finish(s, "reset");
}

void StaySilent(Session& s) {
    FinishAfterDrain(s, Drain(s, -1, IDLE_LIMIT_MS), "silent-timeout");
}

// Ends the session after a failed read or write; what names the row or block concerned.
void FinishAfterIo(Session& s, Io result, const std::string& what) {
    switch (result) {
        case Io::END_OF_STREAM:
            Log("client closed during %s with %zu bytes of it received", what.c_str(),
                s.pending.size());
            Finish(s, "client-closed");
            break;
        case Io::FAILED:
            Log("connection failed during %s: %s", what.c_str(), strerror(s.lastError));
            Finish(s, FailureReason(s));
            break;
        case Io::STOPPED:
            Finish(s, "interrupted");
            break;
        case Io::TIMED_OUT:
            Log("nothing arrived for %ld s during %s", IDLE_LIMIT_MS / 1000, what.c_str());
            Finish(s, "idle-timeout");
            break;
        case Io::TOO_LONG:
            Log("%s is longer than %zu bytes", what.c_str(), LINE_CAP);
            CloseByDevice(s);
            break;
        case Io::OK:
            break;
    }
}

// Carries out the fault set for this stage, if any; true when it ended the session.
bool ApplyFault(Session& s, const Stage& stage) {
    for (const Fault& fault : Settings.faults) {
        if (!SameStage(fault.stage, stage)) {
            continue;
        }
        switch (fault.kind) {
            case FaultKind::CLOSE:
                Log("fault close-at %s", fault.stageText.c_str());
                CloseByDevice(s);
                break;
            case FaultKind::RESET:
                Log("fault reset-at %s", fault.stageText.c_str());
                ResetConnection(s);
                break;
            case FaultKind::SILENT:
                Log("fault silent-at %s", fault.stageText.c_str());
                StaySilent(s);
                break;
        }
        return true;
    }
    return false;
}

// Accepts only what the tool may send: decimal digits giving a multiple of 256 within the
// image buffer's size.
bool ParseImageSize(const std::string& line, long& size) {
    std::string digits = line.substr(0, line.size() - 2);
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    size = strtol(digits.c_str(), nullptr, 10);
    return size >= BLOCK_SIZE && size <= MAX_IMAGE_SIZE && size % BLOCK_SIZE == 0;
}

// Sends block k's acknowledgement, in two pieces when --split-ack asks for it, and resets the
// connection right behind it when --reset-after-ack asks for that. False when the session has
// ended.
bool Acknowledge(Session& s, long k) {
    auto chosen = Settings.ackAt.find(k);
    const std::string& ack = chosen != Settings.ackAt.end() ? chosen->second : Settings.ack;
    bool split = Settings.splitAck.count(k) != 0 && !ack.empty();
    std::string first = split ? ack.substr(0, 1) : ack;
    std::string rest = !split ? std::string() : ack.size() > 1 ? ack.substr(1) : std::string(" ");
    // The reset is meant to reach the tool after it has read this acknowledgement and before
    // it sends its next block, which it does at once. So the zero linger time is set before
    // the send, and nothing, not even a log line, comes between the send and the close. Linux
    // still delivers the acknowledgement queued ahead of the reset. Whether the reset wins
    // that race depends on scheduling: a tool woken on the same processor usually sends first,
    // finds its send accepted and sees the reset on its next receive instead.
    bool reset = Settings.resetAfterAck.count(k) != 0;
    if (reset) {
        linger abort{1, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    Io result = SendAnswer(s, first);
    if (result == Io::OK && split) {
        result = Pause(SPLIT_ACK_GAP_MS) ? SendAnswer(s, rest) : Io::STOPPED;
    }
    if (result != Io::OK) {
        FinishAfterIo(s, result, "the acknowledgement of block " + std::to_string(k));
        return false;
    }
    if (reset) {
        close(s.fd);
        s.fd = -1;
    }
    if (split) {
        Log("block %ld ack %s split %s", k, Quote(first).c_str(), Quote(rest).c_str());
    } else {
        Log("block %ld ack %s", k, Quote(ack).c_str());
    }
    if (reset) {
        Log("reset-after-ack %ld", k);
        Finish(s, "reset");
        return false;
    }
    return true;
}

// Receives the blocks and answers each one. False when the session has ended.
bool ServeBlocks(Session& s, long size) {
    long count = size / BLOCK_SIZE;
    for (long k = 0; k < count; ++k) {
        std::string block;
        Io result = ReadExactly(s, BLOCK_SIZE, block);
        if (result != Io::OK) {
            FinishAfterIo(s, result, "block " + std::to_string(k));
            return false;
        }
        if (s.storeFd >= 0 && write(s.storeFd, block.data(), block.size()) != BLOCK_SIZE) {
            Log("store write failed: %s", strerror(errno));
        }
        s.blocks = k + 1;
        if (ApplyFault(s, {StageKind::BLOCK, k})) {
            return false;
        }
        if (!Pause(Settings.delayMs)) {
            Finish(s, "interrupted");
            return false;
        }
        if (Settings.refuse && Settings.refuseBlock == k) {
            result = SendAnswer(s, Settings.refuseBytes);
            if (result != Io::OK) {
                FinishAfterIo(s, result, "the refusal of block " + std::to_string(k));
                return false;
            }
            Log("block %ld refuse %s", k, Quote(Settings.refuseBytes).c_str());
            FinishAfterDrain(s, Drain(s, -1, IDLE_LIMIT_MS), "timeout");
            return false;
        }
        if (!Acknowledge(s, k)) {
            return false;
        }
    }
    return true;
}

void ServeSession(int fd, const sockaddr_in& peer) {
    Session s;
    s.fd = fd;
    Log("accept %s", Endpoint(peer).c_str());
    // Small acknowledgements must leave as soon as they are sent; the split acknowledgement
    // in particular depends on its two pieces travelling apart.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!Settings.storePath.empty()) {
        s.storeFd =
            open(Settings.storePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s.storeFd < 0) {
            Log("cannot open store file %s: %s", Settings.storePath.c_str(), strerror(errno));
        }
    }
    if (ApplyFault(s, {StageKind::ACCEPT, 0})) {
        return;
    }

    std::string request;
    Io result = ReadLine(s, "\r\n\r\n", request);
    if (result != Io::OK) {
        return FinishAfterIo(s, result, "the request");
    }
    Log("request %s", Quote(request).c_str());
    if (request != EXPECTED_REQUEST) {
        Log("request mismatch");
    }
    if (ApplyFault(s, {StageKind::ROW1, 0})) {
        return;
    }

    std::string passwordLine;
    result = ReadLine(s, "\r\n", passwordLine);
    if (result != Io::OK) {
        return FinishAfterIo(s, result, "the password line");
    }
    std::string password = passwordLine.substr(0, passwordLine.size() - 2);
    Log("password %s", Quote(password).c_str());
    if (ApplyFault(s, {StageKind::ROW2, 0})) {
        return;
    }

    std::string command;
    result = ReadLine(s, "\r\n", command);
    if (result != Io::OK) {
        return FinishAfterIo(s, result, "the command");
    }
    Log("command %s", Quote(command).c_str());
    if (command != EXPECTED_COMMAND) {
        Log("command mismatch");
    }
    if (ApplyFault(s, {StageKind::ROW3, 0})) {
        return;
    }

    if (Settings.checkPassword && password != Settings.password) {
        Log("password mismatch, expected %s", Quote(Settings.password).c_str());
        return CloseByDevice(s);
    }
    result = SendAnswer(s, Settings.loginReply);
    if (result != Io::OK) {
        return FinishAfterIo(s, result, "the login reply");
    }
    Log("login-reply %s", Quote(Settings.loginReply).c_str());

    if (Settings.stallResetMs >= 0) {
        // The tool is held with its send buffer full: this device reads nothing more, and
        // its small receive buffer (set on the listening socket) soon stops the tool's
        // sends. The reset then reaches a tool that is waiting in a send, so that send fails
        // every time. Acknowledgements sent ahead in the login reply keep the tool sending.
        Log("stall %ld ms", Settings.stallResetMs);
        if (!Pause(Settings.stallResetMs)) {
            return Finish(s, "interrupted");
        }
        return ResetConnection(s);
    }

    std::string sizeLine;
    result = ReadLine(s, "\r\n", sizeLine);
    if (result != Io::OK) {
        return FinishAfterIo(s, result, "the size line");
    }
    long size = 0;
    if (!ParseImageSize(sizeLine, size)) {
        Log("size invalid %s", Quote(sizeLine).c_str());
        return CloseByDevice(s);
    }
    Log("size %ld", size);
    s.sizeRead = true;
    if (ApplyFault(s, {StageKind::SIZE, 0})) {
        return;
    }

    if (!ServeBlocks(s, size)) {
        return;
    }
    Log("blocks %ld", s.blocks);
    s.blocksLogged = true;
    if (ApplyFault(s, {StageKind::CLOSING, 0})) {
        return;
    }
    result = SendAnswer(s, Settings.closing);
    if (result != Io::OK) {
        return FinishAfterIo(s, result, "the closing text");
    }
    Log("closing %s", Quote(Settings.closing).c_str());
    CloseByDevice(s);
}

void SendDatagram(const char* kind, const std::string& bytes, const sockaddr_in& to) {
    ssize_t sent = sendto(DiscoveryFd, bytes.data(), bytes.size(), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        Log("discovery %s to %s failed: %s", kind, Endpoint(to).c_str(), strerror(errno));
        return;
    }
    Log("discovery %s to %s %zu bytes %s", kind, Endpoint(to).c_str(), bytes.size(),
        Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).c_str());
}

std::string DeviceReply() {
    if (Settings.useReplyBytes) {
        return Settings.replyBytes;
    }
    std::string reply(reinterpret_cast<const char*>(DISCOVERY_REQUEST_TAG), 4);
    reply.append(reinterpret_cast<const char*>(&AnnounceAddress.s_addr), 4);
    reply.append(DISCOVERY_SIZE - reply.size(), '\0');
    size_t length = static_cast<size_t>(Settings.replyLength);
    if (length > reply.size()) {
        reply.append(length - reply.size(), '\xEE');
    }
    return reply.substr(0, length);
}

// A datagram from some other kind of device on the network: the right magic but a wrong tag,
// so the tool must not count it.
std::string ForeignReply() {
    const unsigned char head[8] = {0x43, 0x21, 0x00, 0x00, 9, 9, 9, 9};
    std::string reply(reinterpret_cast<const char*>(head), sizeof head);
    reply.append(DISCOVERY_SIZE - reply.size(), '\0');
    return reply;
}

void AnswerDiscovery() {
    unsigned char request[65536];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t count = recvfrom(DiscoveryFd, request, sizeof request, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log("discovery receive failed: %s", strerror(errno));
        }
        return;
    }
    Log("discovery request from %s %zd bytes %s", Endpoint(from).c_str(), count,
        Hex(request, count).c_str());
    if (count < 4 || memcmp(request, DISCOVERY_REQUEST_TAG, 4) != 0) {
        Log("discovery request ignored: wrong tag");
        return;
    }
    std::vector<std::pair<const char*, std::string>> datagrams;
    for (long i = 0; i < Settings.foreignBefore; ++i) {
        datagrams.emplace_back("foreign", ForeignReply());
    }
    for (long i = 0; i < Settings.answers; ++i) {
        datagrams.emplace_back("reply", DeviceReply());
    }
    for (long i = 0; i < Settings.foreignAfter; ++i) {
        datagrams.emplace_back("foreign", ForeignReply());
    }
    if (datagrams.empty()) {
        Log("discovery request not answered");
        return;
    }
    if (!Pause(Settings.replyDelayMs)) {
        return;
    }
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (i > 0 && !Pause(Settings.gapMs)) {
            return;
        }
        SendDatagram(datagrams[i].first, datagrams[i].second, from);
    }
}

// The announced address: --announce, else the --listen address when it is not 0.0.0.0, else
// the host's first IPv4 address that is not on a loopback interface, else the loopback
// address.
void ChooseAnnounceAddress() {
    if (!Settings.announce.empty()) {
        inet_pton(AF_INET, Settings.announce.c_str(), &AnnounceAddress);
        return;
    }
    if (Settings.listenAddress != "0.0.0.0") {
        inet_pton(AF_INET, Settings.listenAddress.c_str(), &AnnounceAddress);
        return;
    }
    AnnounceAddress.s_addr = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            (entry->ifa_flags & IFF_LOOPBACK) == 0) {
            AnnounceAddress = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
            break;
        }
    }
    freeifaddrs(list);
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
    if (type == SOCK_STREAM && Settings.stallResetMs >= 0) {
        int size = STALL_RECEIVE_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &size, sizeof size);
        // The tool sizes its send buffer from the segment size, which on loopback is large
        // enough for a whole image; a small one keeps that buffer small too.
        int segment = STALL_SEGMENT_SIZE;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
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

bool OpenSockets() {
    sockaddr_in bound{};
    if (Settings.tcp) {
        ListenFd = OpenSocket(SOCK_STREAM, Settings.listenAddress.c_str(), Settings.port, bound);
        if (ListenFd < 0) {
            Log("cannot listen on tcp %s:%ld: %s", Settings.listenAddress.c_str(), Settings.port,
                strerror(errno));
            return false;
        }
        Log("listening tcp %s", Endpoint(bound).c_str());
    }
    if (Settings.discovery) {
        DiscoveryFd = OpenSocket(SOCK_DGRAM, "0.0.0.0", Settings.udpPort, bound);
        if (DiscoveryFd < 0) {
            Log("cannot bind udp 0.0.0.0:%ld: %s", Settings.udpPort, strerror(errno));
            return false;
        }
        int on = 1;
        setsockopt(DiscoveryFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        ChooseAnnounceAddress();
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &AnnounceAddress, text, sizeof text);
        Log("listening udp %s announce %s", Endpoint(bound).c_str(), text);
    }
    return true;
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

// Stop signals stay blocked outside ppoll(), which unblocks them while it waits; a signal sent
// at any other moment is held until the next wait and then ends it at once.
void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &WaitMask);
    sigdelset(&WaitMask, SIGTERM);
    sigdelset(&WaitMask, SIGINT);
}

void Serve() {
    long served = 0;
    while (!StopRequested) {
        pollfd entries[2];
        nfds_t count = 0;
        if (ListenFd >= 0) {
            entries[count++] = {ListenFd, POLLIN, 0};
        }
        if (DiscoveryFd >= 0) {
            entries[count++] = {DiscoveryFd, POLLIN, 0};
        }
        int ready = ppoll(entries, count, nullptr, &WaitMask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log("poll failed: %s", strerror(errno));
            return;
        }
        for (nfds_t i = 0; i < count && !StopRequested; ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            if (entries[i].fd == DiscoveryFd) {
                AnswerDiscovery();
                continue;
            }
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            int fd = accept4(ListenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                    errno != ECONNABORTED) {
                    Log("accept failed: %s", strerror(errno));
                }
                continue;
            }
            ServeSession(fd, peer);
            ++served;
            if (Settings.sessions > 0 && served >= Settings.sessions) {
                Log("exit after %ld sessions", served);
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseArguments(argc, argv)) {
        return 2;
    }
    InstallSignalHandlers();
    if (!OpenFiles() || !OpenSockets() || !SignalReady()) {
        return 1;
    }
    Serve();
    if (StopRequested) {
        Log("exit on signal");
    }
    if (ListenFd >= 0) {
        close(ListenFd);
    }
    if (DiscoveryFd >= 0) {
        close(DiscoveryFd);
    }
    if (CaptureFd >= 0) {
        close(CaptureFd);
    }
    fflush(LogFile);
    return 0;
}
