#include "shell/telemetry_calls.h"

#include "shell/threads.h"

#include <mutex>

namespace zephlin::shell {
namespace {

std::mutex observer_mutex;
std::function<void(SetupErrorClass)> observer;

}  // namespace

// On its own thread: the store's files (and on Windows the OS version's shell) would otherwise
// hold up the setup page's first render.
void init_setup_telemetry(app::App&) {
    telemetry::init_setup_telemetry_in_background(telemetry::process_telemetry(), start_detached_thread);
}

void record_setup_failed(app::App&, SetupErrorClass error_class) {
    std::function<void(SetupErrorClass)> told;
    {
        std::lock_guard lock(observer_mutex);
        told = observer;
    }
    if (told) {
        // A test watching the classes wants no event in the user's telemetry state.
        told(error_class);
        return;
    }
    telemetry::record_setup_failed(telemetry::process_telemetry(), error_class);
}

void observe_setup_failed_for_testing(std::function<void(SetupErrorClass)> next) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(next);
}

}  // namespace zephlin::shell
