// The rollout plan: which device goes in which wave, and whether a device may
// be started now or the rollout is held. Everything here is a function of
// the device table, the rollout's settings and the outcomes so far, so that
// the run carries the plan out and knows no rule of its own.
//
// The order of the start: the order given, except that the devices that the
// results of --only-failed show as tried and not ok start after all the
// others, in the order given among themselves, so that the canary of a
// retry is not a device known to fail. The results keep the order given.
//
// Waves (--waves LIST): comma-separated sizes, each that of its own wave, a
// count ("1") or a share of the devices to be updated ("10%", rounded up, at
// least 1); the last size repeats until every device has its wave. Skipped
// devices take no place in a wave. A wave starts once the one before it has
// ended.
//
// The failure limit (--max-failed N or N%, N% being that share of the
// devices to be updated, rounded down): once more than N devices have ended
// other than ok or skipped, no further device starts. So that the limit is
// passed by one device at most, whatever -j says, no more devices run at once
// than the failures still allowed plus one: N - failed + 1 (--max-failed 0
// is one device at a time).
//
// Between waves: a first wave (with --waves) that did not end all ok holds
// every later wave, whatever the limit says, since it is the canary that
// tells whether the image is good at all. The limit governs the waves after
// it, and the whole run without --waves; without a limit, any wave that did
// not end all ok holds the later ones.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fleet/fleet.h"

Rollout RolloutSettings;

namespace {

// A count, or a share when it ends in '%': 1 with *value and *share set, or 0.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the fields.
int ReadSize(const std::string& text, long low, int* value, int* share) {
    *share = !text.empty() && text.back() == '%';
    std::string digits = *share ? text.substr(0, text.size() - 1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    errno = 0;
    long number = std::strtol(digits.c_str(), nullptr, 10);
    long high = *share ? 100 : 1000000;
    if (errno != 0 || number < low || number > high)
        return 0;
    *value = static_cast<int>(number);
    return 1;
}

int Ended(const Device& device) {
    return device.outcome != OUTCOME_PENDING;
}

int EndedBadly(const Device& device) {
    return Ended(device) && device.outcome != OUTCOME_OK && device.outcome != OUTCOME_SKIPPED;
}

// The devices to be updated: all but the skipped ones.
int ToUpdate(const std::vector<Device>& devices) {
    return static_cast<int>(std::count_if(devices.begin(), devices.end(), [](const Device& device) {
        return device.outcome != OUTCOME_SKIPPED;
    }));
}

}  // namespace

int ReadWaves(const std::string& text, std::vector<WaveSize>* waves) {
    waves->clear();
    std::size_t at = 0;
    for (;;) {
        std::size_t comma = text.find(',', at);
        std::string word = text.substr(at, comma == std::string::npos ? comma : comma - at);
        WaveSize size;
        if (!ReadSize(word, 1, &size.value, &size.share))
            return 0;
        waves->push_back(size);
        if (comma == std::string::npos)
            return 1;
        at = comma + 1;
    }
}

int ReadMaxFailed(const std::string& text, Rollout* rollout) {
    return ReadSize(text, 0, &rollout->maxFailed, &rollout->maxFailedShare);
}

std::vector<std::size_t> PlanOrder(const std::vector<Device>& devices) {
    std::vector<std::size_t> order;
    for (int failedBefore : {0, 1}) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].failedBefore == failedBefore)
                order.push_back(i);
        }
    }
    return order;
}

int PlanWaves(const std::vector<Device>& devices, const Rollout& rollout, std::vector<int>* wave) {
    int updated = ToUpdate(devices);
    wave->assign(devices.size(), 0);
    int number = 0;
    int room = 0;  // places left in the wave being filled
    std::size_t sizeAt = 0;
    for (std::size_t i : PlanOrder(devices)) {
        if (devices[i].outcome == OUTCOME_SKIPPED)
            continue;
        if (room == 0) {
            ++number;
            if (rollout.waves.empty()) {
                room = updated;
            } else {
                const WaveSize& size = rollout.waves[sizeAt];
                if (sizeAt + 1 < rollout.waves.size())
                    ++sizeAt;
                room = size.share ? (updated * size.value + 99) / 100 : size.value;
                if (room < 1)
                    room = 1;
            }
        }
        (*wave)[i] = number;
        --room;
    }
    return number;
}

long FailuresAllowed(const std::vector<Device>& devices, const Rollout& rollout) {
    if (rollout.maxFailed < 0)
        return -1;
    return rollout.maxFailedShare ? static_cast<long>(rollout.maxFailed) * ToUpdate(devices) / 100
                                  : rollout.maxFailed;
}

PlanStep PlanNext(const std::vector<Device>& devices, const std::vector<int>& wave,
                  const Rollout& rollout) {
    PlanStep step;
    int failed = static_cast<int>(std::count_if(devices.begin(), devices.end(), EndedBadly));
    long allowed = FailuresAllowed(devices, rollout);
    if (allowed >= 0) {
        if (failed > allowed) {
            step.held = 1;
            step.byLimit = 1;
            step.why = "not started: " + std::to_string(failed) +
                       " failed, more than --max-failed " + std::to_string(rollout.maxFailed) +
                       (rollout.maxFailedShare ? "%" : "");
            return step;
        }
        step.most = static_cast<int>(allowed - failed + 1);
    }
    // The wave going on is the first with a device that has not ended.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (wave[i] > 0 && !Ended(devices[i]) && (step.wave == 0 || wave[i] < step.wave))
            step.wave = wave[i];
    }
    if (step.wave <= 1)
        return step;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (wave[i] > 0 && wave[i] < step.wave && (wave[i] == 1 || allowed < 0) &&
            EndedBadly(devices[i])) {
            step.held = 1;
            step.why = "not started: wave " + std::to_string(wave[i]) + " did not end all ok";
            step.wave = 0;
            return step;
        }
    }
    return step;
}

std::string PlanLimitText(const std::vector<Device>& devices, const Rollout& rollout, int jobs) {
    long allowed = FailuresAllowed(devices, rollout);
    long most = allowed + 1;
    if (allowed < 0 || most >= std::min(jobs, ToUpdate(devices)))
        return "";
    std::string limit = "--max-failed " + std::to_string(rollout.maxFailed);
    if (rollout.maxFailedShare)
        limit += "% (" + std::to_string(allowed) + " of " + std::to_string(ToUpdate(devices)) +
                 " devices)";
    return limit + ": at most " + std::to_string(most) + (most == 1 ? " device" : " devices") +
           " at once, not " + std::to_string(jobs) +
           " (-j), so that no more than one device fails past the limit";
}

std::string PlanText(const std::vector<Device>& devices, const std::vector<int>& wave, int waves) {
    std::string text;
    for (std::size_t i : PlanOrder(devices)) {
        const Device& device = devices[i];
        if (wave[i] == 0)
            text += device.address + "  skipped  " + device.detail + "\n";
        else
            text += device.address + "  wave " + std::to_string(wave[i]) + " of " +
                    std::to_string(waves) + "\n";
    }
    return text;
}
