// Running the devices: one trelvo process per device, at most Jobs at a
// time, all their output read in one loop, and the display of the run.
//
// Transcript (--log-dir DIR, one file DIR/ADDRESS.log per device), one
// message a line, each after the seconds since that device's trelvo was
// started; the progress line is written once for each percentage drawn (101
// lines at most), as the screen shows it then:
//
//   # trelvo-fleet: trelvo image.bin 10.0.0.1 (password in TRELVO_PASSWORD)
//     at 2027-01-04T20:15:02.431Z, image image.bin sha256 9f86d0...
//      0.002 Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11
//      0.002
//      0.003 65536 bytes loaded
//      0.011 Updating 10.0.0.1   0 %
//      ...
//      0.412 Update complete
//      0.412 Press any key to continue
//   # outcome ok 100 % 0.412 s: Update complete
//
// (the first line is one line in the file). The transcript is written as the
// device talks, so that it holds everything up to the moment even when
// trelvo-fleet is killed. A later run over the same folder adds its own
// after a blank line, so that the file tells the device's whole story.
//
// Between waves (--wave-pause, --wave-check): once every device of a wave
// has ended and the plan lets the next wave start, the run waits the pause,
// then runs the check, through the shell, with the wave's number, the number
// of waves and the addresses that ended ok in it in its environment; each
// line it writes is shown after "wave N check: " and kept, timed as a
// transcript is, in DIR/wave-N-check.log. After the last wave the check runs
// too (without the pause): one that does not pass makes the run not ok.
//
// Which device starts when is the rollout plan's (fleet/plan.cpp) to say;
// this loop carries it out. A flash, once started, is never cut short by
// trelvo-fleet's own end: only a second interrupt or --device-limit ends it.
//
// Every trelvo reads the image from one private copy of the bytes that the
// fleet read once and checked (ImageData), never from the user's file: a file
// copied over or renamed during a rollout would otherwise reach the later
// devices, half copied or under another sum than the one checked. The copy is
// removed once every trelvo has ended.
//
// The password is passed to trelvo in its environment, TRELVO_PASSWORD,
// which only the same user can read, never on its command line, which every
// user of the machine can; it is written nowhere. Each trelvo gets an
// environment of its own, made for its start; the run that checks the image
// gets no password at all.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fleet/fleet.h"
#include "platform/console.h"
#include "platform/process.h"

int Jobs = 8;
std::string ImagePath;
std::string Password;
std::string CsvPath;
std::string JsonPath;
std::string LogDir;
std::string ExpectText;
int HasExpect = 0;
double DeviceLimit = 600;
std::string TrelvoPath;
int CheckOnly = 0;
std::string ImageData;
long long ImageBytes = 0;
std::string ImageSha256;
std::string ImageCopy;
std::vector<Device> Devices;
int TranscriptsLost = 0;

