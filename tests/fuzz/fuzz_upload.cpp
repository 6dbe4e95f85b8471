// LoginDevice and UploadImage against a device whose every answer comes from
// the fuzz input: bytes in pieces of any size, closes, resets, errors, time
// limits and short sends, through the in-memory sockets.
//
// Input: two bytes for the image size (1 to 512 blocks), the address text (a
// length byte and up to 31 bytes), the password (a length byte and up to 255
// bytes), then the network's decisions in the order the calls happen.
//
// Each run is held against the protocol's rules by walking the record of the
// calls the product made: what it must have sent, when it must have stopped,
// and the exact console text that follows from what the device answered. The
// fake aborts a run that makes more socket calls than the rules allow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/address.h"
#include "device/flash.h"
#include "driver/state.h"
#include "image/rom_image.h"
#include "tests/fuzz/fake_platform.h"

namespace {

[[noreturn]] void Fault(const std::string& what, const std::string& printed) {
    std::fprintf(stderr, "upload: %s\nprinted: \"", what.c_str());
    for (unsigned char c : printed) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fprintf(stderr, "\"\n");
    std::abort();
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Takes the calls in order, failing the run when the next one is not of the
// kind the rules call for.
class Walk {
  public:
    Walk(const std::vector<fake::Call>& calls, const std::string& printed)
        : calls_(calls), printed_(printed) {}

    bool Done() const {
        return next_ == calls_.size();
    }

    const fake::Call& Take(fake::CallKind kind, const char* what) {
        if (Done() || calls_[next_].kind != kind)
            Fault(std::string("expected ") + what, printed_);
        return calls_[next_++];
    }

    // A send that must carry exactly these bytes; true when it succeeded.
    bool Send(const std::string& bytes, const char* what) {
        const fake::Call& call = Take(fake::CallKind::Send, what);
        if (Text(call.bytes) != bytes)
            Fault(std::string("wrong bytes in ") + what, printed_);
        return call.result == static_cast<int>(bytes.size());
    }

    void End(const char* what) {
        if (!Done())
            Fault(std::string("socket calls after ") + what, printed_);
    }

  private:
    const std::vector<fake::Call>& calls_;
    const std::string& printed_;
    std::size_t next_ = 0;
};

// What the login stage must print, and its result, given its calls.
std::string ExpectLogin(const std::vector<fake::Call>& calls, const std::string& printed,
                        const std::string& host, const std::string& password, int* result) {
    Walk walk(calls, printed);
    *result = 0;
    if (walk.Take(fake::CallKind::Create, "the socket's creation").result == 0) {
        walk.End("a failed create");
        return "Socket create error\n";
    }
    const fake::Call& connect = walk.Take(fake::CallKind::Connect, "the connection");
    if ((!host.empty() && connect.text != host) || connect.number != 80)
        Fault("connected to the wrong place", printed);
    if (connect.result == 0) {
        walk.End("a failed connection");
        return "Connect error\n";
    }
    if (!walk.Send("GET /Program.htm\r\n\r\n", "row 1") ||
        !walk.Send(password + "\r\n", "the password line") ||
        !walk.Send("Flash\r\n", "the command")) {
        walk.End("a failed send");
        return "";
    }
    const fake::Call& reply = walk.Take(fake::CallKind::Receive, "the login reply");
    if (reply.number <= 0 || reply.number > 16)
        Fault("the login reply is not read as at most 16 bytes", printed);
    if (reply.result <= 0) {
        walk.End("a missing login reply");
        return "Login error\n";
    }
    *result = walk.Send(std::to_string(RomSize) + "\r\n", "the size line") ? 1 : 0;
    walk.End("the size line");
    return "";
}

std::string Percent(int offset) {
    char text[16];
    std::snprintf(text, sizeof text, "\b\b\b\b\b%3d %%", offset * 100 / RomSize);
    return text;
}

// What the upload must print, and its result, given its calls.
std::string ExpectUpload(const std::vector<fake::Call>& calls, const std::string& printed,
                         const std::string& address, int* result) {
    Walk walk(calls, printed);
    std::string expected = "Updating " + address + "       ";
    int offset = 0;
    while (offset < RomSize) {
        std::string block(reinterpret_cast<const char*>(RomImage) + offset, BLOCK_SIZE);
        if (!walk.Send(block, "a block"))
            break;
        expected += Percent(offset);
        const fake::Call& ack = walk.Take(fake::CallKind::Receive, "an acknowledgement");
        if (ack.number != 2)
            Fault("an acknowledgement is not read as 2 bytes", printed);
        if (ack.result > 0 && ack.bytes[0] == ' ') {
            offset += BLOCK_SIZE;
            continue;
        }
        walk.Take(fake::CallKind::Close, "the close after a refusal");
        walk.End("a refused block");
        char code = ack.result > 0 ? static_cast<char>(ack.bytes[0]) : '\0';
        expected += "\n";
        expected += code == '+'   ? "Incorrect ROM for this product\n"
                    : code == '*' ? "Flash programming failed\n"
                                  : "Unknown error\n";
        *result = 0;
        return expected;
    }
    expected += Percent(offset) + "\n";
    const fake::Call& closing = walk.Take(fake::CallKind::Receive, "the closing text");
    if (closing.number <= 0 || closing.number > 16)
        Fault("the closing text is not read as at most 16 bytes", printed);
    std::string text = closing.result > 0 ? Text(closing.bytes) : "";
    expected += text.substr(0, text.find('\0')) + "\n";
    walk.Take(fake::CallKind::Close, "the final close");
    walk.End("the final close");
    *result = 1;
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Script input(data, size);
    unsigned sizeBytes = input.Byte() | (input.Byte() << 8);
    int blocks = 1 + static_cast<int>(sizeBytes % 512);
    RomSize = blocks * BLOCK_SIZE;
    // A pattern that differs from block to block, so that a block sent from
    // the wrong place shows.
    static const bool filled = [] {
        for (int i = 0; i < ROM_BUFFER_SIZE; ++i) {
            RomImage[i] = static_cast<unsigned char>(i * 7 + i / BLOCK_SIZE);
        }
        return true;
    }();
    (void)filled;

    std::string address = input.Text(TARGET_ADDRESS_SIZE - 1);
    address = address.c_str();
    std::memset(TargetAddress, 0, sizeof TargetAddress);
    std::memcpy(TargetAddress, address.data(), address.size());
    // The connection must go where the address check says the text points:
    // the four values in plain dotted form. The tool logs in only to checked
    // or discovered addresses, so for any other text the place is not looked
    // at (an empty host).
    std::string host;
    std::uint32_t value = CheckIpAddress(address.c_str());
    if (value != 0) {
        host = std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
               std::to_string((value >> 16) & 0xFF) + "." + std::to_string(value >> 24);
    }
    Password = input.Text(255).c_str();

    // A socket left open by the previous run's failed login belongs to that
    // run; the process would have ended there.
    fake::Discard(FlashSocket);
    fake::Begin(&input, 2 * blocks + 16);

    int login = LoginDevice(TargetAddress, Password.c_str());
    std::string printed = fake::TakeOutput();
    int expectedLogin = 0;
    std::string expected = ExpectLogin(fake::TakeCalls(), printed, host, Password, &expectedLogin);
    if (printed != expected || login != expectedLogin)
        Fault("wrong outcome of the login", printed);
    if (!login)
        return 0;

    int upload = UploadImage(TargetAddress);
    printed = fake::TakeOutput();
    int expectedUpload = 0;
    expected = ExpectUpload(fake::TakeCalls(), printed, address, &expectedUpload);
    if (printed != expected || upload != expectedUpload)
        Fault("wrong outcome of the upload", printed);
    if (fake::OpenSockets() != 0)
        Fault("the connection was left open", printed);
    return 0;
}
