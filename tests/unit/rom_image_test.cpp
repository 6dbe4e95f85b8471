#include "image/rom_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes a file of size bytes of 0xA5 filler with the signature placed at
// the given offset as far as the file reaches.
std::string MakeImage(const std::string& path, int size, int signatureAt) {
    std::vector<unsigned char> bytes(static_cast<size_t>(size), 0xA5);
    for (int i = 0; i < ROM_SIGNATURE_LENGTH; ++i) {
        if (signatureAt + i < size)
            bytes[static_cast<size_t>(signatureAt + i)] = ROM_SIGNATURE[i];
    }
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
    {200000, 0x37, 1, 131072, 131072},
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
        if (!c.result)
            expected += "Error: Invalid ROM image file\n";
        EXPECT_EQ(result, c.result) << "size " << c.size << ", signature at " << c.signatureAt;
        EXPECT_EQ(output, expected) << "size " << c.size;
        EXPECT_EQ(RomSize, c.romSize) << "size " << c.size;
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

TEST(RomSignature, IsSixteenPrintableCharacters) {
    EXPECT_EQ(std::strlen(ROM_SIGNATURE), 16u);
    for (int i = 0; i < ROM_SIGNATURE_LENGTH; ++i) {
        EXPECT_TRUE(ROM_SIGNATURE[i] >= 0x20 && ROM_SIGNATURE[i] <= 0x7E);
    }
}

}  // namespace
