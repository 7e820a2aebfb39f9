/*
 * Turns name and value pairs into form-encoded text and back. Encoding escapes names and values
 * separately and then joins them, while decoding splits first and unescapes afterwards, so an
 * escaped "&" or "=" inside a value survives the round trip. Field order and repeated names are
 * kept in both directions.
 */
#include "platform/http/form.h"

#include "platform/text/utf8.h"

namespace zephlin::http {
namespace {

char hex_digit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_form_text(std::string& out, std::string_view text) {
    for (char c : text) {
        // Unsigned, so that shifting a byte above 127 brings in no sign bits: 0xC3 gives "%C3".
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex_digit(byte >> 4);
            out += hex_digit(byte);
        }
    }
}

std::string decode_form_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Done after the whole text is decoded, because one character may be spread over several
    // escapes, such as "%C3%A9".
    return text::to_valid_utf8(out);
}

}  // namespace

std::string form_encode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        append_form_text(out, name);
        out += '=';
        append_form_text(out, value);
    }
    return out;
}

FormFields form_decode(std::string_view text) {
    FormFields fields;
    while (!text.empty()) {
        auto end = text.find('&');
        // Without a "&" `end` is npos, and `substr` then takes the rest.
        auto pair = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (pair.empty()) continue;
        auto equals = pair.find('=');
        auto name = pair.substr(0, equals);
        auto value = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
        fields.emplace_back(decode_form_text(name), decode_form_text(value));
    }
    return fields;
}

}  // namespace zephlin::http
