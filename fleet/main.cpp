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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "fleet/scan.h"
#include "platform/file_identity.h"
#include "platform/interfaces.h"
#include "platform/process.h"
#include "platform/startup.h"

namespace {

constexpr int JOBS_MAX = 256;
constexpr int STATUS_USAGE = 2;
// How the options that take a time say what they take.
constexpr char TIME_FORMS[] = "seconds, or such as 30s, 10m, 2h, up to 1000000 s";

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
    OPTION_WAVES,
    OPTION_MAX_FAILED,
    OPTION_CHECK,
    OPTION_IMAGE_SHA256,
    OPTION_HISTORY,
    OPTION_NO_HISTORY,
    OPTION_SKIP_UPDATED,
    OPTION_INTERFACE,
    OPTION_EXCLUDE,
    OPTION_EXCLUDE_LIST,
    OPTION_TRUSTED_KEY,
    OPTION_IMAGE_SIGNATURE,
    OPTION_WAVE_PAUSE,
    OPTION_WAVE_CHECK,
    OPTION_WAVE_CHECK_LIMIT,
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
    {"waves", required_argument, nullptr, OPTION_WAVES},
    {"max-failed", required_argument, nullptr, OPTION_MAX_FAILED},
    {"check", no_argument, nullptr, OPTION_CHECK},
    {"image-sha256", required_argument, nullptr, OPTION_IMAGE_SHA256},
    {"exclude", required_argument, nullptr, OPTION_EXCLUDE},
    {"exclude-list", required_argument, nullptr, OPTION_EXCLUDE_LIST},
    {"history", required_argument, nullptr, OPTION_HISTORY},
    {"no-history", no_argument, nullptr, OPTION_NO_HISTORY},
    {"skip-updated", no_argument, nullptr, OPTION_SKIP_UPDATED},
    {"interface", required_argument, nullptr, OPTION_INTERFACE},
    {"trusted-key", required_argument, nullptr, OPTION_TRUSTED_KEY},
    {"image-signature", required_argument, nullptr, OPTION_IMAGE_SIGNATURE},
    {"wave-pause", required_argument, nullptr, OPTION_WAVE_PAUSE},
    {"wave-check", required_argument, nullptr, OPTION_WAVE_CHECK},
    {"wave-check-limit", required_argument, nullptr, OPTION_WAVE_CHECK_LIMIT},
    {nullptr, 0, nullptr, 0},
};

const char USAGE[] =
    "Usage: trelvo-fleet [OPTION]... IMAGE ADDRESS...\n"
    "       trelvo-fleet [OPTION]... IMAGE --list FILE [ADDRESS]...\n"
    "       trelvo-fleet --scan [--interface NAME]...\n";

