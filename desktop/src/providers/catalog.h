#pragma once
// The model providers the setup window's AI connection step offers, and the ways to connect each:
// a fixed catalog built in code on every call (nothing read from disk, the environment or the
// network). It only describes the choices; which combinations a start accepts is the start's
// model resolution.
//
// Each row is written as {id, name, summary, logins, mark, caution}: an absent `mark` or `caution`
// is null, never left out; a caution is {says, reads_more_at} (snake case, unlike the rest).

#include "commands/records.h"

#include <optional>
#include <string>
#include <vector>

namespace zephlin::providers {

// The rows are the shared command records, written by their own writers.
using commands::Caution;
using commands::ProviderOption;

// The five rows, in order: openai, anthropic, google, xai, openai-compatible. The body of the
// command `providers`, which cannot fail.
std::vector<ProviderOption> provider_catalog();

}  // namespace zephlin::providers
