// The record that every run keeps in the history folder, never overwritten,
// and --skip-updated, which reads the records back.
//
// History folder: --history DIR, else the user's state folder,
// $XDG_STATE_HOME/trelvo/runs (~/.local/state/trelvo/runs when it is not
// set; %LOCALAPPDATA%\trelvo\runs on Windows). It holds one folder per run
// and nothing else, named by the run's start in UTC with milliseconds,
// without ':' (which Windows does not take in a name), and six random
// lowercase hexadecimal digits, so that the names sort as the runs started
// and two runs never share one; the name is the run's id:
//
//   2027-01-04T201502.431Z-3fa9c1/
//     run.json        the run
//     results.jsonl   its devices
//
// run.json, one JSON object on one line, written as the run starts and again
// once it has ended; "ended" and "exit_status" stay null in the record of a
// run that was killed:
//
//   {"format":1,"id":"2027-01-04T201502.431Z-3fa9c1","started":"2027-01-04T20:15:02.431Z",
//    "ended":"2027-01-04T20:15:09.102Z","host":"ops1","user":"ana","image":"fw.rom",
//    "image_bytes":65536,"image_sha256":"9f86d0...","image_key":null,
//    "image_trusted_comment":null,"options":{"waves":"1,10%,100%",
//    "max_failed":"2","jobs":8,"expect":"Update complete","only_failed":null,
//    "skip_updated":false,"device_limit":600,"wave_pause":null,"wave_check":null,
//    "wave_check_limit":null},"exit_status":0}
//
// "image_key" and "image_trusted_comment" are those of the signature that
// --trusted-key checked, as in the results, or null. "waves", "max_failed",
// "expect", "only_failed" and "wave_check" are the texts given, or null;
// "wave_pause" is in seconds, null for none, and "wave_check_limit" too,
// null without a check.
//
// results.jsonl: the rows of --json, each with "wave" last (the wave the
// device is in, from 1; 0 for a device skipped), written as the --json file
// is: every device pending at the start, then the file replaced whole as
// devices end, so that a kill leaves the record of what had ended.
//
// A reader keys on the names: keys may be added, never changed in meaning;
// "format" changes only with a meaning that does.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fleet/fleet.h"
#include "platform/process.h"

std::string HistoryDir;
int HistoryChosen = 0;
int HistoryOff = 0;
int SkipUpdated = 0;
std::string WavesText;
std::string MaxFailedText;
std::string OnlyFailedPath;
std::string RunFolder;

