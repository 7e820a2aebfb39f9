/*
 * Runs the Windows tools through the host's environment lookup and turns what they print into text
 * or a `Problem`. A finished run goes to `probe_text`, which checks the start, the time limit, the
 * exit status, the decoding and emptiness in that order, so the first failure decides the message.
 * Both streams pass through `decode_probe_output`, which chooses between two strict decoders by
 * the bytes alone. No state is kept between calls.
 */
#include "engine/windows_tools.h"

#include <fmt/core.h>

#include "platform/text/utf8.h"


namespace zephlin::engine {
namespace {

std::expected<std::string, std::string> decode_utf16le(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        bytes.remove_prefix(2);
    // Past this check `unit(i)` can read both bytes for every index below `count`. The mark is two
    // bytes long, so dropping it leaves an odd length odd.
    if (bytes.size() % 2 != 0) return std::unexpected("Truncated UTF-16 probe output");
    const auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    const std::size_t count = bytes.size() / 2;
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < count) {
                const char16_t low = unit(i + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Bytes 3D D8 00 DE give the units D83D and DE00: 0x10000 + (0x3D << 10) +
                    // 0x200 is U+1F600.
                    text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    // The low half is used up here; read again on the next turn, it would be
                    // reported as a lone surrogate.
                    ++i;
                    continue;
                }
            }
            return std::unexpected("invalid utf-16: lone surrogate found");
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return std::unexpected("invalid utf-16: lone surrogate found");
        text::append_utf8(out, u);
    }
    return out;
}

std::expected<std::string, std::string> decode_utf8_strictly(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const text::Decoded d = text::decode_at(bytes, at);
        if (d.code_point) {
            at += d.length;
            continue;
        }
        // For `ab` E2 82 the failure at index 2 has length 2 and reaches the size, 4, so it is
        // incomplete. For `ab` FF it also reaches the end, but FF cannot begin a character, so it
        // is invalid.
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // A valid start cut off by the end of the output, rather than a wrong byte.
        if (lead >= 0xC2 && lead <= 0xF4 && at + d.length == bytes.size())
            return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", at));
        return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, at));
    }
    return std::string(bytes);
}

// A stream as the exit-code detail shows it: its text, or why it is unreadable and its bytes.
std::string stream_for_detail(std::string_view bytes) {
    // A decoding failure must not hide the exit code being reported, so it becomes part of the
    // text: 54 00 72 is shown as its error and "[84, 0, 114]".
    auto decoded = decode_probe_output(bytes);
    if (decoded) return std::move(*decoded);
    std::string list = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    list += "]";
    return fmt::format("{}: {}", decoded.error(), list);
}

}  // namespace

std::expected<std::filesystem::path, std::string> windows_tool_folder(const WindowsHost& host, std::string_view program) {
    return windows::tool_folder(host.env, program);
}

ToolRun run_windows_tool(const WindowsHost& host, std::string_view program, std::vector<std::string> arguments,
                         std::optional<std::chrono::milliseconds> time_limit) {
    return windows::run_system_tool(host.env, program, std::move(arguments), time_limit);
}

std::expected<std::string, std::string> decode_probe_output(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    const bool bom = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                     static_cast<unsigned char>(bytes[1]) == 0xFE;
    // ASCII characters in UTF-16 have a zero high byte, which gives away output without a mark.
    // Text with neither sign goes to the UTF-8 decoder.
    if (bom || bytes.find('\0') != std::string_view::npos) return decode_utf16le(bytes);
    return decode_utf8_strictly(bytes);
}

std::string probe_said(std::string_view label) {
    return fmt::format("Zephlin could not check {}. Close and reopen Zephlin to try again.", label);
}

commands::Problem probe_problem(std::string_view label, std::string_view detail) {
    return commands::make_problem_with_detail(probe_said(label), detail);
}

std::expected<std::string, commands::Problem> probe_text(std::string_view label, const ToolRun& run) {
    if (!run) return std::unexpected(probe_problem(label, fmt::format("Could not start probe: {}", run.error())));
    const process::Output& output = *run;
    // Comes before the status check because a stopped probe can also carry a failing status, and
    // the time limit is the cause to report.
    if (output.timed_out) {
        return std::unexpected(probe_problem(
            label, fmt::format("Probe did not finish in time and was stopped.\nstdout:\n{}\nstderr:\n{}",
                               stream_for_detail(output.out), stream_for_detail(output.err))));
    }
    if (!output.status.success()) {
        return std::unexpected(probe_problem(
            label, fmt::format("Probe exited with {}\nstdout:\n{}\nstderr:\n{}", process::describe_exit_status(output.status),
                               stream_for_detail(output.out), stream_for_detail(output.err))));
    }
    auto out = decode_probe_output(output.out);
    if (!out) return std::unexpected(probe_problem(label, fmt::format("Could not decode probe stdout: {}", out.error())));
    // Standard error must decode even after a successful exit, so unreadable bytes there fail a
    // probe whose answer was fine.
    auto err = decode_probe_output(output.err);
    if (!err) return std::unexpected(probe_problem(label, fmt::format("Could not decode probe stderr: {}", err.error())));
    const std::string_view trimmed = text::trim_white_space(*out);
    if (trimmed.empty())
        return std::unexpected(probe_problem(label, fmt::format("Probe returned empty output.\nstderr:\n{}", *err)));
    // `trimmed` is a view into `*out`, which ends with this call, so the answer is copied.
    return std::string(trimmed);
}

std::string lossy_trimmed(std::string_view bytes) {
    const std::string valid = text::to_valid_utf8(bytes);
    return std::string(text::trim_white_space(valid));
}

}  // namespace zephlin::engine
