#include "image/rom_image.h"

#include <cstddef>
#include <cstring>

#include "platform/console.h"
#include "platform/file.h"
#include "rom_signature.h"

const char ROM_SIGNATURE[ROM_SIGNATURE_LENGTH + 1] = TRELVO_ROM_SIGNATURE_TEXT;

unsigned char RomImage[ROM_BUFFER_SIZE];
std::int32_t RomSize;

namespace {

// What the file holds past the buffer's worth.
enum RomTail {
    TAIL_PADDING,     // nothing, or one filler value of erased flash throughout
    TAIL_DATA,        // anything else: the image does not fit the buffer
    TAIL_READ_ERROR,  // reading on failed before the end of the file
};

constexpr std::size_t TAIL_CHUNK_SIZE = 4096;

// No image comes near this size. A file that goes on past it, such as a pipe
// fed from an endless source, is refused as too large instead of being read
// for ever.
constexpr std::size_t ROM_FILE_LIMIT = std::size_t{16} << 20;

// Reads the file to its end, or to ROM_FILE_LIMIT. Erased flash reads as all
// 0x00 or all 0xFF, and images are often padded to the size of the flash with
// one of the two; such a file still holds the whole image in its first
// ROM_BUFFER_SIZE bytes. Two different fillers, or any other byte, is data
// that would be lost.
RomTail ExamineRomTail(PlatformFile* file) {
    unsigned char chunk[TAIL_CHUNK_SIZE];
    int filler = -1;
    std::size_t left = ROM_FILE_LIMIT - ROM_BUFFER_SIZE;
    for (;;) {
        // At the limit one byte more is asked for: it tells that the file
        // goes on past it.
        std::size_t wanted = left < sizeof chunk ? left + 1 : sizeof chunk;
        std::size_t count = FileRead(file, chunk, wanted);
        if (count > left)
            return TAIL_DATA;
        left -= count;
        for (std::size_t i = 0; i < count; ++i) {
            if (filler < 0 && (chunk[i] == 0x00 || chunk[i] == 0xFF))
                filler = chunk[i];
            if (chunk[i] != filler)
                return TAIL_DATA;
        }
        if (count < wanted)
            return FileFailed(file) ? TAIL_READ_ERROR : TAIL_PADDING;
    }
}

}  // namespace

int LoadRomImage(const char* name) {
    PlatformFile* file = FileOpenRead(name);
    if (file == nullptr) {
        ConsolePrint("'%s' file not found\n", name);
        return 0;
    }
    RomSize = static_cast<std::int32_t>(FileRead(file, RomImage, ROM_BUFFER_SIZE));
    ConsolePrint("%d bytes loaded\n", static_cast<int>(RomSize));

    // A file too short to reach the signature leaves zeros there, and the
    // signature holds no zero byte, so such a file is refused here too.
    bool hasSignature =
        std::memcmp(RomImage + ROM_SIGNATURE_OFFSET, ROM_SIGNATURE, ROM_SIGNATURE_LENGTH) == 0;
    // Only an image that would be flashed is read to its end: an endless
    // source such as a device file carries no signature and is not read on.
    RomTail tail = TAIL_PADDING;
    if (FileFailed(file))
        tail = TAIL_READ_ERROR;
    else if (hasSignature && RomSize == ROM_BUFFER_SIZE)
        tail = ExamineRomTail(file);
    FileClose(file);

    // Round up to whole blocks; the mask keeps the result within the buffer.
    RomSize = (RomSize + BLOCK_SIZE - 1) & 0xFFF00;

    // The bytes read before a failure are only part of the image; flashed,
    // they would leave the device with a truncated firmware.
    if (tail == TAIL_READ_ERROR) {
        ConsolePrint("Error: Cannot read ROM image file\n");
        return 0;
    }
    if (!hasSignature) {
        ConsolePrint("Error: Invalid ROM image file\n");
        return 0;
    }
    if (tail == TAIL_DATA) {
        ConsolePrint("Error: ROM image file is larger than %d bytes\n", ROM_BUFFER_SIZE);
        return 0;
    }
    return 1;
}