namespace {

constexpr int RECORD_FORMAT = 1;
// The length of a run's name: 2027-01-04T201502.431Z-3fa9c1.
constexpr std::size_t RUN_NAME_LENGTH = 29;
// The detail of a device that --skip-updated skips begins so; a later run
// finds it so again from that row.
const char FOUND_OK[] = "ok with this image at ";
// The most a run's results may hold: 100,000 devices take about 40 MB.
constexpr std::size_t RECORD_MAX = std::size_t{512} * 1024 * 1024;

std::string RunId;
std::string RunStarted;

std::string TextOrNull(const std::string& text, int given) {
    return given ? JsonString(text) : std::string("null");
}

// Seconds as a JSON number.
std::string SecondsNumber(double seconds) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::string RunJson(const std::string& ended, const std::string& status) {
    return "{\"format\":" + std::to_string(RECORD_FORMAT) + ",\"id\":" + JsonString(RunId) +
           ",\"started\":" + JsonString(RunStarted) +
           ",\"ended\":" + (ended.empty() ? "null" : JsonString(ended)) +
           ",\"host\":" + JsonString(HostName()) + ",\"user\":" + JsonString(UserName()) +
           ",\"image\":" + JsonString(ImagePath) +
           ",\"image_bytes\":" + std::to_string(ImageBytes) +
           ",\"image_sha256\":" + JsonString(ImageSha256) +
           ",\"image_key\":" + TextOrNull(ImageKeyId, !ImageKeyId.empty()) +
           ",\"image_trusted_comment\":" + TextOrNull(ImageTrustedComment, !ImageKeyId.empty()) +
           ",\"options\":{\"waves\":" + TextOrNull(WavesText, !WavesText.empty()) +
           ",\"max_failed\":" + TextOrNull(MaxFailedText, !MaxFailedText.empty()) +
           ",\"jobs\":" + std::to_string(Jobs) +
           ",\"expect\":" + TextOrNull(ExpectText, HasExpect) +
           ",\"only_failed\":" + TextOrNull(OnlyFailedPath, !OnlyFailedPath.empty()) +
           ",\"skip_updated\":" + (SkipUpdated ? "true" : "false") +
           ",\"device_limit\":" + SecondsNumber(DeviceLimit) +
           ",\"wave_pause\":" + (WavePause > 0 ? SecondsNumber(WavePause) : "null") +
           ",\"wave_check\":" + TextOrNull(WaveCheck, HasWaveCheck) +
           ",\"wave_check_limit\":" + (HasWaveCheck ? SecondsNumber(WaveCheckLimit) : "null") +
           "},\"exit_status\":" + (status.empty() ? "null" : status) + "}\n";
}

// Said once: the default folder is a convenience, and a home that cannot be
// written must not cost the user the rollout.
void NoRecord(const std::string& why) {
    (void)std::fprintf(
        stderr, "trelvo-fleet: warning: %s: %s (give --history DIR, or --no-history)\n",
        CheckOnly ? "a run would keep no record" : "no record of this run is kept", why.c_str());
    HistoryDir.clear();
    RunFolder.clear();
}

std::string RandomHex(int digits) {
    std::random_device source;
    std::string text;
    while (static_cast<int>(text.size()) < digits)
        text += "0123456789abcdef"[source() % 16];
    return text;
}

int IsRunName(const std::string& name) {
    if (name.size() != RUN_NAME_LENGTH)
        return 0;
    const char form[] = "dddd-dd-ddTdddddd.dddZ-xxxxxx";
    for (std::size_t i = 0; i < RUN_NAME_LENGTH; ++i) {
        char c = name[i];
        int fits = form[i] == 'd'   ? c >= '0' && c <= '9'
                   : form[i] == 'x' ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                                    : c == form[i];
        if (!fits)
            return 0;
    }
    return 1;
}

}  // namespace

void ResolveHistory() {
    if (HistoryOff || HistoryChosen)
        return;
    HistoryDir = DefaultHistoryFolder();
}

int CheckHistory() {
    if (HistoryOff)
        return 1;
    if (HistoryDir.empty()) {
        if (!HistoryChosen)
            NoRecord(DefaultHistoryUnnamed());
        return 1;
    }
    // The rules for a folder that the run makes files in, as for --log-dir:
    // another user's folder, or one that others may change, is refused.
    std::string refusal = FolderPathRefusal(HistoryDir);
    if (refusal.empty() && OutputFolderReady(HistoryDir))
        return 1;
    std::string why = refusal.empty() ? std::strerror(errno) : refusal;
    if (!HistoryChosen) {
        NoRecord("cannot make the history folder '" + HistoryDir + "': " + why);
        return 1;
    }
    (void)std::fprintf(stderr,
                       "trelvo-fleet: cannot make the folder '%s' (--history): %s; give a folder "
                       "of your own that can be made and written, or --no-history\n",
                       HistoryDir.c_str(), why.c_str());
    return 0;
}

int HistoryBegin() {
    if (HistoryDir.empty() || CheckOnly)
        return 1;
    RunStarted = WallClockText();
    std::string stamp = RunStarted;
    stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
    // Two runs that start in the same millisecond differ in the random part;
    // a folder that is there already is another run's, never taken over.
    int made = 0;
    for (int tries = 0; tries < 16 && !made; ++tries) {
        RunId = stamp + "-" + RandomHex(6);
        RunFolder = PathIn(HistoryDir, RunId);
        made = MakeNewFolder(RunFolder);
        if (!made && errno != EEXIST)
            break;
    }
    std::string why = std::strerror(errno);
    if (made && FileReplace(PathIn(RunFolder, "run.json"), RunJson("", ""), &why))
        return 1;
    if (made)
        RemoveEmptyFolder(RunFolder);
    std::string trouble = "cannot make the run's record in '" + HistoryDir + "': " + why;
    if (!HistoryChosen) {
        NoRecord(trouble);
        return 1;
    }
    (void)std::fprintf(stderr, "trelvo-fleet: %s (--history); give a folder that can be written\n",
                       trouble.c_str());
    RunFolder.clear();
    return 0;
}

