// Between waves: the times the options take, and what the check run after a
// wave says for the rest of the rollout. Pure functions of their arguments,
// so that the run (fleet/run.cpp) carries them out and knows no rule of its
// own.
//
// A time (--wave-pause, --wave-check-limit, --device-limit) is a number of
// seconds, whole or with a fraction ("90", "2.5"), or a whole or fractional
// number followed by one unit: s (seconds), m (minutes), h (hours), as in
// "30s", "10m", "2h". Nothing else is part of it: no blanks, no sign, no
// exponent.
//
// The check after a wave (--wave-check COMMAND) lets the next wave start only
// when it exits with status 0 within its limit; anything else holds every
// device not started, with a detail that says which wave's check it was
// and why, such as "not started: --wave-check exited 3 after wave 1".
#include <cmath>
#include <cstdio>
#include <string>

#include "fleet/fleet.h"

double WavePause = 0;
std::string WaveCheck;
int HasWaveCheck = 0;
double WaveCheckLimit = 600;
int WaveCheckFailed = 0;

namespace {

// The longest time any of the options takes, in seconds: eleven days and a
// half, far past any device or check, and well inside what a timer holds.
constexpr double TIME_MAX = 1e6;

}  // namespace

int ReadTime(const std::string& text, double* seconds) {
    std::string number = text;
    double unit = 1;
    if (!number.empty()) {
        char last = number.back();
        unit = last == 's' ? 1 : last == 'm' ? 60 : last == 'h' ? 3600 : 0;
        if (unit != 0)
            number.pop_back();
        else
            unit = 1;
    }
    std::size_t point = number.find('.');
    std::string whole = number.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    if ((whole.empty() && fraction.empty()) ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos ||
        (point != std::string::npos && fraction.empty()) || whole.size() > 7)
        return 0;
    double value = std::stod((whole.empty() ? "0" : whole) + "." + (fraction + "0")) * unit;
    if (value > TIME_MAX)
        return 0;
    *seconds = value;
    return 1;
}

std::string TimeText(double seconds) {
    char text[48];
    (void)std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::string RunTimeText(double seconds) {
    char text[64];
    long long whole = std::llround(seconds);
    if (seconds < 60)
        (void)std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (whole < 3600)
        (void)std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    else
        (void)std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600,
                            whole % 3600 / 60);
    return text;
}

std::string WaveCheckVerdict(int wave, const WaveCheckEnd& end, double limit) {
    std::string after = " after wave " + std::to_string(wave);
    if (end.notRun)
        return "not started: --wave-check could not be run" + after;
    if (end.overTime)
        return "not started: --wave-check took longer than " + TimeText(limit) + after;
    if (end.signalled)
        return "not started: --wave-check ended by signal " + std::to_string(end.status) + after;
    if (end.status != 0)
        return "not started: --wave-check exited " + std::to_string(end.status) + after;
    return "";
}

std::string BetweenWavesText(int waves, double pause, const std::string* check, double limit) {
    std::string text;
    int pauses = pause > 0 && waves > 1;
    if (pauses)
        text += "between waves: a pause of " + TimeText(pause) + "\n";
    if (check != nullptr)
        text += "after each wave" + std::string(pauses ? " and its pause" : "") +
                ": --wave-check '" + *check + "' (at most " + TimeText(limit) + ")\n";
    return text;
}
