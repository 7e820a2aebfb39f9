#pragma once
// Waking the engine of a start when no stack of this program runs yet.
//
// STAND-IN until the engine wake lands: Linux engines run as services, so there is nothing to open
// or start here; Docker Desktop and the Podman machine are woken by the engine issue's code.

#include "commands/problem.h"
#include "engine/saved_engine.h"
#include "platform/app/app.h"

#include <expected>
#include <optional>

namespace zephlin::engine {

// Stand-in: succeeds at once.
std::expected<void, commands::Problem> wake_engine(const std::optional<Engine>& saved, app::App& app);

}  // namespace zephlin::engine
