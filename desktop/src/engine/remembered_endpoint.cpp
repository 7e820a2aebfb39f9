/*
 * Keeps one optional container runtime for the whole process, in a function-local static built on
 * first use. Each function takes the mutex stored beside the value and copies in or out, so
 * callers never hold a reference into the guarded state.
 */
#include "engine/remembered_endpoint.h"

#include <mutex>

namespace zephlin::engine {
namespace {

struct Remembered {
    std::mutex mutex;
    std::optional<ContainerRuntime> endpoint;
};

Remembered& remembered() {
    static Remembered value;
    return value;
}

}  // namespace

void remember_container_endpoint(const ContainerRuntime& runtime) {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    r.endpoint = runtime;
}

// The answer holds only for the moment of the call; code that needs the endpoint itself should
// take the copy and test that.
bool container_endpoint_remembered() {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    return r.endpoint.has_value();
}

std::optional<ContainerRuntime> remembered_container_endpoint() {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    return r.endpoint;
}

void forget_container_endpoint_for_testing() {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    r.endpoint.reset();
}

}  // namespace zephlin::engine
