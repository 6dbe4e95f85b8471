// The device's side of the flash exchange, from accept to the end of the session. The wire
// format is described in devsim.cpp; this file is the device's protocol and nothing else: it
// reaches the connection only through the stack layer (stack.h).
#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log.h"
#include "options.h"
#include "stack.h"

int CaptureFd = -1;

namespace {

constexpr size_t LINE_CAP = 1024 * 1024;

// A client that sends nothing for this long while the device waits for its next row or
// block is given up; the same limit bounds --silent-at and the wait after a refusal.
constexpr long IDLE_LIMIT_MS = 300 * 1000;

// After the device has sent its FIN it keeps reading until the client closes or stays quiet
// this long. Closing a socket with unread bytes makes Linux answer with a reset, and a fault
// that promises a normal close must not turn into one because the client's last row was
// still in flight.
constexpr long CLOSE_QUIET_MS = 1000;

// The tool takes each answer with one receive of a few bytes, and that receive returns
// whatever has arrived by the time the tool runs. When the device sends two answers back to
// back (the last acknowledgement and the closing text, or the late half of a split
// acknowledgement and the answer to a block that was already waiting), a tool that wakes up
// late would find both in one receive, and the bytes it consumes would depend on scheduling.
// So an answer to input that had already arrived when the device last sent something waits
// until this long after that send; answers to fresh input, the normal lock-step case, go out
// at once. On a link that loses frames the earlier answer may still be on its way then: its
// retransmission would arrive together with the new answer. So the gap counts from the
// moment the client's stack acknowledged the earlier answer, when that is later. The gap
// also has to outlast the time a busy machine keeps the tool from running: on two
// processors shared by many tests, 100 ms was seen to be too short (the tool took the last
// acknowledgement with the closing text's first byte and reported the rest of the text).
constexpr long ANSWER_GAP_MS = 300;
constexpr long ACKNOWLEDGED_CHECK_MS = 5;

constexpr long SPLIT_ACK_GAP_MS = 200;

const char EXPECTED_REQUEST[] = "GET /Program.htm\r\n\r\n";
const char EXPECTED_COMMAND[] = "Flash\r\n";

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

// Waits for the client's socket as the stack's wait does, and says how that went as an Io outcome:
// OK when the socket is ready.
Io WaitOnSession(Session& s, short events, long timeoutMs) {
    Watch watch{s.fd, events, 0};
    switch (Net->wait(&watch, 1, timeoutMs)) {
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
        ssize_t count = Net->receive(s.fd, chunk, sizeof chunk, false);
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
        ssize_t count = Net->receive(s.fd, chunk, sizeof chunk, true);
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
        ssize_t count = Net->send(s.fd, bytes.data() + sent, bytes.size() - sent);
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

// Waits until the client's stack has acknowledged everything sent, for at most IDLE_LIMIT_MS.
// False when a stop signal cut the wait short.
bool WaitAcknowledged(const Session& s) {
    long deadline = NowMs() + IDLE_LIMIT_MS;
    while (!Net->allAcknowledged(s.fd) && NowMs() < deadline) {
        if (!Pause(ACKNOWLEDGED_CHECK_MS)) {
            return false;
        }
    }
    return true;
}

// Sends one answer of the device, held back by ANSWER_GAP_MS when the input it answers had
// already arrived at the previous send.
Io SendAnswer(Session& s, const std::string& bytes) {
    if (bytes.empty()) {
        return Io::OK;
    }
    if (s.lastSendMs >= 0 && s.consumed <= s.receivedAtLastSend) {
        long since = s.lastSendMs;
        if (!Net->allAcknowledged(s.fd)) {
            if (!WaitAcknowledged(s)) {
                return Io::STOPPED;
            }
            since = NowMs();
        }
        if (!Pause(since + ANSWER_GAP_MS - NowMs())) {
            return Io::STOPPED;
        }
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
        Net->close(s.fd);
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
// sent, and the socket itself is closed once the client has nothing more to say. A device
// slow to close (--close-delay-ms) takes its time before the FIN and again before it lets go
// of the socket, so that the client's own end comes first.
void CloseByDevice(Session& s) {
    if (!Pause(Settings.closeDelayMs)) {
        return Finish(s, "interrupted");
    }
    Net->shutdownWrite(s.fd);
    Drain(s, CLOSE_QUIET_MS, IDLE_LIMIT_MS);
    if (!Pause(Settings.closeDelayMs)) {
        return Finish(s, "interrupted");
    }
    Finish(s, "device-closed");
}

void AbortConnection(Session& s) {
    Net->abort(s.fd);
    s.fd = -1;
}

// A reset throws away what the client's stack has not acknowledged yet, and on a loaded
// machine the reset can even overtake the last answer on its way. So the reset waits until
// every answer sent has reached the client: the fault is the reset at its stage, never a lost
// answer before it.
void ResetConnection(Session& s) {
    if (!WaitAcknowledged(s)) {
        return Finish(s, "interrupted");
    }
    AbortConnection(s);
    Finish(s, "reset");
}

void StaySilent(Session& s) {
    FinishAfterDrain(s, Drain(s, -1, IDLE_LIMIT_MS), "silent-timeout");
}

// Holds the tool as --stall-reset does, with no reset at the end: the device reads nothing
// more, so only the end of the connection, the client's FIN or its reset, ends the wait.
// Nothing is read, so the bytes queued are no sign of life and POLLIN is not asked for.
void StallUntilClientGoes(Session& s) {
    Watch watch{s.fd, POLLRDHUP, 0};
    switch (Net->wait(&watch, 1, IDLE_LIMIT_MS)) {
        case Wait::STOPPED:
            return Finish(s, "interrupted");
        case Wait::TIMED_OUT:
            Log("the client stayed for %ld s", IDLE_LIMIT_MS / 1000);
            return Finish(s, "idle-timeout");
        case Wait::FAILED:
            Log("wait failed: %s", strerror(errno));
            return Finish(s, "error");
        case Wait::READY:
            break;
    }
    Finish(s, (watch.revents & POLLERR) != 0 ? "client-reset" : "client-closed");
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
    // it sends its next block, which it does at once. So the reset is prepared before the
    // send (on the kernel's stack: the zero linger time), and nothing, not even a log line,
    // comes between the send and the reset. Both stacks deliver the acknowledgement sent
    // ahead of the reset. Whether the reset wins
    // that race depends on scheduling: a tool woken on the same processor usually sends first,
    // finds its send accepted and sees the reset on its next receive instead.
    bool reset = Settings.resetAfterAck.count(k) != 0;
    if (reset) {
        Net->prepareAbort(s.fd);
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
        Net->abort(s.fd);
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

}  // namespace

void ServeSession(int fd, const sockaddr_in& peer) {
    Session s;
    s.fd = fd;
    Log("accept %s", Endpoint(peer).c_str());
    // Small acknowledgements must leave as soon as they are sent; the split acknowledgement
    // in particular depends on its two pieces travelling apart.
    Net->setNoDelay(fd);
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
    if (Settings.stall) {
        Log("stall");
        return StallUntilClientGoes(s);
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
