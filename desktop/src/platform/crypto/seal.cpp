/*
 * Seals short strings with AES-256-GCM and keeps the 32-byte key they are sealed under in a file.
 * Loading tries to read the key first and only goes on to create one when the name is missing and
 * the caller allows it. After creation the file is read again, so a process that lost the race
 * returns the winner's key. Sealing and unsealing share no state beyond the key passed in: both
 * work on one buffer laid out as nonce, ciphertext, tag, which travels as base64 text. Failures
 * come back as text, with the path in front for the key file.
 */
#include "platform/crypto/seal.h"

#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <memory>
#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zephlin::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Null when OpenSSL cannot allocate, so callers test the context before its first use. The deleter
// frees it on every return path, including those in the middle of a chain of cipher calls.
CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// OpenSSL takes int lengths; secrets are tiny, but a huge input must fail rather than wrap.
constexpr std::size_t max_plain_size = 16 * 1024 * 1024;

#ifndef _WIN32

std::string path_error(const std::filesystem::path& path, std::string_view cause) {
    return fmt::format("{}: {}", path.string(), cause);
}

// Takes the code as an argument because a later call may overwrite errno. On Linux, code 13 gives
// "Permission denied (os error 13)".
std::string errno_cause(int code) {
    return fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(), code);
}

// A missing file is an outcome of its own, not an error, because it is the one case in which
// load_seal_key may create a key.
enum class ReadOutcome { read, missing };

// Fills `key` and returns `read` only after all 32 bytes have arrived. On an error `key` may be
// partly filled and must not be used.
std::expected<ReadOutcome, std::string> read_key(const std::filesystem::path& path, SealKey& key) {
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the
    // open from hanging on a pipe without a writer, which the regular-file check below then
    // refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT) return ReadOutcome::missing;
        if (code == ELOOP) return std::unexpected(path_error(path, "sealing key is not a regular file"));
        return std::unexpected(path_error(path, errno_cause(code)));
    }
    struct stat info {};
    // Failures are stored here rather than returned at once, so that each path reaches the close
    // below.
    std::expected<ReadOutcome, std::string> outcome = ReadOutcome::read;
    // Examines the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the name is changed meanwhile.
    if (::fstat(fd, &info) != 0) {
        outcome = std::unexpected(path_error(path, errno_cause(errno)));
    } else if (!S_ISREG(info.st_mode)) {
        outcome = std::unexpected(path_error(path, "sealing key is not a regular file"));
    } else if (info.st_size != static_cast<off_t>(key.bytes.size())) {
        outcome = std::unexpected(
            path_error(path, fmt::format("sealing key has {} bytes, expected {}", info.st_size, key.bytes.size())));
    } else {
        std::size_t done = 0;
        // A read may deliver fewer bytes than asked for: after 20 of 32, the next round asks for
        // 12 at offset 20. Zero means the file shrank after its size was checked.
        while (done < key.bytes.size()) {
            const auto n = ::read(fd, key.bytes.data() + done, key.bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                outcome = std::unexpected(path_error(path, n < 0 ? errno_cause(errno) : "sealing key ended early"));
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return outcome;
}

// Writes a new key under a temporary name and links it into place; false when another process's
// key was there first (the caller reads that one).
std::expected<bool, std::string> create_key(const std::filesystem::path& path) {
    // Drawn once, outside the loop, so every retry writes the same key.
    auto bytes = random_bytes(32);
    if (!bytes) return std::unexpected(path_error(path, bytes.error()));
    // Named after the key in the atomic writer's form and locked while written, so a creation that
    // was killed half-way leaves a file the next one removes. Another creator's clean-up can take
    // the temporary in the moment between its creation and its lock; then it is made again.
    for (int attempt = 0;; ++attempt) {
        auto number = random_u64();
        if (!number) return std::unexpected(path_error(path, number.error()));
        fs::remove_stale_temp_files(path);
        const auto temp = path.parent_path() / fs::temp_file_name(fs::default_temp_prefix, path.filename(), *number);

        // O_EXCL refuses a name already in use, so this process never writes into another
        // creator's temporary.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(path_error(temp, errno_cause(errno)));
        std::string failure;
        if (::flock(fd, LOCK_EX) != 0) failure = errno_cause(errno);
        std::size_t done = 0;
        while (failure.empty() && done < bytes->size()) {
            const auto n = ::write(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = errno_cause(errno);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The bytes are flushed before the link gives them the key's name, so that name does not
        // come to stand for a half-written key.
        if (failure.empty() && ::fsync(fd) != 0) failure = errno_cause(errno);
        std::expected<bool, std::string> outcome = true;
        bool taken = false;
        if (!failure.empty()) {
            outcome = std::unexpected(path_error(temp, failure));
        } else if (::link(temp.c_str(), path.c_str()) != 0) {
            const int code = errno;
            if (code == EEXIST) {
                outcome = false;
            } else if (code == ENOENT && attempt < 8) {
                taken = true;
            } else {
                outcome = std::unexpected(path_error(path, errno_cause(code)));
            }
        }
        // Removed while the descriptor is still open and its lock held. After a successful link
        // the key's own name keeps the file alive.
        if (!taken) ::unlink(temp.c_str());
        ::close(fd);
        if (!taken) return outcome;
    }
}

#endif

}  // namespace

#ifndef _WIN32

std::expected<SealKey, std::string> load_seal_key(const std::filesystem::path& key_file, bool create) {
    SealKey key;
    auto first = read_key(key_file, key);
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first == ReadOutcome::read) return key;
    if (!create) return std::unexpected(path_error(key_file, "no sealing key"));

    if (auto made = fs::create_private_dir(key_file.parent_path()); !made)
        return std::unexpected(path_error(key_file.parent_path(), made.error()));
    // Whether this process or another made the key does not matter here: only an error stops, and
    // the second read settles which key is used.
    auto created = create_key(key_file);
    if (!created) return std::unexpected(std::move(created.error()));
    auto again = read_key(key_file, key);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again == ReadOutcome::missing) return std::unexpected(path_error(key_file, "sealing key vanished"));
    return key;
}

bool seal_key_is_damaged(const std::filesystem::path& key_file) {
    std::error_code error;
    // Looks at the entry itself, so a link counts as damage even when it points to a good key, in
    // step with O_NOFOLLOW in read_key.
    const auto status = std::filesystem::symlink_status(key_file, error);
    if (error || !std::filesystem::exists(status)) return false;
    if (!std::filesystem::is_regular_file(status)) return true;
    const auto size = std::filesystem::file_size(key_file, error);
    return !error && size != SealKey{}.bytes.size();
}

#else

bool seal_key_is_damaged(const std::filesystem::path& /*key_file*/) { return false; }

std::expected<SealKey, std::string> load_seal_key(const std::filesystem::path& key_file, bool /*create*/) {
    return std::unexpected(fmt::format("{}: sealing keys are not used on Windows", key_file.string()));
}

#endif

std::expected<std::string, std::string> seal(const SealKey& key, std::string_view plain) {
    if (plain.size() > max_plain_size) return std::unexpected(std::string("secret is too large to seal"));
    // Sized in full up front so the cipher writes in place. For "secret" that is 12 + 6 + 16 = 34
    // bytes, which become 48 base64 characters.
    std::string sealed(seal_nonce_size + plain.size() + seal_tag_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    if (auto filled = fill_random(std::span(out, seal_nonce_size)); !filled) return std::unexpected(filled.error());

    auto ctx = new_context();
    int length = 0;
    // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
    // set. The tag can be fetched only after the final step.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(seal_nonce_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), out) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + seal_nonce_size, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + seal_nonce_size + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(seal_tag_size),
                            out + seal_nonce_size + plain.size()) != 1)
        return std::unexpected(std::string("the cipher failed"));
    return base64_encode(sealed);
}

