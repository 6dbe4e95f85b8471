// A sample image is a pattern without a zero byte, so that a stored copy shows where the file
// ends and the padding to a whole block begins, with this build's signature at offset 0x37,
// the one the trelvo of the same build looks for.
#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/rom_image.h"
#include "rom_signature.h"

static_assert(MIN_SAMPLE_SIZE == ROM_SIGNATURE_OFFSET + ROM_SIGNATURE_LENGTH,
              "a sample image holds the whole signature");
static_assert(MAX_SAMPLE_SIZE == ROM_BUFFER_SIZE, "trelvo sends at most its buffer");

bool MakeImage(const char* path, long size) {
    std::string image(static_cast<size_t>(size), '\0');
    for (long i = 0; i < size; ++i) {
        image[static_cast<size_t>(i)] = static_cast<char>(1 + (i * 31 + 7) % 255);
    }
    image.replace(ROM_SIGNATURE_OFFSET, ROM_SIGNATURE_LENGTH, TRELVO_ROM_SIGNATURE_TEXT);
    FILE* file = fopen(path, "wbe");
    bool written = file != nullptr && fwrite(image.data(), 1, image.size(), file) == image.size();
    int error = errno;
    if (file != nullptr && fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        fprintf(stderr, "trelvo-devsim: cannot write %s: %s\n", path, strerror(error));
        return false;
    }
    printf("%s: a %ld-byte image with the signature \"%s\"\n", path, size,
           TRELVO_ROM_SIGNATURE_TEXT);
    return true;
}
