#pragma once
// Which proxy, if any, a request goes through.
//
// Order: the environment first (`http_proxy`/`HTTP_PROXY` for http URLs, `https_proxy`/`HTTPS_PROXY`
// for https, then `all_proxy`/`ALL_PROXY`; the lower-case name wins when both are set; empty counts
// as unset), then the system's own settings where the system has them (Windows: the per-user
// Internet settings in the registry; nothing elsewhere). `no_proxy`/`NO_PROXY` (comma or space
// separated host names, `.domain` or `domain` suffixes, IP addresses, IPv4 CIDR ranges, optional
// `:port`, `*` for all) bypasses any proxy; the system's own bypass list bypasses the system proxy.
//
// Loopback never goes through a proxy, whatever the settings say: `localhost` and `*.localhost`,
// 127.0.0.0/8, ::1 (also as ::ffff:127.x.x.x).
//
// Automatic configuration scripts (PAC) and proxy auto-discovery are not followed.

#include "platform/fs/paths.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephlin::http {

// The system's proxy settings as stored, uninterpreted.
struct SystemProxySettings {
    bool enabled = false;
    // "host:port" for every scheme, or "http=host:port;https=host:port;socks=host:port".
    std::string server;
    // ';'-separated host patterns with '*' wildcards; "<local>" means names without a dot.
    std::string bypass;
};

class SystemProxySource {
public:
    virtual ~SystemProxySource() = default;
    // None when the system has no such settings or they cannot be read.
    virtual std::optional<SystemProxySettings> read() const = 0;
};

// The registry on Windows; a source that never has settings elsewhere.
const SystemProxySource& native_system_proxy_source();

// Whether `host` (a URL's host, IPv6 with or without brackets) is this machine's loopback.
bool is_loopback_host(std::string_view host);

// The proxy URL for `url`, or none for a direct connection (also for a URL that cannot be parsed:
// the request itself reports that).
std::optional<std::string> choose_proxy(std::string_view url, const fs::EnvLookup& env,
                                        const std::optional<SystemProxySettings>& system);

}  // namespace zephlin::http
