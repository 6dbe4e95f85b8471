#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/state.h"

namespace {

struct ArgumentsCase {
    std::vector<std::string> arguments;  // after the program name
    const char* file;
    const char* address;
    const char* password;
    int fits;
};

const std::string kLong32(32, '1');
const std::string kBlanks = "1.2.3.4" + std::string(25, ' ');

const ArgumentsCase kCases[] = {
    {{"rom.bin"}, "rom.bin", "", "", 1},
    {{"rom.bin", "10.0.0.1"}, "rom.bin", "10.0.0.1", "", 1},
    {{"rom.bin", "10.0.0.1", "-Psecret"}, "rom.bin", "10.0.0.1", "secret", 1},
    {{"-psecret", "rom.bin", "10.0.0.1"}, "rom.bin", "10.0.0.1", "secret", 1},
    {{"rom.bin", "-Pfirst", "10.0.0.1", "-psecond"}, "rom.bin", "10.0.0.1", "second", 1},
    {{"-Ponly"}, "", "", "only", 1},
    // Three characters are the shortest password option.
    {{"rom.bin", "-Px"}, "rom.bin", "", "x", 1},
    {{"-px", "rom.bin"}, "rom.bin", "", "x", 1},
    // Two characters are no password option: they fill a positional slot.
    {{"-p", "-P"}, "-p", "-P", "", 1},
    {{"-x", "-y"}, "-x", "-y", "", 1},
    {{"a", "b", "c"}, "a", "b", "", 1},
    // An empty argument leaves its slot empty for the next one.
    {{"", "rom.bin", "", "10.0.0.1"}, "rom.bin", "10.0.0.1", "", 1},
    {{"rom.bin", "-P-P"}, "rom.bin", "", "-P", 1},
    // An address that does not fit the field takes the slot but is marked
    // as not fitting, even when its first 31 characters would pass.
    {{"rom.bin", kLong32, "9.9.9.9"}, "rom.bin", "1111111111111111111111111111111", "", 0},
    {{"rom.bin", kBlanks}, "rom.bin", "1.2.3.4                        ", "", 0},
    {{"rom.bin", std::string(31, '2')}, "rom.bin", "2222222222222222222222222222222", "", 1},
};

TEST(SortArguments, FillsFileAddressAndPassword) {
    for (const ArgumentsCase& c : kCases) {
        RomFileName.clear();
        Password.clear();
        std::memset(TargetAddress, 0, sizeof TargetAddress);
        std::vector<std::string> storage = c.arguments;
        std::vector<char*> argv{const_cast<char*>("trelvo")};
        for (std::string& argument : storage)
            argv.push_back(argument.data());

        int fits = SortArguments(static_cast<int>(argv.size()), argv.data());

        std::string label = "arguments:";
        for (const std::string& argument : c.arguments)
            label += " [" + argument + "]";
        EXPECT_EQ(RomFileName, c.file) << label;
        EXPECT_STREQ(TargetAddress, c.address) << label;
        EXPECT_EQ(Password, c.password) << label;
        EXPECT_EQ(fits, c.fits) << label;
    }
}

TEST(SortArguments, KeepsPasswordsOfAnyLength) {
    RomFileName.clear();
    Password.clear();
    std::memset(TargetAddress, 0, sizeof TargetAddress);
    std::string option = "-P" + std::string(4000, 'k');
    char* argv[] = {const_cast<char*>("trelvo"), option.data()};
    SortArguments(2, argv);
    EXPECT_EQ(Password, std::string(4000, 'k'));
}

// The password from TRELVO_PASSWORD when the command line holds no -P; a -P
// wins, also an empty environment value over nothing.
struct EnvironmentCase {
    std::vector<std::string> arguments;
    const char* environment;  // nullptr: not set
    const char* password;
};

const EnvironmentCase kEnvironmentCases[] = {
    {{"rom.bin", "10.0.0.1"}, "from-env", "from-env"},
    {{"rom.bin", "10.0.0.1", "-Pgiven"}, "from-env", "given"},
    {{"-Pgiven", "rom.bin"}, "", "given"},
    {{"rom.bin", "10.0.0.1"}, "", ""},
    {{"rom.bin", "10.0.0.1"}, nullptr, ""},
    // Two characters are no password option, so the environment's counts.
    {{"rom.bin", "-P"}, "from-env", "from-env"},
};

TEST(SortArguments, TakesThePasswordFromTheEnvironmentWithoutP) {
    for (const EnvironmentCase& c : kEnvironmentCases) {
        RomFileName.clear();
        Password.clear();
        std::memset(TargetAddress, 0, sizeof TargetAddress);
        if (c.environment != nullptr)
            setenv("TRELVO_PASSWORD", c.environment, 1);
        else
            unsetenv("TRELVO_PASSWORD");
        std::vector<std::string> storage = c.arguments;
        std::vector<char*> argv{const_cast<char*>("trelvo")};
        for (std::string& argument : storage)
            argv.push_back(argument.data());

        SortArguments(static_cast<int>(argv.size()), argv.data());

        EXPECT_EQ(Password, c.password) << (c.environment ? c.environment : "(unset)");
    }
    unsetenv("TRELVO_PASSWORD");
}

}  // namespace
