/*
 * Turns version text into a `SemanticVersion`, writes one back as text, and ranks two of them.
 * Parsing cuts from the end inwards: build metadata at the first "+", the pre-release part at the
 * first "-" before it, then the three numbers, and it stops at the first failure with a message
 * naming the part at fault. The comparisons work on the parsed fields and never go back to the
 * text.
 */
#include "self_update/semantic_version.h"

#include <fmt/core.h>

#include <charconv>
#include <tuple>

namespace zephlin::self_update {
namespace {

// Empty text is no number, and neither is one with a sign or a space.
bool is_digits(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view name) {
    if (part.empty()) return std::unexpected(fmt::format("empty {} number", name));
    if (!is_digits(part)) return std::unexpected(fmt::format("unexpected character in {} number", name));
    // A lone "0" passes, "01" does not, so each number has one spelling.
    if (part.size() > 1 && part.front() == '0') return std::unexpected(fmt::format("leading zero in {} number", name));
    std::uint64_t value = 0;
    // Only digits get this far, so what can still fail is the range: 18446744073709551615 fits,
    // one more is an error instead of a wrapped value.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size())
        return std::unexpected(fmt::format("the {} number is too large", name));
    return value;
}

// `numbers_strict` refuses leading zeros in all-digit identifiers: "rc.01" fails as a pre-release
// but passes as build metadata, and "0a" passes in both because it is not a number.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, std::string_view name,
                                                                       bool numbers_strict) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        // For "rc.1" the dot at 2 gives "rc", then the search from 3 finds none and "1" is the
        // last part. A trailing dot leaves an empty last part, which fails.
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return std::unexpected(fmt::format("empty identifier in {}", name));
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return std::unexpected(fmt::format("unexpected character '{}' in {}", c, name));
        }
        if (numbers_strict && is_digits(part) && part.size() > 1 && part.front() == '0')
            return std::unexpected(fmt::format("leading zero in {} identifier", name));
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

// The first differing pair decides. Digits are compared as text, never converted, so their length
// has no limit: "2" is below "10" by size, "10" below "11" by characters.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool a_number = is_digits(a[i]);
        const bool b_number = is_digits(b[i]);
        if (a_number && b_number) {
            // Without leading zeros a longer number is the larger one.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (auto c = a[i] <=> b[i]; c != 0) return c;
        } else if (a_number != b_number) {
            // A number ranks below a word, so "1" comes before "alpha".
            return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a[i] <=> b[i]; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal, so the longer list wins: "rc" is below "rc.1".
    return a.size() <=> b.size();
}

}  // namespace

std::string SemanticVersion::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    if (text.empty()) return std::unexpected("empty string, expected a semver version");
    SemanticVersion version;
    std::string_view core = text;
    std::string_view build;
    std::string_view pre;
    // The "+" must be cut first, because build metadata may itself hold a "-": in "1.0.0+a-b"
    // there is no pre-release part.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        auto parsed = parse_identifiers(build, "build metadata", false);
        if (!parsed) return std::unexpected(parsed.error());
        version.build = std::move(*parsed);
    }
    // Only the first "-" separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
    // single identifier "a-b".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        auto parsed = parse_identifiers(pre, "pre-release", true);
        if (!parsed) return std::unexpected(parsed.error());
        version.pre_release = std::move(*parsed);
    }
    const auto first = core.find('.');
    if (first == std::string_view::npos) return std::unexpected("unexpected end of input while parsing minor version number");
    const auto second = core.find('.', first + 1);
    if (second == std::string_view::npos) return std::unexpected("unexpected end of input while parsing patch version number");
    if (core.find('.', second + 1) != std::string_view::npos) return std::unexpected("unexpected '.' after patch version number");
    auto major = parse_number(core.substr(0, first), "major");
    if (!major) return std::unexpected(major.error());
    auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = parse_number(core.substr(second + 1), "patch");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// The tuples compare left to right as numbers, so 1.10.0 is newer than 1.9.9. Labels are ignored
// on both sides: 2.0.0-rc.1 counts as newer than 1.9.0, which is why the feed check tests for a
// pre-release separately.
bool is_newer_release(const SemanticVersion& candidate, const SemanticVersion& running) {
    return std::tie(candidate.major, candidate.minor, candidate.patch) > std::tie(running.major, running.minor, running.patch);
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // Settled before the identifiers are compared, because `compare_identifiers` ranks an empty
    // list lowest and would put 1.0.0 below 1.0.0-rc.1.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace zephlin::self_update