namespace {

// How often the live display is redrawn, and the longest a wait for output
// lasts, so that time limits are looked at.
constexpr int REDRAW_MS = 100;
// trelvo writes a few bytes for every block it sends, so with many devices
// running some output is ready nearly all the time. The loop looks at it at
// most this often: what comes in between gathers in the terminals' buffers
// (a whole flash writes about 6 KiB), instead of the loop waking, and going
// through every device, for each block of each device. The 16 fleets of 16
// devices in the bench spent about four processors on that alone. A few
// devices wake it seldom enough, and the last ones of a wave are then seen
// to end at once.
constexpr int GATHER_MS = 10;
constexpr std::size_t GATHER_FROM = 8;
// How long the check of the image may take: trelvo only reads the file.
constexpr double PROBE_LIMIT = 60;

constexpr int KILLED_NOT = 0;
constexpr int KILLED_FOR_TIME = 1;
constexpr int KILLED_FOR_STOP = 2;

// What stopped the rollout first, and so names the devices never started.
constexpr int STOPPED_NOT = 0;
constexpr int STOPPED_BY_PLAN = 1;
constexpr int STOPPED_BY_REQUEST = 2;

struct Run {
    std::size_t device = 0;
    int child = -1;
    double started = 0;
    TrelvoOutput output;
    std::FILE* log = nullptr;
    int logLost = 0;  // its transcript could not be written whole, and was said so
    int killed = KILLED_NOT;
};

std::vector<Run> Running;
int Live = 0;
// The stop requests said so far: 1 once the first was, 2 once the second.
int Announced = 0;
// What the run does between waves, for the live display ("" while devices run).
std::string BetweenShown;
// Whether trelvo runs on a pseudo-terminal, which it writes each message to
// at once; on a pipe its progress comes only at its end.
int OnTerminal = 1;
int Rows = 24;
int LiveLinesShown = 0;

void Say(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

// The image as the user gave it, for the transcripts: a name that begins
// like a password option would be taken as one by trelvo.
std::string ImageShown() {
    if (ImagePath.size() >= 3 && ImagePath[0] == '-' &&
        (ImagePath[1] == 'p' || ImagePath[1] == 'P'))
        return "./" + ImagePath;
    return ImagePath;
}

// Every trelvo, the check run's too, reads the private copy of the bytes
// read once (a full path, which trelvo never takes for an option).
std::vector<std::string> TrelvoCommand(const Device& device) {
    return {TrelvoPath, ImageCopy, device.address};
}

// Set even when empty, so that a TRELVO_PASSWORD of the caller's own never
// reaches a device that the list gives another password.
std::vector<std::string> TrelvoEnvironment(const Device& device) {
    return {"TRELVO_PASSWORD=" + device.password};
}

// Back to column 0 first, and the line cleared: the terminal may have
// echoed ^C after the last live line.
void ClearLive() {
    if (LiveLinesShown > 0) {
        char move[32];
        (void)std::snprintf(move, sizeof move, "\r\x1b[%dA\x1b[J", LiveLinesShown);
        Say(move);
        LiveLinesShown = 0;
    }
}

void DrawLive(double now) {
    ClearLive();
    // The status line and the line the cursor rests on stay free.
    int room = Rows > 4 ? Rows - 3 : 1;
    int shown = 0;
    for (const Run& run : Running) {
        if (shown == room && Running.size() > static_cast<std::size_t>(room)) {
            Say("... and " + std::to_string(Running.size() - static_cast<std::size_t>(shown)) +
                " more\n");
            ++shown;
            break;
        }
        char line[128];
        const Device& device = Devices[run.device];
        std::string state =
            run.output.percent < 0 ? "starting" : std::to_string(run.output.percent) + " %";
        (void)std::snprintf(line, sizeof line, "%-15s %9s %8.1f s\n", device.address.c_str(),
                            state.c_str(), now - run.started);
        Say(line);
        ++shown;
    }
    if (!BetweenShown.empty()) {
        Say(BetweenShown + "\n");
        ++shown;
    }
    Say(StandingLine(Devices, static_cast<int>(Running.size()), Jobs) + "\n");
    LiveLinesShown = shown + 1;
    (void)std::fflush(stdout);
}

// A message of the run, on standard error, kept apart from the live lines.
void Notice(const std::string& text) {
    if (Live && LiveLinesShown == 0)
        Say("\r\x1b[J");
    if (Live)
        ClearLive();
    (void)std::fflush(stdout);
    (void)std::fputs(("trelvo-fleet: " + text + "\n").c_str(), stderr);
    (void)std::fflush(stderr);
}

std::string TranscriptPath(const Device& device) {
    return PathIn(LogDir, device.address + ".log");
}

// A transcript that cannot be opened or written (a full disk, a link in
// its place) is said once for its device and counted, and the rest of it
// goes unwritten; the device is updated all the same: a transcript is a
// record of the update, never a reason to leave a device as it is.
void LoseTranscript(Run* run, int error) {
    if (run->log != nullptr)
        (void)std::fclose(run->log);
    run->log = nullptr;
    if (run->logLost)
        return;
    run->logLost = 1;
    ++TranscriptsLost;
    Notice("cannot write the transcript " + TranscriptPath(Devices[run->device]) + ": " +
           std::strerror(error) + "; the device is updated all the same");
}

// Whether what was written to the transcript has reached its file.
void FlushTranscript(Run* run) {
    if (run->log != nullptr && (std::fflush(run->log) != 0 || std::ferror(run->log)))
        LoseTranscript(run, errno);
}

void Finish(Device* device, const Verdict& verdict, double seconds) {
    device->endedAt = WallClockText();
    // A device that ended before its trelvo could start was still tried then.
    if (device->startedAt.empty())
        device->startedAt = device->endedAt;
    device->outcome = verdict.outcome;
    device->percent = verdict.percent;
    device->detail = verdict.detail;
    device->closing = verdict.closing;
    device->seconds = seconds;
    ResultsChanged();
    if (Live)
        ClearLive();
    Say(ResultLine(*device));
    (void)std::fflush(stdout);
}

// Opens a transcript to add to: a file that holds an earlier run's gets a
// blank line first. *earlier says whether it held anything.
std::FILE* OpenTranscript(const std::string& path, int* earlier) {
    std::FILE* file = FileAppendNoFollow(path);
    *earlier = 0;
    if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0)
        *earlier = std::ftell(file) > 0;
    return file;
}

void TranscriptStart(std::FILE* file, int earlier, const std::string& first) {
    (void)std::fprintf(file, "%s# trelvo-fleet: %s at %s, image %s sha256 %s\n",
                       earlier ? "\n" : "", first.c_str(), WallClockText().c_str(),
                       ImagePath.c_str(), ImageSha256.c_str());
}

// Starts the device's trelvo. Returns 0 when the system has no room for one
// more process or file now while others run: the device waits for one of
// them to end, untouched.
int StartNext(std::size_t index) {
    Device& device = Devices[index];
    Run run;
    run.device = index;
    run.started = ClockSeconds();
    std::string path = TranscriptPath(device);
    int openError = 0;
    int earlier = 0;
    if (!LogDir.empty()) {
        // A link put in place of the transcript would have it written over
        // any file that the link names.
        run.log = OpenTranscript(path, &earlier);
        if (run.log == nullptr && (errno == EMFILE || errno == ENFILE) && !Running.empty())
            return 0;
        if (run.log == nullptr)
            openError = errno;
    }
    std::string why;
    run.child = ChildStart(TrelvoCommand(device), TrelvoEnvironment(device), OnTerminal, &why);
    if (run.child == CHILD_NO_ROOM && !Running.empty()) {
        // Nothing has been written yet: an earlier run's transcript stays as
        // it was, and one made now goes.
        if (run.log != nullptr) {
            (void)std::fclose(run.log);
            if (!earlier)
                (void)std::remove(path.c_str());
        }
        return 0;
    }
    if (run.log != nullptr) {
        std::string shown = TrelvoPath + " " + ImageShown() + " " + device.address;
        TranscriptStart(run.log, earlier,
                        shown + (device.password.empty() ? "" : " (password in TRELVO_PASSWORD)"));
    }
    device.started = 1;
    device.startedAt = WallClockText();
    // On record as started before it ends: should this program be killed
    // meanwhile, its trelvo goes on, and a record that showed the device as
    // never started would let --skip-updated take an earlier run's word for it.
    ResultsChanged();
    if (openError != 0)
        LoseTranscript(&run, openError);
    if (run.child < 0) {
        Verdict verdict;
        verdict.detail = why;
        if (run.log != nullptr) {
            (void)std::fprintf(run.log, "# %s\n", why.c_str());
            FlushTranscript(&run);
            std::FILE* log = run.log;
            run.log = nullptr;
            if (log != nullptr && std::fclose(log) != 0)
                LoseTranscript(&run, errno);
        }
        Finish(&device, verdict, 0);
        return 1;
    }
    Running.push_back(run);
    return 1;
}

// Reads what the run's trelvo has written; returns 1 once its output has ended.
int Drain(Run* run) {
    char buffer[4096];
    for (;;) {
        int got = ChildRead(run->child, buffer, sizeof buffer);
        if (got == 0)
            return 0;
        if (got < 0)
            return 1;
        std::vector<std::string> messages;
        OutputTake(&run->output, buffer, got, &messages);
        if (run->log != nullptr) {
            double at = ClockSeconds() - run->started;
            for (const std::string& message : messages) {
                std::string visible =
                    ConsoleVisibleText(message.data(), static_cast<int>(message.size()));
                (void)std::fprintf(run->log, "%8.3f %s\n", at, visible.c_str());
            }
            FlushTranscript(run);
        }
    }
}

void End(Run* run) {
    int signalled = 0;
    int status = 0;
    ChildFinish(run->child, &signalled, &status);
    double seconds = ClockSeconds() - run->started;
    Verdict verdict;
    if (run->killed == KILLED_FOR_TIME) {
        verdict.outcome = OUTCOME_TIMED_OUT;
        verdict.percent = run->output.percent;
        char detail[96];
        (void)std::snprintf(detail, sizeof detail, "not done within %g s (--device-limit)",
                            DeviceLimit);
        verdict.detail = detail;
    } else if (run->killed == KILLED_FOR_STOP) {
        verdict.outcome = OUTCOME_STOPPED;
        verdict.percent = run->output.percent;
        verdict.detail = "ended by a second interrupt";
    } else {
        verdict = JudgeOutput(run->output, signalled, status, HasExpect ? &ExpectText : nullptr);
    }
    Device& device = Devices[run->device];
    Finish(&device, verdict, seconds);
    if (run->log != nullptr) {
        std::string percent = device.percent < 0 ? "" : " " + std::to_string(device.percent) + " %";
        (void)std::fprintf(run->log, "# outcome %s%s %.3f s%s%s\n", OutcomeName(device.outcome),
                           percent.c_str(), device.seconds, device.detail.empty() ? "" : ": ",
                           device.detail.c_str());
        FlushTranscript(run);
        std::FILE* log = run->log;
        run->log = nullptr;
        if (log != nullptr && std::fclose(log) != 0)
            LoseTranscript(run, errno);
    }
}

}  // namespace

