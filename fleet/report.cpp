// The results: one line per device as it ends, the summary, and the files
// that --csv and --json ask for.
//
// CSV (RFC 4180): a header line, then one row per device in the order given,
// every line ended by CR LF, a field quoted when it holds a comma, a quote,
// CR or LF, a quote inside doubled:
//
//   address,outcome,percent,seconds,detail,image,image_bytes,image_sha256,started,ended,
//     image_key
//   10.0.0.1,ok,100,0.412,Update complete,fw.rom,65536,9f86d0...,
//     2026-12-19T08:15:02.019Z,2026-12-19T08:15:02.431Z,5412315FAFAB8EFB
//
// The first five columns are the ones that callers read since the first
// version, in that order; the image (the path as given, its size in bytes
// and its SHA-256) and the wall-clock start and end in UTC follow, then the
// id of the trusted key that the image's signature verified with (empty
// without --trusted-key), last so that readers of the earlier ones keep
// working. A field
// that begins with '=', '+', '-', '@', a tab or a CR is written with a
// leading "'", so that a spreadsheet shows it as text in place of running
// it as a formula.
//
// JSON: one object a line per device, in the same order, with the same keys
// and the signature's trusted comment after them; percent, seconds and
// image_bytes are numbers; percent and seconds are null when the device never
// reached the upload or was never started, started and ended null when it was
// never started, image_key and image_trusted_comment null without
// --trusted-key; texts are as they are, escaped:
//
//   {"address":"10.0.0.1","outcome":"ok","percent":100,"seconds":0.412,"detail":"Update complete",
//    "image":"fw.rom","image_bytes":65536,"image_sha256":"9f86d0...",
//    "started":"2026-12-19T08:15:02.019Z","ended":"2026-12-19T08:15:02.431Z",
//    "image_key":"5412315FAFAB8EFB","image_trusted_comment":"release 1.2"}
//
// (one line in the file).
//
// Devices not ended yet show as "pending", which only files written while
// the run goes on hold: as devices end, the files are rewritten whole, at most
// ten times a second, each time by replacing the file (see FileReplace), so
// that a reader finds them complete at every moment, even after the program
// was killed. A path that cannot be replaced so (/dev/null, /dev/stdout, a
// FIFO) is written once, in place, at the end.
//
// The password is never written anywhere.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "fleet/fleet.h"
#include "platform/process.h"

namespace {

// The shortest time between two rewrites of the results files while the run
// goes on: 5000 devices need not cost 5000 rewrites of a growing file.
constexpr double REWRITE_SECONDS = 0.1;

struct ResultsFile {
    std::string path;
    std::string target;  // the file replaced, past symbolic links
    int replaceable = 0;
    int reported = 0;     // a failed rewrite has been reported
    std::string refusal;  // why it is not to be replaced, when it is not
    int csv = 0;
    int record = 0;  // the results of the run's record in the history folder
};

std::vector<ResultsFile> Files;
// The wave of every device, for the run's record.
std::vector<int> Waves;
int Changed = 0;
double LastRewrite = -1;

std::string PercentText(const Device& device) {
    return device.percent < 0 ? "" : std::to_string(device.percent);
}

std::string SecondsText(const Device& device) {
    if (device.seconds < 0)
        return "";
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.3f", device.seconds);
    return text;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path, then what goes in it.
int WriteFile(const char* option, const std::string& path, const std::string& text) {
    std::FILE* file = FileWriteNoWait(path);
    // A FIFO that nobody reads yet holds the end of the run until someone
    // does; without a word that would look like a hang.
    if (file == nullptr && errno == ENXIO) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: %s waits for a reader of the FIFO '%s' to write the "
                           "results there (every device has ended)\n",
                           option, path.c_str());
        file = std::fopen(path.c_str(), "wb");
    }
    if (file == nullptr) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot write the results to '%s': %s\n",
                           path.c_str(), std::strerror(errno));
        return 0;
    }
    int written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int error = written ? 0 : errno;
    if (std::fclose(file) != 0 && written) {
        written = 0;
        error = errno;
    }
    if (!written)
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot write the results to '%s': %s; the result "
                           "lines above are all there is\n",
                           path.c_str(), std::strerror(error));
    return written;
}

