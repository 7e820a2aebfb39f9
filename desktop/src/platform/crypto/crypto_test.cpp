/*
 * Known answers, round trips and refusals pin down the hashing, randomness, encoding and minisign
 * functions of the crypto header. Hashes and encodings are compared with fixed texts. For
 * minisign, a signer built here directly on OpenSSL is first checked against a standard Ed25519
 * vector. It then writes signature and key files that the parsers and verifiers must accept, or
 * refuse with a set message once a line, key or message is altered. Tests share only constants and
 * helpers, so they can run in any order.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>

#include "testing/temp_home.h"

namespace zephlin::crypto {
namespace {

using zephlin::testing::TempDir;

// Lets decoded bytes be compared with string literals; zero bytes survive because the string is
// built from a range, not from a C string.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Takes two digits per step, so "000fa0ff" gives the four bytes 00, 0f, a0 and ff. An odd last
// digit would be dropped silently, so vectors need an even length.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// ---- SHA-256 ---------------------------------------------------------------------------------

struct ShaVector {
    std::string message;
    // Compared as text, so it has to be in lower case.
    std::string digest;
};

// The lengths matter as much as the contents: nothing at all, a few bytes, 56 bytes and a million.
// At 56 bytes the end mark and the 8-byte length no longer fit in the same 64-byte block (56 + 1 +
// 8 = 65), so padding needs a second block.
std::vector<ShaVector> sha_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Sha256, KnownAnswersAgreeAcrossOneShotHasherAndFile) {
    TempDir dir;
    for (const auto& [message, digest] : sha_vectors()) {
        // The cut keeps a million letters out of a failure message.
        SCOPED_TRACE(message.substr(0, 16));
        EXPECT_EQ(sha256_hex(message), digest);
        EXPECT_EQ(to_hex(ByteView(sha256(message))), digest);

        // Uneven pieces, so block boundaries fall inside updates.
        Sha256Hasher hasher;
        // The million-byte message takes 127 updates: 126 full pieces and a last one of 2206
        // bytes, which substr shortens by itself. The empty message takes none, so finish() is
        // also tried on a hasher that was never updated.
        for (std::size_t at = 0; at < message.size(); at += 7919) {
            hasher.update(std::string_view(message).substr(at, 7919));
        }
        EXPECT_EQ(to_hex(ByteView(hasher.finish())), digest);
        // A finished hasher starts over.
        hasher.update(message);
        EXPECT_EQ(to_hex(ByteView(hasher.finish())), digest);

        // The same name serves each vector, so the write has to replace the earlier contents for
        // the digest to match.
        auto file = dir.write("message.bin", message);
        auto from_file = sha256_file_hex(file);
        // The streamed text is evaluated only on failure, which matters because error() may not be
        // called on a result that holds a value. ASSERT also leaves the test before the
        // dereference below.
        ASSERT_TRUE(from_file) << from_file.error();
        EXPECT_EQ(*from_file, digest);
    }
}

TEST(Sha256, FileThatCannotBeReadIsAnError) {
    TempDir dir;
    std::filesystem::create_directories(dir / "folder");
    // The two paths fail at different points: the missing file cannot be opened, while some
    // systems let a folder be opened and fail only at the first read.
    for (const auto& path : {dir / "missing.bin", dir / "folder"}) {
        auto digest = sha256_file(path);
        ASSERT_FALSE(digest) << path;
        EXPECT_TRUE(digest.error().starts_with("could not read " + path.string() + ": ")) << digest.error();
    }
}

// ---- randomness ------------------------------------------------------------------------------

TEST(Random, GivesTheCountAskedForAndFreshValues) {
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two equal draws of 32 bytes would be a chance of 1 in 2^256, so equality means the buffer
    // was not filled with fresh data.
    EXPECT_NE(*a, *b);
    // A count of zero is a success with an empty result, not an error.
    EXPECT_EQ(random_bytes(0).value().size(), 0u);

    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(random_u64().value());
    // The set drops duplicates, so 64 entries means no value came twice. Among 64 draws there are
    // 2016 pairs, each equal with chance 1 in 2^64, so a false alarm is not a practical concern.
    EXPECT_EQ(seen.size(), 64u);
}

// ---- encodings -------------------------------------------------------------------------------

TEST(Encodings, HexIsLowerCaseTwoDigitsPerByte) {
    // The bytes 00 and 0f show that leading zeros are kept; without them the text would lose its
    // two digits per byte.
    EXPECT_EQ(to_hex(ByteView(from_hex("000fa0ff"))), "000fa0ff");
    // 0xAB is negative where char is signed. A conversion that widened it without going through an
    // unsigned byte would print extra f digits.
    EXPECT_EQ(to_hex(std::string_view("\x01\xAB", 2)), "01ab");
    EXPECT_EQ(to_hex(std::string_view()), "");
}

TEST(Base64, KnownAnswersRoundTripInBothAlphabets) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url;
    };
    // Lengths 0 to 6 cover each remainder by 3, and so each amount of padding. The bytes fb ff
    // split into the 6-bit values 62, 63 and 60, giving "+/8=" or "-_8"; fb ef be gives 62 four
    // times.
    const Case cases[] = {
        // RFC 4648 section 10
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        // the two characters where the alphabets differ
        {"\xfb\xff", "+/8=", "-_8"},
        {"\xfb\xef\xbe", "++++", "----"},
        // 32 zero bytes: the zero-key text
        {std::string(32, '\0'), std::string(43, 'A') + "=", std::string(43, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        auto standard = base64_decode(c.standard);
        ASSERT_TRUE(standard) << standard.error();
        EXPECT_EQ(text_of(*standard), c.bytes);
        auto url = base64url_decode(c.url);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(text_of(*url), c.bytes);
    }
    auto secret = random_bytes(32).value();
    auto text = base64_encode(ByteView(secret));
    // 32 bytes are ten groups of three and one group of two, so 11 groups of 4 characters with a
    // single '='. The URL-safe form drops that one character and has 43.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(base64_decode(text).value(), secret);
    EXPECT_EQ(base64url_encode(ByteView(secret)).size(), 43u);
}

TEST(Base64, DecodingRefusesAnythingButTheCanonicalForm) {
    // Each text differs from an accepted one in a single respect where possible. "Zg==" is the
    // letter f; in "Zh==" the h is 33 rather than 32, so a lenient decoder would return the same f
    // from a second text. The white space and line break entries are 8 characters long, so the
    // length check alone cannot refuse them.
    const std::string_view standard_refused[] = {
        "Zg=",        // length not a multiple of 4
        "Zg",         // padding left out
        "Zh==",       // leftover bits set (one byte)
        "Zm9=",       // leftover bits set (two bytes)
        "Zg==Zg==",   // padding inside the text
        "Z===",       // too much padding
        "====",       // padding only
        "Zm9-",       // URL-safe character
        "Zm9v Zm9",   // white space
        "Zm9v\nZm9",  // line break
        "Zm9\x80",    // non-ASCII byte
    };
    for (auto text : standard_refused) {
        auto decoded = base64_decode(text);
        EXPECT_FALSE(decoded) << text;
        // EXPECT lets the remaining texts run after a failure, so error() needs this guard against
        // a text that was wrongly accepted.
        if (!decoded) {
            EXPECT_TRUE(decoded.error().starts_with("not base64: ")) << decoded.error();
        }
    }
    // A single character carries 6 bits, less than one byte, so no input encodes to that length.
    // "+/8" would be accepted as "-_8", so only its alphabet is wrong.
    const std::string_view url_refused[] = {
        "Zg==",  // padding
        "Z",     // impossible length
        "Zh",    // leftover bits set
        "+/8",   // standard characters
        "Zm9v!",
    };
    for (auto text : url_refused) EXPECT_FALSE(base64url_decode(text)) << text;
}

// The pairs differ in the last byte, in the first byte and in length alone, so a comparison that
// stops early or looks only at the common prefix would be caught. Results are checked here, not
// timing.
TEST(ConstantTimeEqual, ComparesWholeContentsAndLengths) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("token", "token"));
    EXPECT_FALSE(constant_time_equal("token", "tokeN"));
    EXPECT_FALSE(constant_time_equal("token", "token2"));
    EXPECT_FALSE(constant_time_equal("Token", "token"));
    EXPECT_FALSE(constant_time_equal("", "x"));
}

// ---- minisign --------------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Ed25519 does its own hashing, so no digest is named and the message goes through the one-shot
// EVP_DigestSign instead of updates. `length` goes in as the room available. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::array<std::uint8_t, 64> ed25519_sign(EVP_PKEY* key, ByteView message) {
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    return signature;
}

// The 64 bytes are the fixed BLAKE2b-512 size, so the buffer is made before the call and `length`
// is needed only by the interface.
Bytes blake2b512(ByteView message) {
    Bytes digest(64);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr), 1);
    return digest;
}

// Only a view: the text has to outlive it.
ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Writes minisign files the way the signing tool lays them out, with a key made here.
class TestSigner {
public:
    // With a secret the key pair is fixed, as the known-answer test needs; without one each signer
    // gets a fresh pair, so two signers with the same id still hold different keys.
    explicit TestSigner(std::array<std::uint8_t, 8> key_id, const std::array<std::uint8_t, 32>* secret = nullptr)
        : key_id_(key_id) {
        if (secret != nullptr) {
            key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret->data(), secret->size()));
        } else {
            EVP_PKEY* made = nullptr;
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
            EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
            EXPECT_EQ(EVP_PKEY_keygen(ctx, &made), 1);
            EVP_PKEY_CTX_free(ctx);
            // Key generation hands over a reference in `made`; the smart pointer takes it and
            // frees it with the signer.
            key_.reset(made);
        }
        // In and out: the room available before the call, the bytes written after it.
        std::size_t length = public_key_.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &length), 1);
    }

    EVP_PKEY* key() const { return key_.get(); }
    const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

    // 2 marker bytes, 8 of key id and 32 of key make 42, which encode to exactly 56 characters
    // without padding. The marker is `Ed` for keys even when the signer makes `ED` signatures.
    std::string public_key_line() const {
        Bytes raw{'E', 'd'};
        raw.insert(raw.end(), key_id_.begin(), key_id_.end());
        raw.insert(raw.end(), public_key_.begin(), public_key_.end());
        return base64_encode(ByteView(raw));
    }
    std::string public_key_file() const {
        return "untrusted comment: minisign public key " + minisign_key_id_text(key_id_) + "\n" +
               public_key_line() + "\n";
    }

    // `algorithm` is 'd' for the legacy form or 'D' for the prehashed one.
    std::string sign(std::string_view message, char algorithm, std::string_view trusted_comment,
                     std::string_view line_end = "\n") const {
        auto digest = blake2b512(bytes_of(message));
        // Only the signed input differs between the forms: the message itself or its 64-byte hash.
        // The marker byte below has to agree with this choice, since the verifier picks its method
        // from it.
        auto signature = algorithm == 'd' ? ed25519_sign(key_.get(), bytes_of(message))
                                          : ed25519_sign(key_.get(), ByteView(digest));
        Bytes line{'E', static_cast<std::uint8_t>(algorithm)};
        line.insert(line.end(), key_id_.begin(), key_id_.end());
        line.insert(line.end(), signature.begin(), signature.end());
        // The global signature covers the 64 raw signature bytes followed by the comment text,
        // without the algorithm marker, the key id, the "trusted comment: " prefix or the line
        // end. Changing LF to CRLF therefore leaves it valid.
        Bytes global(signature.begin(), signature.end());
        global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
        auto global_signature = ed25519_sign(key_.get(), ByteView(global));
        return std::string("untrusted comment: signature from test key") + std::string(line_end) +
               base64_encode(ByteView(line)) + std::string(line_end) + "trusted comment: " +
               std::string(trusted_comment) + std::string(line_end) + base64_encode(ByteView(global_signature)) +
               std::string(line_end);
    }

private:
    std::array<std::uint8_t, 8> key_id_;
    Pkey key_;
    std::array<std::uint8_t, 32> public_key_{};
};

// All bytes differ, so a wrong byte order shows up: stored from 0x11 to 0x88, the id reads
// 8877665544332211.
constexpr std::array<std::uint8_t, 8> kKeyId{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
using namespace std::literals;
// The sv suffix keeps all 28 bytes. Built from a plain literal, the view would end at the zero
// byte after 16, and the tests would no longer cover binary data.
constexpr std::string_view kMessage = "installer bytes \x00\x01\x02 and more"sv;
constexpr std::string_view kComment = "timestamp:1700000000\tfile:zephlin-setup.exe";

TEST(Minisign, TestSignerMatchesEd25519KnownAnswer) {
    // RFC 8032 section 7.1, test 1: anchors the signer below to the standard.
    auto secret_bytes = from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    std::array<std::uint8_t, 32> secret{};
    std::copy(secret_bytes.begin(), secret_bytes.end(), secret.begin());
    TestSigner signer(kKeyId, &secret);
    EXPECT_EQ(to_hex(ByteView(signer.public_key())),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // The message of this vector is empty, so an empty view is signed.
    EXPECT_EQ(to_hex(ByteView(ed25519_sign(signer.key(), {}))),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(minisign_key_id_text(kKeyId), "8877665544332211");
}

TEST(Minisign, GoodSignaturesVerifyInEveryAcceptedForm) {
    TestSigner signer(kKeyId);
    TempDir dir;
    auto file = dir.write("setup.exe", kMessage);
    // Both algorithms run with both line ends. A carriage return left on the trusted comment would
    // break its global signature as well as the comparison below.
    for (char algorithm : {'d', 'D'}) {
        for (std::string_view line_end : {"\n", "\r\n"}) {
            SCOPED_TRACE(std::string(1, algorithm) + (line_end.size() == 2 ? " CRLF" : " LF"));
            auto signature_text = signer.sign(kMessage, algorithm, kComment, line_end);
            // The key as its line, as a key file, and the signature file without its last line end.
            for (const auto& key_text : {signer.public_key_line(), signer.public_key_file()}) {
                auto verified = verify_minisign(key_text, signature_text, kMessage);
                ASSERT_TRUE(verified) << verified.error();
                EXPECT_EQ(*verified, kComment);
            }
            auto trimmed = signature_text.substr(0, signature_text.size() - line_end.size());
            EXPECT_TRUE(verify_minisign(signer.public_key_line(), trimmed, kMessage));

            // The settings form: the whole two-line key file in standard base64, 152 characters.
            auto encoded_file = base64_encode(signer.public_key_file());
            // The key file has 56 bytes in its comment line, 56 in the key line and one line end,
            // 113 in all; that is 38 groups of 4 characters.
            EXPECT_EQ(encoded_file.size(), 152u);
            auto key = parse_encoded_minisign_public_key(encoded_file);
            ASSERT_TRUE(key) << key.error();
            auto signature = parse_minisign_signature(signature_text);
            ASSERT_TRUE(signature) << signature.error();
            EXPECT_EQ(signature->algorithm,
                      algorithm == 'd' ? MinisignAlgorithm::Legacy : MinisignAlgorithm::Prehashed);
            EXPECT_EQ(signature->untrusted_comment, "signature from test key");
            // The file holds the same bytes as kMessage, so the text and file routes must agree
            // for both algorithms.
            auto from_file = verify_minisign_file(*key, *signature, file);
            ASSERT_TRUE(from_file) << from_file.error();
            EXPECT_EQ(*from_file, kComment);
        }
    }
}

TEST(Minisign, RefusesChangedDataCommentsAndOtherKeys) {
    TestSigner signer(kKeyId);
    // Passes the key id check, so the refusal has to come from the signature itself; the id is
    // only a label and proves nothing.
    TestSigner same_id_other_key(kKeyId);
    TestSigner other_id({1, 2, 3, 4, 5, 6, 7, 8});
    for (char algorithm : {'d', 'D'}) {
        SCOPED_TRACE(std::string(1, algorithm));
        auto good = signer.sign(kMessage, algorithm, kComment);

        std::string changed_message(kMessage);
        // Flips one bit, turning the t of "installer" into u and keeping the length.
        changed_message[3] ^= 1;
        std::string changed_comment = good;
        // The replacement has the same 12 characters and both signature lines stay as they were.
        // The data signature still holds, so only the global one can fail.
        changed_comment.replace(changed_comment.find("timestamp:17"), 12, "timestamp:18");

        struct Case {
            std::string name;
            std::string key;
            std::string signature;
            std::string message;
            std::string error;
        };
        const Case cases[] = {
            {"changed message", signer.public_key_line(), good, changed_message,
             "the signature does not match the data"},
            {"longer message", signer.public_key_line(), good, std::string(kMessage) + "x",
             "the signature does not match the data"},
            {"changed trusted comment", signer.public_key_line(), changed_comment, std::string(kMessage),
             "the trusted comment does not match its signature"},
            {"wrong key id", other_id.public_key_line(), good, std::string(kMessage),
             "the signature was made with another key (key id 8877665544332211, expected 0807060504030201)"},
            {"same key id, other key", same_id_other_key.public_key_line(), good, std::string(kMessage),
             "the signature does not match the data"},
        };
        for (const auto& c : cases) {
            auto verified = verify_minisign(c.key, c.signature, c.message);
            ASSERT_FALSE(verified) << c.name;
            // The whole message is compared, so the table also fixes which check reports first
            // and, for a wrong id, which id is named as found and which as expected.
            EXPECT_EQ(verified.error(), c.error) << c.name;
        }
    }

    // The untrusted comment is not covered by any signature, so changing it changes nothing.
    auto good = signer.sign(kMessage, 'D', kComment);
    auto relabelled = good;
    // The count stops before the line feed, so the four-line layout survives.
    relabelled.replace(0, good.find('\n'), "untrusted comment: anything at all");
    EXPECT_TRUE(verify_minisign(signer.public_key_line(), relabelled, kMessage));
}

// Text after the last line feed is dropped: "a\nb" gives only "a". The signer ends each line, so
// its output yields four entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Undoes lines_of for text that ends in a line feed; no lines give an empty text.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(Minisign, MalformedFilesAreRefusedWithACause) {
    TestSigner signer(kKeyId);
    auto good = lines_of(signer.sign(kMessage, 'D', kComment));
    ASSERT_EQ(good.size(), 4u);
    auto raw_line = base64_decode(good[1]).value();

    // Works on a copy, so each case spoils one line of an otherwise valid file and the cases do
    // not affect each other.
    auto with_line = [&](std::size_t index, std::string replacement) {
        auto lines = good;
        lines[index] = std::move(replacement);
        return join(lines);
    };
    // Changes the second marker byte and encodes again. The line keeps its 74 bytes and valid
    // base64, leaving the algorithm as the only reason to refuse it.
    auto line_with_algorithm = [&](char second) {
        auto raw = raw_line;
        raw[1] = static_cast<std::uint8_t>(second);
        return base64_encode(ByteView(raw));
    };
    // The short entries are valid base64 on purpose, so that the decoded size is what gets tested.
    // The signature line has 100 characters; its first 96 decode to 72 bytes instead of 74. The
    // 63-byte global signature is one byte under its 64.
    const std::pair<std::string, std::string> signatures[] = {
        {"empty", ""},
        {"three lines", join({good[0], good[1], good[2]})},
        {"five lines", join({good[0], good[1], good[2], good[3], "extra"})},
        {"no untrusted comment", with_line(0, "comment: x")},
        {"no trusted comment", with_line(2, "trusted: " + std::string(kComment))},
        {"signature line not base64", with_line(1, good[1] + "!")},
        {"signature line short", with_line(1, good[1].substr(0, 96))},
        {"unknown algorithm", with_line(1, line_with_algorithm('X'))},
        {"global signature short", with_line(3, base64_encode(std::string(63, 'x')))},
        {"global signature not base64", with_line(3, " " + good[3])},
    };
    for (const auto& [name, text] : signatures) {
        auto parsed = parse_minisign_signature(text);
        ASSERT_FALSE(parsed) << name;
        EXPECT_TRUE(parsed.error().starts_with("not a minisign signature: ")) << parsed.error();
        // The combined call has to stop at the parse error too, even though key and message are
        // good.
        EXPECT_FALSE(verify_minisign(signer.public_key_line(), text, kMessage)) << name;
    }

    auto raw_key = base64_decode(signer.public_key_line()).value();
    auto key_with = [&](std::size_t index, char value) {
        auto raw = raw_key;
        raw[index] = static_cast<std::uint8_t>(value);
        return base64_encode(ByteView(raw));
    };
    // 41 bytes still encode to 56 characters, the length of a proper key line, so counting
    // characters is not enough to refuse the short key. The marker `ED` is valid in a signature
    // but not in a key.
    const std::pair<std::string, std::string> keys[] = {
        {"empty", ""},
        {"not base64", signer.public_key_line() + "*"},
        {"short", base64_encode(std::string(41, 'E'))},
        {"not an Ed25519 key", key_with(1, 'D')},
        {"comment line missing its prefix", "minisign public key\n" + signer.public_key_line() + "\n"},
        {"three lines", signer.public_key_file() + "more\n"},
    };
    for (const auto& [name, text] : keys) {
        auto parsed = parse_minisign_public_key(text);
        ASSERT_FALSE(parsed) << name;
        EXPECT_TRUE(parsed.error().starts_with("not a minisign public key: ")) << parsed.error();
    }
    // A plain key file is not accepted where the encoded form is expected: its spaces, colon and
    // line ends are outside the base64 alphabet.
    EXPECT_FALSE(parse_encoded_minisign_public_key(signer.public_key_file()));
}

}  // namespace
}  // namespace zephlin::crypto
