// trelvo-report's entry point: the command line, the inputs, then the
// report.
//
//   trelvo-report [OPTION]... [PATH]...
//
// Each PATH, and each --site NAME=PATH, is one site, in the order given; with
// none, the history folder that trelvo-fleet writes by default is the one
// site. Options are read with getopt_long. Input that cannot be read ends
// the program with status 2 before anything is written.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/address.h"
#include "fleet/fleet.h"
#include "platform/process.h"
#include "platform/startup.h"
#include "report/report.h"

namespace {

constexpr int STATUS_INPUT = 2;

enum LongOnly {
    OPTION_FORMAT = 256,
    OPTION_SITE,
    OPTION_DEVICE,
    OPTION_VERSION,
};

const option LONG_OPTIONS[] = {
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, OPTION_FORMAT},
    {"site", required_argument, nullptr, OPTION_SITE},
    {"device", required_argument, nullptr, OPTION_DEVICE},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

const char USAGE[] = "Usage: trelvo-report [OPTION]... [PATH]...\n";

const char HELP[] =
    "Reports what trelvo-fleet's runs did: each device's outcome, site by site, from\n"
    "the run records in its history folder (the default), run folders, or the\n"
    "results files that --json and --csv wrote. Each PATH is one site.\n"
    "\n"
    "  -o, --output FILE      write the report to FILE (default: standard output)\n"
    "      --format FORMAT    html (default), csv (one merged table), markdown (the\n"
    "                         totals and the devices not ok), or text (--device only)\n"
    "      --site NAME=PATH   one site named NAME (default: its file or folder name)\n"
    "      --device ADDRESS   that device's history: every run that names it\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when the report was written, 1 when it could not be written\n"
    "(or no record names the --device), 2 for input that cannot be read.\n"
    "See trelvo-report(1).\n";

int Usage(const std::string& why) {
    if (!why.empty())
        (void)std::fprintf(stderr, "trelvo-report: %s\n", why.c_str());
    (void)std::fputs(USAGE, stderr);
    (void)std::fputs("Try 'trelvo-report --help' for more information.\n", stderr);
    return STATUS_INPUT;
}

// The report to a file: a regular file (or a name for one) replaced whole,
// so that a reader never finds half a report; anything else written in
// place.
int WriteFile(const std::string& path, const std::string& text, std::string* why) {
    std::string target;
    if (FileReplaceable(path, &target))
        return FileReplace(target, text, why);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    int written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    *why = std::strerror(errno);
    if (file != nullptr && std::fclose(file) != 0 && written) {
        written = 0;
        *why = std::strerror(errno);
    }
    return written;
}

// The report to standard output or to the file. A link that another user
// planted in a shared folder is not followed, as trelvo-fleet follows none
// for its results: the report would take the place of whatever it names.
int WriteReport(const std::string& path, const std::string& text) {
    std::string why;
    if (path.empty() || path == "-") {
        StandardOutputBinary();
        if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
            std::fflush(stdout) == 0)
            return 1;
        why = std::strerror(errno);
    } else {
        why = LinkPathRefusal(path);
        if (why.empty() && WriteFile(path, text, &why))
            return 1;
    }
    (void)std::fprintf(stderr, "trelvo-report: cannot write the report to '%s': %s\n",
                       path.empty() ? "standard output" : path.c_str(), why.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    FillClosedStandardDescriptors();
    ProgramName = "trelvo-report";
    std::string output;
    std::string format;
    std::string device;
    int wantDevice = 0;
    std::vector<Site> sources;
    int opt = 0;
    // The leading '-' keeps the paths among the options, so that the sites
    // keep the order in which they were given.
    while ((opt = getopt_long(argc, argv, "-o:h", LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case 1:
                sources.push_back(Site{"", optarg});
                break;
            case 'o':
                output = optarg;
                break;
            case OPTION_FORMAT:
                format = optarg;
                if (format != "html" && format != "csv" && format != "markdown" && format != "text")
                    return Usage("--format takes html, csv, markdown or text");
                break;
            case OPTION_SITE: {
                std::string text = optarg;
                std::size_t equals = text.find('=');
                if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
                    return Usage("--site takes NAME=PATH, such as north=north.csv");
                sources.push_back(Site{text.substr(0, equals), text.substr(equals + 1)});
                break;
            }
            case OPTION_DEVICE:
                if (CheckIpAddress(optarg) == 0)
                    return Usage(std::string("--device takes an address such as 192.168.1.20, "
                                             "not '") +
                                 optarg + "'");
                device = ConnectionAddress(optarg);
                wantDevice = 1;
                break;
            case 'h':
                (void)std::fputs(USAGE, stdout);
                (void)std::fputs(HELP, stdout);
                return 0;
            case OPTION_VERSION:
                std::printf("trelvo-report %s\n", TRELVO_FLEET_VERSION);
                return 0;
            default:
                return Usage("");
        }
    }
    // What follows "--" is paths only, each one site after those before it.
    for (int i = optind; i < argc; ++i)
        sources.push_back(Site{"", argv[i]});
    if (format.empty())
        format = wantDevice ? "text" : "html";
    if (format == "text" && !wantDevice)
        return Usage("--format text is for --device; the report itself is html, csv or markdown");
    if (format == "html" && wantDevice)
        return Usage("--device writes text, csv or markdown");
    if (sources.empty()) {
        std::string history = DefaultHistoryFolder();
        if (history.empty())
            return Usage("no input given, and no history folder to read (" +
                         DefaultHistoryUnnamed() +
                         "); give a history folder, a run's folder or a results file");
        sources.push_back(Site{"", history});
    }

    // The report is never written over one of its inputs.
    std::vector<NamedFile> inputs;
    for (const Site& source : sources)
        inputs.push_back(NamedFile{"the input", source.path});
    if (output != "-" && !CheckNoClash(inputs, {NamedFile{"--output", output}}))
        return STATUS_INPUT;

    Report report;
    for (const Site& source : sources) {
        if (!ReadSource(&report, source.name, source.path))
            return STATUS_INPUT;
    }
    // Nor over a record that a folder given holds.
    inputs.clear();
    for (const std::string& file : report.files)
        inputs.push_back(NamedFile{"the input", file});
    if (output != "-" && !CheckNoClash(inputs, {NamedFile{"--output", output}}))
        return STATUS_INPUT;

    std::string text;
    if (wantDevice) {
        std::vector<std::size_t> records = DeviceRecords(report, device);
        if (records.empty()) {
            (void)std::fprintf(stderr, "trelvo-report: no run of these names %s\n", device.c_str());
            return 1;
        }
        text = format == "csv"        ? CsvReport(report, records)
               : format == "markdown" ? DeviceMarkdown(report, records)
                                      : DeviceText(report, records);
    } else {
        text = format == "csv"        ? CsvReport(report, LatestRecords(report, 0))
               : format == "markdown" ? MarkdownReport(report)
                                      : HtmlReport(report);
    }
    return WriteReport(output, text) ? 0 : 1;
}
