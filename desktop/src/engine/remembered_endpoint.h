#pragma once
// The container endpoint this process last found its engine answering on: the engine's preparation
// and a start record it, and the local back end's tool runs are pointed at it. Nothing is
// remembered until the first of them; a later one replaces it. One mutex guards it, held only while
// it is read or replaced.

#include <optional>

#include "commands/engine_runtime.h"

namespace zephlin::engine {

void remember_container_endpoint(const ContainerRuntime& runtime);
bool container_endpoint_remembered();
std::optional<ContainerRuntime> remembered_container_endpoint();
// Back to nothing remembered, for tests that need the state of a fresh process.
void forget_container_endpoint_for_testing();

}  // namespace zephlin::engine
