#pragma once
// Semantic versions as the app update reads them: MAJOR.MINOR.PATCH as unsigned 64-bit numbers
// without leading zeros, an optional pre-release part after "-" and build metadata after "+".
//
// Two orders: `is_newer_release` compares the three numbers only (the feed check: a pre-release
// or a build label never makes a version newer), `compare_versions` is the full order (the offer
// and the dismissal): numbers, then the pre-release part (none ranks above any), then the build
// metadata (none ranks lowest), identifiers compared numerically when both are numbers.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::self_update {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    bool is_pre_release() const { return !pre_release.empty(); }
    // "1.2.3-rc.1+7"
    std::string text() const;
    bool operator==(const SemanticVersion&) const = default;
};

// The failure is the parser's message ("unexpected end of input", "leading zero in minor", ...).
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

bool is_newer_release(const SemanticVersion& candidate, const SemanticVersion& running);
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace zephlin::self_update
