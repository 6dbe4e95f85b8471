// Reading the public keys and the detached signatures that minisign writes,
// as pure functions of the file's text; fleet/signature.cpp checks them with
// libgcrypt.
//
// Public key file (minisign -G writes it as NAME.pub):
//
//   untrusted comment: minisign public key 2E7B6D6F1A9C4B3D
//   RWQ9S5waXG17LrZQk1z3...      base64 of 42 bytes
//
// The 42 bytes are "Ed", the key id (8 bytes) and the Ed25519 public key (32
// bytes). The comment line may be left out: the base64 line alone is the form
// that minisign -P takes on its command line.
//
// Signature file (minisign -S writes it as IMAGE.minisig):
//
//   untrusted comment: signature from minisign secret key
//   RUQ9S5waXG17Lv...            base64 of 74 bytes
//   trusted comment: timestamp:1767560000	file:fw.rom	hashed
//   Dd2x1t5E...                  base64 of 64 bytes
//
// The 74 bytes are the kind ("Ed": Ed25519 over the file's bytes; "ED":
// Ed25519 over their BLAKE2b-512), the id of the key that made it (8 bytes)
// and the signature (64 bytes). The last line is the global signature, by the
// same key, over the signature's 64 bytes followed by the trusted comment
// (the text after "trusted comment: "). Line ends are LF or CR LF; nothing
// but blank lines may follow.
//
// The key id is shown as minisign shows it: the 8 bytes read as a
// little-endian number, in 16 upper-case hexadecimal digits.
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

const char UNTRUSTED_PREFIX[] = "untrusted comment: ";
const char TRUSTED_PREFIX[] = "trusted comment: ";

// The text's lines without their line ends; blank lines at the end dropped.
// Every carriage return at a line's end goes with it, not just the one of a
// CR LF: a trusted comment read with some left on would be signed text that
// no signer wrote, and would read differently once written out again.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string::npos)
        lines.pop_back();
    return lines;
}

int StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The base64 text decoded into exactly length bytes, or 0.
int DecodeExactly(const std::string& text, std::size_t length, std::string* bytes) {
    return Base64Decode(text, bytes) && bytes->size() == length;
}

}  // namespace

int Base64Decode(const std::string& text, std::string* bytes) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes->clear();
    if (text.empty() || text.size() % 4 != 0)
        return 0;
    std::size_t padding = 0;
    if (text[text.size() - 1] == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    unsigned long group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned long value = 0;
        if (i >= text.size() - padding) {
            value = 0;
        } else {
            const char* found =
                text[i] == '\0' ? nullptr : std::char_traits<char>::find(ALPHABET, 64, text[i]);
            if (found == nullptr)
                return 0;
            value = static_cast<unsigned long>(found - ALPHABET);
        }
        group = group << 6 | value;
        if (i % 4 == 3) {
            bytes->push_back(static_cast<char>(group >> 16 & 0xFF));
            bytes->push_back(static_cast<char>(group >> 8 & 0xFF));
            bytes->push_back(static_cast<char>(group & 0xFF));
            group = 0;
        }
    }
    bytes->resize(bytes->size() - padding);
    return 1;
}

std::string KeyIdText(const std::string& id) {
    std::string text;
    for (std::size_t i = id.size(); i > 0; --i) {
        char digits[3];
        (void)std::snprintf(digits, sizeof digits, "%02X",
                            static_cast<unsigned>(static_cast<unsigned char>(id[i - 1])));
        text += digits;
    }
    return text;
}

int ReadSigningKey(const std::string& text, SigningKey* key, std::string* why) {
    std::vector<std::string> lines = Lines(text);
    if (!lines.empty() && StartsWith(lines[0], UNTRUSTED_PREFIX))
        lines.erase(lines.begin());
    std::string bytes;
    if (lines.size() != 1) {
        *why = lines.empty() ? "no key line" : "more lines than a comment and a key";
        return 0;
    }
    if (!DecodeExactly(lines[0], 42, &bytes)) {
        *why = "its key line is not the base64 of 42 bytes";
        return 0;
    }
    if (bytes.compare(0, 2, "Ed") != 0) {
        *why = "not an Ed25519 key";
        return 0;
    }
    key->id = bytes.substr(2, 8);
    key->key = bytes.substr(10, 32);
    return 1;
}

int ReadImageSignature(const std::string& text, ImageSignature* signature, std::string* why) {
    std::vector<std::string> lines = Lines(text);
    if (lines.size() != 4) {
        *why = lines.size() < 4 ? "it is cut short" : "it has more than four lines";
        return 0;
    }
    if (!StartsWith(lines[0], UNTRUSTED_PREFIX)) {
        *why = "its first line is not an untrusted comment";
        return 0;
    }
    std::string bytes;
    if (!DecodeExactly(lines[1], 74, &bytes)) {
        *why = "its second line is not the base64 of 74 bytes";
        return 0;
    }
    if (bytes.compare(0, 2, "Ed") != 0 && bytes.compare(0, 2, "ED") != 0) {
        *why = "not an Ed25519 signature";
        return 0;
    }
    if (!StartsWith(lines[2], TRUSTED_PREFIX)) {
        *why = "its third line is not a trusted comment";
        return 0;
    }
    std::string global;
    if (!DecodeExactly(lines[3], 64, &global)) {
        *why = "its fourth line is not the base64 of 64 bytes";
        return 0;
    }
    signature->prehashed = bytes[1] == 'D';
    signature->keyId = bytes.substr(2, 8);
    signature->signature = bytes.substr(10, 64);
    signature->trustedComment = lines[2].substr(std::char_traits<char>::length(TRUSTED_PREFIX));
    signature->globalSignature = global;
    return 1;
}
