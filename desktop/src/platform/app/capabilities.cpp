/*
 * Decides whether a page may call a plug-in command and whether a URL lies within the granted
 * scopes. Manifests are registered first, because add_capability() accepts a grant only if its
 * plug-in and permission are already known. decide() then walks the capabilities that match the
 * calling page and collects the scopes of the allowing grants, which check_url_scope() can test a
 * URL against. One mutex guards manifests and capabilities alike.
 */
#include "platform/app/capabilities.h"

#include "platform/app/url.h"

#include <fmt/core.h>

#include <algorithm>

namespace zephlin::app {

bool is_local_origin(std::string_view origin) { return origin == embedded_origin; }

bool context_matches(const std::vector<std::string>& windows, bool local,
                     const std::vector<std::string>& remote_urls, const CallContext& context) {
    // With an empty window list any_of gives false, so such a capability applies to no window.
    const bool window_ok = std::any_of(windows.begin(), windows.end(),
                                       [&](const std::string& p) { return glob_match(p, context.window); });
    if (!window_ok) return false;
    // For a local page the flag settles the matter and the remote patterns are not consulted, so
    // even a pattern of "*" cannot let it in when `local` is false.
    if (is_local_origin(context.origin)) return local;
    // A remote page is named by its whole URL; an empty or opaque one matches nothing.
    if (context.url.empty() || context.origin.empty() || context.origin == "null") return false;
    return std::any_of(remote_urls.begin(), remote_urls.end(),
                       [&](const std::string& p) { return glob_match(p, context.url); });
}

std::expected<std::string, std::string> check_url_scope(std::string_view url, const std::vector<UrlScope>& scopes) {
    auto parsed = Url::parse(url);
    if (!parsed) return std::unexpected(fmt::format("not a URL: {}", parsed.error()));
    const std::string normalized = parsed->serialize();
    bool allowed = false;
    for (const auto& scope : scopes) {
        for (const auto& pattern : scope.deny)
            if (glob_match(pattern, normalized)) return std::unexpected(fmt::format("the URL {} is not allowed", normalized));
        // An allow match is only noted, while a deny match returns at once. Returning here would
        // skip the deny patterns of later scopes.
        for (const auto& pattern : scope.allow)
            if (glob_match(pattern, normalized)) allowed = true;
    }
    if (!allowed) return std::unexpected(fmt::format("the URL {} is not allowed", normalized));
    return normalized;
}

// Makes two permissions per command: "speech_start" gives "allow-speech-start" and
// "deny-speech-start". The lists inside keep the underscore spelling, since decide() compares them
// with the command name as called.
std::vector<Permission> allow_deny_permissions(const std::vector<std::string>& commands) {
    std::vector<Permission> out;
    for (const auto& command : commands) {
        std::string kebab = command;
        std::replace(kebab.begin(), kebab.end(), '_', '-');
        out.push_back({"allow-" + kebab, {command}, {}});
        out.push_back({"deny-" + kebab, {}, {command}});
    }
    return out;
}

std::expected<void, std::string> Authority::add_manifest(std::string prefix, std::vector<Permission> permissions) {
    std::lock_guard lock(mutex_);
    if (prefix.empty()) return std::unexpected("a plug-in needs a name");
    // A second registration under the same prefix is refused and leaves the first manifest as it
    // was.
    if (manifests_.contains(prefix)) return std::unexpected(fmt::format("plug-in {} is already registered", prefix));
    manifests_.emplace(std::move(prefix), std::move(permissions));
    return {};
}

std::expected<void, std::string> Authority::add_capability(Capability capability) {
    std::lock_guard lock(mutex_);
    // All grants are checked before the capability is stored, so one bad grant leaves the list
    // unchanged. The lock is held from the checks to the push_back.
    for (const auto& grant : capability.permissions) {
        // The prefix is everything before the last ":" ("core:event:allow-listen").
        const auto colon = grant.permission.rfind(':');
        if (colon == std::string::npos)
            return std::unexpected(fmt::format("permission {} names no plug-in", grant.permission));
        // In "core:event:allow-listen" the last colon is at index 10, giving the prefix
        // "core:event" and the identifier "allow-listen". Both views point into the grant's own
        // string, so the capability may be moved only after the loop.
        const std::string_view prefix = std::string_view(grant.permission).substr(0, colon);
        const std::string_view identifier = std::string_view(grant.permission).substr(colon + 1);
        auto manifest = manifests_.find(prefix);
        if (manifest == manifests_.end())
            return std::unexpected(fmt::format("permission {} names an unknown plug-in", grant.permission));
        const bool known = std::any_of(manifest->second.begin(), manifest->second.end(),
                                       [&](const Permission& p) { return p.identifier == identifier; });
        if (!known) return std::unexpected(fmt::format("permission {} not found", grant.permission));
    }
    capabilities_.push_back(std::move(capability));
    return {};
}

Authority::Decision Authority::decide(std::string_view prefix, std::string_view command,
                                      const CallContext& context) const {
    std::lock_guard lock(mutex_);
    Decision decision;
    auto manifest = manifests_.find(prefix);
    // An unknown plug-in gets the default decision: not allowed, no scopes.
    if (manifest == manifests_.end()) return decision;
    auto find_permission = [&](std::string_view identifier) -> const Permission* {
        for (const auto& p : manifest->second)
            if (p.identifier == identifier) return &p;
        return nullptr;
    };
    // Kept apart from `allowed` so that the order of capabilities and grants does not matter: a
    // deny found before or after an allow has the same effect.
    bool denied = false;
    for (const auto& capability : capabilities_) {
        if (!context_matches(capability.windows, capability.local, capability.remote_urls, context)) continue;
        for (const auto& grant : capability.permissions) {
            // A colon is present here, because add_capability() stores no grant without one.
            const auto colon = grant.permission.rfind(':');
            if (std::string_view(grant.permission).substr(0, colon) != prefix) continue;
            const Permission* permission = find_permission(std::string_view(grant.permission).substr(colon + 1));
            if (!permission) continue;
            if (std::find(permission->deny.begin(), permission->deny.end(), command) != permission->deny.end())
                denied = true;
            if (std::find(permission->allow.begin(), permission->allow.end(), command) != permission->allow.end()) {
                decision.allowed = true;
                // A grant without a scope still allows the command but adds nothing to the list,
                // and check_url_scope() refuses every URL when given an empty list.
                if (grant.scope) decision.scopes.push_back(*grant.scope);
            }
        }
    }
    // Returns a fresh decision so that the scopes already collected are dropped as well.
    if (denied) return Decision{};
    return decision;
}

}  // namespace zephlin::app
