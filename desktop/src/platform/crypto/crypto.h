#pragma once
// Hashing, randomness, text encodings and signature checks, on OpenSSL 3 libcrypto.
//
// Contract and limits:
// - SHA-256 of bytes has no failure. The digest engine failing to start (no memory, an OpenSSL
//   configuration without its default provider) ends the process with a message on standard
//   error: a made-up digest would be worse than none, and the program cannot work without hashing.
// - Random bytes come from the operating system's generator through RAND_bytes. A failure is
//   returned as an error value; there is never a weaker fallback.
// - base64 decoding is strict and canonical: any character outside the alphabet (white space
//   included), a wrong length, misplaced padding or leftover bits that are not zero is refused, so
//   one byte string has exactly one accepted text.
// - Minisign verification checks the key id, the signature over the message (legacy `Ed`: Ed25519
//   over the message itself; `ED`: Ed25519 over its BLAKE2b-512 hash) and the global signature
//   over signature + trusted comment. Only a fully verified trusted comment is ever returned.
//   Encrypted secret keys and signing are out of scope.
//
// Byte inputs are accepted as `std::string_view` (texts and downloaded bodies) or as spans of
// unsigned bytes; both forms behave the same.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zephlin::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// ---- SHA-256 -----------------------------------------------------------------------------------

Sha256Digest sha256(ByteView bytes);
Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(ByteView bytes);
std::string sha256_hex(std::string_view bytes);

// Reads the file in blocks, never whole. Fails with "could not read <path>: <cause>".
std::expected<Sha256Digest, std::string> sha256_file(const std::filesystem::path& path);
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Incremental SHA-256: update() any number of times, then finish() once. After finish() the
// hasher starts over, as if new.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&& other) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(ByteView bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    EVP_MD_CTX* ctx_;
};

// ---- randomness --------------------------------------------------------------------------------

// Fills `out` from the operating system's generator.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);
std::expected<Bytes, std::string> random_bytes(std::size_t count);
std::expected<std::uint64_t, std::string> random_u64();

// ---- encodings ---------------------------------------------------------------------------------

// Lower-case hexadecimal, two characters per byte.
std::string to_hex(ByteView bytes);
std::string to_hex(std::string_view bytes);

// Standard alphabet (`A-Z a-z 0-9 + /`) with `=` padding.
std::string base64_encode(ByteView bytes);
std::string base64_encode(std::string_view bytes);
// Canonical standard base64 only. Fails with "not base64: <cause>".
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// URL-safe alphabet (`-` and `_` in place of `+` and `/`), no padding (OAuth PKCE, tokens).
std::string base64url_encode(ByteView bytes);
std::string base64url_encode(std::string_view bytes);
// Canonical URL-safe base64 without padding only; a `=` is refused.
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// Compares in time that depends on the lengths only, never on where the bytes differ.
bool constant_time_equal(ByteView a, ByteView b);
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- minisign ----------------------------------------------------------------------------------

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};  // as stored: little-endian
    std::array<std::uint8_t, 32> key{};    // Ed25519 public key
};

enum class MinisignAlgorithm {
    Legacy,     // `Ed`: Ed25519 over the message
    Prehashed,  // `ED`: Ed25519 over BLAKE2b-512 of the message
};

struct MinisignSignature {
    std::string untrusted_comment;  // after "untrusted comment: "; not covered by any signature
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign shows it: 16 upper-case hexadecimal digits of the little-endian number.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Accepts the key line alone (56 base64 characters) or a key file of two lines, the
// "untrusted comment: " line and the key line. Line ends may be LF or CRLF.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// Accepts the standard base64 of a whole key file (the form kept in application settings).
std::expected<MinisignPublicKey, std::string> parse_encoded_minisign_public_key(std::string_view text);

// A signature file: untrusted comment line, signature line, trusted comment line, global
// signature line; LF or CRLF line ends; a final line end is optional.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Verifies and returns the trusted comment. Failures: "the signature was made with another key
// (key id <id>, expected <id>)", "the signature does not match the data", "the trusted comment
// does not match its signature".
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        ByteView message);
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::string_view message);
// Parses both texts first; their parse errors are returned as they are.
std::expected<std::string, std::string> verify_minisign(std::string_view public_key_text,
                                                        std::string_view signature_text,
                                                        std::string_view message);
// Verifies a file: `ED` signatures stream it through BLAKE2b-512; legacy `Ed` ones need it whole
// in memory. Fails with "could not read <path>: <cause>" besides the verification failures.
std::expected<std::string, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                             const MinisignSignature& signature,
                                                             const std::filesystem::path& path);

}  // namespace zephlin::crypto
