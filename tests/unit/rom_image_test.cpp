#include "image/rom_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes a file of size bytes of 0xA5 filler with the signature placed at
// the given offset as far as the file reaches. The tail, when given, is what
// the file holds from the buffer's end on instead.
std::string MakeImage(const std::string& path, int size, int signatureAt,
                      const std::vector<unsigned char>& tail = {}) {
    std::vector<unsigned char> bytes(static_cast<size_t>(size), 0xA5);
    for (int i = 0; i < ROM_SIGNATURE_LENGTH; ++i) {
        if (signatureAt + i < size)
            bytes[static_cast<size_t>(signatureAt + i)] = ROM_SIGNATURE[i];
    }
    for (size_t i = 0; i < tail.size() && ROM_BUFFER_SIZE + i < bytes.size(); ++i)
        bytes[ROM_BUFFER_SIZE + i] = tail[i];
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

class LoadRomImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(RomImage, 0, sizeof RomImage);
        RomSize = 0;
        // Test processes run side by side, so each needs a file of its own.
        path_ = ::testing::TempDir() + "trelvo_rom_image_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                std::to_string(getpid()) + ".bin";
    }
    void TearDown() override {
        std::remove(path_.c_str());
    }

    int Load(std::string* output) {
        ::testing::internal::CaptureStdout();
        int result = LoadRomImage(path_.c_str());
        std::fflush(stdout);
        *output = ::testing::internal::GetCapturedStdout();
        return result;
    }

    std::string path_;
};

struct SizeCase {
    int size;
    int signatureAt;
    int result;
    int loaded;   // the count shown in the loading line
    int romSize;  // RomSize afterwards
};

const SizeCase kSizes[] = {
    {0, 0x37, 0, 0, 0},
    {55, 0x37, 0, 55, 256},
    {70, 0x37, 0, 70, 256},  // the signature begins but is cut off
    {71, 0x37, 1, 71, 256},
    {256, 0x37, 1, 256, 256},
    {257, 0x37, 1, 257, 512},
    {1000, 0x37, 1, 1000, 1024},
    {131072, 0x37, 1, 131072, 131072},
    // Past the buffer there is data: refused below, with the loading line.
    {131073, 0x37, 0, 131072, 131072},
    {200000, 0x37, 0, 131072, 131072},
    // An unsigned file is refused for that, however long it is.
    {200000, 0x38, 0, 131072, 131072},
    {256, 0x36, 0, 256, 256},   // one byte early
    {256, 0x38, 0, 256, 256},   // one byte late
    {256, 0x100, 0, 256, 256},  // elsewhere in the file
};

TEST_F(LoadRomImageTest, ReportsTheCountAndPadsToWholeBlocks) {
    for (const SizeCase& c : kSizes) {
        SetUp();
        MakeImage(path_, c.size, c.signatureAt);
        std::string output;
        int result = Load(&output);

        std::string expected = std::to_string(c.loaded) + " bytes loaded\n";
        if (!c.result && c.signatureAt != 0x37)
            expected += "Error: Invalid ROM image file\n";
        else if (!c.result && c.size > ROM_BUFFER_SIZE)
            expected += "Error: ROM image file is larger than 131072 bytes\n";
        else if (!c.result)
            expected += "Error: Invalid ROM image file\n";
        EXPECT_EQ(result, c.result) << "size " << c.size << ", signature at " << c.signatureAt;
        EXPECT_EQ(output, expected) << "size " << c.size;
        EXPECT_EQ(RomSize, c.romSize) << "size " << c.size;
    }
}

struct TailCase {
    const char* what;
    int size;
    std::vector<unsigned char> tail;  // the bytes from 131072 on, then as the last one
    int result;
};

// Erased flash reads as all 0x00 or all 0xFF: a file padded with one of them
// holds the whole image in its first 131072 bytes. Anything else past that
// would be lost.
const TailCase kTails[] = {
    {"one 0xFF", 131073, {0xFF}, 1},
    {"one 0x00", 131073, {0x00}, 1},
    {"0xFF padding to 1 MiB", 1 << 20, std::vector<unsigned char>((1 << 20) - 131072, 0xFF), 1},
    {"0x00 padding to 1 MiB", 1 << 20, std::vector<unsigned char>((1 << 20) - 131072, 0x00), 1},
    // A file longer than 16 MiB is refused however it ends, so that an
    // endless one is not read for ever.
    {"0x00 padding to 16 MiB", 16 << 20, std::vector<unsigned char>((16 << 20) - 131072, 0x00), 1},
    {"0x00 padding to one byte past 16 MiB", (16 << 20) + 1,
     std::vector<unsigned char>((16 << 20) + 1 - 131072, 0x00), 0},
    {"0xFF then 0x00", 131074, {0xFF, 0x00}, 0},
    {"0x00 then 0xFF", 131074, {0x00, 0xFF}, 0},
    {"one other byte", 131073, {0x01}, 0},
    {"padding with data in its last byte", 200000,
     [] {
         std::vector<unsigned char> tail(200000 - 131072, 0xFF);
         tail.back() = 0xFE;
         return tail;
     }(),
     0},
};

TEST_F(LoadRomImageTest, TakesOnlyErasedFlashPaddingPastTheBuffer) {
    for (const TailCase& c : kTails) {
        SetUp();
        MakeImage(path_, c.size, 0x37, c.tail);
        std::string output;
        int result = Load(&output);

        std::string expected = "131072 bytes loaded\n";
        if (!c.result)
            expected += "Error: ROM image file is larger than 131072 bytes\n";
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(output, expected) << c.what;
        EXPECT_EQ(RomSize, 131072) << c.what;
    }
}

TEST_F(LoadRomImageTest, LeavesZerosAfterTheFileUpToTheBlockEnd) {
    MakeImage(path_, 71, 0x37);
    std::string output;
    ASSERT_EQ(Load(&output), 1);
    EXPECT_EQ(RomImage[70], static_cast<unsigned char>(ROM_SIGNATURE[15]));
    for (int i = 71; i < 256; ++i)
        ASSERT_EQ(RomImage[i], 0) << "offset " << i;
}

TEST_F(LoadRomImageTest, MissingFileKeepsTheSizeAndQuotesTheName) {
    RomSize = 77;
    std::string output;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LoadRomImage("no such dir/missing.bin"), 0);
    EXPECT_EQ(LoadRomImage(""), 0);
    output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "'no such dir/missing.bin' file not found\n'' file not found\n");
    EXPECT_EQ(RomSize, 77);
}

// The first bytes of a process's own memory are never mapped, so a read there
// fails at once (EIO): a read error, which must not pass for an empty file.
TEST_F(LoadRomImageTest, RefusesAFileWhoseReadFails) {
    std::string output;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LoadRomImage("/proc/self/mem"), 0);
    output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "0 bytes loaded\nError: Cannot read ROM image file\n");
}

TEST(RomSignature, IsSixteenPrintableCharacters) {
    EXPECT_EQ(std::strlen(ROM_SIGNATURE), 16u);
    for (int i = 0; i < ROM_SIGNATURE_LENGTH; ++i) {
        EXPECT_TRUE(ROM_SIGNATURE[i] >= 0x20 && ROM_SIGNATURE[i] <= 0x7E);
    }
}

}  // namespace
