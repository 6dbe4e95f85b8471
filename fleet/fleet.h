// trelvo-fleet: updates many devices at once by running the unchanged trelvo
// program once per device, and tells from trelvo's fixed texts what became of
// each one. This header holds the run's settings, the device table and the
// stages that main calls in turn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_identity.h"

// What became of one device; the words are the ones in the results.
enum Outcome {
    OUTCOME_PENDING,  // not finished yet
    OUTCOME_OK,
    OUTCOME_UNCONFIRMED,
    OUTCOME_REFUSED,
    OUTCOME_FAILED,
    OUTCOME_LOGIN_FAILED,
    OUTCOME_UNREACHABLE,
    OUTCOME_TIMED_OUT,
    OUTCOME_HELD,  // not started: a wave or the failure limit stopped the rollout
    OUTCOME_STOPPED,
    OUTCOME_SKIPPED,
    OUTCOME_ERROR,
    OUTCOME_COUNT
};

// The outcome's word ("ok", "login-failed", ...; "pending" for a device not
// ended yet, as the results files written during the run show it).
const char* OutcomeName(int outcome);
// The outcome named by the word, or -1 for no such word.
int OutcomeByName(const std::string& word);

// What has been read of one trelvo's output, kept small whatever its length:
// the lines before the progress line, the progress line's last percentage,
// and what follows it. Fed by OutputTake as the bytes arrive.
struct TrelvoOutput {
    std::string head;      // every byte before the progress line
    std::string progress;  // "Updating ADDRESS" and the blanks after it
    std::string draw;      // the percentage being drawn, up to "%3d %"
    int backspaces = 0;    // backspaces since the last draw
    int percent = -1;      // the last percentage drawn; -1 before the first
    int state = 0;         // 0 head, 1 progress line, 2 after it
    std::string tail;      // every byte after the progress line's end
    std::string line;      // the message being written, for the transcript
};

// Takes the next bytes of trelvo's output. Every message that is complete
// with them (a line, or a percentage drawn that differs from the one before,
// shown as the screen shows the progress line then) is appended to messages,
// for the transcript.
void OutputTake(TrelvoOutput* output, const char* bytes, int count,
                std::vector<std::string>* messages);

// The result of one run of trelvo from its output. ended says how the process
// ended: 0 by itself with status, 1 by a signal (status is its number).
struct Verdict {
    int outcome = OUTCOME_ERROR;
    int percent = -1;  // -1: the upload never started
    std::string detail;
    std::string closing;  // the closing text after every block, in its visible form
};
Verdict JudgeOutput(const TrelvoOutput& output, int signalled, int status,
                    const std::string* expect);

// A JSON string of the text: well-formed UTF-8 as it is, control characters
// escaped, any other byte as the visible \xNN.
std::string JsonString(const std::string& text);

// A CSV field as the results files write it: quoted when it holds a comma,
// a quote, CR or LF, and with a leading "'" when a spreadsheet would take
// it for a formula.
std::string CsvField(const std::string& field);
// A field read back from such a file: the text without that leading "'".
std::string CsvFieldValue(const std::string& field);

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0
// when none does there.
std::size_t Utf8Length(const std::string& text, std::size_t at);

// One JSON value (fleet/json.cpp): a number keeps the text it was written as,
// a string its characters (escapes undone), null, true and false their word;
// an object its members and an array its items, in the order written.
enum JsonType {
    JSON_NULL,
    JSON_FALSE,
    JSON_TRUE,
    JSON_NUMBER,
    JSON_STRING,
    JSON_ARRAY,
    JSON_OBJECT
};
struct JsonValue {
    JsonType type = JSON_NULL;
    std::string text;
    std::vector<std::pair<std::string, JsonValue>> members;
    std::vector<JsonValue> items;
};
// Reads the value that starts at text[*at] (after any blanks) and moves *at
// past it: 1, or 0 with *at where the text stops being JSON.
int JsonRead(const std::string& text, std::size_t* at, JsonValue* value);
// The object's member of that name, or nullptr.
const JsonValue* JsonMember(const JsonValue& object, const std::string& key);
// The rows of a results file that --json wrote, or of a run record's
// results.jsonl: each line one JSON object whose "address" is a string and
// whose "outcome" is one of the outcomes' words; blank lines are skipped.
// 1, or 0 with the number of the first line that is no such row in *line.
int ReadResultRows(const std::string& text, std::vector<JsonValue>* rows, long* line);

// Whether a detail that JudgeOutput gave is trelvo's refusal of the image
// file: one of the loader's own messages.
int IsImageRefusal(const std::string& detail);

