/*
 * Assembles the application's fixed identity, windows, plug-in settings and permission tables in
 * memory, then reduces them to what the shell needs at start. The build function fills one
 * manifest from literals and the build settings, and hands it over only if its version passes the
 * semantic version check. The permission tables come from the two command lists, so a command
 * missing there gets no permission entry. The second step copies identity, windows and
 * capabilities out of a finished manifest, and leaves plug-in settings and permission tables
 * behind.
 */
#include "manifest/app_manifest.h"

#include "commands/build_settings.h"
#include "platform/app/url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace zephlin::manifest {
namespace {

// Works on the text and never converts it, so a long run of digits cannot overflow. "0" and "10"
// pass; "", "01" and "1a" do not.
bool is_numeric_identifier(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return part.size() == 1 || part.front() != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `strict`.
bool is_identifier_list(std::string_view text, bool strict_numbers) {
    // A bare separator with nothing after it is refused here, as in "1.0.0-" or "1.0.0+".
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches doubled, leading and trailing dots. After a trailing dot `start` equals the
        // text's size, where `substr` still yields an empty part instead of throwing.
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
            if (c < '0' || c > '9') numeric = false;
        }
        // The zero rule applies only to parts made wholly of digits: under strict reading "rc.01"
        // fails while "rc.01a" passes.
        if (strict_numbers && numeric && !is_numeric_identifier(part)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

// Consumes the list from the front, one address per round, so " a\tb " gives ["a", "b"]. The
// addresses themselves are not checked.
std::optional<nlohmann::json> updater_settings_from(std::string_view endpoint_list, std::string_view pubkey,
                                                    bool insecure_transport) {
    nlohmann::json endpoints = nlohmann::json::array();
    constexpr std::string_view blanks = " \t\r\n";
    while (true) {
        const auto start = endpoint_list.find_first_not_of(blanks);
        if (start == std::string_view::npos) break;
        endpoint_list.remove_prefix(start);
        // The last address may have no blank after it, and `find_first_of` then gives npos. The
        // clamp to the size keeps `remove_prefix` within the view.
        const auto end = std::min(endpoint_list.find_first_of(blanks), endpoint_list.size());
        endpoints.push_back(std::string(endpoint_list.substr(0, end)));
        endpoint_list.remove_prefix(end);
    }
    // A list of blanks alone counts as having no address. The key is tested only for being empty,
    // not trimmed.
    if (endpoints.empty() || pubkey.empty()) return std::nullopt;
    nlohmann::json settings{{"endpoints", endpoints},
                            {"pubkey", std::string(pubkey)},
                            {"windows", {{"installMode", "passive"}}}};
    // The key is left out, not written as false, when the transport is not relaxed.
    if (insecure_transport) settings["dangerousInsecureTransportProtocol"] = true;
    return settings;
}

const std::vector<std::string>& desktop_plugin_commands() {
    static const std::vector<std::string> commands = {
        "appearance",   "dismiss_update",   "install_update", "intelligence", "restart",     "speech_abort",
        "speech_available", "speech_start", "speech_stop",    "status",       "stop",        "update_offer",
    };
    return commands;
}

const std::vector<std::string>& intelligence_plugin_commands() {
    static const std::vector<std::string> commands = {"open", "watch"};
    return commands;
}

// Peels the text from the right: build part, then pre-release, then the three numbers.
// "1.2.3-rc.1+05" checks "05" loosely, "rc.1" strictly and "1.2.3" as numbers.
bool is_semantic_version(std::string_view text) {
    std::string_view core = text;
    // The build part must go first because it may hold a dash: in "1.0.0+a-b" that dash would
    // otherwise be taken for the start of a pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!is_identifier_list(core.substr(plus + 1), false)) return false;
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        if (!is_identifier_list(core.substr(dash + 1), true)) return false;
        core = core.substr(0, dash);
    }
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = core.find('.', start);
        const auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!is_numeric_identifier(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

std::expected<AppManifest, std::string> build_app_manifest() {
    AppManifest m;
    m.product_name = "Zephlin";
    m.version = "0.3.2";
    m.identifier = "ai.quorvantis.zephlin.desktop";
    // The version is written a second time here, and only `m.version` is checked below, so the two
    // literals must change together.
    m.package = PackageInfo{"Zephlin", "0.3.2", {}, "Zephlin Desktop", "zephlin-desktop"};

    WindowConfig main;
    main.label = "main";
    main.url = WindowPage{false, "index.html"};
    main.title = "Zephlin";
    main.width = 1000;
    main.height = 800;
    main.min_width = 720;
    main.min_height = 560;
    main.transparent_title_bar = true;
    // The setup page polls the engine and the stack; it must keep its pace while hidden.
    main.background_throttling = false;
    m.windows.push_back(main);

    m.frontend_dist = "../dist";
    m.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    const auto& settings = commands::build_settings();
    if (auto updater = updater_settings_from(settings.updater_endpoints, settings.updater_pubkey,
                                              settings.updater_insecure_transport)) {
        m.plugins["updater"] = std::move(*updater);
    }

    // The embedded pages of both windows may listen to progress events and open web links, nothing
    // more; the own plug-ins are granted only to the product's app at run time.
    m.capabilities.push_back(app::Capability{
        "default",
        {"main", "status"},
        true,
        {},
        {"core:event:allow-emit", "core:event:allow-emit-to", "core:event:allow-listen", "core:event:allow-unlisten",
         app::PermissionGrant("opener:allow-open-url", app::UrlScope{{"https://*", "http://*"}, {}})},
    });
    m.permissions["zephlin-desktop"] = app::allow_deny_permissions(desktop_plugin_commands());
    m.permissions["zephlin-intelligence"] = app::allow_deny_permissions(intelligence_plugin_commands());
    // Borrowed, not owned: the manifest keeps only a pointer to the table.
    m.assets = &app::embedded_assets();

    if (!is_semantic_version(m.version)) return std::unexpected("the version " + m.version + " is not a semantic version");
    return m;
}

app::AppConfig app_config(const AppManifest& manifest) {
    app::AppConfig config;
    config.info = app::AppInfo{manifest.identifier, manifest.product_name, manifest.version};
    for (const auto& window : manifest.windows) {
        app::WindowSettings settings;
        settings.label = window.label;
        settings.url = window.url.outside ? window.url.value : app::embedded_url(window.url.value);
        settings.title = window.title;
        settings.size = app::LogicalSize{window.width, window.height};
        // The shell takes a minimum as one size, so a window that sets only one of the two gets no
        // minimum at all.
        if (window.min_width && window.min_height)
            settings.min_size = app::LogicalSize{*window.min_width, *window.min_height};
        settings.background_throttling = window.background_throttling;
        config.windows.push_back(std::move(settings));
    }
    config.capabilities = manifest.capabilities;
    return config;
}

}  // namespace zephlin::manifest
