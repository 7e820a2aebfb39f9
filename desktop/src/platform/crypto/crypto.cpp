/*
 * Hashes bytes and files, draws random bytes and checks minisign signatures through libcrypto's
 * EVP interface. File input goes through read_blocks, which feeds a hasher or a buffer one block
 * at a time. Each minisign check ends in check_signatures, which receives either the message or
 * its BLAKE2b-512 hash and returns the trusted comment only when both signatures hold. Bad input
 * and failed reads come back as error values, while a digest engine that fails ends the process.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zephlin::crypto {
namespace {

// libcrypto starts as this unit loads, before any task runtime: its clean-up at exit, registered
// as it starts, then runs after the runtime's exit handler has let blocking work end. Started on
// first use from such work, it would be taken apart first, under that work. (A process that loads
// the TLS library has it started earlier still, the configuration read as here; a start that asks
// for nothing does nothing.)
[[maybe_unused]] const bool started_as_loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// Views the same memory as unsigned bytes without copying, so the result is valid only as long as
// the text behind it.
ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string openssl_error_text() {
    // Takes the oldest queued error, usually the root cause, and drops the rest so that a later
    // failure is not explained by leftovers. The queue is kept per thread.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no further detail";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The hash functions are not allowed to fail; an engine that cannot start means the OpenSSL
// installation itself is broken, and carrying on with a wrong digest would be worse.
[[noreturn]] void digest_engine_failed(const char* what) {
    std::fprintf(stderr, "[crypto] %s failed: %s\n", what, openssl_error_text().c_str());
    std::abort();
}

// Lets unique_ptr free the context on every return path.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Returns a context ready for update, never null, since both failures end the process. The caller
// owns it and must free it.
EVP_MD_CTX* new_sha256_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) digest_engine_failed("SHA-256 context");
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        digest_engine_failed("SHA-256 start");
    }
    return ctx;
}

// Reads a file block by block into `sink`; the cause comes from the operating system.
std::expected<void, std::string> read_blocks(const std::filesystem::path& path,
                                             const std::function<void(ByteView)>& sink) {
    auto failure = [&](std::string cause) {
        return std::unexpected(fmt::format("could not read {}: {}", path.string(), cause));
    };
    std::error_code ec;
    // Checked first because on some systems a folder opens like a file and fails only when read.
    // The error_code overload keeps this from throwing; if the check itself fails, the open below
    // reports the cause.
    if (std::filesystem::is_directory(path, ec)) return failure("it is a folder");
    // Cleared so that a non-zero value after the open comes from the open and not from an earlier
    // call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return failure(errno != 0 ? std::generic_category().message(errno) : "it cannot be opened");
    }
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last block is usually short, and read then sets the fail state, so the count decides
        // what to pass on. A 100 KiB file gives 65536 and then 36864 bytes; a file of exactly 64
        // KiB gives one full block and then a read of 0, which is not passed to the sink.
        auto got = in.gcount();
        if (got > 0) sink({reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(got)});
    }
    // The loop ends with the stream in a failed state even at a normal end of file; only the bad
    // bit means that reading went wrong. By then the sink may have received part of the file, so
    // callers must drop what they gathered.
    if (in.bad()) {
        return failure(errno != 0 ? std::generic_category().message(errno) : "a read failed");
    }
    return {};
}

// ---- Ed25519 / BLAKE2b ----

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                    ByteView message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) {
        // A rejected key or signature is an ordinary answer here, so its queued errors are cleared
        // and cannot turn up in a later message from openssl_error_text.
        ERR_clear_error();
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing and libcrypto refuses a
    // separate digest for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // Ed25519 is verified in one call over the whole message; there is no update form. The result
    // is 1 for a match and 0 or negative otherwise, so only 1 may count as success.
    int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
    ERR_clear_error();
    return ok == 1;
}

// Incremental BLAKE2b-512 for prehashed signatures. Call update any number of times and finish
// once: unlike Sha256Hasher, it does not start over afterwards, so each message needs a new
// object.
class Blake2b512 {
public:
    Blake2b512() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) != 1) digest_engine_failed("BLAKE2b-512 start");
    }
    void update(ByteView bytes) {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) digest_engine_failed("BLAKE2b-512 update");
    }
    std::array<std::uint8_t, 64> finish() {
        std::array<std::uint8_t, 64> out{};
        unsigned int length = 0;
        // The reported length must fill the 64-byte array exactly; anything else would leave part
        // of the digest as zeros.
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != out.size()) {
            digest_engine_failed("BLAKE2b-512 finish");
        }
        return out;
    }

private:
    MdCtx ctx_;
};

// Splits at LF, dropping one CR before each LF and the empty piece after a final line end.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The pieces are views into the text and must not outlive it. For example, "a\r\nb\n" gives
    // "a" and "b", while "a\n\n" gives "a" and an empty line. A last line without LF also loses
    // one trailing CR.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // Without a further LF, end is npos and substr takes all that remains; the break below
        // then ends the loop before npos + 1 could wrap to 0.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::expected<std::string, std::string> check_signatures(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature,
                                                         ByteView signed_bytes) {
    // The id is compared first so that using the wrong key gets its own message naming both ids.
    // The signature checks below rely on the key bytes, not on the id.
    if (!constant_time_equal(ByteView(key.key_id), ByteView(signature.key_id))) {
        return std::unexpected(fmt::format("the signature was made with another key (key id {}, expected {})",
                                           minisign_key_id_text(signature.key_id),
                                           minisign_key_id_text(key.key_id)));
    }
    if (!ed25519_verify(key.key, signature.signature, signed_bytes)) {
        return std::unexpected("the signature does not match the data");
    }
    // The global signature covers the 64 raw bytes of the first signature followed by the
    // comment's text, without its prefix or line end. This ties the comment to this signature, so
    // a comment taken from another one does not pass.
    Bytes global;
    global.reserve(signature.signature.size() + signature.trusted_comment.size());
    global.insert(global.end(), signature.signature.begin(), signature.signature.end());
    auto comment = as_bytes(signature.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global)) {
        return std::unexpected("the trusted comment does not match its signature");
    }
    // Reached only after both checks have passed, so callers may rely on the returned text as
    // signed.
    return signature.trusted_comment;
}

}  // namespace

// ---- SHA-256 ----

Sha256Digest sha256(ByteView bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}
Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }
std::string sha256_hex(ByteView bytes) { return to_hex(ByteView(sha256(bytes))); }
std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

std::expected<Sha256Digest, std::string> sha256_file(const std::filesystem::path& path) {
    Sha256Hasher hasher;
    // The hasher takes each block as it is read, so memory use does not grow with the file. On a
    // failed read the partial state is dropped with the hasher.
    auto read = read_blocks(path, [&](ByteView block) { hasher.update(block); });
    if (!read) return std::unexpected(read.error());
    return hasher.finish();
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
    auto digest = sha256_file(path);
    if (!digest) return std::unexpected(digest.error());
    return to_hex(ByteView(*digest));
}

Sha256Hasher::Sha256Hasher() : ctx_(new_sha256_ctx()) {}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }
// Takes over the context and leaves the other hasher with null, so the two destructors do not free
// it twice. Freeing null does nothing.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
    // Without this test, assigning a hasher to itself would free the context and then keep the
    // dangling pointer.
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256Hasher::update(ByteView bytes) {
    // A moved-from hasher starts over rather than crashing.
    if (ctx_ == nullptr) ctx_ = new_sha256_ctx();
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_engine_failed("SHA-256 update");
}
void Sha256Hasher::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256Hasher::finish() {
    // A moved-from hasher has no context; it gets a new one here and returns the digest of empty
    // input.
    if (ctx_ == nullptr) ctx_ = new_sha256_ctx();
    Sha256Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1 || length != out.size()) {
        digest_engine_failed("SHA-256 finish");
    }
    // A finalised context takes no more data until it is initialised again, so this is what makes
    // the hasher usable for the next message.
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) digest_engine_failed("SHA-256 start");
    return out;
}

// ---- randomness ----

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; large requests go in slices.
    constexpr std::size_t kSlice = 1 << 20;
    // A request of 2.5 MiB takes three rounds: 1 MiB, 1 MiB and 0.5 MiB. An empty span skips the
    // loop and succeeds. If a later slice fails, the earlier ones are already filled, so the
    // buffer must not be used after an error.
    for (std::size_t done = 0; done < out.size();) {
        std::size_t count = std::min(kSlice, out.size() - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(count)) != 1) {
            return std::unexpected("the system random generator failed: " + openssl_error_text());
        }
        done += count;
    }
    return {};
}

std::expected<Bytes, std::string> random_bytes(std::size_t count) {
    Bytes out(count);
    auto filled = fill_random(out);
    if (!filled) return std::unexpected(filled.error());
    return out;
}

std::expected<std::uint64_t, std::string> random_u64() {
    std::array<std::uint8_t, 8> raw{};
    auto filled = fill_random(raw);
    if (!filled) return std::unexpected(filled.error());
    std::uint64_t value = 0;
    // The first byte ends up highest: 01 00 00 00 00 00 00 02 becomes 0x0100000000000002. All 64
    // bits come from the generator, so any value can occur, zero included.
    for (auto byte : raw) value = (value << 8) | byte;
    return value;
}

bool constant_time_equal(ByteView a, ByteView b) {
    // Different lengths return at once, so the time taken can reveal the lengths but not the
    // contents.
    if (a.size() != b.size()) return false;
    // An empty span may hold a null pointer, so it is answered here and not passed on to the
    // comparison.
    if (a.empty()) return true;
    // CRYPTO_memcmp goes through all the bytes even after a difference, where memcmp may stop
    // early.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

// ---- minisign ----

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string out;
    // The id is stored lowest byte first, so it is read backwards to show the number: the bytes 01
    // 02 03 04 05 06 07 08 print as 0807060504030201. The fixed width of two keeps leading zeros.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto failure = [](std::string_view cause) {
        return std::unexpected(fmt::format("not a minisign public key: {}", cause));
    };
    auto lines = split_lines(text);
    std::string_view key_line;
    // A lone line is taken as the key line. If it is in fact a comment, its spaces make the base64
    // decoding refuse it.
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2) {
        if (!lines[0].starts_with(kUntrustedPrefix)) return failure("the first line is not an untrusted comment");
        key_line = lines[1];
    } else {
        return failure("it should be one key line, or a comment line and a key line");
    }
    auto decoded = base64_decode(key_line);
    if (!decoded) return failure("the key line is " + decoded.error());
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. This check has to
    // come before the indexing and the copies below, which rely on that length.
    if (decoded->size() != 42) return failure("the key line has the wrong length");
    if ((*decoded)[0] != 'E' || (*decoded)[1] != 'd') return failure("the key is not an Ed25519 key");
    MinisignPublicKey key;
    std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
    std::copy_n(decoded->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<MinisignPublicKey, std::string> parse_encoded_minisign_public_key(std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return std::unexpected("not a minisign public key: the key file is " + decoded.error());
    // The view points into the decoded bytes, which live until the return. The parsed key holds
    // its own arrays, so nothing refers to them afterwards.
    return parse_minisign_public_key(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    auto failure = [](std::string_view cause) {
        return std::unexpected(fmt::format("not a minisign signature: {}", cause));
    };
    auto lines = split_lines(text);
    // The count must be exact. One final line end adds no line, but a further blank line makes
    // five and is refused. This also guards the fixed indexes below.
    if (lines.size() != 4) return failure("it should have four lines");
    if (!lines[0].starts_with(kUntrustedPrefix)) return failure("the first line is not an untrusted comment");
    if (!lines[2].starts_with(kTrustedPrefix)) return failure("the third line is not a trusted comment");

    MinisignSignature signature;
    // Both comments are copied into strings, so the result does not depend on the text passed in.
    // They are only parsed at this point, not verified.
    signature.untrusted_comment = std::string(lines[0].substr(kUntrustedPrefix.size()));
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

    auto line = base64_decode(lines[1]);
    if (!line) return failure("the signature line is " + line.error());
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which gives
    // the offsets 0, 2 and 10 used below.
    if (line->size() != 74) return failure("the signature line has the wrong length");
    // The two algorithm marks differ only in the case of the second letter, so the comparison must
    // stay case-sensitive. The choice decides whether the message or its hash is verified.
    if ((*line)[0] == 'E' && (*line)[1] == 'd') {
        signature.algorithm = MinisignAlgorithm::Legacy;
    } else if ((*line)[0] == 'E' && (*line)[1] == 'D') {
        signature.algorithm = MinisignAlgorithm::Prehashed;
    } else {
        return failure("the signature algorithm is not supported");
    }
    std::copy_n(line->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(line->begin() + 10, 64, signature.signature.begin());

    auto global = base64_decode(lines[3]);
    if (!global) return failure("the global signature is " + global.error());
    // This line is a bare signature with no algorithm or key id in front. The check also keeps the
    // copy below within the 64-byte array.
    if (global->size() != 64) return failure("the global signature has the wrong length");
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        ByteView message) {
    // A legacy signature is made over the message itself and a prehashed one over the 64-byte
    // hash. Passing the wrong one would make a good signature fail.
    if (signature.algorithm == MinisignAlgorithm::Legacy) return check_signatures(key, signature, message);
    Blake2b512 hash;
    hash.update(message);
    auto digest = hash.finish();
    return check_signatures(key, signature, digest);
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::string_view message) {
    return verify_minisign(key, signature, as_bytes(message));
}

std::expected<std::string, std::string> verify_minisign(std::string_view public_key_text,
                                                        std::string_view signature_text,
                                                        std::string_view message) {
    // The key is parsed first, so when both texts are malformed the error is about the key.
    auto key = parse_minisign_public_key(public_key_text);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_minisign(*key, *signature, message);
}

std::expected<std::string, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                             const MinisignSignature& signature,
                                                             const std::filesystem::path& path) {
    // Ed25519 needs its message in one piece, so a legacy signature costs memory in proportion to
    // the file's size. The prehashed path below holds one block at a time and verifies just the
    // 64-byte digest.
    if (signature.algorithm == MinisignAlgorithm::Legacy) {
        Bytes whole;
        auto read = read_blocks(path, [&](ByteView block) { whole.insert(whole.end(), block.begin(), block.end()); });
        if (!read) return std::unexpected(read.error());
        return check_signatures(key, signature, whole);
    }
    Blake2b512 hash;
    auto read = read_blocks(path, [&](ByteView block) { hash.update(block); });
    // A failed read returns before any signature check, so an unreadable file is reported as such
    // and not as a mismatch over partial data.
    if (!read) return std::unexpected(read.error());
    auto digest = hash.finish();
    return check_signatures(key, signature, digest);
}

}  // namespace zephlin::crypto
