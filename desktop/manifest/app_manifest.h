#pragma once
// The built-in application manifest: identity, the one window the shell creates by itself, where
// the interface comes from, installer icons, plug-in settings, the permission tables of the
// program's own plug-ins and the built-in capabilities. Fixed at build time; there is no file
// beside the program.
//
// Built capabilities resolve to exactly five grants, all for embedded pages of the windows `main`
// and `status`: event emit, emit_to, listen and unlisten, and opener open_url scoped to "https://*"
// and "http://*". The own plug-ins declare an allow and a deny permission per command and are
// granted nothing here; the product's web app gets its grants at run time.
//
// Updater settings are the CMake cache settings ZEPHLIN_UPDATER_ENDPOINTS (the update manifest
// addresses in order, a CMake list), ZEPHLIN_UPDATER_PUBKEY and ZEPHLIN_UPDATER_INSECURE_TRANSPORT
// (loopback test builds only), read through commands/build_settings.h: with an address and a key,
// the manifest carries an `updater` entry; without them (this repository holds neither value) it carries none, and
// start-up reports that no update check runs. The interface always comes from the embedded
// pages: there is no development server address.

#include "platform/app/app.h"
#include "platform/app/assets.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::manifest {

// A window's first page: a path of the embedded pages ("index.html") or an outside URL.
struct WindowPage {
    bool outside = false;
    std::string value;
};

struct WindowConfig {
    std::string label;
    WindowPage url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool transparent_title_bar = false;  // macOS only
    bool background_throttling = true;
    bool use_https_scheme = false;
};

struct PackageInfo {
    std::string product_name;
    std::string version;
    std::vector<std::string> authors;
    std::string description;
    std::string name;
};

struct AppManifest {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    // The frontend location when it is itself a URL; none when it is the built folder below.
    std::optional<std::string> frontend_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    // Plug-in settings by plug-in name (an object; "updater" only when configured).
    nlohmann::json plugins = nlohmann::json::object();
    std::vector<app::Capability> capabilities;
    // Permission tables of the program's own plug-ins, by plug-in name.
    std::map<std::string, std::vector<app::Permission>> permissions;
    const app::AssetTable* assets = nullptr;
};

// The twelve commands of `zephlin-desktop` and the two of `zephlin-intelligence`, in table order.
const std::vector<std::string>& desktop_plugin_commands();
const std::vector<std::string>& intelligence_plugin_commands();

// Builds the manifest; fails only for a build defect (a version that is not a semantic version).
std::expected<AppManifest, std::string> build_app_manifest();

// The `updater` plug-in settings for these build-setting values: {"endpoints": the addresses of
// the list in order (separated by white space, which no address holds), "pubkey", "windows":
// {"installMode": "passive"}}, and "dangerousInsecureTransportProtocol": true when the build lets the
// feed come over plain http (loopback test builds only); none unless there is an address and a key.
std::optional<nlohmann::json> updater_settings_from(std::string_view endpoint_list, std::string_view pubkey,
                                                    bool insecure_transport = false);

// A semantic version: MAJOR.MINOR.PATCH without leading zeros, optional -pre-release and +build.
bool is_semantic_version(std::string_view text);

// What the application shell needs before it starts: identity, windows, capabilities.
app::AppConfig app_config(const AppManifest& manifest);

}  // namespace zephlin::manifest
