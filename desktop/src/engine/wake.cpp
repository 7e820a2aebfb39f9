/*
 * Reports success at once, using neither the saved engine nor the app.
 */
#include "engine/wake.h"

namespace zephlin::engine {

std::expected<void, commands::Problem> wake_engine(const std::optional<Engine>&, app::App&) { return {}; }

}  // namespace zephlin::engine
