#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stack.h"

Config Settings;

namespace {

constexpr size_t MAX_REPLY_BYTES = 64;
constexpr long MAX_REPLY_LENGTH = 65507;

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
    "  --stall-reset MS --stall\n"
    "  --no-discovery --udp-port N --announce ADDR --answers N --no-answer\n"
    "  --reply-length N --reply-bytes BYTES --foreign-before N --foreign-after N\n"
    "  --reply-delay-ms N --gap-ms N --allow-host-network\n"
    "  --stack kernel|lwip --stacks --tap NAME --ip ADDR/PREFIX --mac MAC\n"
    "  --wire-loss [in:|out:]PCT --wire-dup [in:|out:]PCT --wire-reorder [in:|out:]PCT\n"
    "  --wire-delay [in:|out:]MS --wire-jitter [in:|out:]MS --wire-seed N\n"
    "  --wire-drop-segment [in:|out:]N --wire-drop-datagram [in:|out:]N\n"
    "STAGE: accept row1 row2 row3 login size block:K closing\n"
    "BYTES accept the escapes \\r \\n \\t \\0 \\\\ \\xNN\n"
    "See trelvo-devsim(1) for what each option does.\n";

bool Fail(const char* option, const char* value, const char* why) {
    fprintf(stderr, "trelvo-devsim: %s %s: %s\n", option, value, why);
    return false;
}

// A percentage with an optional fraction: "5", "2.5", "100".
bool ParsePercent(const char* text, double& out) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || *end != '\0' || value < 0 || value > 100) {
        return false;
    }
    out = value;
    return true;
}

// The wire options take "in:", "out:" or nothing (both directions) in front of their value.
bool ParseWire(const char* text, bool& in, bool& out, const char*& value) {
    in = out = true;
    value = text;
    if (strncmp(text, "in:", 3) == 0) {
        out = false;
        value = text + 3;
    } else if (strncmp(text, "out:", 4) == 0) {
        in = false;
        value = text + 4;
    }
    return true;
}

bool ParseMac(const char* text, unsigned char mac[6]) {
    unsigned int parts[6];
    char extra = 0;
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3],
               &parts[4], &parts[5], &extra) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<unsigned char>(parts[i]);
    }
    // A multicast address is no station's own.
    return (mac[0] & 1) == 0;
}

bool ParseAddressWithPrefix(const char* text, in_addr& address, long& prefix) {
    const char* slash = strchr(text, '/');
    if (slash == nullptr) {
        return false;
    }
    std::string head(text, slash);
    return inet_pton(AF_INET, head.c_str(), &address) == 1 && ParseNumber(slash + 1, 1, 30, prefix);
}

