// The flash exchange over one TCP connection to port 80 of the device. All
// texts are ASCII and travel without a terminating zero.
//
//   client -> device   "GET /Program.htm\r\n\r\n"
//   client -> device   password "\r\n"           (just "\r\n" when empty)
//   client -> device   "Flash\r\n"
//   device -> client   login reply, 1 to 16 bytes, not examined
//   client -> device   image size in decimal "\r\n"  (a multiple of 256)
//   then for every 256-byte block of the image:
//   client -> device   the block
//   device -> client   acknowledgement, 1 or 2 bytes; the first decides:
//                      ' ' accepted, '+' wrong product, '*' flash failed,
//                      anything else undefined
//   device -> client   closing text, up to 16 bytes, printed up to a zero byte
//                      (on a terminal in a visible form: it is the device's text)
//
// There is no framing beyond these byte counts. Every receive takes what has
// arrived up to its maximum and leaves the rest queued for the next one, so a
// device that sends more than a step asks for shifts the verdicts that follow;
// that is the device's protocol and is kept as it is.
#include "device/flash.h"

#include <cstdio>
#include <string>

#include "device/address.h"
#include "image/rom_image.h"
#include "platform/console.h"

namespace {

constexpr int LINE_BUFFER_SIZE = 128;
constexpr int LOGIN_REPLY_MAX = 16;
constexpr int ACK_SIZE = 2;
constexpr int CLOSING_TEXT_MAX = 16;

constexpr char ACK_ACCEPTED = ' ';
constexpr char ACK_WRONG_PRODUCT = '+';
constexpr char ACK_FLASH_FAILED = '*';

int SendAll(const void* bytes, int count) {
    return FlashSocket.Send(bytes, count) == count;
}

int SendText(const std::string& text) {
    return SendAll(text.data(), static_cast<int>(text.size()));
}

const char* AckMessage(char code) {
    switch (code) {
        case ACK_WRONG_PRODUCT:
            return "Incorrect ROM for this product\n";
        case ACK_FLASH_FAILED:
            return "Flash programming failed\n";
        default:
            return "Unknown error\n";
    }
}

int Percent(int offset) {
    return offset * 100 / RomSize;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order every caller uses.
int LoginDevice(const char* address, const char* password) {
    if (!FlashSocket.Create()) {
        ConsolePrint("Socket create error\n");
        return 0;
    }
    FlashSocket.SetTimeLimits(FLASH_CONNECT_TIME_LIMIT, FLASH_TRANSFER_TIME_LIMIT);

    if (!FlashSocket.Connect(ConnectionAddress(address).c_str(), FLASH_PORT)) {
        ConsolePrint("Connect error\n");
        return 0;
    }

    // The password is sent whole, whatever its length.
    if (!SendText("GET /Program.htm\r\n\r\n"))
        return 0;
    if (!SendText(std::string(password) + "\r\n"))
        return 0;
    if (!SendText("Flash\r\n"))
        return 0;

    // A receive that fails or runs out of time is treated like a device that
    // closed the connection instead of answering.
    char line[LINE_BUFFER_SIZE];
    if (FlashSocket.Receive(line, LOGIN_REPLY_MAX) <= 0) {
        ConsolePrint("Login error\n");
        return 0;
    }

    // At most six digits and the line end: the line buffer always holds them.
    (void)std::snprintf(line, sizeof line, "%d\r\n", static_cast<int>(RomSize));
    return SendText(line);
}

int UploadImage(const char* address) {
    ConsolePrint("Updating %s       ", address);

    char ack[CLOSING_TEXT_MAX];
    int offset = 0;
    while (offset < RomSize) {
        if (!SendAll(RomImage + offset, BLOCK_SIZE))
            break;
        ConsolePrint("\b\b\b\b\b%3d %s", Percent(offset), "%");

        int received = FlashSocket.Receive(ack, ACK_SIZE);
        if (received > 0 && ack[0] == ACK_ACCEPTED) {
            offset += BLOCK_SIZE;
            continue;
        }
        FlashSocket.Close();
        ConsolePrint("\n");
        ConsolePrint("%s", received > 0 ? AckMessage(ack[0]) : AckMessage(0));
        return 0;
    }
    ConsolePrint("\b\b\b\b\b%3d %s\n", Percent(offset), "%");

    int received = FlashSocket.Receive(ack, CLOSING_TEXT_MAX);
    int length = 0;
    while (length < received && ack[length] != '\0')
        ++length;
    ConsolePrintForeign(ack, length);
    ConsolePrint("\n");

    FlashSocket.Close();
    return 1;
}
