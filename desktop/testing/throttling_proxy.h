#pragma once
// Test support: a TCP relay on 127.0.0.1 in front of another loopback server that makes it look
// like a distant one. Each connection's bytes towards the client are paced to a fixed rate (like a
// registry behind a content network, which limits each download, not the sum), and every byte in
// either direction arrives half the round-trip delay after it was sent. Bytes pass unchanged.
// With a hold, each connection stops sending towards the client once it has passed that many
// bytes, keeping the connection open (a registry gone silent mid-download) until `release()`; with
// a rate until release, it sends at that rate until then.
//
// The proxy runs from construction to destruction; the destructor closes every socket and joins
// every thread, so nothing outlives it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zephlin::testing {

struct ThrottleSettings {
    std::uint64_t bytes_per_second = 4 * 1024 * 1024;  // per connection, towards the client
    std::chrono::milliseconds round_trip{40};           // added to every exchange
    std::optional<std::uint64_t> hold_after_bytes;       // per connection, towards the client
    // Per connection, towards the client, until `release()`: a registry that crawls but never
    // stops, then `bytes_per_second`.
    std::optional<std::uint64_t> bytes_per_second_until_release;
};

class ThrottlingProxy {
public:
    // Listens on 127.0.0.1 and a free port, relaying to 127.0.0.1:`upstream_port`.
    static std::expected<std::unique_ptr<ThrottlingProxy>, std::string> start(int upstream_port, ThrottleSettings settings);
    ~ThrottlingProxy();
    ThrottlingProxy(const ThrottlingProxy&) = delete;
    ThrottlingProxy& operator=(const ThrottlingProxy&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint64_t connections() const;
    // Whether some connection is holding bytes back now.
    bool holding() const;
    // Lets every held connection go on, and later ones pass without a hold, at the full rate.
    void release();
    // While cut, every open connection is dropped and each new one closed at once (a registry gone
    // away); the port stays the proxy's.
    void set_cut(bool cut);

    struct Hold;

private:
    struct Connection;
    ThrottlingProxy(int listener, int port, int upstream_port, ThrottleSettings settings);
    void accept_loop();

    int listener_ = -1;
    int port_ = 0;
    int upstream_port_ = 0;
    ThrottleSettings settings_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool cut_ = false;
    std::list<std::shared_ptr<Connection>> connections_;
    std::uint64_t accepted_ = 0;
    std::shared_ptr<Hold> hold_;
    std::thread acceptor_;
};

}  // namespace zephlin::testing
