/*
 * Turns the command line into the global Settings that the rest of the program reads.
 * ParseArguments walks the words with getopt_long and hands each recognised option to Apply, which
 * checks the value with one of the small parsers and writes it into Settings at once. A bad value
 * prints one message through Fail and ends the parse, leaving whatever was stored before it. Rules
 * that involve several options wait until all words are read, so their order on the command line
 * is free. SameStage, Stalls and Impaired answer questions about a finished configuration without
 * changing it.
 */
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image.h"
#include "stack.h"

// Options overwrite their field when repeated, so the last one wins, except those that collect
// into a set, map or list, such as --split-ack, --ack-at and the fault options.
Config Settings;

namespace {

// Counts decoded bytes, not typed characters: \x41 is four characters but one byte.
constexpr size_t MAX_REPLY_BYTES = 64;
// The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr long MAX_REPLY_LENGTH = 65507;

// Gives -1 for anything else, including the zero that ends a string. ParseBytes relies on that to
// stop at the end of its text.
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
        // Steps to the character after the backslash. When the text ends in a lone backslash this
        // is the terminator, which falls to the default case and is refused before the loop could
        // step past it.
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
                // The second digit is read once the first has proved valid, so "\x" at the end of
                // the text does not read beyond the terminator.
                int low = high < 0 ? -1 : HexDigit(p[2]);
                if (low < 0) {
                    return false;
                }
                // For \x4a, 4 * 16 + 10 gives 74.
                out += static_cast<char>(high * 16 + low);
                // Moves to the second digit; the loop's own step then goes on to the next
                // character.
                p += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Reads a plain decimal number from min to max, both included. out keeps its old value on failure,
// so a refused option leaves the default in place.
bool ParseNumber(const char* text, long min, long max, long& out) {
    // strtol would skip leading blanks and take a sign. Asking for a digit first refuses " 5",
    // "+5", "-5" and the empty string.
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise look like a new one.
    errno = 0;
    long value = strtol(text, &end, 10);
    // The test of *end refuses trailing text, as in "12x".
    if (errno != 0 || *end != '\0' || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

// Accepts an exact name or "block:K". "login" is a second name for row3, so both give equal stages
// and count as the same one when faults are compared.
bool ParseStage(const char* text, Stage& out) {
    static const std::map<std::string, StageKind> names = {
        {"accept", StageKind::ACCEPT},  {"row1", StageKind::ROW1},  {"row2", StageKind::ROW2},
        {"row3", StageKind::ROW3},      {"login", StageKind::ROW3}, {"size", StageKind::SIZE},
        {"closing", StageKind::CLOSING}};
    auto found = names.find(text);
    if (found != names.end()) {
        // The block number has no meaning outside BLOCK; it is set to 0 so that the field is
        // defined.
        out = {found->second, 0};
        return true;
    }
    // "block:5" becomes BLOCK with block 5. The number goes straight into out.block, and the kind
    // is set after it has passed.
    if (strncmp(text, "block:", 6) == 0 && ParseNumber(text + 6, 0, MAX_IMAGE_SIZE, out.block)) {
        out.kind = StageKind::BLOCK;
        return true;
    }
    return false;
}

// Splits "K:BYTES" at its first colon.
bool ParseBlockBytes(const char* text, long& block, std::string& bytes) {
    // Later colons belong to the bytes: "3:a:b" is block 3 with "a:b".
    const char* colon = strchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    std::string number(text, colon);
    // The number is checked first, so bytes is left alone when K is bad.
    return ParseNumber(number.c_str(), 0, MAX_IMAGE_SIZE, block) && ParseBytes(colon + 1, bytes);
}

const char USAGE[] =
    "usage: trelvo-devsim [options]\n"
    "       trelvo-devsim --make-image FILE [SIZE]\n"
    "  --listen ADDR --port N --no-tcp --sessions N --store FILE --capture FILE\n"
    "  --log FILE --ready FILE --password TEXT --login-reply BYTES --ack BYTES\n"
    "  --ack-at K:BYTES --refuse K:BYTES --split-ack K --delay-ms N --closing BYTES\n"
    "  --close-delay-ms N --close-at STAGE --reset-at STAGE --silent-at STAGE --reset-after-ack K\n"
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

// Returns false so that callers can write "parse || Fail(...)" and get both the message and the
// result from one expression.
bool Fail(const char* option, const char* value, const char* why) {
    fprintf(stderr, "trelvo-devsim: %s %s: %s\n", option, value, why);
    return false;
}

// A percentage with an optional fraction: "5", "2.5", "100".
bool ParsePercent(const char* text, double& out) {
    // Keeps out signs, blanks and the words strtod knows. "nan" matters most, because it compares
    // false with both limits and would pass the range test below.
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
    // value points into text and is not a copy. "in:5" clears out and leaves "5"; a bare "5"
    // leaves both directions set. The remainder is not checked here: for "in:" it is empty, and
    // the parser that the caller applies refuses it.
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
    // The final %c matches when something follows the sixth pair, which raises the count to 7.
    // Exactly 6 therefore means six groups and nothing after them.
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3],
               &parts[4], &parts[5], &extra) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        // Stored before the multicast test below, so mac has changed even when that test refuses
        // it. 02:00:00:00:00:01 passes, while 01:00:00:00:00:01 has the lowest bit of its first
        // byte set and is refused.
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
    // A prefix length of 0 must stay out of range, because CheckStackOptions reads 0 as "no --ip
    // given".
    return inet_pton(AF_INET, head.c_str(), &address) == 1 && ParseNumber(slash + 1, 1, 30, prefix);
}

// The options that only one of the stacks can carry out are checked once all are known.
bool CheckStackOptions(const Config& c, bool lwipOnlyGiven) {
    // --tap and --ip are recognised by the fields they fill; --mac and the wire options are known
    // through lwipOnlyGiven, as their values alone would not show that they were typed.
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
    // Covers both stall options. The message names --stall when both were given.
    if (Stalls(c)) {
        fprintf(stderr,
                "trelvo-devsim: %s cannot be played on lwIP: its receive window and segment "
                "size are fixed when the library is built\n",
                c.stall ? "--stall" : "--stall-reset");
        return false;
    }
    in_addr listen{};
    inet_pton(AF_INET, c.listenAddress.c_str(), &listen);
    // Compared as binary addresses. The wildcard passes because it includes the device's own
    // address.
    if (listen.s_addr != htonl(INADDR_ANY) && listen.s_addr != c.address.s_addr) {
        fprintf(stderr, "trelvo-devsim: --listen %s: the lwIP device has only its --ip address\n",
                c.listenAddress.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Block numbers count for BLOCK stages alone: block:3 and block:4 differ, while two ROW1 stages
// are equal whatever their block field holds.
bool SameStage(const Stage& a, const Stage& b) {
    return a.kind == b.kind && (a.kind != StageKind::BLOCK || a.block == b.block);
}

// A negative stallResetMs means that --stall-reset was not given. Zero is a real setting, so the
// test is >= 0 and not > 0.
bool Stalls(const Config& c) {
    return c.stall || c.stallResetMs >= 0;
}

// True when at least one setting would affect frames. A wire option given with the value 0 does
// not count, and neither does the seed, which is kept in Config.
bool Impaired(const WireImpairment& wire) {
    return wire.lossPercent > 0 || wire.duplicatePercent > 0 || wire.reorderPercent > 0 ||
           wire.delayMs > 0 || wire.jitterMs > 0 || !wire.dropSegments.empty() ||
           !wire.dropDatagrams.empty();
}

namespace {

// The options by what they do; each long option's value in the table below.
enum OptionId {
    // Shares the letter of the short option, so -h and --help reach the same case in Apply.
    HELP = 'h',
    // Starts above the range of a character, so that no long option can be mistaken for 'h' or for
    // the ':' and '?' that getopt_long returns on errors.
    NO_TCP = 256,
    NO_DISCOVERY,
    NO_ANSWER,
    ALLOW_HOST_NETWORK,
    STACKS,
    STACK,
    TAP,
    IP,
    MAC,
    WIRE_LOSS,
    WIRE_DUP,
    WIRE_REORDER,
    WIRE_DELAY,
    WIRE_JITTER,
    WIRE_DROP_SEGMENT,
    WIRE_DROP_DATAGRAM,
    WIRE_SEED,
    LISTEN,
    PORT,
    SESSIONS,
    STORE,
    CAPTURE,
    LOG,
    READY,
    PASSWORD,
    LOGIN_REPLY,
    ACK,
    ACK_AT,
    REFUSE,
    SPLIT_ACK,
    DELAY_MS,
    CLOSING,
    CLOSE_AT,
    CLOSE_DELAY_MS,
    RESET_AT,
    SILENT_AT,
    RESET_AFTER_ACK,
    STALL_RESET,
    STALL,
    UDP_PORT,
    ANNOUNCE,
    ANSWERS,
    REPLY_LENGTH,
    REPLY_BYTES,
    FOREIGN_BEFORE,
    FOREIGN_AFTER,
    REPLY_DELAY_MS,
    GAP_MS,
    MAKE_IMAGE,
};

// With a null flag, getopt_long returns the last column, which Apply switches on. A new option
// needs an OptionId, a row here, a case in Apply and a mention in USAGE. Rows with no_argument
// reach Apply with a null value, so their cases must not read it. The row of nulls ends the table
// for getopt_long and for OptionName.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, HELP},
    {"no-tcp", no_argument, nullptr, NO_TCP},
    {"no-discovery", no_argument, nullptr, NO_DISCOVERY},
    {"no-answer", no_argument, nullptr, NO_ANSWER},
    {"allow-host-network", no_argument, nullptr, ALLOW_HOST_NETWORK},
    {"stacks", no_argument, nullptr, STACKS},
    {"stack", required_argument, nullptr, STACK},
    {"tap", required_argument, nullptr, TAP},
    {"ip", required_argument, nullptr, IP},
    {"mac", required_argument, nullptr, MAC},
    {"wire-loss", required_argument, nullptr, WIRE_LOSS},
    {"wire-dup", required_argument, nullptr, WIRE_DUP},
    {"wire-reorder", required_argument, nullptr, WIRE_REORDER},
    {"wire-delay", required_argument, nullptr, WIRE_DELAY},
    {"wire-jitter", required_argument, nullptr, WIRE_JITTER},
    {"wire-drop-segment", required_argument, nullptr, WIRE_DROP_SEGMENT},
    {"wire-drop-datagram", required_argument, nullptr, WIRE_DROP_DATAGRAM},
    {"wire-seed", required_argument, nullptr, WIRE_SEED},
    {"listen", required_argument, nullptr, LISTEN},
    {"port", required_argument, nullptr, PORT},
    {"sessions", required_argument, nullptr, SESSIONS},
    {"store", required_argument, nullptr, STORE},
    {"capture", required_argument, nullptr, CAPTURE},
    {"log", required_argument, nullptr, LOG},
    {"ready", required_argument, nullptr, READY},
    {"password", required_argument, nullptr, PASSWORD},
    {"login-reply", required_argument, nullptr, LOGIN_REPLY},
    {"ack", required_argument, nullptr, ACK},
    {"ack-at", required_argument, nullptr, ACK_AT},
    {"refuse", required_argument, nullptr, REFUSE},
    {"split-ack", required_argument, nullptr, SPLIT_ACK},
    {"delay-ms", required_argument, nullptr, DELAY_MS},
    {"closing", required_argument, nullptr, CLOSING},
    {"close-at", required_argument, nullptr, CLOSE_AT},
    {"close-delay-ms", required_argument, nullptr, CLOSE_DELAY_MS},
    {"reset-at", required_argument, nullptr, RESET_AT},
    {"silent-at", required_argument, nullptr, SILENT_AT},
    {"reset-after-ack", required_argument, nullptr, RESET_AFTER_ACK},
    {"stall-reset", required_argument, nullptr, STALL_RESET},
    {"stall", no_argument, nullptr, STALL},
    {"udp-port", required_argument, nullptr, UDP_PORT},
    {"announce", required_argument, nullptr, ANNOUNCE},
    {"answers", required_argument, nullptr, ANSWERS},
    {"reply-length", required_argument, nullptr, REPLY_LENGTH},
    {"reply-bytes", required_argument, nullptr, REPLY_BYTES},
    {"foreign-before", required_argument, nullptr, FOREIGN_BEFORE},
    {"foreign-after", required_argument, nullptr, FOREIGN_AFTER},
    {"reply-delay-ms", required_argument, nullptr, REPLY_DELAY_MS},
    {"gap-ms", required_argument, nullptr, GAP_MS},
    {"make-image", required_argument, nullptr, MAKE_IMAGE},
    {nullptr, 0, nullptr, 0},
};

// Set by the options that mean something only to the lwIP layer: --tap and --ip leave their
// mark in the configuration, these do not.
bool LwipOnlyGiven = false;

// Carries out one option; option is its name as "--name", value its argument or null.
bool Apply(int id, const char* option, const char* value) {
    // One day in milliseconds, 86400000, the upper limit for the delay options outside the wire
    // group.
    const long LONG_TIME = 24L * 3600 * 1000;
    Config& c = Settings;
    long number = 0;
    std::string bytes;
    // These helpers capture option and value by reference, so their messages quote the words as
    // given, including an "in:" or "out:" prefix.
    auto count = [&](long max, long& out) {
        return ParseNumber(value, 0, max, out) || Fail(option, value, "not a valid number");
    };
    auto escaped = [&](std::string& out) {
        return ParseBytes(value, out) || Fail(option, value, "bad escape");
    };
    auto fault = [&](FaultKind kind) {
        // ACCEPT is a placeholder that ParseStage overwrites. The stage's text is kept in the
        // fault beside its parsed form.
        Fault f{{StageKind::ACCEPT, 0}, kind, value};
        if (!ParseStage(value, f.stage)) {
            return Fail(option, value, "not a stage");
        }
        // A stage holds one fault of whatever kind, so --close-at row3 followed by --reset-at
        // login is refused.
        for (const Fault& other : c.faults) {
            if (SameStage(other.stage, f.stage)) {
                return Fail(option, value, "a fault is already set for this stage");
            }
        }
        c.faults.push_back(f);
        return true;
    };
    // Takes a pointer to a member of WireImpairment and the parser for its type, so one body
    // serves percentages, milliseconds and frame sets in both directions.
    auto wire = [&](auto field, auto parse) {
        bool in = true;
        bool out = true;
        const char* rest = value;
        ParseWire(value, in, out, rest);
        LwipOnlyGiven = true;
        // Returns at the first failure; otherwise a bad value without a prefix would be parsed
        // again for the other direction and reported twice.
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
        // what is captured by copy because the returned lambda outlives this call and its
        // parameter. The rest belongs to Apply, which is still running when the lambda is used.
        return [&, what](const char* text, std::set<long>& out) {
            long frame = 0;
            if (!ParseNumber(text, 1, 1000000, frame)) {
                std::string why = std::string("not a ") + what + " number (1 for the first)";
                return Fail(option, value, why.c_str());
            }
            // Repeating the option adds frames: "in:2" and then "5" gives inbound 2 and 5, and
            // outbound 5.
            out.insert(frame);
            return true;
        };
    };
    auto address = [&](std::string& out) {
        in_addr unused{};
        out = value;
        // Checks the form and keeps the text, which is converted again where the address is used.
        // inet_pton takes dotted IPv4 addresses and no host names.
        return inet_pton(AF_INET, value, &unused) == 1 ||
               Fail(option, value, "not an IPv4 address");
    };
    bool ok = true;
    switch (id) {
        case HELP:
            fputs(USAGE, stdout);
            // Leaves the program at once, so options after --help are not looked at. --stacks does
            // the same.
            exit(0);
        case STACKS:
            puts("kernel");
            if (LwipStackBuilt()) {
                puts("lwip");
            }
            exit(0);
        case NO_TCP:
            c.tcp = false;
            break;
        case NO_DISCOVERY:
            c.discovery = false;
            break;
        case NO_ANSWER:
            // The same setting as --answers 0, so of the two options the later one wins. Foreign
            // datagrams are still sent.
            c.answers = 0;
            break;
        case ALLOW_HOST_NETWORK:
            c.allowHostNetwork = true;
            break;
        case STACK:
            if (strcmp(value, "kernel") == 0) {
                c.stack = StackKind::KERNEL;
            } else if (strcmp(value, "lwip") == 0) {
                c.stack = StackKind::LWIP;
                ok = LwipStackBuilt() ||
                     Fail(option, value, "this build has no lwIP stack (pkg-config lwip)");
            } else {
                ok = Fail(option, value, "expected kernel or lwip");
            }
            break;
        case TAP:
            c.tap = value;
            // Linux interface names have at most 15 characters, as the terminating zero must fit
            // in 16 bytes.
            ok = (!c.tap.empty() && c.tap.size() < 16) ||
                 Fail(option, value, "not an interface name");
            break;
        case IP:
            ok = ParseAddressWithPrefix(value, c.address, c.prefixLength) ||
                 Fail(option, value, "expected an IPv4 address and a prefix length, a.b.c.d/N");
            break;
        case MAC:
            LwipOnlyGiven = true;
            ok = ParseMac(value, c.mac) ||
                 Fail(option, value, "expected a unicast MAC address, xx:xx:xx:xx:xx:xx");
            break;
        case WIRE_LOSS:
            ok = wire(&WireImpairment::lossPercent, percent);
            break;
        case WIRE_DUP:
            ok = wire(&WireImpairment::duplicatePercent, percent);
            break;
        case WIRE_REORDER:
            ok = wire(&WireImpairment::reorderPercent, percent);
            break;
        case WIRE_DELAY:
            ok = wire(&WireImpairment::delayMs, milliseconds);
            break;
        case WIRE_JITTER:
            ok = wire(&WireImpairment::jitterMs, milliseconds);
            break;
        case WIRE_DROP_SEGMENT:
            ok = wire(&WireImpairment::dropSegments, ordinal("segment"));
            break;
        case WIRE_DROP_DATAGRAM:
            ok = wire(&WireImpairment::dropDatagrams, ordinal("datagram"));
            break;
        case WIRE_SEED:
            ok = count(2147483647L, number);
            c.wireSeed = static_cast<unsigned long long>(number);
            // Recorded separately because 0 is a valid seed and could not show by itself whether
            // one was given.
            c.wireSeedGiven = true;
            LwipOnlyGiven = true;
            break;
        case LISTEN:
            ok = address(c.listenAddress);
            break;
        case PORT:
            ok = count(65535, c.port);
            break;
        case SESSIONS:
            ok = count(1000000, c.sessions);
            break;
        case STORE:
            c.storePath = value;
            break;
        case CAPTURE:
            c.capturePath = value;
            break;
        case LOG:
            c.logPath = value;
            break;
        case READY:
            c.readyPath = value;
            break;
        case PASSWORD:
            c.checkPassword = true;
            // Taken literally: unlike the BYTES options, a backslash here starts no escape.
            c.password = value;
            break;
        case LOGIN_REPLY:
            ok = escaped(c.loginReply);
            break;
        case ACK:
            ok = escaped(c.ack);
            break;
        case ACK_AT:
            ok = ParseBlockBytes(value, number, bytes) || Fail(option, value, "expected K:BYTES");
            // Blocks add up over several --ack-at options, and a repeated K replaces its earlier
            // bytes.
            c.ackAt[number] = bytes;
            break;
        case REFUSE:
            // There is room for one refused block, so a second --refuse replaces the first.
            ok = ParseBlockBytes(value, c.refuseBlock, c.refuseBytes) ||
                 Fail(option, value, "expected K:BYTES");
            c.refuse = true;
            break;
        case SPLIT_ACK:
            ok = count(MAX_IMAGE_SIZE, number);
            c.splitAck.insert(number);
            break;
        case DELAY_MS:
            ok = count(LONG_TIME, c.delayMs);
            break;
        case CLOSING:
            ok = escaped(c.closing);
            break;
        case CLOSE_AT:
            ok = fault(FaultKind::CLOSE);
            break;
        case CLOSE_DELAY_MS:
            ok = count(LONG_TIME, c.closeDelayMs);
            break;
        case RESET_AT:
            ok = fault(FaultKind::RESET);
            break;
        case SILENT_AT:
            ok = fault(FaultKind::SILENT);
            break;
        case RESET_AFTER_ACK:
            ok = count(MAX_IMAGE_SIZE, number);
            c.resetAfterAck.insert(number);
            break;
        case STALL_RESET:
            ok = count(LONG_TIME, c.stallResetMs);
            break;
        case STALL:
            c.stall = true;
            break;
        case UDP_PORT:
            ok = count(65535, c.udpPort);
            break;
        case ANNOUNCE:
            ok = address(c.announce);
            break;
        case ANSWERS:
            ok = count(1000, c.answers);
            break;
        case REPLY_LENGTH:
            ok = count(MAX_REPLY_LENGTH, c.replyLength);
            break;
        case REPLY_BYTES:
            ok = escaped(c.replyBytes);
            // Checked after decoding, since the limit applies to the bytes that will be sent.
            if (ok && c.replyBytes.size() > MAX_REPLY_BYTES) {
                ok = Fail(option, value, "longer than 64 bytes");
            }
            // A flag of its own lets DeviceReply tell an empty reply that was asked for from none
            // being set.
            c.useReplyBytes = true;
            break;
        case FOREIGN_BEFORE:
            ok = count(1000, c.foreignBefore);
            break;
        case FOREIGN_AFTER:
            ok = count(1000, c.foreignAfter);
            break;
        case REPLY_DELAY_MS:
            ok = count(LONG_TIME, c.replyDelayMs);
            break;
        case GAP_MS:
            ok = count(LONG_TIME, c.gapMs);
            break;
        case MAKE_IMAGE:
            c.makeImagePath = value;
            // An empty name must be refused, because ParseArguments takes an empty makeImagePath
            // to mean that no image was requested.
            ok = *value != '\0' || Fail(option, value, "not a file name");
            break;
        default:
            ok = false;
    }
    return ok;
}

// The name of the option with this value, as "--name".
std::string OptionName(int id) {
    // Finds the long name for -h too, so messages call it --help. Values without a row are shown
    // as a dash and the character.
    for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o) {
        if (o->val == id) {
            return std::string("--") + o->name;
        }
    }
    return "-" + std::string(1, static_cast<char>(id));
}

}  // namespace

bool ParseArguments(int argc, char** argv) {
    // "+" stops at the first word that is no option, which is then refused below; ":" tells a
    // missing value from an unknown option, and opterr = 0 leaves every message to this code.
    opterr = 0;
    optind = 1;
    int id = 0;
    while ((id = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr)) != -1) {
        // The leading ':' in the option string gives this result for a missing value, with optopt
        // holding the option's value from the table; "--port" as the last word is reported by its
        // name.
        if (id == ':') {
            fprintf(stderr, "trelvo-devsim: %s: unknown option or missing value\n%s",
                    OptionName(optopt).c_str(), USAGE);
            return false;
        }
        if (id == '?') {
            const char* word = argv[optind - 1];
            // Three cases share '?'. A value on a flag, as in --stall=5, sets optopt and leaves a
            // word with "=" in it. An unknown letter sets optopt to that letter. An unknown long
            // name leaves optopt at 0, so the word itself is printed.
            if (optopt != 0 && strncmp(word, "--", 2) == 0 && strchr(word, '=') != nullptr) {
                fprintf(stderr, "trelvo-devsim: %s: takes no value\n%s", OptionName(optopt).c_str(),
                        USAGE);
            } else if (optopt != 0) {
                fprintf(stderr, "trelvo-devsim: -%c: unknown option\n%s", optopt, USAGE);
            } else {
                fprintf(stderr, "trelvo-devsim: %s: unknown option\n%s", argv[optind - 1], USAGE);
            }
            return false;
        }
        // The temporary name lasts until Apply returns, so Apply must not keep the pointer.
        if (!Apply(id, OptionName(id).c_str(), optarg)) {
            return false;
        }
    }
    Config& c = Settings;
    // A sample image's size may follow its file name.
    if (!c.makeImagePath.empty() && optind < argc) {
        // Scanning stopped at this word, so options have to come before it: in "--make-image a.bin
        // 65536 --stall" the last word is refused below.
        const char* size = argv[optind++];
        // The limits are 71, from 0x37 + 16, and 131072. Without a size word makeImageSize keeps
        // its default.
        if (!ParseNumber(size, MIN_SAMPLE_SIZE, MAX_SAMPLE_SIZE, c.makeImageSize)) {
            fprintf(stderr, "trelvo-devsim: --make-image %s %s: not a size from %ld to %ld\n",
                    c.makeImagePath.c_str(), size, MIN_SAMPLE_SIZE, MAX_SAMPLE_SIZE);
            return false;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "trelvo-devsim: %s: unknown option\n%s", argv[optind], USAGE);
        return false;
    }
    // Making an image serves nothing, so the checks on services and stacks are skipped.
    if (!c.makeImagePath.empty()) {
        return true;
    }
    if (!c.tcp && !c.discovery) {
        fprintf(stderr, "trelvo-devsim: --no-tcp and --no-discovery leave nothing to serve\n");
        return false;
    }
    // Runs last because --tap or --mac may come before the --stack option that makes it valid.
    return CheckStackOptions(c, LwipOnlyGiven);
}
