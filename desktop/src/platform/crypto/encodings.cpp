// The byte encodings of crypto.h (hexadecimal and base64), which need no library: they are kept
// apart from the OpenSSL half so that builds without OpenSSL have them too.

#include "platform/crypto/crypto.h"

#include <fmt/format.h>

namespace zephlin::crypto {
namespace {

ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- base64 ----

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_base64(ByteView bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

int alphabet_value(char c, const char* alphabet) {
    for (int i = 0; i < 64; ++i) {
        if (alphabet[i] == c) return i;
    }
    return -1;
}

// One decoder for both forms. With `padded`, the length must be a multiple of 4 and the last
// group may end in one or two `=`; without it, `=` is a stray character and the last group may
// be two or three characters long. Either way the bits the last character carries beyond the
// final byte must be zero, so that no two texts decode to the same bytes.
std::expected<Bytes, std::string> decode_base64(std::string_view text, const char* alphabet, bool padded) {
    auto failure = [](std::string_view cause) { return std::unexpected(fmt::format("not base64: {}", cause)); };
    std::size_t data_length = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return failure("the length is not a multiple of 4");
        if (!text.empty() && text.back() == '=') --data_length;
        if (data_length + 1 == text.size() && data_length > 0 && text[data_length - 1] == '=') --data_length;
    } else if (text.size() % 4 == 1) {
        return failure("the length is impossible");
    }
    Bytes out;
    out.reserve(data_length / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    int last_value = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        int value = alphabet_value(text[i], alphabet);
        if (value < 0) {
            return failure(text[i] == '=' ? "padding in the wrong place" : "a character outside the alphabet");
        }
        last_value = value;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    // Leftover bits: 2 after a 3-character group, 4 after a 2-character group.
    if (bits > 0) {
        int mask = (1 << bits) - 1;
        if ((last_value & mask) != 0) return failure("the last character has bits set beyond the data");
    }
    return out;
}

}  // namespace

std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}
std::string to_hex(std::string_view bytes) { return to_hex(text_bytes(bytes)); }

std::string base64_encode(ByteView bytes) { return encode_base64(bytes, kStandardAlphabet, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(text_bytes(bytes)); }
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    return decode_base64(text, kStandardAlphabet, true);
}

std::string base64url_encode(ByteView bytes) { return encode_base64(bytes, kUrlAlphabet, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(text_bytes(bytes)); }
std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
    return decode_base64(text, kUrlAlphabet, false);
}

}  // namespace zephlin::crypto
