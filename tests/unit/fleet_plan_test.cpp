// trelvo-fleet's rollout plan: the waves the devices fall in, and what the
// outcomes so far allow, as tables of device tables written one letter per
// device: '.' not started, 'r' running, 'o' ok, 'f' failed, 's' skipped, 'x'
// not started, failed in the earlier run of --only-failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

std::vector<Device> Table(const std::string& letters) {
    std::vector<Device> devices;
    for (char letter : letters) {
        Device device;
        device.address = "10.0.0." + std::to_string(devices.size() + 1);
        device.started = letter != '.' && letter != 's' && letter != 'x';
        device.failedBefore = letter == 'x';
        device.outcome = letter == 'o'   ? OUTCOME_OK
                         : letter == 'f' ? OUTCOME_FAILED
                         : letter == 's' ? OUTCOME_SKIPPED
                                         : OUTCOME_PENDING;
        if (letter == 's')
            device.detail = "ok in run1.csv";
        devices.push_back(device);
    }
    return devices;
}

// The settings from --waves and --max-failed as typed ("" for not given).
Rollout Settings(const char* waves, const char* maxFailed) {
    Rollout rollout;
    if (*waves != '\0') {
        EXPECT_TRUE(ReadWaves(waves, &rollout.waves)) << waves;
    }
    if (*maxFailed != '\0') {
        EXPECT_TRUE(ReadMaxFailed(maxFailed, &rollout)) << maxFailed;
    }
    return rollout;
}

std::string Digits(const std::vector<int>& wave) {
    std::string text;
    for (int number : wave)
        text += std::to_string(number) + " ";
    return text;
}

