// trelvo-fleet's entry point: the command line, then the stages in turn.
//
//   trelvo-fleet [OPTION]... IMAGE ADDRESS...
//   trelvo-fleet [OPTION]... IMAGE --list FILE [ADDRESS]...
//   trelvo-fleet --scan
//
// Options are read with getopt_long, so "--name=value", "--name value",
// "-j8" and "-j 8" all work, and "--" ends them. Every input fault is found
// before any device is contacted and ends the run with status 2.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fleet/fleet.h"
#include "fleet/scan.h"
#include "platform/process.h"

namespace {

constexpr int JOBS_MAX = 256;
constexpr int STATUS_USAGE = 2;

enum LongOnly {
    OPTION_PASSWORD_FILE = 256,
    OPTION_LIST,
    OPTION_CSV,
    OPTION_JSON,
    OPTION_LOG_DIR,
    OPTION_ONLY_FAILED,
    OPTION_EXPECT,
    OPTION_DEVICE_LIMIT,
    OPTION_TRELVO,
    OPTION_VERSION,
    OPTION_SCAN,
};

const option LONG_OPTIONS[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"password", required_argument, nullptr, 'P'},
    {"password-file", required_argument, nullptr, OPTION_PASSWORD_FILE},
    {"list", required_argument, nullptr, OPTION_LIST},
    {"csv", required_argument, nullptr, OPTION_CSV},
    {"json", required_argument, nullptr, OPTION_JSON},
    {"log-dir", required_argument, nullptr, OPTION_LOG_DIR},
    {"only-failed", required_argument, nullptr, OPTION_ONLY_FAILED},
    {"expect", required_argument, nullptr, OPTION_EXPECT},
    {"device-limit", required_argument, nullptr, OPTION_DEVICE_LIMIT},
    {"trelvo", required_argument, nullptr, OPTION_TRELVO},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"scan", no_argument, nullptr, OPTION_SCAN},
    {nullptr, 0, nullptr, 0},
};

const char USAGE[] =
    "Usage: trelvo-fleet [OPTION]... IMAGE ADDRESS...\n"
    "       trelvo-fleet [OPTION]... IMAGE --list FILE [ADDRESS]...\n"
    "       trelvo-fleet --scan\n";

const char HELP[] =
    "Updates many devices with one firmware image, running trelvo once per device,\n"
    "and says which devices were updated and which were not.\n"
    "\n"
    "  -j, --jobs N             devices updated at the same time (1 to 256, default 8)\n"
    "  -P, --password PASSWORD  the password of every device the list names none for\n"
    "      --password-file FILE the password from the file's first line\n"
    "      --list FILE          the devices, one a line: ADDRESS [PASSWORD] (- for stdin)\n"
    "      --csv FILE           the results as CSV, one row per device\n"
    "      --json FILE          the results as JSON Lines, one object per device\n"
    "      --log-dir DIR        one transcript per device, DIR/ADDRESS.log\n"
    "      --only-failed FILE   skip the devices that FILE (an earlier --csv) records as ok\n"
    "      --expect TEXT        the closing text that means success\n"
    "      --device-limit SECS  the most one device may take (default 600)\n"
    "      --trelvo PATH        the trelvo program to run\n"
    "      --scan               list the devices that answer discovery\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Outcomes: ok, unconfirmed, refused, failed, login-failed, unreachable,\n"
    "timed-out, stopped, skipped, error. Exit status: 0 when every device is ok\n"
    "or skipped, 1 when any is not, 2 when nothing was started.\n"
    "See trelvo-fleet(1).\n";

int Usage(const char* why) {
    if (why != nullptr)
        (void)std::fprintf(stderr, "trelvo-fleet: %s\n", why);
    (void)std::fputs(USAGE, stderr);
    (void)std::fputs("Try 'trelvo-fleet --help' for more information.\n", stderr);
    return STATUS_USAGE;
}

// A whole number in the range, or -1.
long WholeNumber(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return -1;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listPath;
    std::string onlyFailedPath;
    std::string passwordFile;
    int havePassword = 0;
    int scan = 0;
    int opt = 0;
    while ((opt = getopt_long(argc, argv, "j:P:h", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case 'j': {
                long jobs = WholeNumber(optarg, 1, JOBS_MAX);
                if (jobs < 0)
                    return Usage("--jobs takes a number from 1 to 256");
                Jobs = static_cast<int>(jobs);
                break;
            }
            case 'P':
                Password = optarg;
                havePassword = 1;
                break;
            case OPTION_PASSWORD_FILE:
                passwordFile = optarg;
                break;
            case OPTION_LIST:
                listPath = optarg;
                break;
            case OPTION_CSV:
                CsvPath = optarg;
                break;
            case OPTION_JSON:
                JsonPath = optarg;
                break;
            case OPTION_LOG_DIR:
                LogDir = optarg;
                break;
            case OPTION_ONLY_FAILED:
                onlyFailedPath = optarg;
                break;
            case OPTION_EXPECT:
                ExpectText = optarg;
                HasExpect = 1;
                break;
            case OPTION_DEVICE_LIMIT: {
                char* end = nullptr;
                double seconds = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(seconds > 0) || seconds > 1e6)
                    return Usage("--device-limit takes a number of seconds above 0");
                DeviceLimit = seconds;
                break;
            }
            case OPTION_TRELVO:
                TrelvoPath = optarg;
                break;
            case 'h':
                (void)std::fputs(USAGE, stdout);
                (void)std::fputs(HELP, stdout);
                return 0;
            case OPTION_VERSION:
                std::printf("trelvo-fleet %s\n", TRELVO_FLEET_VERSION);
                return 0;
            case OPTION_SCAN:
                scan = 1;
                break;
            default:
                return Usage(nullptr);
        }
    }

    if (scan) {
        if (optind < argc || !listPath.empty())
            return Usage("--scan takes no image and no addresses");
        return ScanDevices();
    }

    if (optind >= argc)
        return Usage("no image named");
    ImagePath = argv[optind++];
    // trelvo would take the next argument for the image.
    if (ImagePath.empty())
        return Usage("the image name is empty");
    if (havePassword && !passwordFile.empty())
        return Usage("--password and --password-file cannot both be given");
    if (!passwordFile.empty() && !ReadPasswordFile(passwordFile.c_str()))
        return STATUS_USAGE;

    if (!listPath.empty() && !ReadDeviceList(listPath.c_str()))
        return STATUS_USAGE;
    for (int i = optind; i < argc; ++i) {
        if (!AddAddress(argv[i], Password, "argument '" + std::string(argv[i]) + "'"))
            return STATUS_USAGE;
    }
    if (Devices.empty())
        return Usage("no device named");
    if (!CheckDeviceTable())
        return STATUS_USAGE;
    if (!onlyFailedPath.empty() && !ApplyOnlyFailed(onlyFailedPath.c_str()))
        return STATUS_USAGE;

    if (TrelvoPath.empty())
        TrelvoPath = DefaultTrelvo();
    ChildrenPrepare(Jobs);
    if (!ProbeImage() || !CheckOutputs())
        return STATUS_USAGE;

    RunDevices();
    if (!WriteResults())
        return 1;
    return ExitStatus();
}
