// SHA-256 (FIPS 180-4) of a file's bytes, so that the results name the image
// a run used and --image-sha256 can hold a run to the image meant. The
// digest is written as sha256sum writes it: 64 lower-case hexadecimal
// digits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fleet/fleet.h"

namespace {

// Hashes input of any length piece by piece. Sha256Start sets the initial state, Sha256Add gathers
// bytes into blocks and folds each full one into the state through Compress, and Sha256End sends
// the padding through Sha256Add before it writes the state as text. Everything that changes is
// held in the caller's Sha256, so separate sums can be interleaved. Sha256End alters that state,
// so another digest needs Sha256Start first.
const std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The count must lie between 1 and 31: at 0 or 32 one of the shifts would be as wide as the value,
// which is undefined.
std::uint32_t Rotate(std::uint32_t value, int count) {
    return (value >> count) | (value << (32 - count));
}

// One 64-byte block into the state.
void Compress(std::uint32_t state[8], const unsigned char* block) {
    std::uint32_t words[64];
    for (int i = 0; i < 16; ++i) {
        const unsigned char* word = block + 4 * static_cast<std::size_t>(i);
        // Assembling by bytes gives the same word on any host byte order and alignment: 61 62 63
        // 80 becomes 0x61626380. The cast comes before the shift because a byte promotes to a
        // signed int.
        words[i] = static_cast<std::uint32_t>(word[0]) << 24 |
                   static_cast<std::uint32_t>(word[1]) << 16 |
                   static_cast<std::uint32_t>(word[2]) << 8 | static_cast<std::uint32_t>(word[3]);
    }
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 =
            Rotate(words[i - 15], 7) ^ Rotate(words[i - 15], 18) ^ (words[i - 15] >> 3);
        std::uint32_t s1 =
            Rotate(words[i - 2], 17) ^ Rotate(words[i - 2], 19) ^ (words[i - 2] >> 10);
        words[i] = words[i - 16] + s0 + words[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t s1 = Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25);
        std::uint32_t choice = (e & f) ^ (~e & g);
        std::uint32_t first = h + s1 + choice + ROUND_CONSTANTS[i] + words[i];
        std::uint32_t s0 = Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t second = s0 + majority;
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten, and e needs d before d becomes c.
        h = g;
        g = f;
        f = e;
        e = d + first;
        d = c;
        c = b;
        b = a;
        a = first + second;
    }
    // The working variables are added to the state rather than replacing it, so each block's
    // result depends on all blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void Sha256Start(Sha256* sum) {
    static const std::uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(sum->state, INITIAL, sizeof INITIAL);
    sum->length = 0;
    sum->filled = 0;
}

void Sha256Add(Sha256* sum, const void* bytes, std::size_t count) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    sum->length += count;
    while (count > 0) {
        // filled is below the block size here, so room is at least 1 and the loop advances. With
        // 60 bytes held and 10 added, 4 complete the block and 6 start the next.
        std::size_t room = sizeof sum->block - sum->filled;
        std::size_t taken = count < room ? count : room;
        std::memcpy(sum->block + sum->filled, at, taken);
        sum->filled += taken;
        at += taken;
        count -= taken;
        if (sum->filled == sizeof sum->block) {
            Compress(sum->state, sum->block);
            sum->filled = 0;
        }
    }
}

std::string Sha256End(Sha256* sum) {
    // A one bit, zeros up to 8 bytes before a block's end, then the length
    // in bits, big-endian.
    std::uint64_t bits = sum->length * 8;
    // The longest padding is 64 bytes plus the length, at filled 56; with filled 3 it is 53 plus
    // 8. The bit count is taken beforehand because Sha256Add also counts the padding.
    unsigned char pad[72] = {0x80};
    std::size_t padLength =
        sum->filled < 56 ? 56 - sum->filled : sizeof sum->block + 56 - sum->filled;
    for (int i = 0; i < 8; ++i)
        pad[padLength + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(bits >> (56 - 8 * i));
    // This ends exactly on a block boundary, so the last Compress has run before the state is
    // read.
    Sha256Add(sum, pad, padLength + 8);
    std::string hex;
    for (std::uint32_t word : sum->state) {
        char digits[9];
        (void)std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(word));
        hex += digits;
    }
    return hex;
}
