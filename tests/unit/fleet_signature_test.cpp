// trelvo-fleet's digests against published vectors, and its reading and
// checking of minisign keys and signatures against files that minisign 0.11
// made (minisign -G -W; minisign -S -W -m m for the prehashed kind, with -l
// for the plain one, over the three bytes "abc").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

// Turns raw bytes into lowercase hex, two digits a byte, so that a digest can be compared with the
// text form in which vectors are published. The loop variable is unsigned because a plain char may
// be signed: a byte such as 0xe3 would then widen to ffffffe3 and be cut to "ff".
std::string Hex(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        // Two digits and the terminating NUL that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    return text;
}

// The reverse of Hex: "d75a" becomes the two bytes 0xd7 0x5a. An odd last digit is dropped, an
// empty string gives no bytes, and std::stoi throws on a pair that does not start with a number.
std::string Bytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

struct DigestCase {
    int algorithm;
    // A std::string rather than a literal, so that the long messages can be built by repetition.
    // With 55 bytes, the 0x80 marker and the 8 length bytes fill one 64-byte block exactly (55 + 1
    // + 8); with 56 they spill into a second.
    std::string bytes;
    const char* digest;
};

// FIPS 180-4's and RFC 7693's examples, and SHA-256 across the lengths where
// its padding takes one block or two.
const DigestCase kDigests[] = {
    {DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DIGEST_SHA256, std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {DIGEST_SHA256, std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {DIGEST_SHA256, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {DIGEST_BLAKE2B_512, "",
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934e"
     "b04b903a685b1448b755d56f701afe9be2ce"},
    {DIGEST_BLAKE2B_512, "abc",
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533"
     "cc9518d38aa8dbf1925ab92386edd4009923"},
};

TEST(FleetDigest, KnownVectors) {
    for (const DigestCase& c : kDigests) {
        // The trace names the message by its length, as one of them is a million bytes long.
        SCOPED_TRACE(std::to_string(c.algorithm) + " " + std::to_string(c.bytes.size()));
        EXPECT_EQ(Hex(Digest(c.algorithm, c.bytes)), c.digest);
    }
    // Sha256Text gives hex already, so it skips Hex. Index 1 is the SHA-256 row for "abc"; a row
    // put in before it would break this check.
    EXPECT_EQ(Sha256Text("abc"), kDigests[1].digest);
}

// RFC 8032's first Ed25519 example: the empty message.
TEST(FleetDigest, Ed25519Example) {
    std::string key = Bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    std::string signature = Bytes(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
        "f9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(Ed25519Verify(key, "", signature));
    EXPECT_FALSE(Ed25519Verify(key, "x", signature));
    // Flips the lowest bit of the last of the 64 bytes, 0x0b to 0x0a. That byte is the top one of
    // the little-endian scalar, which stays in range, so the refusal has to come from the
    // signature equation.
    signature[63] = static_cast<char>(signature[63] ^ 1);
    EXPECT_FALSE(Ed25519Verify(key, "", signature));
}

// The key that both signatures below were made with. The base64 line holds 42 bytes: 2 for the
// algorithm, 8 for the key id and 32 for the Ed25519 key.
const char kKey[] =
    "untrusted comment: minisign public key 5412315FAFAB8EFB\n"
    "RWT7jquvXzESVMcxNZFs4NpFnwIUmVI+y4NcgVecGuGmXwsVcxJcFFh8\n";
// A valid key with an id of its own. It stands for a trusted key that did not make the signature,
// and lends its key bytes to the namesake in the Verifies test.
const char kOtherKey[] =
    "untrusted comment: minisign public key 9C0AF1556467F0A4\n"
    "RWSk8GdkVfEKnL3KveACypV8/vOSyAWLQMIeLlxOfqLm0JkDTsn0r77R\n";
// Adjacent literals join, so only a \n ends a line: there are four, and the second and fourth
// carry base64. The cases below find their place by pieces of this text, such as "RUT7", "ougE="
// and "w97f".
const char kPrehashed[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUT7jquvXzESVNEx3y0g0rZ07/VCvcDs/9LCm3Yilp0TbMkT+iu/b+WdxW0yn9WUs/aY2xGB6/"
    "RuyhsgN5ytZwwCbJEYrwB"
    "ougE=\n"
    "trusted comment: file:m\n"
    "w97fgSNv5Gx/9Y2BM08G1hRtbL7C0K4bR5g/3lPwdG3v1Cgdzk2Dvzf/xgCcQZJK6rMvgjkL1y4ZXt3VF6t0DA==\n";
const char kPlain[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWT7jquvXzESVL2/tkdXAxzwIo5oOkNqU0KNNGEg/MUnh0kSXPNjZjiGnmy5q5+tHIu4WJ6Svxnw11+q/"
    "bCfllxcZd7ufVA"
    "Ztwc=\n"
    "trusted comment: legacy\n"
    "KWYJ5okHfhkdU1o/wU8z9SoxmiYf/SVq7xWnJ3l4YBBeYr6aO46/uOvJDr/+Pd+fuZPhjs3PYsh7Y1e/dWL1BQ==\n";

// Changes the first match only, in a copy. If the piece is not found, replace throws
// std::out_of_range, so a case cannot quietly run on unchanged text. Pieces must be specific:
// "trusted comment: " alone would match inside "untrusted comment: " on the first line.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

struct ReadCase {
    const char* name;
    std::string text;
    const char* why;  // nullptr: read
};

TEST(FleetMinisign, ReadsKeys) {
    const ReadCase cases[] = {
        {"as minisign -G writes it", kKey, nullptr},
        {"CR LF and blank lines after", Replaced(kKey, "\n", "\r\n") + "\r\n\n", nullptr},
        {"the base64 line alone", "RWT7jquvXzESVMcxNZFs4NpFnwIUmVI+y4NcgVecGuGmXwsVcxJcFFh8",
         nullptr},
        {"empty", "", "no key line"},
        {"a comment alone", "untrusted comment: x\n", "no key line"},
        {"two keys",
         std::string(kKey) + "RWT7jquvXzESVMcxNZFs4NpFnwIUmVI+y4NcgVecGuGmXwsVcxJcFFh8\n",
         "more lines than a comment and a key"},
        {"cut short", Replaced(kKey, "FFh8", ""), "its key line is not the base64 of 42 bytes"},
        {"not base64", Replaced(kKey, "RWT7", "RW*7"),
         "its key line is not the base64 of 42 bytes"},
        {"another algorithm", Replaced(kKey, "RWT7", "RUT7"), "not an Ed25519 key"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so a key read earlier cannot satisfy the checks below.
        SigningKey key;
        std::string why;
        EXPECT_EQ(ReadSigningKey(c.text, &key, &why), c.why == nullptr);
        if (c.why != nullptr) {
            EXPECT_EQ(why, c.why);
            continue;
        }
        // The accepted texts all carry kKey's key, so one expected id serves them.
        EXPECT_EQ(KeyIdText(key.id), "5412315FAFAB8EFB");
        EXPECT_EQ(key.key.size(), 32u);
    }
}

TEST(FleetMinisign, ReadsSignatures) {
    // The CR LF case changes two line ends, the first and the one after "file:m"; the base64 lines
    // keep a bare LF. The three-line case cuts the text just where the fourth line starts.
    const ReadCase cases[] = {
        {"prehashed", kPrehashed, nullptr},
        {"CR LF", Replaced(Replaced(kPrehashed, "\n", "\r\n"), "m\n", "m\r\n"), nullptr},
        {"three lines", std::string(kPrehashed).substr(0, std::string(kPrehashed).find("w97f")),
         "it is cut short"},
        {"five lines", std::string(kPrehashed) + "x\n", "it has more than four lines"},
        {"no untrusted comment", Replaced(kPrehashed, "untrusted comment: ", "comment: "),
         "its first line is not an untrusted comment"},
        {"signature cut short", Replaced(kPrehashed, "ougE=", ""),
         "its second line is not the base64 of 74 bytes"},
        {"another algorithm", Replaced(kPrehashed, "RUT7", "RVT7"), "not an Ed25519 signature"},
        {"no trusted comment", Replaced(kPrehashed, "trusted comment: file", "file"),
         "its third line is not a trusted comment"},
        {"global signature garbled", Replaced(kPrehashed, "w97f", "w9%f"),
         "its fourth line is not the base64 of 64 bytes"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSignature signature;
        std::string why;
        EXPECT_EQ(ReadImageSignature(c.text, &signature, &why), c.why == nullptr);
        if (c.why != nullptr) {
            EXPECT_EQ(why, c.why);
            continue;
        }
        // The accepted texts all come from kPrehashed, so these values are fixed. In the CR LF
        // case the last check also shows that the CR does not stay in the trusted comment.
        EXPECT_TRUE(signature.prehashed);
        EXPECT_EQ(KeyIdText(signature.keyId), "5412315FAFAB8EFB");
        EXPECT_EQ(signature.trustedComment, "file:m");
    }
}

TEST(FleetMinisign, Verifies) {
    SigningKey key;
    SigningKey other;
    std::string why;
    ASSERT_TRUE(ReadSigningKey(kKey, &key, &why));
    ASSERT_TRUE(ReadSigningKey(kOtherKey, &other, &why));
    // Another key that its maker gave the same id.
    SigningKey namesake = other;
    // Now the id matches the signature while the key bytes do not. Alone it must fail as a bad
    // signature, not as an unknown key; beside the right key it must not spoil the match.
    namesake.id = key.id;
    struct VerifyCase {
        const char* name;
        std::string signature;
        std::string bytes;
        // The keys trusted in this case. In the first case the right key comes second, so looking
        // at the first alone would not do.
        std::vector<SigningKey> keys;
        const char* why;  // how the reason begins; nullptr: good
    } cases[] = {
        {"prehashed", kPrehashed, "abc", {other, key}, nullptr},
        {"plain", kPlain, "abc", {key}, nullptr},
        {"another key of the same id trusted too", kPrehashed, "abc", {key, namesake}, nullptr},
        {"only another key of the same id",
         kPrehashed,
         "abc",
         {namesake},
         "does not verify over the image"},
        {"a byte changed", kPrehashed, "abd", {key}, "does not verify over the image"},
        {"plain, a byte more", kPlain, "abc\n", {key}, "does not verify over the image"},
        // Past what libgcrypt takes in one piece, which would stop the program.
        {"plain, a long image",
         kPlain,
         std::string(65536, 'a'),
         {key},
         "is of minisign's legacy kind (minisign -l), which is checked for images of up to "
         "64512 bytes only, and this one has 65536"},
        {"another key",
         kPrehashed,
         "abc",
         {other},
         "was made by the key 5412315FAFAB8EFB, which is not a trusted one (9C0AF1556467F0A4)"},
        {"the trusted comment changed",
         Replaced(kPrehashed, "file:m", "file:n"),
         "abc",
         {key},
         "has a trusted comment that does not verify"},
        // The kind says what was signed: a prehashed signature taken for a
        // plain one does not verify over the bytes themselves.
        {"the kind changed",
         Replaced(kPrehashed, "RUT7", "RWT7"),
         "abc",
         {key},
         "does not verify over the image"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSignature signature;
        // Reading checks the form only, so the altered signatures must pass here too; their faults
        // are for VerifyImageSignature to find.
        ASSERT_TRUE(ReadImageSignature(c.signature, &signature, &why));
        // The string is shared by all cases, so an earlier reason must not be left to match.
        why.clear();
        EXPECT_EQ(VerifyImageSignature(c.keys, signature, c.bytes, &why), c.why == nullptr);
        if (c.why != nullptr) {
            // Compares only the beginning, so a reason may go on after the expected words. A
            // reason that is empty or shorter than expected compares unequal and fails.
            EXPECT_EQ(why.compare(0, std::string(c.why).size(), c.why), 0) << why;
        }
    }
}

}  // namespace