std::string DefaultTrelvo() {
    std::string beside = ProgramFolder() + ProgramFileName("trelvo");
    if (!ProgramFolder().empty() && ProgramExists(beside))
        return beside;
    return ProgramFileName("trelvo");
}

int ProbeImage() {
    // An address that trelvo refuses only once the image is loaded and
    // checked: it stops there, before any network activity.
    std::vector<std::string> command = {TrelvoPath, ImageCopy, "0.0.0.0"};
    std::string why;
    int child = ChildStart(command, {"TRELVO_PASSWORD"}, 0, &why);
    if (child < 0) {
        (void)std::fprintf(stderr, "trelvo-fleet: %s; give the trelvo program with --trelvo\n",
                           why.c_str());
        return 0;
    }
    TrelvoOutput output;
    std::vector<std::string> messages;
    double started = ClockSeconds();
    char buffer[4096];
    for (;;) {
        int got = ChildRead(child, buffer, sizeof buffer);
        if (got < 0)
            break;
        if (got > 0) {
            OutputTake(&output, buffer, got, &messages);
            continue;
        }
        if (StopRequests() > 0 || ClockSeconds() - started > PROBE_LIMIT) {
            ChildKill(child);
            if (StopRequests() > 0)
                (void)std::fputs("trelvo-fleet: interrupted while trelvo checked the image\n",
                                 stderr);
            else
                (void)std::fprintf(stderr,
                                   "trelvo-fleet: %s did not finish checking the image within "
                                   "%g s; check that --trelvo names a trelvo program\n",
                                   TrelvoPath.c_str(), PROBE_LIMIT);
            int signalled = 0;
            int status = 0;
            ChildFinish(child, &signalled, &status);
            return 0;
        }
        ChildrenWait(REDRAW_MS);
    }
    int signalled = 0;
    int status = 0;
    ChildFinish(child, &signalled, &status);
    Verdict verdict = JudgeOutput(output, signalled, status, nullptr);
    if (verdict.outcome == OUTCOME_ERROR && verdict.detail == "Invalid IP address")
        return 1;
    // An image message follows the loading line or stands in its place; any
    // other ending means the program is not a trelvo that can be used.
    const std::string& detail = verdict.detail;
    if (detail.compare(0, 7, "trelvo ") == 0 || !IsImageRefusal(detail)) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: %s does not answer as trelvo does: %s; give the "
                           "trelvo program with --trelvo\n",
                           TrelvoPath.c_str(), detail.c_str());
        return 0;
    }
    (void)std::fprintf(stderr,
                       "trelvo-fleet: %s: trelvo refuses the image: %s; give an image for "
                       "this product, whole\n",
                       ImagePath.c_str(), verdict.detail.c_str());
    return 0;
}