// The closing text without the line ends and zero bytes it may end with, in
// the visible form (bytes outside 0x20..0x7E as \xNN).
std::string ClosingForm(const std::string& text);

// One device of the run, in the order given.
struct Device {
    std::string address;   // as trelvo is given it: without leading zeros or blanks
    std::string password;  // its own from the list, else the run's
    std::string where;     // where it was named, for messages
    int outcome = OUTCOME_PENDING;
    int percent = -1;     // -1: none
    double seconds = -1;  // -1: never started
    std::string detail;
    std::string closing;    // the device's closing text once it took every block
    int failedBefore = 0;   // --only-failed: tried in the earlier run and not ok
    int started = 0;        // its trelvo has been started (or could not be)
    std::string startedAt;  // UTC, ISO 8601 with milliseconds; "" if never started
    std::string endedAt;
};

// The run's settings, from the command line.
extern int Jobs;
extern std::string ImagePath;
extern std::string Password;
extern std::string CsvPath;
extern std::string JsonPath;
extern std::string LogDir;
extern std::string ExpectText;
extern int HasExpect;
extern double DeviceLimit;
extern std::string TrelvoPath;
extern int CheckOnly;  // --check: everything is checked, nothing is started
// The image as read once before the run: its bytes, their count and their
// SHA-256; and the private copy of those bytes that every trelvo is given.
extern std::string ImageData;
extern long long ImageBytes;
extern std::string ImageSha256;
extern std::string ImageCopy;

extern std::vector<Device> Devices;

// The rollout's settings (--waves, --max-failed).
struct WaveSize {
    int value = 0;  // a count of devices, or with share a percentage of them
    int share = 0;
};
struct Rollout {
    std::vector<WaveSize> waves;  // empty: every device in one wave
    int maxFailed = -1;           // -1: no limit
    int maxFailedShare = 0;       // maxFailed is a percentage
};
extern Rollout RolloutSettings;

// The rollout plan (fleet/plan.cpp), pure functions of their arguments.
// The sizes of --waves, or 0 for a list that is not one.
int ReadWaves(const std::string& text, std::vector<WaveSize>* waves);
// The limit of --max-failed, or 0 for text that is not one.
int ReadMaxFailed(const std::string& text, Rollout* rollout);
// The indexes of the devices in the order they start.
std::vector<std::size_t> PlanOrder(const std::vector<Device>& devices);
// The wave of every device (1 on; 0 for a skipped one) into *wave; returns
// how many waves there are.
int PlanWaves(const std::vector<Device>& devices, const Rollout& rollout, std::vector<int>* wave);
// What the rollout allows, given the outcomes so far: the devices of wave
// not started yet may start, or none may when held is set, for ever then,
// with why as the detail of the devices never started.
struct PlanStep {
    int wave = 0;  // 0: none (every device has ended, or the rollout is held)
    int held = 0;
    int byLimit = 0;  // held by --max-failed
    int most = -1;    // the most devices that may run at once now; -1: as -j says
    std::string why;
};
PlanStep PlanNext(const std::vector<Device>& devices, const std::vector<int>& wave,
                  const Rollout& rollout);
// The failures that --max-failed allows, as a count of devices (-1: no limit).
long FailuresAllowed(const std::vector<Device>& devices, const Rollout& rollout);
// The line that says that the limit runs fewer devices at once than -j would,
// or "" when it does not.
std::string PlanLimitText(const std::vector<Device>& devices, const Rollout& rollout, int jobs);
// The plan as --check shows it, one line per device in the order of the start:
// "ADDRESS  wave N of M", or "ADDRESS  skipped  DETAIL".
std::string PlanText(const std::vector<Device>& devices, const std::vector<int>& wave, int waves);

// Between waves (fleet/between.cpp): --wave-pause, --wave-check and
// --wave-check-limit, and the pure functions they use.
extern double WavePause;  // seconds; 0: none
extern std::string WaveCheck;
extern int HasWaveCheck;
extern double WaveCheckLimit;  // seconds
// The check after the last wave did not pass: the run is not ok.
extern int WaveCheckFailed;
// A time as the options take it: seconds, or with a unit, as in 90, 2.5,
// 30s, 10m, 2h: 1 with *seconds set (0 and up), or 0 for text that is not one.
int ReadTime(const std::string& text, double* seconds);
// A time as the messages show it: "600 s", "0.5 s".
std::string TimeText(double seconds);
// A run's length as the summary shows it: "4.2 s", "3 min 07 s", "2 h 05 min".
std::string RunTimeText(double seconds);
// How the check after a wave ended.
struct WaveCheckEnd {
    int notRun = 0;     // it could not be started
    int overTime = 0;   // ended for passing its limit
    int signalled = 0;  // a signal ended it, its number in status
    int status = 0;
};
// "" when the next wave may start; else the detail of the devices not started.
std::string WaveCheckVerdict(int wave, const WaveCheckEnd& end, double limit);
// What --check says of the pauses and the check, one line each ("" for none).
std::string BetweenWavesText(int waves, double pause, const std::string* check, double limit);