// The options that only one of the stacks can carry out are checked once all are known.
bool CheckStackOptions(const Config& c, bool lwipOnlyGiven) {
    if (c.stack == StackKind::KERNEL) {
        if (lwipOnlyGiven || !c.tap.empty() || c.prefixLength != 0) {
            fprintf(stderr,
                    "trelvo-devsim: --tap, --ip, --mac and the --wire options need --stack lwip; "
                    "the kernel's frames do not pass through this program\n");
            return false;
        }
        return true;
    }
    if (c.tap.empty() || c.prefixLength == 0) {
        fprintf(stderr, "trelvo-devsim: --stack lwip needs --tap NAME and --ip ADDR/PREFIX\n");
        return false;
    }
    if (Stalls(c)) {
        fprintf(stderr,
                "trelvo-devsim: %s cannot be played on lwIP: its receive window and segment "
                "size are fixed when the library is built\n",
                c.stall ? "--stall" : "--stall-reset");
        return false;
    }
    in_addr listen{};
    inet_pton(AF_INET, c.listenAddress.c_str(), &listen);
    if (listen.s_addr != htonl(INADDR_ANY) && listen.s_addr != c.address.s_addr) {
        fprintf(stderr, "trelvo-devsim: --listen %s: the lwIP device has only its --ip address\n",
                c.listenAddress.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool SameStage(const Stage& a, const Stage& b) {
    return a.kind == b.kind && (a.kind != StageKind::BLOCK || a.block == b.block);
}

bool Stalls(const Config& c) {
    return c.stall || c.stallResetMs >= 0;
}

bool Impaired(const WireImpairment& wire) {
    return wire.lossPercent > 0 || wire.duplicatePercent > 0 || wire.reorderPercent > 0 ||
           wire.delayMs > 0 || wire.jitterMs > 0 || !wire.dropSegments.empty() ||
           !wire.dropDatagrams.empty();
}

bool ParseArguments(int argc, char** argv) {
    const long LONG_TIME = 24L * 3600 * 1000;
    Config& c = Settings;
    // Set by the options that mean something only to the lwIP layer: --tap and --ip leave
    // their mark in the configuration, these do not.
    bool lwipOnlyGiven = false;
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
        if (flag("--allow-host-network")) {
            c.allowHostNetwork = true;
            continue;
        }
        if (flag("--stall")) {
            c.stall = true;
            continue;
        }
        if (flag("--stacks")) {
            puts("kernel");
            if (LwipStackBuilt()) {
                puts("lwip");
            }
            exit(0);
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
        auto wire = [&](auto field, auto parse) {
            bool in = true;
            bool out = true;
            const char* rest = value;
            ParseWire(value, in, out, rest);
            lwipOnlyGiven = true;
            if (in && !parse(rest, c.wireIn.*field)) {
                return false;
            }
            return !out || parse(rest, c.wireOut.*field);
        };
        auto percent = [&](const char* text, double& out) {
            return ParsePercent(text, out) || Fail(option, value, "not a percentage (0 to 100)");
        };
        auto milliseconds = [&](const char* text, long& out) {
            return ParseNumber(text, 0, 60000, out) ||
                   Fail(option, value, "not a number of milliseconds (0 to 60000)");
        };
        // The number of one frame of a kind, 1 for the first; what names the kind in messages.
        auto ordinal = [&](const char* what) {
            return [&, what](const char* text, std::set<long>& out) {
                long number = 0;
                if (!ParseNumber(text, 1, 1000000, number)) {
                    std::string why = std::string("not a ") + what + " number (1 for the first)";
                    return Fail(option, value, why.c_str());
                }
                out.insert(number);
                return true;
            };
        };
        bool ok = true;
        if (flag("--stack")) {
            if (strcmp(value, "kernel") == 0) {
                c.stack = StackKind::KERNEL;
            } else if (strcmp(value, "lwip") == 0) {
                c.stack = StackKind::LWIP;
                ok = LwipStackBuilt() ||
                     Fail(option, value, "this build has no lwIP stack (pkg-config lwip)");
            } else {
                ok = Fail(option, value, "expected kernel or lwip");
            }
        } else if (flag("--tap")) {
            c.tap = value;
            ok = (!c.tap.empty() && c.tap.size() < 16) ||
                 Fail(option, value, "not an interface name");
        } else if (flag("--ip")) {
            ok = ParseAddressWithPrefix(value, c.address, c.prefixLength) ||
                 Fail(option, value, "expected an IPv4 address and a prefix length, a.b.c.d/N");
        } else if (flag("--mac")) {
            lwipOnlyGiven = true;
            ok = ParseMac(value, c.mac) ||
                 Fail(option, value, "expected a unicast MAC address, xx:xx:xx:xx:xx:xx");
        } else if (flag("--wire-loss")) {
            ok = wire(&WireImpairment::lossPercent, percent);
        } else if (flag("--wire-dup")) {
            ok = wire(&WireImpairment::duplicatePercent, percent);
        } else if (flag("--wire-reorder")) {
            ok = wire(&WireImpairment::reorderPercent, percent);
        } else if (flag("--wire-delay")) {
            ok = wire(&WireImpairment::delayMs, milliseconds);
        } else if (flag("--wire-jitter")) {
            ok = wire(&WireImpairment::jitterMs, milliseconds);
        } else if (flag("--wire-drop-segment")) {
            ok = wire(&WireImpairment::dropSegments, ordinal("segment"));
        } else if (flag("--wire-drop-datagram")) {
            ok = wire(&WireImpairment::dropDatagrams, ordinal("datagram"));
        } else if (flag("--wire-seed")) {
            long seed = 0;
            ok = count(2147483647L, seed);
            c.wireSeed = static_cast<unsigned long long>(seed);
            c.wireSeedGiven = true;
            lwipOnlyGiven = true;
        } else if (flag("--listen")) {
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
    return CheckStackOptions(c, lwipOnlyGiven);
}
