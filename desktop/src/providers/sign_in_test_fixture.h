#pragma once
// Test support for the sign-in suites (included by *_test.cpp only): the client settings set in
// the environment, both providers' endpoints on one fake OAuth server, an installation root, a
// fake clock to switch on, and a browser stand-in that speaks real HTTP and raw TCP to the
// loopback listener.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "providers/google_sign_in.h"
#include "providers/sign_in_attempt.h"
#include "providers/xai_sign_in.h"
#include "testing/fake_oauth_server.h"
#include "testing/temp_home.h"

namespace zephlin::providers::test {

inline constexpr std::string_view google_client = "test-desktop-client";
inline constexpr std::string_view google_secret = "test-client-secret";
inline constexpr std::string_view quota_project = "test-quota-project";
inline constexpr std::string_view xai_client = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view google_scope =
    "https://scopes.example.test/auth/cloud-platform https://scopes.example.test/auth/generative-language.retriever";

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_google_endpoints_for_testing(GoogleEndpoints{server.url(testing::FakeOAuthServer::authorization_path),
                                                         server.url(testing::FakeOAuthServer::token_path),
                                                         std::string(google_scope)});
        set_xai_endpoints_for_testing(XaiEndpoints{server.url(testing::FakeOAuthServer::device_code_path),
                                                   server.url(testing::FakeOAuthServer::device_token_path),
                                                   std::string(testing::FakeOAuthServer::accounts_host)});
    }
    void TearDown() override {
        set_sign_in_clock_for_testing(std::nullopt);
        set_google_endpoints_for_testing(std::nullopt);
        set_xai_endpoints_for_testing(std::nullopt);
    }

    void use_fake_clock() {
        set_sign_in_clock_for_testing(SignInClock{[this] { return clock.now(); },
                                                  [this](std::chrono::steady_clock::duration d) { clock.sleep(d); },
                                                  [this] { return clock.wall_now(); }});
    }

    bool saved_anything() const { return std::filesystem::exists(model_oauth_path(root.path())); }

    testing::FakeOAuthServer server;
    testing::FakeClock clock;
    testing::TempDir root;
    testing::ScopedEnv google_client_env{"ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_ID", std::string(google_client)};
    testing::ScopedEnv google_secret_env{"ZEPHLIN_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", std::string(google_secret)};
    testing::ScopedEnv quota_env{"ZEPHLIN_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", std::string(quota_project)};
    testing::ScopedEnv xai_client_env{"ZEPHLIN_XAI_MODEL_OAUTH_CLIENT_ID", std::string(xai_client)};
};

// The decoded query of an address.
inline std::map<std::string, std::string> query_of(std::string_view url) {
    std::map<std::string, std::string> fields;
    auto question = url.find('?');
    if (question == std::string_view::npos) return fields;
    for (auto& [name, value] : form_decode(url.substr(question + 1))) fields[name] = value;
    return fields;
}

// The loopback listener's port, read from the authorization address's redirect URI.
inline int listener_port(std::string_view authorization_url) {
    auto redirect = query_of(authorization_url)["redirect_uri"];
    auto colon = redirect.rfind(':');
    return std::stoi(redirect.substr(colon + 1));
}

// The browser: follows the address and its redirects with real HTTP.
inline std::expected<http::Response, std::string> browse(const std::string& url) {
    http::Request request;
    request.url = url;
    request.timeout = std::chrono::seconds(20);
    return http::send(request);
}

// A raw TCP connection to 127.0.0.1, for what a browser would not send. Reads give up after 20 s
// so a test cannot hang.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the other side closes.
    std::string read_all() {
        std::string out;
        char buffer[4096];
        for (;;) {
            auto count = ::recv(fd_, buffer, sizeof buffer, 0);
            if (count <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Whether the other side closed within `limit` (end of stream or a reset).
    bool closed_within(std::chrono::milliseconds limit) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A request line for the callback, the way a browser's redirect would send it.
inline std::string callback_request(std::string_view query, std::string_view method = "GET") {
    return std::string(method) + " /oauth/callback?" + std::string(query) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

}  // namespace zephlin::providers::test