namespace {

void SayResultsTrouble(double now) {
    std::string trouble = ResultsRewrite(now);
    std::size_t at = 0;
    while (at < trouble.size()) {
        std::size_t end = trouble.find('\n', at);
        Notice(trouble.substr(at, end - at));
        at = end + 1;
    }
}

// The system ends the program now: the results as they stand, every device
// not ended as pending.
void EndNow() {
    (void)WriteResults();
    PrivateCopyRemove();
    EndingWritten();
    std::_Exit(1);
}

// The first stop request between waves: no wave starts after it.
void AnnounceBetween(int checking) {
    if (Announced >= 1)
        return;
    Announced = 1;
    Notice(checking ? "interrupted: no further wave is started; the --wave-check goes on "
                      "(interrupt again to end it)"
                    : "interrupted: no further wave is started");
}

void Redraw(double now, double* lastDraw) {
    if (Live && now - *lastDraw >= REDRAW_MS / 1000.0) {
        DrawLive(now);
        *lastDraw = now;
    }
}

// The pause after a wave; 0 when a stop request ended it.
int PauseAfter(int wave) {
    double end = ClockSeconds() + WavePause;
    double lastDraw = 0;
    for (;;) {
        if (SystemEnding())
            EndNow();
        if (StopRequests() > 0) {
            AnnounceBetween(0);
            return 0;
        }
        double now = ClockSeconds();
        if (now >= end)
            return 1;
        char text[96];
        (void)std::snprintf(text, sizeof text, "wave %d ended; the next starts in %.0f s", wave,
                            end - now + 0.499);
        BetweenShown = text;
        SayResultsTrouble(now);
        Redraw(now, &lastDraw);
        double left = (end - now) * 1000;
        ChildrenWait(left < REDRAW_MS ? static_cast<int>(left) + 1 : REDRAW_MS);
    }
}

// One line the check wrote, on the screen after the wave's number and in its
// log after the seconds since it started.
void CheckLine(int wave, const std::string& line, std::FILE* log, double at) {
    std::string visible = ConsoleVisibleText(line.data(), static_cast<int>(line.size()));
    if (Live)
        ClearLive();
    Say("wave " + std::to_string(wave) + " check: " + visible + "\n");
    (void)std::fflush(stdout);
    if (log != nullptr) {
        (void)std::fprintf(log, "%8.3f %s\n", at, visible.c_str());
        (void)std::fflush(log);
    }
}

// Runs --wave-check after the wave: "" when it passed, else why the devices
// not started are not; *interrupted when a stop request came meanwhile.
std::string CheckAfter(int wave, int waves, const std::vector<int>& waveOf, int* interrupted) {
    std::string ok;
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        if (waveOf[i] == wave && Devices[i].outcome == OUTCOME_OK)
            ok += (ok.empty() ? "" : " ") + Devices[i].address;
    }
    // The devices' password is no business of the check's.
    std::vector<std::string> environment = {"TRELVO_WAVE=" + std::to_string(wave),
                                            "TRELVO_WAVES=" + std::to_string(waves),
                                            "TRELVO_WAVE_OK=" + ok, "TRELVO_PASSWORD"};
    std::FILE* log = nullptr;
    std::string path = PathIn(LogDir, "wave-" + std::to_string(wave) + "-check.log");
    int pipeWritable = 0;
    if (!LogDir.empty() && FileIsPipe(path, &pipeWritable)) {
        // Opened to write, a FIFO would hold the run until something read it.
        // A record lost, as a device's transcript lost is.
        ++TranscriptsLost;
        Notice(path + " is a FIFO: the check's output is shown, not kept");
    } else if (!LogDir.empty()) {
        int earlier = 0;
        log = OpenTranscript(path, &earlier);
        if (log == nullptr) {
            ++TranscriptsLost;
            Notice("cannot write " + path + ": " + std::strerror(errno));
        } else {
            (void)std::fprintf(
                log, "%s# trelvo-fleet: --wave-check after wave %d of %d at %s: %s\n",
                earlier ? "\n" : "", wave, waves, WallClockText().c_str(), WaveCheck.c_str());
        }
    }
    WaveCheckEnd end;
    std::string why;
    double started = ClockSeconds();
    int child = ChildStartCommand(WaveCheck, environment, &why);
    std::string ending;
    if (child < 0) {
        end.notRun = 1;
        Notice("--wave-check: " + why);
        ending = why;
    } else {
        std::string line;
        int killed = 0;
        double lastDraw = 0;
        char buffer[4096];
        for (;;) {
            if (SystemEnding())
                EndNow();
            int requests = StopRequests();
            if (requests >= 1)
                AnnounceBetween(1);
            if (requests >= 2 && Announced == 1) {
                Announced = 2;
                Notice("ending the --wave-check");
                ChildKill(child);
                killed = 1;
            }
            int got = ChildRead(child, buffer, sizeof buffer);
            double now = ClockSeconds();
            if (got < 0)
                break;
            for (int i = 0; i < got; ++i) {
                // A line that never ends is shown in pieces all the same.
                if (buffer[i] == '\n' || line.size() >= sizeof buffer) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    CheckLine(wave, line, log, now - started);
                    line.clear();
                    if (buffer[i] == '\n')
                        continue;
                }
                line += buffer[i];
            }
            // Looked at whatever came: a check whose output never pauses is
            // held to its limit too.
            if (!killed && now - started > WaveCheckLimit) {
                ChildKill(child);
                killed = 1;
                end.overTime = 1;
            }
            if (got > 0)
                continue;
            char text[96];
            (void)std::snprintf(text, sizeof text, "wave %d: --wave-check running, %.0f s", wave,
                                now - started);
            BetweenShown = text;
            SayResultsTrouble(now);
            Redraw(now, &lastDraw);
            ChildrenWait(REDRAW_MS);
        }
        if (!line.empty())
            CheckLine(wave, line, log, ClockSeconds() - started);
        ChildFinish(child, &end.signalled, &end.status);
        ending = end.overTime ? "ended after " + TimeText(WaveCheckLimit) + " (--wave-check-limit)"
                 : Announced == 2 ? "ended by a second interrupt"
                 : end.signalled  ? "ended by signal " + std::to_string(end.status)
                                  : "exit status " + std::to_string(end.status);
    }
    BetweenShown.clear();
    *interrupted = StopRequests() > 0;
    if (log != nullptr) {
        (void)std::fprintf(log, "# %s, %.3f s\n", ending.c_str(), ClockSeconds() - started);
        (void)std::fclose(log);
    }
    return WaveCheckVerdict(wave, end, WaveCheckLimit);
}

