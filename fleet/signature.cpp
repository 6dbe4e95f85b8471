// The cryptography of trelvo-fleet, all of it from libgcrypt: the image's
// SHA-256 for the results and --image-sha256, and the check of a signed image
// (--trusted-key, --image-signature) before any device is contacted.
//
// A signed image carries a detached signature in minisign's format (see
// fleet/minisign.cpp). It is good when the key id it names is that of one of
// the trusted keys, its Ed25519 signature verifies with that key over the
// image's bytes (over their BLAKE2b-512 for the prehashed kind), and its
// global signature verifies over the signature and the trusted comment, so
// that the comment shown and recorded is the signer's own.
#include <gcrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fleet/fleet.h"

std::string ImageKeyId;
std::string ImageTrustedComment;

namespace {

// The most a key or signature file may hold; either is a few lines.
constexpr std::size_t SIGNATURE_FILE_MAX = 4096;
// The longest message that Ed25519Verify takes. libgcrypt's S-expressions,
// through which every signature is checked, hold at most 65535 bytes, the
// message and what surrounds it together; past a little below that they
// give wrong answers and then stop the program. A prehashed signature's
// message is 64 bytes; a plain one's is the whole image.
constexpr std::size_t MESSAGE_MAX = 64512;

// libgcrypt wants its version checked before anything else is asked of it;
// no secret passes through it here, so its secure memory is not set up.
void CryptoStart() {
    static int started = 0;
    if (started)
        return;
    started = 1;
    (void)gcry_check_version(GCRYPT_VERSION);
    (void)gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    (void)gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

std::string Hex(const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
        char digits[3];
        (void)std::snprintf(digits, sizeof digits, "%02x",
                            static_cast<unsigned>(static_cast<unsigned char>(c)));
        text += digits;
    }
    return text;
}

// A key or signature file's text, or 0 with why in *why.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): what was read, then why it was not.
int ReadSmallFile(const std::string& path, std::string* text, std::string* why) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *why = std::strerror(errno);
        return 0;
    }
    char buffer[SIGNATURE_FILE_MAX + 1];
    std::size_t count = std::fread(buffer, 1, sizeof buffer, file);
    int failed = std::ferror(file) ? errno : 0;
    (void)std::fclose(file);
    if (failed) {
        *why = std::strerror(failed);
        return 0;
    }
    if (count > SIGNATURE_FILE_MAX) {
        *why = "longer than " + std::to_string(SIGNATURE_FILE_MAX) + " bytes";
        return 0;
    }
    text->assign(buffer, count);
    return 1;
}

}  // namespace

std::string Digest(int algorithm, const std::string& bytes) {
    CryptoStart();
    int which = algorithm == DIGEST_SHA256 ? GCRY_MD_SHA256 : GCRY_MD_BLAKE2B_512;
    std::string digest(gcry_md_get_algo_dlen(which), '\0');
    gcry_md_hash_buffer(which, &digest[0], bytes.data(), bytes.size());
    return digest;
}

std::string Sha256Text(const std::string& bytes) {
    return Hex(Digest(DIGEST_SHA256, bytes));
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order Ed25519 names them in.
int Ed25519Verify(const std::string& key, const std::string& message,
                  const std::string& signature) {
    if (key.size() != 32 || signature.size() != 64 || message.size() > MESSAGE_MAX)
        return 0;
    CryptoStart();
    gcry_sexp_t publicKey = nullptr;
    gcry_sexp_t data = nullptr;
    gcry_sexp_t value = nullptr;
    int good = gcry_sexp_build(&publicKey, nullptr,
                               "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                               static_cast<int>(key.size()), key.data()) == 0 &&
               gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                               static_cast<int>(message.size()), message.data()) == 0 &&
               gcry_sexp_build(&value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                               signature.data(), 32, signature.data() + 32) == 0 &&
               gcry_pk_verify(value, data, publicKey) == 0;
    gcry_sexp_release(publicKey);
    gcry_sexp_release(data);
    gcry_sexp_release(value);
    return good;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the keys, then what they judge.
int VerifyImageSignature(const std::vector<SigningKey>& keys, const ImageSignature& signature,
                         const std::string& bytes, std::string* why) {
    // A key id is only a name that the key's maker chose: two trusted keys
    // may have the same one, and each of them is tried.
    std::vector<const SigningKey*> named;
    std::string trusted;
    for (const SigningKey& candidate : keys) {
        if (candidate.id == signature.keyId)
            named.push_back(&candidate);
        trusted += (trusted.empty() ? "" : ", ") + KeyIdText(candidate.id);
    }
    if (named.empty()) {
        *why = "was made by the key " + KeyIdText(signature.keyId) +
               ", which is not a trusted one (" + trusted +
               "); give the public key it was made with to --trusted-key if that key is "
               "trusted";
        return 0;
    }
    if (!signature.prehashed && bytes.size() > MESSAGE_MAX) {
        *why =
            "is of minisign's legacy kind (minisign -l), which is checked for images of up "
            "to " +
            std::to_string(MESSAGE_MAX) + " bytes only, and this one has " +
            std::to_string(bytes.size()) + "; sign it without -l";
        return 0;
    }
    std::string message = signature.prehashed ? Digest(DIGEST_BLAKE2B_512, bytes) : bytes;
    const SigningKey* key = nullptr;
    for (std::size_t i = 0; i < named.size() && key == nullptr; ++i) {
        if (Ed25519Verify(named[i]->key, message, signature.signature))
            key = named[i];
    }
    if (key == nullptr) {
        *why =
            "does not verify over the image: the image was changed or cut short since it "
            "was signed, or the signature is another file's; give the image that was signed";
        return 0;
    }
    if (!Ed25519Verify(key->key, signature.signature + signature.trustedComment,
                       signature.globalSignature)) {
        *why =
            "has a trusted comment that does not verify: it was changed since the image was "
            "signed; give the signature as minisign wrote it";
        return 0;
    }
    return 1;
}

int CheckImageSignature(const std::vector<std::string>& keyPaths,
                        const std::string& signaturePath) {
    std::vector<SigningKey> keys;
    for (const std::string& path : keyPaths) {
        std::string text;
        std::string why;
        SigningKey key;
        if (!ReadSmallFile(path, &text, &why)) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: cannot read the trusted key '%s': %s; give the "
                               "public key file that minisign -G wrote\n",
                               path.c_str(), why.c_str());
            return 0;
        }
        if (!ReadSigningKey(text, &key, &why)) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: the trusted key '%s' is not a minisign public key "
                               "(%s); give the public key file that minisign -G wrote\n",
                               path.c_str(), why.c_str());
            return 0;
        }
        keys.push_back(key);
    }
    std::string text;
    std::string why;
    ImageSignature signature;
    if (!ReadSmallFile(signaturePath, &text, &why)) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: cannot read the image's signature '%s': %s; sign the "
                           "image with minisign -S, or name its signature with "
                           "--image-signature\n",
                           signaturePath.c_str(), why.c_str());
        return 0;
    }
    if (!ReadImageSignature(text, &signature, &why)) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: the image's signature '%s' is not a minisign "
                           "signature (%s); give the signature file that minisign -S wrote\n",
                           signaturePath.c_str(), why.c_str());
        return 0;
    }
    if (!VerifyImageSignature(keys, signature, ImageData, &why)) {
        (void)std::fprintf(stderr, "trelvo-fleet: the image's signature '%s' %s\n",
                           signaturePath.c_str(), why.c_str());
        return 0;
    }
    ImageKeyId = KeyIdText(signature.keyId);
    ImageTrustedComment = signature.trustedComment;
    return 1;
}