const char HELP[] =
    "Updates many devices with one firmware image, running trelvo once per device,\n"
    "and says which devices were updated and which were not. IMAGE (- for standard\n"
    "input) is read once: every device gets those bytes.\n"
    "\n"
    "  -j, --jobs N             devices updated at the same time (1 to 256, default 8)\n"
    "  -P, --password PASSWORD  the password of every device the list names none for\n"
    "                           (seen by every user in the list of processes: prefer\n"
    "                           --password-file or TRELVO_PASSWORD)\n"
    "      --password-file FILE the password from the file's first line (- for stdin)\n"
    "      --list FILE          the devices, one a line: ADDRESS [PASSWORD] (- for stdin)\n"
    "      --csv FILE           the results as CSV, one row per device\n"
    "      --json FILE          the results as JSON Lines, one object per device\n"
    "      --log-dir DIR        one transcript per device, DIR/ADDRESS.log\n"
    "      --history DIR        keep the run's record in DIR (default\n"
    "                           $XDG_STATE_HOME/trelvo/runs, else ~/.local/state/trelvo/runs)\n"
    "      --no-history         keep no record of the run\n"
    "      --only-failed FILE   skip the devices that FILE (an earlier --csv) records as ok,\n"
    "                           and start those it records as failed last\n"
    "      --skip-updated       skip the devices whose latest record in the history is ok\n"
    "                           with this image\n"
    "      --exclude ADDRESS    leave the device out (skipped); may be repeated\n"
    "      --exclude-list FILE  leave out the devices of FILE, a list as --list reads\n"
    "      --expect TEXT        the closing text that means success; without it no\n"
    "                           device is ok, only unconfirmed\n"
    "      --image-sha256 HEX   refuse to run unless the image has this SHA-256\n"
    "      --trusted-key FILE   refuse to run unless the image is signed with this\n"
    "                           minisign public key (repeatable: any of them will do)\n"
    "      --image-signature FILE\n"
    "                           the image's minisign signature (default IMAGE.minisig)\n"
    "      --device-limit TIME  the most one device may take (default 600 s)\n"
    "      --trelvo PATH        the trelvo program to run\n"
    "      --waves LIST         update in waves of these sizes, such as 1,10%,100%\n"
    "      --max-failed N|N%    start no further device once more than N have failed\n"
    "      --wave-pause TIME    wait this long after each wave that has a next\n"
    "      --wave-check COMMAND run COMMAND through the shell after each wave; the\n"
    "                           next wave starts only when it exits with status 0\n"
    "      --wave-check-limit TIME  the most the check may take (default 600 s)\n"
    "      --check              check everything and show the plan; contact nobody\n"
    "      --scan               list the devices that answer discovery\n"
    "      --interface NAME     scan on this interface alone (repeatable)\n"
    "  -h, --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Outcomes: ok, unconfirmed, refused, failed, login-failed, unreachable,\n"
    "timed-out, held, stopped, skipped, error. Exit status: 0 when every device is\n"
    "ok or skipped, 1 when any is not (or a results file or transcript could not\n"
    "be written), 2 when nothing was started.\n"
    "A TIME is seconds, or a number with s, m or h after it: 90, 30s, 10m, 2h.\n"
    "The check gets TRELVO_WAVE, TRELVO_WAVES and TRELVO_WAVE_OK (the addresses\n"
    "that ended ok in the wave) in its environment.\n"
    "Without -P or --password-file the password is TRELVO_PASSWORD's, if set.\n"
    "See trelvo-fleet(1).\n";

// Returns the status so that a caller can report and leave main in one statement. A null reason
// prints just the usage lines, for the case where getopt_long has already printed its own message.
int Usage(const char* why) {
    if (why != nullptr)
        (void)std::fprintf(stderr, "trelvo-fleet: %s\n", why);
    (void)std::fputs(USAGE, stderr);
    (void)std::fputs("Try 'trelvo-fleet --help' for more information.\n", stderr);
    return STATUS_USAGE;
}

// The options that --scan does not use, as given, for its refusal.
std::string UnusedByScan;

// Appends in command-line order, so --csv followed by -j gives "--csv, -j"; an option given twice
// is listed twice.
void NotForScan(const char* name) {
    UnusedByScan += std::string(UnusedByScan.empty() ? "" : ", ") + name;
}

// The value of an option that takes a time, into *seconds: 1, or 0 with the
// refusal said.
int TimeOption(const char* option, int aboveZero, double* seconds) {
    if (ReadTime(optarg, seconds) && (!aboveZero || *seconds > 0))
        return 1;
    (void)Usage(
        (std::string(option) + " takes a time" + (aboveZero ? " above 0" : "") + ": " + TIME_FORMS)
            .c_str());
    return 0;
}

// A whole number in the range, or -1.
long WholeNumber(const char* text, long low, long high) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // end == text means no digits were found, and a character left at end means trailing text, so
    // "8x" is refused rather than read as 8. Returning -1 for failure works only while low is not
    // negative.
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return -1;
    return value;
}

