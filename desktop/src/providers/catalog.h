#pragma once
// The model providers the setup window's AI connection step offers, and the ways to connect each:
// a fixed catalog built in code on every call (nothing read from disk, the environment or the
// network). It only describes the choices; which combinations a start accepts is the start's
// model resolution.
//
// Each row is written as {id, name, summary, logins, mark, caution}: an absent `mark` or `caution`
// is null, never left out; a caution is {says, reads_more_at} (snake case, unlike the rest).

#include "commands/records.h"
#include "platform/json/writer.h"

#include <optional>
#include <string>
#include <vector>

namespace zephlin::providers {

struct Caution {
    std::string says;
    std::string reads_more_at;  // an https address of a page that explains it

    bool operator==(const Caution&) const = default;
};

struct ProviderOption {
    std::string id;  // what the page later sends as the chosen `provider`
    std::string name;
    std::string summary;
    std::vector<commands::LoginKind> logins;  // in the order the page offers them
    std::optional<std::string> mark;
    std::optional<Caution> caution;

    bool operator==(const ProviderOption&) const = default;
};

void write_json(json::JsonWriter& writer, const Caution& record);
void write_json(json::JsonWriter& writer, const ProviderOption& record);

// The five rows, in order: openai, anthropic, google, xai, openai-compatible. The body of the
// command `providers`, which cannot fail.
std::vector<ProviderOption> provider_catalog();

}  // namespace zephlin::providers