// Whether the file can be written, found by opening it to append; a file that
// this makes is removed again, so that a refused run leaves nothing behind.
// What stands in the way of replacing it as devices end is looked at first,
// so that a refusal touches nothing. A FIFO is looked at, not opened:
// opening it would wait for a reader, which may come only once the results
// are written at the end.
int Writable(const char* option, const std::string& path, std::vector<std::string>* made) {
    std::string refusal = ReplacePathRefusal(path);
    if (!refusal.empty()) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot write '%s' (%s): %s; give another file\n",
                           path.c_str(), option, refusal.c_str());
        return 0;
    }
    int pipeWritable = 0;
    if (FileIsPipe(path, &pipeWritable)) {
        if (!pipeWritable)
            (void)std::fprintf(stderr,
                               "trelvo-fleet: cannot write '%s': %s; give a file that can be "
                               "written\n",
                               path.c_str(), std::strerror(errno));
        return pipeWritable;
    }
    // A file that this user may write but not read is there all the same,
    // and is no file of this run's to remove.
    std::FILE* existing = std::fopen(path.c_str(), "rb");
    int existed = existing != nullptr || errno != ENOENT;
    if (existing != nullptr)
        (void)std::fclose(existing);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot write '%s': %s; give a file that can be written\n",
                           path.c_str(), std::strerror(errno));
        return 0;
    }
    (void)std::fclose(file);
    if (!existed)
        made->push_back(path);
    return 1;
}

// The links on the way to path that the rule for shared folders refuses. A
// path that cannot be followed (a file in place of a folder, a folder that
// may not be entered) is left to the open or the making of the folder, which
// says why in its own words.
std::string LinksRefusal(const std::string& path, std::string* final) {
    std::vector<LinkMet> links;
    if (!FollowPath(path, final, &links)) {
        *final = path;
        return "";
    }
    ReplaceFacts user;
    LookAtReplace(*final, &user);
    for (const LinkMet& link : links) {
        std::string refusal = LinkRefusal(link, user.user);
        if (!refusal.empty())
            return refusal;
    }
    return "";
}

}  // namespace

std::string CsvField(const std::string& field) {
    std::string text = field;
    if (!text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr)
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// A stray byte, an overlong form, a surrogate, a value past U+10FFFF and a
// sequence cut short are no well-formed sequence.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    std::size_t length = first >= 0xC2 && first <= 0xDF   ? 2
                         : first >= 0xE0 && first <= 0xEF ? 3
                         : first >= 0xF0 && first <= 0xF4 ? 4
                                                          : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = at + 1; i < at + length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    }
    unsigned char second = byte(at + 1);
    if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second >= 0xA0) ||
        (first == 0xF0 && second < 0x90) || (first == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

std::string CsvFieldValue(const std::string& field) {
    if (field.size() >= 2 && field[0] == '\'' && field[1] != '\0' &&
        std::strchr("=+-@\t\r", field[1]) != nullptr)
        return field.substr(1);
    return field;
}

// Text in JSON: well-formed UTF-8 (a folder's name, say) as it is, so that a
// JSON reader gets the same characters as a CSV reader; control characters
// escaped; any other byte, which JSON cannot carry, in the visible form \xNN.
std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (std::size_t at = 0; at < text.size();) {
        char c = text[at];
        unsigned char byte = static_cast<unsigned char>(c);
        std::size_t length = byte >= 0x80 ? Utf8Length(text, at) : 1;
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else if (length == 0) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\\\x%02x", byte);
            quoted += escape;
            length = 1;
        } else {
            quoted.append(text, at, length);
        }
        at += length;
    }
    return quoted + "\"";
}

int OutputFolderReady(const std::string& path) {
    return CheckOnly ? FolderWritable(path) : MakeFolder(path);
}

