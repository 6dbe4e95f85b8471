// trelvo-fleet between waves: the times that the options take, and what the
// check after a wave says for the rest of the rollout.
#include <gtest/gtest.h>

#include <string>

#include "fleet/fleet.h"

namespace {

TEST(FleetBetween, Times) {
    struct Case {
        const char* text;
        double seconds;  // -1: refused
    };
    const Case cases[] = {
        {"0", 0},     {"90", 90},    {"2.5", 2.5},        {".5", 0.5},      {"30s", 30},
        {"10m", 600}, {"2h", 7200},  {"1.5m", 90},        {"1000000", 1e6}, {"1000001", -1},
        {"278h", -1}, {"", -1},      {"s", -1},           {".", -1},        {"5.", -1},
        {"-1", -1},   {"+1", -1},    {" 1", -1},          {"1 ", -1},       {"1e3", -1},
        {"0x10", -1}, {"nan", -1},   {"inf", -1},         {"10ms", -1},     {"10M", -1},
        {"1d", -1},   {"1.2.3", -1}, {"99999999999", -1},
    };
    for (const Case& c : cases) {
        double seconds = -7;
        int read = ReadTime(c.text, &seconds);
        EXPECT_EQ(read, c.seconds >= 0) << "'" << c.text << "'";
        EXPECT_DOUBLE_EQ(seconds, read ? c.seconds : -7) << "'" << c.text << "'";
    }
}

TEST(FleetBetween, RunTimes) {
    EXPECT_EQ(RunTimeText(0.04), "0.0 s");
    EXPECT_EQ(RunTimeText(4.25), "4.2 s");
    EXPECT_EQ(RunTimeText(59.94), "59.9 s");
    EXPECT_EQ(RunTimeText(187), "3 min 07 s");
    EXPECT_EQ(RunTimeText(3599.6), "1 h 00 min");
    EXPECT_EQ(RunTimeText(7500), "2 h 05 min");
}

TEST(FleetBetween, WaveCheckVerdict) {
    struct Case {
        WaveCheckEnd end;
        const char* why;  // "": the next wave starts
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, ""},
        {{0, 0, 0, 3}, "not started: --wave-check exited 3 after wave 2"},
        {{0, 0, 0, 255}, "not started: --wave-check exited 255 after wave 2"},
        // The shell's status for a command it could not find is an exit too.
        {{0, 0, 0, 127}, "not started: --wave-check exited 127 after wave 2"},
        {{0, 0, 1, 15}, "not started: --wave-check ended by signal 15 after wave 2"},
        // Ended for its time: the kill's signal is not the reason given.
        {{0, 1, 1, 9}, "not started: --wave-check took longer than 1.5 s after wave 2"},
        // Passing the limit holds even when it then exited 0.
        {{0, 1, 0, 0}, "not started: --wave-check took longer than 1.5 s after wave 2"},
        {{1, 0, 0, 0}, "not started: --wave-check could not be run after wave 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaveCheckVerdict(2, c.end, 1.5), c.why) << c.why;
    }
}

TEST(FleetBetween, CheckShowsThem) {
    std::string check = "ping -c1 $TRELVO_WAVE_OK";
    EXPECT_EQ(BetweenWavesText(3, 30, &check, 600),
              "between waves: a pause of 30 s\n"
              "after each wave and its pause: --wave-check 'ping -c1 $TRELVO_WAVE_OK' (at most "
              "600 s)\n");
    // One wave has nothing to pause before.
    EXPECT_EQ(BetweenWavesText(1, 30, nullptr, 600), "");
    EXPECT_EQ(BetweenWavesText(1, 30, &check, 2),
              "after each wave: --wave-check 'ping -c1 $TRELVO_WAVE_OK' (at most 2 s)\n");
    EXPECT_EQ(BetweenWavesText(2, 0, nullptr, 600), "");
}

}  // namespace