std::expected<std::string, std::string> unseal(const SealKey& key, std::string_view sealed_text) {
    auto decoded = base64_decode(sealed_text);
    if (!decoded) return std::unexpected(std::string("sealed text is not base64"));
    // The smallest valid text holds an empty secret: 28 bytes. This check also keeps the
    // subtraction below from wrapping around.
    if (decoded->size() < seal_nonce_size + seal_tag_size)
        return std::unexpected(std::string("sealed text is too short"));
    if (decoded->size() > max_plain_size) return std::unexpected(std::string("sealed text is too long"));
    const std::size_t cipher_size = decoded->size() - seal_nonce_size - seal_tag_size;
    unsigned char* nonce = decoded->data();
    unsigned char* cipher = nonce + seal_nonce_size;
    unsigned char* tag = cipher + cipher_size;

    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    auto ctx = new_context();
    int length = 0;
    // Mirrors the sequence in `seal`, except that the expected tag is handed in before the final
    // step, which compares it.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(seal_nonce_size), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &length, cipher, static_cast<int>(cipher_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(seal_tag_size), tag) != 1)
        return std::unexpected(std::string("the cipher failed"));
    // The tag is checked here; until it passes, the bytes above are not trusted and not returned.
    if (EVP_DecryptFinal_ex(ctx.get(), out + length, &length) != 1)
        return std::unexpected(std::string("sealed text does not match its key"));
    return plain;
}

}  // namespace zephlin::crypto
