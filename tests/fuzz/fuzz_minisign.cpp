// trelvo-fleet's readers of minisign public keys and signatures,
// ReadSigningKey, ReadImageSignature and the base64 under them, on text of
// any contents: the whole input is given to each.
//
// Each run is held against the rules: what is read has the sizes of the
// format; a key id shows as 16 upper-case hexadecimal digits; a key or a
// signature that was read, written again in the format by this target's own
// base64 encoder, reads back the same; text that decodes as base64 has a
// length that is a multiple of four and gives three bytes for every four
// characters, less the padding, and its bytes encoded and decoded again stay
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleet/fleet.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\ndetail: %s\n", what, detail.c_str());
    std::abort();
}

// Standard base64 with padding, written the plain way, bit by bit.
std::string Encode(const std::string& bytes) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t bits = 0;
    unsigned value = 0;
    for (unsigned char c : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            value = value << 1 | ((c >> bit) & 1u);
            if (++bits % 6 == 0) {
                text += ALPHABET[value];
                value = 0;
            }
        }
    }
    if (bits % 6 != 0)
        text += ALPHABET[value << (6 - bits % 6)];
    while (text.size() % 4 != 0)
        text += '=';
    return text;
}

void CheckBase64(const std::string& text) {
    std::string bytes;
    if (!Base64Decode(text, &bytes))
        return;
    std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (text.size() % 4 != 0 || padding > 2 || bytes.size() != text.size() / 4 * 3 - padding)
        Fault("base64 of the wrong length taken", text);
    std::string again;
    if (!Base64Decode(Encode(bytes), &again) || again != bytes ||
        Encode(bytes).size() != text.size())
        Fault("base64 does not read back", text);
}

void CheckKey(const std::string& text) {
    SigningKey key;
    std::string why;
    if (!ReadSigningKey(text, &key, &why)) {
        if (why.empty())
            Fault("a key refused without a reason", text);
        return;
    }
    std::string id = KeyIdText(key.id);
    if (key.id.size() != 8 || key.key.size() != 32 || id.size() != 16 ||
        id.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        Fault("a key of the wrong sizes read", text);
    SigningKey again;
    std::string written = "untrusted comment: x\n" + Encode("Ed" + key.id + key.key) + "\n";
    if (!ReadSigningKey(written, &again, &why) || again.id != key.id || again.key != key.key)
        Fault("a key does not read back", written);
}

void CheckSignature(const std::string& text) {
    ImageSignature signature;
    std::string why;
    if (!ReadImageSignature(text, &signature, &why)) {
        if (why.empty())
            Fault("a signature refused without a reason", text);
        return;
    }
    if (signature.keyId.size() != 8 || signature.signature.size() != 64 ||
        signature.globalSignature.size() != 64 ||
        signature.trustedComment.find('\n') != std::string::npos)
        Fault("a signature of the wrong sizes read", text);
    std::string written =
        "untrusted comment: x\n" +
        Encode((signature.prehashed ? "ED" : "Ed") + signature.keyId + signature.signature) +
        "\ntrusted comment: " + signature.trustedComment + "\n" +
        Encode(signature.globalSignature) + "\n";
    ImageSignature again;
    if (!ReadImageSignature(written, &again, &why) || again.prehashed != signature.prehashed ||
        again.keyId != signature.keyId || again.signature != signature.signature ||
        again.trustedComment != signature.trustedComment ||
        again.globalSignature != signature.globalSignature)
        Fault("a signature does not read back", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CheckBase64(text);
    CheckKey(text);
    CheckSignature(text);
    return 0;
}