std::string ReplacePathRefusal(const std::string& path) {
    std::string final;
    std::string refusal = LinksRefusal(path, &final);
    std::string target;
    if (!refusal.empty() || !FileReplaceable(path, &target))
        return refusal;
    ReplaceFacts facts;
    LookAtReplace(final, &facts);
    if (!facts.folderWritable)
        return "files cannot be made in its folder (" +
               std::string(std::strerror(facts.folderError)) +
               "), and the results are replaced there as devices end";
    return ReplaceRefusal(facts);
}

std::string LinkPathRefusal(const std::string& path) {
    std::string final;
    return LinksRefusal(path, &final);
}

std::string FolderPathRefusal(const std::string& path) {
    std::string final;
    std::string refusal = LinksRefusal(path, &final);
    FolderFacts facts;
    if (refusal.empty() && LookAtFolder(final, &facts))
        refusal = FolderRefusal(facts);
    return refusal;
}

int CheckOutputs() {
    // A folder that is not there yet is made by this run, and is its own.
    std::string refusal = LogDir.empty() ? "" : FolderPathRefusal(LogDir);
    if (!refusal.empty()) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot write transcripts in '%s' (--log-dir): %s; give "
                           "a folder of your own\n",
                           LogDir.c_str(), refusal.c_str());
        return 0;
    }
    if (!LogDir.empty() && !OutputFolderReady(LogDir)) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot make the folder '%s' (--log-dir): %s; give a "
                           "folder that can be made and written\n",
                           LogDir.c_str(), std::strerror(errno));
        return 0;
    }
    // A transcript is written as its device talks: one that is a FIFO would
    // hold the whole run, and with it every flash going on, until something
    // opened it to read.
    for (const Device& device : Devices) {
        std::string path = PathIn(LogDir, device.address + ".log");
        int pipeWritable = 0;
        if (!LogDir.empty() && device.outcome != OUTCOME_SKIPPED &&
            FileIsPipe(path, &pipeWritable)) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: '%s' (--log-dir) is a FIFO, which would hold the "
                               "run until read; remove it, or give another folder\n",
                               path.c_str());
            return 0;
        }
    }
    std::vector<std::string> made;
    int writable = (CsvPath.empty() || Writable("--csv", CsvPath, &made)) &&
                   (JsonPath.empty() || Writable("--json", JsonPath, &made)) && CheckHistory();
    // A check, like a refused run, leaves nothing behind.
    if (!writable || CheckOnly) {
        for (const std::string& path : made)
            (void)std::remove(path.c_str());
    }
    return writable;
}

std::string ResultLine(const Device& device) {
    char line[256];
    std::string percent = device.percent < 0 ? "" : std::to_string(device.percent) + " %";
    std::string seconds = device.seconds < 0 ? "" : SecondsText(device) + " s";
    (void)std::snprintf(line, sizeof line, "%-15s %-12s %5s %9s", device.address.c_str(),
                        OutcomeName(device.outcome), percent.c_str(), seconds.c_str());
    std::string text = line;
    if (!device.detail.empty())
        text += "  " + device.detail;
    return text + "\n";
}

namespace {

// The most devices that the summary names for one outcome.
constexpr int NAMED_MAX = 10;

}  // namespace

std::string NotOkText(const std::vector<Device>& devices) {
    std::string text;
    for (int outcome = OUTCOME_UNCONFIRMED; outcome < OUTCOME_COUNT; ++outcome) {
        if (outcome == OUTCOME_SKIPPED)
            continue;
        int count = 0;
        std::string line;
        for (const Device& device : devices) {
            if (device.outcome != outcome)
                continue;
            if (count < NAMED_MAX)
                line += (count == 0 ? "" : ", ") + device.address;
            ++count;
        }
        if (count == 0)
            continue;
        if (count > NAMED_MAX)
            line += " and " + std::to_string(count - NAMED_MAX) + " more";
        text += "  " + std::string(OutcomeName(outcome)) + ": " + line + "\n";
    }
    return text;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): how many run, then how many may.
