#pragma once
// Operations of other subsystems that the engine calls, standing in until their owners land.

#include <mutex>
#include <optional>

#include "engine/runtime.h"

namespace zephlin::engine::pending {

namespace detail {
struct RememberedEndpoint {
    std::mutex mutex;
    std::optional<ContainerRuntime> runtime;
};
inline RememberedEndpoint& remembered_endpoint() {
    static RememberedEndpoint slot;
    return slot;
}
}  // namespace detail

// Stands for the local back end's `remember_container_endpoint`: keeps the copy that its tool runs
// would receive; nothing reads it yet.
inline void remember_container_endpoint(const ContainerRuntime& runtime) {
    auto& slot = detail::remembered_endpoint();
    std::lock_guard lock(slot.mutex);
    slot.runtime = runtime;
}

// What the stand-in above was last given, for tests.
inline std::optional<ContainerRuntime> remembered_container_endpoint_for_testing() {
    auto& slot = detail::remembered_endpoint();
    std::lock_guard lock(slot.mutex);
    return slot.runtime;
}

}  // namespace zephlin::engine::pending
