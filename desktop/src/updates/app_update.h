#pragma once
// Checking for, offering and installing signed updates of the program.
//
// STAND-IN until the updater lands: no update check runs and the updater plug-in has no commands.

#include "manifest/app_manifest.h"
#include "platform/app/app.h"

#include <nlohmann/json.hpp>

namespace zephlin::updates {

// Starts the thread `zephlin-app-update` when the manifest's updater settings name endpoints;
// a failure to start goes to standard error and never fails its caller. Stand-in: nothing starts.
void start_update_checker(app::App& app, const manifest::AppManifest& manifest);

// The updater plug-in for the manifest's `updater` settings. Stand-in: a plug-in without commands.
app::Plugin build_updater_plugin(const nlohmann::json& settings);

}  // namespace zephlin::updates