// The stages from the check of the image on: the private copy of the image
// is there throughout, and removed by the caller however they end.
int CheckAndRun(const std::string& onlyFailedPath) {
    if (!ProbeImage())
        return STATUS_USAGE;
    if (!onlyFailedPath.empty() && !ApplyOnlyFailed(onlyFailedPath.c_str()))
        return STATUS_USAGE;
    if (!ApplySkipUpdated())
        return STATUS_USAGE;
    if (!CheckOutputs())
        return STATUS_USAGE;
    std::string limited = PlanLimitText(Devices, RolloutSettings, Jobs);
    if (!limited.empty())
        (void)std::fprintf(stderr, "trelvo-fleet: %s\n", limited.c_str());
    if (CheckOnly) {
        std::vector<int> wave;
        int waves = PlanWaves(Devices, RolloutSettings, &wave);
        std::string plan =
            PlanText(Devices, wave, waves) +
            BetweenWavesText(waves, WavePause, HasWaveCheck ? &WaveCheck : nullptr, WaveCheckLimit);
        (void)std::fwrite(plan.data(), 1, plan.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : STATUS_USAGE;
    }

    if (!HistoryBegin())
        return STATUS_USAGE;
    RunDevices();
    int status = WriteResults() ? ExitStatus() : 1;
    HistoryEnd(status);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A standard descriptor closed by the caller would otherwise go to the
    // first file or terminal opened, and with it this program's output or a
    // trelvo's standard input.
    FillClosedStandardDescriptors();
    std::string listPath;
    std::string onlyFailedPath;
    std::string passwordFile;
    std::string wantedSha256;
    std::vector<std::string> excluded;
    std::string excludeListPath;
    std::vector<std::string> trustedKeys;
    std::string signaturePath;
    int havePassword = 0;
    int scan = 0;
    std::vector<std::string> interfaces;
    int opt = 0;
    int index = -1;
    while ((opt = getopt_long(argc, argv, "j:P:h", LONG_OPTIONS, &index)) != -1) {
        if (opt != OPTION_SCAN && opt != OPTION_INTERFACE && opt != 'h' && opt != OPTION_VERSION &&
            opt != '?')
            NotForScan(index >= 0 ? (std::string("--") + LONG_OPTIONS[index].name).c_str()
                                  : (std::string("-") + static_cast<char>(opt)).c_str());
        index = -1;
        switch (opt) {
            case 'j': {
                long jobs = WholeNumber(optarg, 1, JOBS_MAX);
                if (jobs < 0)
                    return Usage("--jobs takes a number from 1 to 256");
                Jobs = static_cast<int>(jobs);
                break;
            }
            case 'P':
                // Gone from the list of processes as soon as it is read;
                // until then it was there for every user to see.
                Password = optarg;
                std::memset(optarg, 0, std::strlen(optarg));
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
                OnlyFailedPath = optarg;
                break;
            case OPTION_HISTORY:
                if (*optarg == '\0')
                    return Usage("--history takes a folder");
                HistoryDir = optarg;
                HistoryChosen = 1;
                break;
            case OPTION_NO_HISTORY:
                HistoryOff = 1;
                break;
            case OPTION_SKIP_UPDATED:
                SkipUpdated = 1;
                break;
            case OPTION_EXPECT:
                ExpectText = optarg;
                HasExpect = 1;
                break;
            case OPTION_DEVICE_LIMIT:
                if (!TimeOption("--device-limit", 1, &DeviceLimit))
                    return STATUS_USAGE;
                break;
            case OPTION_WAVE_PAUSE:
                if (!TimeOption("--wave-pause", 0, &WavePause))
                    return STATUS_USAGE;
                break;
            case OPTION_WAVE_CHECK:
                if (*optarg == '\0')
                    return Usage("--wave-check takes a command, which is empty here");
                WaveCheck = optarg;
                HasWaveCheck = 1;
                break;
            case OPTION_WAVE_CHECK_LIMIT:
                if (!TimeOption("--wave-check-limit", 1, &WaveCheckLimit))
                    return STATUS_USAGE;
                break;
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
            case OPTION_INTERFACE:
                interfaces.push_back(optarg);
                break;
            case OPTION_IMAGE_SHA256:
                wantedSha256 = optarg;
                std::transform(
                    wantedSha256.begin(), wantedSha256.end(), wantedSha256.begin(), [](char c) {
                        return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
                    });
                if (wantedSha256.size() != 64 ||
                    wantedSha256.find_first_not_of("0123456789abcdef") != std::string::npos)
                    return Usage(
                        "--image-sha256 takes the 64 hexadecimal digits that "
                        "sha256sum prints for the image");
                break;
            case OPTION_TRUSTED_KEY:
                trustedKeys.emplace_back(optarg);
                break;
            case OPTION_IMAGE_SIGNATURE:
                signaturePath = optarg;
                break;
            case OPTION_WAVES:
                WavesText = optarg;
                if (!ReadWaves(optarg, &RolloutSettings.waves))
                    return Usage(
                        "--waves takes sizes such as 1,10%,100%: counts from 1, "
                        "shares from 1% to 100%");
                break;
            case OPTION_MAX_FAILED:
                MaxFailedText = optarg;
                if (!ReadMaxFailed(optarg, &RolloutSettings))
                    return Usage("--max-failed takes a count, or a share from 0% to 100%");
                break;
            case OPTION_CHECK:
                CheckOnly = 1;
                break;
            case OPTION_EXCLUDE:
                excluded.emplace_back(optarg);
                break;
            case OPTION_EXCLUDE_LIST:
                excludeListPath = optarg;
                break;
            default:
                return Usage(nullptr);
        }
    }

    if (scan) {
        if (optind < argc)
            return Usage("--scan takes no image and no addresses");
        if (!UnusedByScan.empty())
            return Usage(("--scan uses no other option: leave out " + UnusedByScan).c_str());
        for (const std::string& name : interfaces) {
            if (!HasInterface(name.c_str()))
                return Usage(("--interface: there is no interface named '" + name + "'").c_str());
        }
        return ScanDevices(interfaces);
    }
    if (!interfaces.empty())
        return Usage("--interface is for --scan only");

    if (HistoryChosen && HistoryOff)
        return Usage("--history and --no-history cannot both be given");
    if (SkipUpdated && HistoryOff)
        return Usage("--skip-updated reads the history, which --no-history leaves out");
    ResolveHistory();

    if (optind >= argc)
        return Usage("no image named");
    ImagePath = argv[optind++];
    // trelvo would take the next argument for the image.
    if (ImagePath.empty())
        return Usage("the image name is empty");
    // A signature that nothing checks would only look like a check.
    if (!signaturePath.empty() && trustedKeys.empty())
        return Usage("--image-signature needs --trusted-key, the key it is checked with");
    if (!trustedKeys.empty() && signaturePath.empty() && ImagePath == "-")
        return Usage(
            "an image from standard input has no signature beside it: give "
            "--image-signature");
    if (!trustedKeys.empty() && signaturePath.empty())
        signaturePath = ImagePath + ".minisig";
    if (havePassword && !passwordFile.empty())
        return Usage("--password and --password-file cannot both be given");
    // Standard input can be read once, by one of them.
    int imageFromInput = ImagePath == "-" || ImagePath == "/dev/stdin";
    // "-" and a name of what standard input reads (/dev/stdin, /dev/fd/0)
    // are one stream, which the first of them would use up.
    std::string input = StandardInputIdentity();
    auto readsInput = [&](const std::string& path) {
        return path == "-" || (!path.empty() && !input.empty() && FileIdentity(path) == input);
    };
    std::vector<std::string> readers;
    for (const NamedFile& named : std::vector<NamedFile>{{"--password-file", passwordFile},
                                                         {"--list", listPath},
                                                         {"--exclude-list", excludeListPath}}) {
        if (readsInput(named.path))
            readers.push_back(named.option);
    }
    if (imageFromInput)
        readers.emplace_back("the image");
    if (readers.size() > 1)
        return Usage(
            (readers[0] + " and " + readers[1] + " cannot both read standard input").c_str());
    // Without -P or --password-file, the caller's TRELVO_PASSWORD, as trelvo
    // itself takes it.
    const char* fromEnvironment = std::getenv("TRELVO_PASSWORD");
    if (!havePassword && passwordFile.empty() && fromEnvironment != nullptr)
        Password = fromEnvironment;
    if (!passwordFile.empty() && !ReadPasswordFile(passwordFile.c_str()))
        return STATUS_USAGE;

    if (!listPath.empty() && !ReadDeviceList(listPath.c_str()))
        return STATUS_USAGE;
    // Every fault in the addresses and the list is said before the run ends.
    for (int i = optind; i < argc; ++i)
        (void)AddAddress(argv[i], Password, "argument '" + std::string(argv[i]) + "'");
    // The devices left out, each one of those named; their faults are said
    // with the others.
    for (const std::string& address : excluded)
        (void)AddExcluded(address, "--exclude '" + address + "'");
    if (!excludeListPath.empty() && !ReadExcludeList(excludeListPath.c_str()))
        return STATUS_USAGE;
    (void)ApplyExclusions();
    if (!CheckDeviceTable())
        return STATUS_USAGE;
    if (Devices.empty())
        return Usage("no device named");

    // Nothing is written over an input, nor one result over another, before
    // anything is read or started.
    std::vector<NamedFile> inputs = {{"the image", imageFromInput ? "" : ImagePath},
                                     {"--list", listPath},
                                     {"--password-file", passwordFile},
                                     {"--exclude-list", excludeListPath},
                                     {"--only-failed", onlyFailedPath},
                                     {"--image-signature", signaturePath}};
    std::transform(trustedKeys.begin(), trustedKeys.end(), std::back_inserter(inputs),
                   [](const std::string& path) {
                       return NamedFile{"--trusted-key", path};
                   });
    std::vector<NamedFile> outputs = {{"--csv", CsvPath}, {"--json", JsonPath}};
    if (!LogDir.empty()) {
        std::transform(Devices.begin(), Devices.end(), std::back_inserter(outputs),
                       [](const Device& device) {
                           return NamedFile{"--log-dir", PathIn(LogDir, device.address + ".log")};
                       });
    }
    if (!CheckNoClash(inputs, outputs))
        return STATUS_USAGE;

    if (TrelvoPath.empty())
        TrelvoPath = DefaultTrelvo();
    int fits = ChildrenPrepare(Jobs);
    if (fits < 1) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: the limit on open files is too low to run even one "
                           "trelvo; raise it (ulimit -n)\n");
        return STATUS_USAGE;
    }
    if (fits < Jobs) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: the limit on open files allows %d devices at a time, "
                           "not %d: running %d at a time (raise the limit with ulimit -n for "
                           "more)\n",
                           fits, Jobs, fits);
        Jobs = fits;
    }
    // The image is read once, and every trelvo, the check run's first, gets
    // exactly those bytes.
    if (!ReadImageFacts(wantedSha256))
        return STATUS_USAGE;
    if (!trustedKeys.empty() && !CheckImageSignature(trustedKeys, signaturePath))
        return STATUS_USAGE;
    std::string why;
    if (!PrivateCopyMake(ImageData, &ImageCopy, &why)) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot make the private copy of the image that every "
                           "trelvo reads: %s; set TMPDIR to a folder of your own that can be "
                           "written\n",
                           why.c_str());
        return STATUS_USAGE;
    }
    int status = CheckAndRun(onlyFailedPath);
    PrivateCopyRemove();
    return status;
}