// Between waves, once the wave has ended and the plan lets the next start:
// the pause, then the check. The results of what happened before it: the
// detail for every device not started in *why, or *stopped for a stop request.
void BetweenWaves(int wave, int waves, const std::vector<int>& waveOf, std::string* why,
                  int* stopped) {
    why->clear();
    *stopped = 0;
    if (WavePause > 0 && wave < waves && !PauseAfter(wave)) {
        *stopped = 1;
        return;
    }
    BetweenShown.clear();
    if (HasWaveCheck)
        *why = CheckAfter(wave, waves, waveOf, stopped);
}

}  // namespace

void RunDevices() {
    Live = OutputIsLiveTerminal(&Rows);
    std::string why;
    if (!TerminalsAvailable(&why)) {
        OnTerminal = 0;
        Notice(why + "; trelvo runs on pipes, so each device's progress shows when it ends");
    }
    std::vector<int> wave;
    int waves = PlanWaves(Devices, RolloutSettings, &wave);
    for (const Device& device : Devices) {
        if (device.outcome == OUTCOME_SKIPPED)
            Say(ResultLine(device));
    }
    ResultsStart();
    SayResultsTrouble(ClockSeconds());
    double runStarted = ClockSeconds();
    std::vector<std::size_t> order = PlanOrder(Devices);
    std::size_t next = 0;  // the first device in order of the start not started yet
    int waveShown = 0;
    int between = 0;  // the last wave whose pause and check are over
    int stoppedBy = STOPPED_NOT;
    std::string heldWhy;
    int heldByLimit = 0;
    double lastDraw = 0;
    double lastLook = 0;
    for (;;) {
        if (SystemEnding())
            EndNow();
        int requests = StopRequests();
        if (requests >= 1 && Announced == 0) {
            Announced = 1;
            Notice("interrupted: no further device is started; " + std::to_string(Running.size()) +
                   " running go on (interrupt again to stop them)");
        }
        if (requests >= 2 && Announced == 1) {
            Announced = 2;
            Notice("stopping " + std::to_string(Running.size()) + " running");
            for (Run& run : Running) {
                if (run.killed == KILLED_NOT) {
                    run.killed = KILLED_FOR_STOP;
                    ChildKill(run.child);
                }
            }
        }
        if (requests > 0 && stoppedBy == STOPPED_NOT)
            stoppedBy = STOPPED_BY_REQUEST;
        PlanStep step;
        for (;;) {
            while (next < order.size() && (Devices[order[next]].started ||
                                           Devices[order[next]].outcome != OUTCOME_PENDING))
                ++next;
            step = PlanNext(Devices, wave, RolloutSettings);
            if (step.held && stoppedBy == STOPPED_NOT) {
                stoppedBy = STOPPED_BY_PLAN;
                heldWhy = step.why;
                heldByLimit = step.byLimit;
            }
            if (stoppedBy != STOPPED_NOT || Running.size() >= static_cast<std::size_t>(Jobs) ||
                (step.most >= 0 && Running.size() >= static_cast<std::size_t>(step.most)) ||
                next >= order.size() || wave[order[next]] != step.wave)
                break;
            // Every device of the waves before has ended, so none runs now.
            if (between < step.wave - 1) {
                between = step.wave - 1;
                int stopped = 0;
                BetweenWaves(between, waves, wave, &heldWhy, &stopped);
                if (stopped)
                    stoppedBy = STOPPED_BY_REQUEST;
                else if (!heldWhy.empty())
                    stoppedBy = STOPPED_BY_PLAN;
                continue;
            }
            if (!RolloutSettings.waves.empty() && waveShown != step.wave) {
                waveShown = step.wave;
                long count = std::count(wave.begin(), wave.end(), step.wave);
                if (Live)
                    ClearLive();
                Say("wave " + std::to_string(step.wave) + " of " + std::to_string(waves) + ": " +
                    std::to_string(count) + (count == 1 ? " device\n" : " devices\n"));
                (void)std::fflush(stdout);
            }
            // No room for one more process or file now: the device waits,
            // untouched, for a running one to end.
            if (!StartNext(order[next]))
                break;
        }
        if (Running.empty() && stoppedBy == STOPPED_NOT && step.wave == 0 && HasWaveCheck &&
            between < waves) {
            // The last wave is checked too; with no device left to hold, a
            // check that does not pass makes the run not ok.
            between = waves;
            int stopped = 0;
            std::string verdict = CheckAfter(waves, waves, wave, &stopped);
            if (!verdict.empty()) {
                WaveCheckFailed = 1;
                Notice(verdict.substr(verdict.find("--wave-check")) +
                       ", the last: the run is not ok");
            }
        }
        if (Running.empty() && (stoppedBy != STOPPED_NOT || step.wave == 0))
            break;

        double sinceLook = ClockSeconds() - lastLook;
        if (sinceLook < GATHER_MS / 1000.0 && Running.size() >= GATHER_FROM)
            ChildrenPause(GATHER_MS - static_cast<int>(sinceLook * 1000));
        int due = ResultsDueMs(ClockSeconds());
        ChildrenWait(due >= 0 && due < REDRAW_MS ? due : REDRAW_MS);
        lastLook = ClockSeconds();
        double now = ClockSeconds();
        for (std::size_t i = 0; i < Running.size();) {
            Run& run = Running[i];
            if (Drain(&run)) {
                End(&run);
                Running.erase(Running.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (run.killed == KILLED_NOT && now - run.started > DeviceLimit) {
                run.killed = KILLED_FOR_TIME;
                ChildKill(run.child);
            }
            ++i;
        }
        SayResultsTrouble(now);
        Redraw(now, &lastDraw);
    }
    // A stop request in the last wave leaves every device started, and the
    // check after it not run: a check that was not run did not pass.
    if (HasWaveCheck && between < waves && stoppedBy == STOPPED_BY_REQUEST &&
        std::none_of(Devices.begin(), Devices.end(),
                     [](const Device& device) { return device.outcome == OUTCOME_PENDING; })) {
        WaveCheckFailed = 1;
        Notice("--wave-check not run after wave " + std::to_string(waves) +
               ", the last (interrupted): the run is not ok");
    }
    int held = 0;
    for (Device& device : Devices) {
        if (device.outcome == OUTCOME_PENDING) {
            device.outcome = stoppedBy == STOPPED_BY_PLAN ? OUTCOME_HELD : OUTCOME_STOPPED;
            device.detail = stoppedBy == STOPPED_BY_PLAN ? heldWhy : "not started: interrupted";
            held += stoppedBy == STOPPED_BY_PLAN;
            Say(ResultLine(device));
        }
    }
    if (Live)
        ClearLive();
    Say(SummaryLine(ClockSeconds() - runStarted));
    if (heldByLimit && held > 0)
        Say("The failure limit stopped the rollout: " + heldWhy.substr(heldWhy.find(": ") + 2) +
            "; " + std::to_string(held) + (held == 1 ? " device" : " devices") + " not started.\n");
    (void)std::fflush(stdout);
}