std::string StandingLine(const std::vector<Device>& devices, int running, int jobs) {
    int total = 0;
    int ended = 0;
    int ok = 0;
    int timed = 0;
    double spent = 0;
    for (const Device& device : devices) {
        if (device.outcome == OUTCOME_SKIPPED)
            continue;
        ++total;
        if (device.outcome == OUTCOME_PENDING)
            continue;
        ++ended;
        ok += device.outcome == OUTCOME_OK;
        if (device.seconds > 0) {
            spent += device.seconds;
            ++timed;
        }
    }
    int left = total - ended;
    int waiting = left - running;
    std::string text = std::to_string(ended) + " of " + std::to_string(total) +
                       " ended: " + std::to_string(ok) + " ok, " + std::to_string(ended - ok) +
                       " not ok; " + std::to_string(running) + " running, " +
                       std::to_string(waiting) + " waiting";
    if (left == 0)
        return text;
    // The devices left go at most jobs at a time, each taking what the
    // ended ones took on the mean.
    if (timed == 0)
        return text + "; time left not known yet";
    int atOnce = jobs < left ? jobs : left;
    return text + "; about " + RunTimeText(spent / timed * left / (atOnce > 0 ? atOnce : 1)) +
           " left";
}

std::string SummaryLine(double seconds) {
    int counts[OUTCOME_COUNT] = {};
    for (const Device& device : Devices)
        ++counts[device.outcome];
    std::string text =
        std::to_string(Devices.size()) + (Devices.size() == 1 ? " device:" : " devices:");
    const char* separator = " ";
    for (int outcome = OUTCOME_OK; outcome < OUTCOME_COUNT; ++outcome) {
        if (counts[outcome] == 0)
            continue;
        text += separator + std::to_string(counts[outcome]) + " " + OutcomeName(outcome);
        separator = ", ";
    }
    text += " in " + RunTimeText(seconds) + "\n" + NotOkText(Devices);
    if (TranscriptsLost > 0)
        text += std::to_string(TranscriptsLost) +
                (TranscriptsLost == 1 ? " transcript" : " transcripts") +
                " could not be written whole (--log-dir; see the messages above).\n";
    // Without --expect no device is ok, whatever it closed with: the texts
    // the devices closed with are shown, for the user to give the one that
    // means success next time.
    if (!HasExpect) {
        std::map<std::string, int> closings;
        for (const Device& device : Devices) {
            if (!device.closing.empty())
                ++closings[device.closing];
        }
        if (!closings.empty()) {
            text += "The devices that took every block closed with:";
            separator = " ";
            for (const auto& closing : closings) {
                text.append(separator).append(std::to_string(closing.second));
                text.append(" '").append(closing.first).append("'");
                separator = ", ";
            }
            text += ". Give the one that means success with --expect TEXT.\n";
        }
    }
    return text;
}

std::string WallClockText() {
    auto now = std::chrono::system_clock::now();
    long long milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    char text[40] = "";
    const std::tm* utc = std::gmtime(&seconds);
    if (utc == nullptr)
        return "";
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
    (void)std::snprintf(text + length, sizeof text - length, ".%03dZ",
                        static_cast<int>(milliseconds % 1000));
    return text;
}

namespace {

std::string CsvText() {
    std::string bytes = std::to_string(ImageBytes);
    std::string text =
        "address,outcome,percent,seconds,detail,image,image_bytes,image_sha256,started,ended,"
        "image_key\r\n";
    for (const Device& device : Devices) {
        const std::string fields[] = {CsvField(device.address),
                                      OutcomeName(device.outcome),
                                      PercentText(device),
                                      SecondsText(device),
                                      CsvField(device.detail),
                                      CsvField(ImagePath),
                                      bytes,
                                      ImageSha256,
                                      device.startedAt,
                                      device.endedAt,
                                      ImageKeyId};
        const char* separator = "";
        for (const std::string& field : fields) {
            text.append(separator).append(field);
            separator = ",";
        }
        text += "\r\n";
    }
    return text;
}

std::string TimeOrNull(const std::string& when) {
    return when.empty() ? std::string("null") : JsonString(when);
}

}  // namespace