TEST(FleetPlan, OptionValues) {
    struct Case {
        const char* text;
        int waves;      // ReadWaves accepts it
        int maxFailed;  // ReadMaxFailed accepts it
    };
    const Case cases[] = {
        {"1", 1, 1},           {"1,10%,100%", 1, 0}, {"100%", 1, 1}, {"0", 0, 1},
        {"0%", 0, 1},          {"101%", 0, 0},       {"", 0, 0},     {"1,", 0, 0},
        {",1", 0, 0},          {"1,,2", 0, 0},       {"-1", 0, 0},   {"1.5", 0, 0},
        {"x", 0, 0},           {"10%%", 0, 0},       {"%", 0, 0},    {" 1", 0, 0},
        {"99999999999", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<WaveSize> waves;
        Rollout rollout;
        EXPECT_EQ(ReadWaves(c.text, &waves), c.waves);
        EXPECT_EQ(ReadMaxFailed(c.text, &rollout), c.maxFailed);
    }
    Rollout rollout;
    ASSERT_TRUE(ReadMaxFailed("10%", &rollout));
    EXPECT_EQ(rollout.maxFailed, 10);
    EXPECT_EQ(rollout.maxFailedShare, 1);
}

TEST(FleetPlan, Waves) {
    struct Case {
        const char* devices;
        const char* waves;
        int count;
        const char* wave;  // each device's wave
    };
    const Case cases[] = {
        // No --waves: one wave of every device to be updated.
        {"....", "", 1, "1 1 1 1 "},
        // The last size repeats until every device has its wave.
        {"............", "1,5", 4, "1 2 2 2 2 2 3 3 3 3 3 4 "},
        // Shares round up, of the devices to be updated.
        {"....................", "1,10%,100%", 3, "1 2 2 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 "},
        {"...............", "1,10%", 8, "1 2 2 3 3 4 4 5 5 6 6 7 7 8 8 "},
        {"...", "10%", 3, "1 2 3 "},
        // A skipped device takes no place in a wave.
        {"s..s..", "1,50%", 3, "0 1 2 0 2 3 "},
        {"ss", "1", 0, "0 0 "},
        // A retry starts with the devices not known to fail, the order
        // given kept within each group.
        {"x..x..", "1,2", 4, "3 1 2 4 2 3 "},
        {"xs.x", "1", 3, "2 0 1 3 "},
        {".", "5,10", 1, "1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.devices) + " --waves " + c.waves);
        std::vector<int> wave;
        EXPECT_EQ(PlanWaves(Table(c.devices), Settings(c.waves, ""), &wave), c.count);
        EXPECT_EQ(Digits(wave), c.wave);
    }
}

TEST(FleetPlan, WhatMayStart) {
    struct Case {
        const char* devices;
        const char* waves;
        const char* maxFailed;
        int wave;          // whose devices may start
        int most;          // how many may run at once; -1: as -j says
        const char* held;  // the detail of the devices held, or nullptr
    };
    const char* const canary = "not started: wave 1 did not end all ok";
    const Case cases[] = {
        // Today's run: every device at once, whatever fails.
        {"fff.", "", "", 1, -1, nullptr},
        {"oof", "", "", 0, -1, nullptr},
        // A wave starts once the one before has ended, all ok.
        {"r...", "1,3", "", 1, -1, nullptr},
        {"o...", "1,3", "", 2, -1, nullptr},
        {"or..", "1,3", "", 2, -1, nullptr},
        {"ooooo.", "1,3", "", 3, -1, nullptr},
        {"sso...", "1,3", "", 2, -1, nullptr},
        // A wave that did not end all ok holds the rest...
        {"f...", "1,3", "", 0, -1, canary},
        {"ofo...", "1,2", "", 0, -1, "not started: wave 2 did not end all ok"},
        // ...but not the rest of its own wave.
        {"f...", "2,2", "", 1, -1, nullptr},
        // The canary counts whatever the limit says; the limit governs the
        // waves after it.
        {"f...", "1,3", "1", 0, -1, canary},
        {"f...", "1,3", "50%", 0, -1, canary},
        {"ofo...", "1,2", "1", 3, 1, nullptr},
        {"ff..", "1,3", "1", 0, -1, "not started: 2 failed, more than --max-failed 1"},
        {"f...", "", "0", 0, -1, "not started: 1 failed, more than --max-failed 0"},
        // At most the failures still allowed plus one run at once.
        {"ssr.", "", "0", 1, 1, nullptr},
        {"....", "", "2", 1, 3, nullptr},
        {"fr..", "", "2", 1, 2, nullptr},
        {"ffr.", "", "2", 1, 1, nullptr},
        // A share counts the devices to be updated, rounded down: 10% of 10
        // allows 1 failure, 10% of 19 too, 49% of 2 none.
        {"f.........", "", "10%", 1, 1, nullptr},
        {"ff........", "", "10%", 0, -1, "not started: 2 failed, more than --max-failed 10%"},
        {"...................", "", "10%", 1, 2, nullptr},
        {"ssssssssssf.", "", "49%", 0, -1, "not started: 1 failed, more than --max-failed 49%"},
        {"f...", "", "100%", 1, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.devices) + " --waves '" + c.waves + "' --max-failed '" +
                     c.maxFailed + "'");
        Rollout rollout = Settings(c.waves, c.maxFailed);
        std::vector<Device> devices = Table(c.devices);
        std::vector<int> wave;
        (void)PlanWaves(devices, rollout, &wave);
        PlanStep step = PlanNext(devices, wave, rollout);
        EXPECT_EQ(step.wave, c.wave);
        EXPECT_EQ(step.held, c.held != nullptr);
        EXPECT_EQ(step.why, c.held != nullptr ? c.held : "");
        if (c.held == nullptr) {
            EXPECT_EQ(step.most, c.most);
        }
    }
}

// The line that says when the limit runs fewer devices at once than -j.
TEST(FleetPlan, LimitText) {
    struct Case {
        const char* devices;
        const char* maxFailed;
        int jobs;
        const char* text;
    };
    const Case cases[] = {
        {"....................", "2", 8,
         "--max-failed 2: at most 3 devices at once, not 8 (-j), so that no more than one device "
         "fails past the limit"},
        {"....................", "0", 8,
         "--max-failed 0: at most 1 device at once, not 8 (-j), so that no more than one device "
         "fails past the limit"},
        {"....................", "10%", 8,
         "--max-failed 10% (2 of 20 devices): at most 3 devices at once, not 8 (-j), so that no "
         "more than one device fails past the limit"},
        // Nothing to say: the limit allows -j, or as many as there are.
        {"....................", "7", 8, ""},
        {"...", "2", 8, ""},
        {"....................", "", 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.devices) + " --max-failed '" + c.maxFailed + "'");
        EXPECT_EQ(PlanLimitText(Table(c.devices), Settings("", c.maxFailed), c.jobs), c.text);
    }
}

TEST(FleetPlan, CheckShowsThePlan) {
    std::vector<Device> devices = Table(".s..");
    Rollout rollout = Settings("1,50%", "");
    std::vector<int> wave;
    int waves = PlanWaves(devices, rollout, &wave);
    EXPECT_EQ(PlanText(devices, wave, waves),
              "10.0.0.1  wave 1 of 2\n"
              "10.0.0.2  skipped  ok in run1.csv\n"
              "10.0.0.3  wave 2 of 2\n"
              "10.0.0.4  wave 2 of 2\n");
    // In the order of the start.
    devices = Table("x.s.");
    waves = PlanWaves(devices, rollout, &wave);
    EXPECT_EQ(PlanText(devices, wave, waves),
              "10.0.0.2  wave 1 of 2\n"
              "10.0.0.3  skipped  ok in run1.csv\n"
              "10.0.0.4  wave 2 of 2\n"
              "10.0.0.1  wave 2 of 2\n");
}

}  // namespace