void HistoryEnd(int status) {
    if (RunFolder.empty())
        return;
    std::string path = PathIn(RunFolder, "run.json");
    std::string why;
    if (!FileReplace(path, RunJson(WallClockText(), std::to_string(status)), &why))
        (void)std::fprintf(stderr, "trelvo-fleet: cannot write '%s': %s\n", path.c_str(),
                           why.c_str());
}

std::string HistoryResults() {
    return RunFolder.empty() ? std::string() : PathIn(RunFolder, "results.jsonl");
}

int ApplySkipUpdated() {
    if (!SkipUpdated || HistoryDir.empty())
        return 1;
    std::vector<std::string> names;
    if (!FolderList(HistoryDir, &names)) {
        // No folder yet, or none can be there: no run has been recorded.
        if (errno == ENOENT || errno == ENOTDIR)
            return 1;
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot read the history folder '%s': %s; "
                           "--skip-updated cannot tell which devices are updated\n",
                           HistoryDir.c_str(), std::strerror(errno));
        return 0;
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return !IsRunName(name); }),
                names.end());
    std::sort(names.rbegin(), names.rend());
    // The devices not decided yet; the latest record that tells what became
    // of a device decides. A row of a device that its run never contacted
    // (held, not started, skipped for another reason) tells nothing.
    std::set<std::string> open;
    for (const Device& device : Devices) {
        if (device.outcome == OUTCOME_PENDING)
            open.insert(device.address);
    }
    std::map<std::string, std::string> skipped;  // address: detail
    for (const std::string& name : names) {
        if (open.empty())
            break;
        std::string path = PathIn(PathIn(HistoryDir, name), "results.jsonl");
        // A run killed before its first device has no results; any other
        // record that cannot be read leaves what became of its devices
        // unknown.
        std::FILE* there = std::fopen(path.c_str(), "rb");
        if (there == nullptr && errno == ENOENT)
            continue;
        if (there != nullptr)
            (void)std::fclose(there);
        std::string text;
        if (!ReadInputFile(path.c_str(), RECORD_MAX, &text))
            return 0;
        std::vector<JsonValue> rows;
        long line = 0;
        if (!ReadResultRows(text, &rows, &line)) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: '%s' line %ld: not a result row, so "
                               "--skip-updated cannot tell what became of its device; "
                               "mend or remove that run's folder\n",
                               path.c_str(), line);
            return 0;
        }
        for (const JsonValue& fields : rows) {
            auto value = [&](const char* key) { return JsonMember(fields, key); };
            const JsonValue* address = value("address");
            const JsonValue* outcome = value("outcome");
            if (open.count(address->text) == 0)
                continue;
            const JsonValue* sha = value("image_sha256");
            const JsonValue* detail = value("detail");
            const JsonValue* started = value("started");
            const JsonValue* ended = value("ended");
            int thisImage = sha != nullptr && sha->type == JSON_STRING && sha->text == ImageSha256;
            if (outcome->text == "ok" && thisImage && ended != nullptr &&
                ended->type == JSON_STRING) {
                skipped[address->text] = FOUND_OK + ended->text + " (run " + name + ")";
            } else if (outcome->text == "skipped" && thisImage && detail != nullptr &&
                       detail->type == JSON_STRING &&
                       detail->text.compare(0, std::strlen(FOUND_OK), FOUND_OK) == 0) {
                skipped[address->text] = detail->text;
            } else if (started == nullptr || started->type != JSON_STRING) {
                continue;
            }
            open.erase(address->text);
        }
    }
    for (Device& device : Devices) {
        auto found = skipped.find(device.address);
        if (found != skipped.end() && device.outcome == OUTCOME_PENDING) {
            device.outcome = OUTCOME_SKIPPED;
            device.detail = found->second;
        }
    }
    return 1;
}
