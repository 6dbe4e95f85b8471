// What the device is told on its command line: every behaviour and every fault it can stage,
// and the stack it runs on.
#pragma once

#include <netinet/in.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "image.h"

constexpr int BLOCK_SIZE = 256;
constexpr long MAX_IMAGE_SIZE = 131072;

enum class StageKind { ACCEPT, ROW1, ROW2, ROW3, SIZE, BLOCK, CLOSING };

struct Stage {
    StageKind kind;
    long block;  // used only by StageKind::BLOCK
};

bool SameStage(const Stage& a, const Stage& b);

enum class FaultKind { CLOSE, RESET, SILENT };

struct Fault {
    Stage stage;
    FaultKind kind;
    std::string stageText;  // as written on the command line, for the log
};

enum class StackKind { KERNEL, LWIP };

// How one direction of the embedded stack's wire mistreats the frames that cross it.
struct WireImpairment {
    double lossPercent = 0;
    double duplicatePercent = 0;
    double reorderPercent = 0;
    long delayMs = 0;
    long jitterMs = 0;
    // TCP segments with data to lose for certain, by their number in this direction (1 for
    // the first), retransmissions counted too.
    std::set<long> dropSegments;
    // UDP datagrams to lose for certain, counted the same way: the discovery reply can be lost
    // alone, after the ARP exchange that it needs has passed.
    std::set<long> dropDatagrams;
};

bool Impaired(const WireImpairment& wire);

struct Config {
    std::string listenAddress = "0.0.0.0";
    long port = 80;
    bool tcp = true;
    long sessions = 1;
    std::string storePath;
    std::string capturePath;
    std::string logPath;
    std::string readyPath;
    bool allowHostNetwork = false;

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
    long closeDelayMs = 0;
    std::string closing = "Update complete";
    std::vector<Fault> faults;
    std::set<long> resetAfterAck;
    long stallResetMs = -1;
    bool stall = false;  // --stall: as --stall-reset, but the device never resets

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

    StackKind stack = StackKind::KERNEL;
    std::string tap;
    in_addr address{};  // the embedded stack's own address
    long prefixLength = 0;
    unsigned char mac[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0xab};
    WireImpairment wireIn;   // frames on their way into the device
    WireImpairment wireOut;  // frames the device sends
    unsigned long long wireSeed = 0;
    bool wireSeedGiven = false;

    // --make-image: write a sample image and end.
    std::string makeImagePath;
    long makeImageSize = DEFAULT_SAMPLE_SIZE;
};

extern Config Settings;

// True when the device stops reading after the login reply (--stall, --stall-reset).
bool Stalls(const Config& c);

// Fills Settings; false, after a message on standard error, when the arguments are unusable.
bool ParseArguments(int argc, char** argv);
