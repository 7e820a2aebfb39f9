#pragma once
// The permission authority behind `App`: plug-in permission manifests, capabilities, and the
// decision whether a page may call a command.
//
// A call is allowed when some capability matches the calling window and page and grants a
// permission of the command's plug-in whose `allow` list names the command, and no matching
// capability grants one whose `deny` list names it (deny wins). A capability matches a page when
// one of its window patterns matches the window label and either it is `local` and the page's
// origin is `embedded_origin`, or one of its remote URL patterns matches the page's URL. Local
// means exactly the embedded origin: a loopback page is remote like any other.

#include "platform/app/app.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::app {

struct CallContext {
    std::string_view window;
    std::string_view origin;
    std::string_view url;
};

bool is_local_origin(std::string_view origin);

// Window patterns + local flag + remote URL patterns against a calling page.
bool context_matches(const std::vector<std::string>& windows, bool local,
                     const std::vector<std::string>& remote_urls, const CallContext& context);

// A URL a scoped command wants to use: it must parse, and its normalized form must match an
// `allow` pattern of one of the scopes and no `deny` pattern of any. No scopes: nothing matches.
// On success gives the normalized URL, the one to use.
std::expected<std::string, std::string> check_url_scope(std::string_view url, const std::vector<UrlScope>& scopes);

class Authority {
public:
    // `prefix` is how grants name the plug-in ("core:event", "opener", "zephlin-desktop").
    std::expected<void, std::string> add_manifest(std::string prefix, std::vector<Permission> permissions);
    // Every grant must name a known prefix and permission; otherwise nothing is added.
    std::expected<void, std::string> add_capability(Capability capability);

    struct Decision {
        bool allowed = false;
        // Scopes of the allowing grants that carry one.
        std::vector<UrlScope> scopes;
    };
    Decision decide(std::string_view prefix, std::string_view command, const CallContext& context) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Permission>, std::less<>> manifests_;
    std::vector<Capability> capabilities_;
};

}  // namespace zephlin::app