// Reading the input (fleet/input.cpp). Each returns 1, or prints why not
// and returns 0.
// Text as people save it: a UTF-8 byte order mark at the start is dropped;
// a zero byte is refused, naming the file and line (name as in messages).
int CleanInputText(const std::string& name, std::string* text);
// The whole file (path "-": standard input), refused past limit bytes; the
// messages begin with ProgramName.
extern const char* ProgramName;
// what names such a file in the message of one that is too long.
int ReadInputFile(const char* path, std::size_t limit, std::string* text,
                  const char* what = "list or results file");
int ReadPasswordFile(const char* path);
// A fault in what names the devices (a bad address or list line, a device
// named twice, ...): said at once, up to twenty, so that one run shows them
// all; InputFaultsEnd says how many more there were and returns 1 when
// there were none.
void InputFault(const std::string& text);
int InputFaultsEnd();
// AddAddress and ReadDeviceList say each bad address or line as an input
// fault and go on; CheckDeviceTable says every device named twice, then
// ends the faults (InputFaultsEnd).
int AddAddress(const std::string& text, const std::string& password, const std::string& where);
int ReadDeviceList(const char* path);
int CheckDeviceTable();
int ApplyOnlyFailed(const char* path);
// --exclude and --exclude-list, checked as they are read; ApplyExclusions
// marks the devices left out, once every device of the run is named.
int AddExcluded(const std::string& text, const std::string& where);
int ReadExcludeList(const char* path);
int ApplyExclusions();
// Reads the image once: ImageData, ImageBytes and ImageSha256. With wanted not empty,
// refuses an image whose SHA-256 is another.
int ReadImageFacts(const std::string& wanted);
// No output names a file that is an input or another output. Each entry is
// an option's name and the path it was given ("" when not given).
struct NamedFile {
    std::string option;
    std::string path;
};
int CheckNoClash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);
// The fields of one CSV record (RFC 4180) from text at *at, which moves past
// it; returns 0 at the end of the text, -1 for a quote left open.
int ReadCsvRecord(const std::string& text, std::size_t* at, std::vector<std::string>* fields);

// Digests and signatures (fleet/signature.cpp, with libgcrypt).
enum DigestAlgorithm { DIGEST_SHA256, DIGEST_BLAKE2B_512 };
// The digest's bytes.
std::string Digest(int algorithm, const std::string& bytes);
// The SHA-256 as sha256sum prints it: 64 lower-case hexadecimal digits.
std::string Sha256Text(const std::string& bytes);
// Whether signature (64 bytes) is key's (32 bytes) Ed25519 signature of message.
int Ed25519Verify(const std::string& key, const std::string& message, const std::string& signature);

// A minisign public key and a detached signature (fleet/minisign.cpp reads
// them, pure functions; the formats are described there).
struct SigningKey {
    std::string id;   // 8 bytes, as in the file
    std::string key;  // the Ed25519 public key, 32 bytes
};
struct ImageSignature {
    int prehashed = 0;      // "ED": made over the BLAKE2b-512 of the bytes
    std::string keyId;      // 8 bytes
    std::string signature;  // 64 bytes
    std::string trustedComment;
    std::string globalSignature;  // 64 bytes, over signature and trusted comment
};
// Standard base64 with its padding into *bytes: 1, or 0 for text that is not.
int Base64Decode(const std::string& text, std::string* bytes);
// A key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string KeyIdText(const std::string& id);
// Each reads a file's text: 1, or 0 with why not in *why.
int ReadSigningKey(const std::string& text, SigningKey* key, std::string* why);
int ReadImageSignature(const std::string& text, ImageSignature* signature, std::string* why);
// Whether the signature is good for the bytes with one of the keys: 1, or 0
// with the rest of a sentence that says why not in *why.
int VerifyImageSignature(const std::vector<SigningKey>& keys, const ImageSignature& signature,
                         const std::string& bytes, std::string* why);
// The stage: reads the trusted keys and the signature and checks it over
// ImageData, setting ImageKeyId and ImageTrustedComment; 1, or 0 with a
// message.
int CheckImageSignature(const std::vector<std::string>& keyPaths, const std::string& signaturePath);
// The key id that verified the image ("" when no key was given) and the
// signature's trusted comment.
extern std::string ImageKeyId;
extern std::string ImageTrustedComment;

