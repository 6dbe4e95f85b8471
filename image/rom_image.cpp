#include "image/rom_image.h"

#include <cstring>

#include "platform/console.h"
#include "platform/file.h"
#include "rom_signature.h"

const char ROM_SIGNATURE[ROM_SIGNATURE_LENGTH + 1] = TRELVO_ROM_SIGNATURE_TEXT;

unsigned char RomImage[ROM_BUFFER_SIZE];
std::int32_t RomSize;

int LoadRomImage(const char* name) {
    PlatformFile* file = FileOpenRead(name);
    if (file == nullptr) {
        ConsolePrint("'%s' file not found\n", name);
        return 0;
    }
    // Anything past the buffer is not part of the image and is left unread.
    RomSize = static_cast<std::int32_t>(FileRead(file, RomImage, ROM_BUFFER_SIZE));
    ConsolePrint("%d bytes loaded\n", static_cast<int>(RomSize));
    FileClose(file);

    // Round up to whole blocks; the mask keeps the result within the buffer.
    RomSize = (RomSize + BLOCK_SIZE - 1) & 0xFFF00;

    // A file too short to reach the signature leaves zeros there, and the
    // signature holds no zero byte, so such a file is refused here too.
    if (std::memcmp(RomImage + ROM_SIGNATURE_OFFSET, ROM_SIGNATURE, ROM_SIGNATURE_LENGTH) != 0) {
        ConsolePrint("Error: Invalid ROM image file\n");
        return 0;
    }
    return 1;
}
