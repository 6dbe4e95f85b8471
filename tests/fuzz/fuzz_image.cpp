// LoadRomImage on files of any contents and size up to 200000 bytes.
//
// Input: three bytes of file size (little-endian, taken modulo 200001), one
// byte of flags (bit 0: the signature is written at its offset, so that the
// accepting path is reached at once; bit 1: a file that does not exist is
// named instead), then the contents, repeated as often as the size needs.
//
// Each load is held against the rules: the count shown is the bytes read, at
// most 131072; RomSize is that count rounded up to whole blocks; the file's
// bytes stand at the start of RomImage with zeros after them; the image is
// refused exactly when the 16 bytes at 0x37 differ from the signature, or
// when anything but one filler of erased flash (all 0x00 or all 0xFF)
// follows the first 131072 bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/rom_image.h"
#include "tests/fuzz/fake_platform.h"

namespace {

constexpr std::size_t MAX_FILE_SIZE = 200000;

[[noreturn]] void Fault(const char* what, std::size_t size, const std::string& printed) {
    std::fprintf(stderr, "image of %zu bytes: %s\nprinted: %s\n", size, what, printed.c_str());
    std::abort();
}

// One file for the whole process, rewritten for every input.
const std::string& ImagePath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern =
            std::string(folder != nullptr ? folder : "/tmp") + "/fuzz_image_XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
        return pattern;
    }();
    return path;
}

void RemoveImage() {
    std::remove(ImagePath().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ImagePath();
    std::atexit(RemoveImage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Script input(data, size);
    std::size_t fileSize = input.Byte();
    fileSize |= input.Byte() << 8;
    fileSize |= input.Byte() << 16;
    fileSize %= MAX_FILE_SIZE + 1;
    unsigned flags = input.Byte();
    std::vector<std::uint8_t> pattern = input.Bytes(size);

    std::vector<std::uint8_t> contents(fileSize, 0);
    if (!pattern.empty() && fileSize > 0) {
        std::size_t filled = pattern.size() < fileSize ? pattern.size() : fileSize;
        std::memcpy(contents.data(), pattern.data(), filled);
        while (filled < fileSize) {
            std::size_t more = filled < fileSize - filled ? filled : fileSize - filled;
            std::memcpy(contents.data() + filled, contents.data(), more);
            filled += more;
        }
    }
    if (flags & 1) {
        for (std::size_t i = 0; i < ROM_SIGNATURE_LENGTH && ROM_SIGNATURE_OFFSET + i < fileSize;
             ++i) {
            contents[ROM_SIGNATURE_OFFSET + i] = static_cast<std::uint8_t>(ROM_SIGNATURE[i]);
        }
    }

    std::memset(RomImage, 0, sizeof RomImage);
    const std::int32_t kUnset = -12345;
    RomSize = kUnset;

    if (flags & 2) {
        std::string missing = ImagePath() + ".missing";
        int result = LoadRomImage(missing.c_str());
        std::string printed = fake::TakeOutput();
        if (result != 0 || printed != "'" + missing + "' file not found\n" || RomSize != kUnset) {
            Fault("a missing file was not reported as such", fileSize, printed);
        }
        return 0;
    }

    std::FILE* file = std::fopen(ImagePath().c_str(), "wb");
    if (file == nullptr ||
        (fileSize > 0 && std::fwrite(contents.data(), 1, fileSize, file) != fileSize) ||
        std::fclose(file) != 0) {
        std::perror("writing the image file");
        std::abort();
    }

    int result = LoadRomImage(ImagePath().c_str());
    std::string printed = fake::TakeOutput();

    std::size_t loaded = fileSize < ROM_BUFFER_SIZE ? fileSize : ROM_BUFFER_SIZE;
    std::size_t rounded = (loaded + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE;
    unsigned char area[ROM_SIGNATURE_LENGTH] = {};
    for (std::size_t i = 0; i < ROM_SIGNATURE_LENGTH && ROM_SIGNATURE_OFFSET + i < loaded; ++i) {
        area[i] = contents[ROM_SIGNATURE_OFFSET + i];
    }
    bool signature = std::memcmp(area, ROM_SIGNATURE, ROM_SIGNATURE_LENGTH) == 0;
    // Past the buffer only one filler of erased flash, 0x00 or 0xFF, may follow.
    bool padding = true;
    for (std::size_t i = ROM_BUFFER_SIZE; i < fileSize; ++i) {
        padding = padding && (contents[i] == 0x00 || contents[i] == 0xFF) &&
                  contents[i] == contents[ROM_BUFFER_SIZE];
    }
    bool valid = signature && padding;

    std::string expected = std::to_string(loaded) + " bytes loaded\n";
    if (!signature)
        expected += "Error: Invalid ROM image file\n";
    else if (!padding)
        expected += "Error: ROM image file is larger than 131072 bytes\n";
    if (printed != expected || result != (valid ? 1 : 0))
        Fault("wrong messages", fileSize, printed);
    if (RomSize != static_cast<std::int32_t>(rounded))
        Fault("wrong RomSize", fileSize, printed);
    if (loaded > 0 && std::memcmp(RomImage, contents.data(), loaded) != 0) {
        Fault("the image differs from the file", fileSize, printed);
    }
    static const unsigned char kZeros[ROM_BUFFER_SIZE] = {};
    if (std::memcmp(RomImage + loaded, kZeros, ROM_BUFFER_SIZE - loaded) != 0) {
        Fault("bytes past the file are not zero", fileSize, printed);
    }
    return 0;
}