// The time now as UTC in ISO 8601 with milliseconds: 2026-12-19T08:15:02.431Z.
std::string WallClockText();

// Running the devices (fleet/run.cpp).
std::string DefaultTrelvo();
// How many transcripts could not be written whole; each was said once.
extern int TranscriptsLost;
int ProbeImage();
void RunDevices();

// The run's record in the history folder (fleet/history.cpp).
extern std::string HistoryDir;  // --history, or the default once resolved; "" for none
extern int HistoryChosen;       // --history was given: a folder that fails refuses the run
extern int HistoryOff;          // --no-history
extern int SkipUpdated;         // --skip-updated
// The options that shape the plan, as given, for the record ("" when not).
extern std::string WavesText;
extern std::string MaxFailedText;
extern std::string OnlyFailedPath;
// The run's own folder in the history folder once made; "" when no record is kept.
extern std::string RunFolder;
// The default history folder where --history is not given; says why not
// when there is none.
void ResolveHistory();
// The history folder can be made and written, checked as --log-dir is (in
// a run it is made; in --check nothing is): 1; or 0 with a message when
// --history names one that cannot be, which refuses the run. The default
// folder that cannot be is said once, and no record is kept.
int CheckHistory();
// Makes the run's own folder and writes run.json as the run starts: 1, or 0
// with a message when --history was given (the run is refused); the
// default folder's trouble is said once and the run goes on without one.
int HistoryBegin();
// run.json again, with the run's end and exit status.
void HistoryEnd(int status);
// The path of the record's results, "" when none is kept.
std::string HistoryResults();
// --skip-updated: the devices whose latest record says they are ok with
// this image are skipped. 1, or 0 with a message.
int ApplySkipUpdated();
// Whether the places written to are safe and can be written as the run
// will (fleet/outputs.cpp): the reason for a refusal, or "" for none. A link
// met on the way to an output; replacing the file an output finally names;
// a folder that files are made in.
std::string LinkRefusal(const LinkMet& link, long long user);
std::string ReplaceRefusal(const ReplaceFacts& facts);
std::string FolderRefusal(const FolderFacts& facts);

// Reporting (fleet/report.cpp).
// The results files, the transcripts' folder and the history folder can be
// written: 1, or 0 with a message.
int CheckOutputs();
// A folder that the run writes in is there or can be made (in --check:
// nothing is made); 0 with errno set when not.
int OutputFolderReady(const std::string& path);
// What stands in the way of writing the results to path as the run writes
// them (replaced whole as devices end): a link on the way that the rule for
// shared folders refuses, or what the file or its folder allow; "" for
// nothing, or for a path that is written in place (a FIFO, /dev/null).
std::string ReplacePathRefusal(const std::string& path);
// A link on the way to path that the rule for shared folders refuses, or ""
// (also for a path that cannot be followed, left to the open to say why).
std::string LinkPathRefusal(const std::string& path);
// What stands in the way of making files safely in the folder: a link on
// the way that is refused, or who else may change what is in it.
std::string FolderPathRefusal(const std::string& path);
std::string ResultLine(const Device& device);
// The rows of --json; with waves, each with its device's "wave" last.
std::string JsonText(const std::vector<int>* waves);
// The summary: "30 devices: 27 ok, 2 refused, 1 unreachable in 4.2 s", then
// the devices not ok by outcome.
std::string SummaryLine(double seconds);
// The devices neither ok nor skipped, a line for each outcome in the order
// of the outcomes, at most ten named on it: "  refused: 10.0.0.13, 10.0.0.14",
// "  held: 10.0.0.1, ..., 10.0.0.10 and 5 more".
std::string NotOkText(const std::vector<Device>& devices);
// Where the run stands, for the live display's last line: "12 of 30 ended:
// 10 ok, 2 not ok; 8 running, 10 waiting; about 40.0 s left", the time left
// from the mean time per device so far.
std::string StandingLine(const std::vector<Device>& devices, int running, int jobs);
// The results files as devices end: ResultsStart before the first device
// (it rewrites them with every device pending), ResultsChanged when one has
// ended; ResultsDueMs says in how many milliseconds a rewrite is due (-1:
// none), ResultsRewrite makes it when due and gives what is to be said of
// it (a failure, once). WriteResults writes them at the end.
void ResultsStart();
void ResultsChanged();
int ResultsDueMs(double now);
std::string ResultsRewrite(double now);
int WriteResults();
int ExitStatus();