std::string JsonText(const std::vector<int>* waves) {
    std::string text;
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        const Device& device = Devices[i];
        std::string percent = PercentText(device);
        std::string seconds = SecondsText(device);
        text += "{\"address\":" + JsonString(device.address) +
                ",\"outcome\":" + JsonString(OutcomeName(device.outcome)) +
                ",\"percent\":" + (percent.empty() ? "null" : percent) +
                ",\"seconds\":" + (seconds.empty() ? "null" : seconds) +
                ",\"detail\":" + JsonString(device.detail) + ",\"image\":" + JsonString(ImagePath) +
                ",\"image_bytes\":" + std::to_string(ImageBytes) +
                ",\"image_sha256\":" + JsonString(ImageSha256) +
                ",\"started\":" + TimeOrNull(device.startedAt) +
                ",\"ended\":" + TimeOrNull(device.endedAt) +
                ",\"image_key\":" + (ImageKeyId.empty() ? "null" : JsonString(ImageKeyId)) +
                ",\"image_trusted_comment\":" +
                (ImageKeyId.empty() ? "null" : JsonString(ImageTrustedComment));
        if (waves != nullptr)
            text += ",\"wave\":" + std::to_string((*waves)[i]);
        text += "}\n";
    }
    return text;
}

namespace {

std::string FileText(const ResultsFile& file) {
    return file.csv ? CsvText() : JsonText(file.record ? &Waves : nullptr);
}

}  // namespace

void ResultsStart() {
    Files.clear();
    for (int csv : {1, 0}) {
        const std::string& path = csv ? CsvPath : JsonPath;
        if (path.empty())
            continue;
        ResultsFile file;
        file.path = path;
        file.csv = csv;
        file.replaceable = FileReplaceable(path, &file.target);
        // Looked at again: a link may have been put on the way since the
        // check, and the file is replaced through its target.
        if (file.replaceable)
            file.refusal = ReplacePathRefusal(path);
        Files.push_back(file);
    }
    if (!HistoryResults().empty()) {
        ResultsFile file;
        file.path = file.target = HistoryResults();
        file.replaceable = 1;
        file.record = 1;
        // The record's results go the results' way: in a folder of this
        // run's own, but on a path that others may have changed since.
        file.refusal = ReplacePathRefusal(file.path);
        Files.push_back(file);
        (void)PlanWaves(Devices, RolloutSettings, &Waves);
    }
    Changed = 1;
}

void ResultsChanged() {
    Changed = 1;
}

int ResultsDueMs(double now) {
    if (!Changed)
        return -1;
    double left = LastRewrite < 0 ? 0 : LastRewrite + REWRITE_SECONDS - now;
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

std::string ResultsRewrite(double now) {
    if (ResultsDueMs(now) != 0)
        return "";
    Changed = 0;
    LastRewrite = now;
    std::string messages;
    for (ResultsFile& file : Files) {
        if (!file.replaceable)
            continue;
        std::string why = file.refusal;
        if (why.empty() && FileReplace(file.target, FileText(file), &why)) {
            file.reported = 0;
            continue;
        }
        // Said once; the next device that ends tries again.
        if (!file.reported)
            messages +=
                "cannot write '" + file.path + "': " + why + " (tried again as devices end)\n";
        file.reported = 1;
    }
    return messages;
}

int WriteResults() {
    int written = 1;
    for (const ResultsFile& file : Files) {
        std::string text = FileText(file);
        std::string why = file.refusal;
        if (!file.replaceable) {
            written &= WriteFile(file.csv ? "--csv" : "--json", file.path, text);
        } else if (!why.empty() || !FileReplace(file.target, text, &why)) {
            (void)std::fprintf(stderr, "trelvo-fleet: cannot write '%s': %s\n", file.path.c_str(),
                               why.c_str());
            // The default history folder is a convenience that must not
            // fail a run; a record that --history asked for is an output.
            if (!file.record || HistoryChosen)
                written = 0;
        }
    }
    return written;
}

int ExitStatus() {
    // A transcript lost is a record lost, and a check after the last wave
    // that did not pass a check failed: the run did not do all it was asked to.
    if (TranscriptsLost > 0 || WaveCheckFailed)
        return 1;
    return std::any_of(Devices.begin(), Devices.end(),
                       [](const Device& device) {
                           return device.outcome != OUTCOME_OK && device.outcome != OUTCOME_SKIPPED;
                       })
               ? 1
               : 0;
}
