/*
 * Relays TCP connections to a loopback port while delaying, pacing, holding or cutting them. One
 * acceptor thread pairs each client with an upstream socket and starts two relay threads, one per
 * direction; each adds a writer thread, joined by a queue of time-stamped chunks. `mutex_` guards
 * the stop and cut flags, the connection list and the count, while the hold has its own lock and
 * is shared by the downward pipes that need it. Shutdown must raise both stop flags first, then
 * join the acceptor, and only then destroy the connections.
 */
#include "testing/throttling_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zephlin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 asks the system for a free port when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Loops because a send may take only part of the data. MSG_NOSIGNAL turns a vanished receiver into
// a false result instead of a SIGPIPE that could end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

struct ThrottlingProxy::Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool stopping = false;
    // Counts the writers blocked in `wait`, which is what `holding()` reports.
    int holding = 0;

    // Waits until the hold is lifted; false when the proxy is going.
    bool wait() {
        std::unique_lock lock(mutex);
        ++holding;
        changed.wait(lock, [this] { return released || stopping; });
        --holding;
        // Stopping wins over a release when both are set, so a woken writer sends nothing more
        // during teardown.
        return !stopping;
    }
    bool lifted() {
        std::lock_guard lock(mutex);
        return released;
    }
};

namespace {

// One direction of a connection: a reader stamps each chunk with when it may leave, a writer
// sends it then, paced to the rate when there is one.
class Pipe {
public:
    Pipe(int from, int to, std::chrono::nanoseconds one_way, std::uint64_t bytes_per_second,
         std::shared_ptr<ThrottlingProxy::Hold> hold = nullptr, std::optional<std::uint64_t> hold_after = std::nullopt,
         std::optional<std::uint64_t> rate_until_release = std::nullopt)
        : from_(from), to_(to), one_way_(one_way), rate_(bytes_per_second), hold_(std::move(hold)), hold_after_(hold_after),
          rate_until_release_(rate_until_release) {}

    // Returns only when both loops have ended; the reader's last act is to queue the empty chunk
    // that lets the writer finish.
    void run() {
        std::thread writer([this] { write_loop(); });
        read_loop();
        writer.join();
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;  // empty: the sender closed its side
    };

    void read_loop() {
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const ssize_t got = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            // A receive error is queued like a normal close, as an empty chunk. With one fixed
            // delay, due times never go backwards, so the queue's order is also the sending order.
            // The queue has no limit, so a slow or held writer does not stop the reading.
            queue_.push_back({Clock::now() + one_way_, got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string()});
            ready_.notify_one();
            if (got <= 0) return;
        }
    }

    void write_loop() {
        Clock::time_point next_send = Clock::now();
        while (true) {
            Chunk chunk;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            // Sleeps without the lock, so the reader can go on stamping later chunks; their delays
            // overlap instead of adding up.
            std::this_thread::sleep_until(chunk.due);
            // Only the sending side is closed, so the opposite direction can still finish its
            // bytes.
            if (chunk.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            // Pieces of 16 KiB, each after the time the rate gives the bytes before it; an idle
            // connection saves up no burst.
            for (std::size_t at = 0; at < chunk.bytes.size();) {
                std::size_t piece = std::min<std::size_t>(16 * 1024, chunk.bytes.size() - at);
                // Asked anew for each piece, so a release takes effect within a chunk and not only
                // at the next one.
                const bool held = hold_ && !hold_->lifted();
                // Trims the piece that would cross the limit, so exactly that many bytes pass
                // first. With a limit of 20000, the first piece is 16384 bytes, the second is cut
                // to 3616, and the next round waits.
                if (held && hold_after_ && sent_ + piece > *hold_after_) {
                    if (sent_ >= *hold_after_) {
                        if (!hold_->wait()) return;
                        // Nothing was sent, so `at` stays; the next round finds the hold lifted
                        // and sends the piece whole.
                        continue;
                    }
                    piece = static_cast<std::size_t>(*hold_after_ - sent_);
                }
                // A rate of 0 means no pacing.
                if (const auto rate = held && rate_until_release_ ? *rate_until_release_ : rate_; rate > 0) {
                    next_send = std::max(next_send, Clock::now());
                    std::this_thread::sleep_until(next_send);
                    // Books the time this piece uses up: 16384 bytes at 4 MiB/s push the next send
                    // back by 3906250 ns, about 3.9 ms.
                    next_send += std::chrono::nanoseconds(piece * 1'000'000'000ULL / rate);
                }
                if (!send_all(to_, chunk.bytes.data() + at, piece)) {
                    // The receiver went: stop reading, so the reader ends too.
                    ::shutdown(from_, SHUT_RD);
                    drain();
                    return;
                }
                at += piece;
                sent_ += piece;
            }
        }
    }

    // After a failed send: take what the reader still queues until it has seen the end.
    void drain() {
        while (true) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty(); });
            // The reader queues nothing after its empty chunk, so looking at the last entry is
            // enough.
            const bool end = queue_.back().bytes.empty();
            queue_.clear();
            if (end) return;
        }
    }

    int from_;
    int to_;
    std::chrono::nanoseconds one_way_;
    std::uint64_t rate_;
    std::shared_ptr<ThrottlingProxy::Hold> hold_;
    std::optional<std::uint64_t> hold_after_;
    std::optional<std::uint64_t> rate_until_release_;
    // Counts over the whole connection, not per chunk; only the writer thread touches it, so it
    // needs no lock.
    std::uint64_t sent_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
};

}  // namespace

struct ThrottlingProxy::Connection {
    int client = -1;
    int upstream = -1;
    std::thread up;
    std::thread down;

    // The order matters: shutting down wakes threads blocked on the sockets, joining waits for
    // them, and closing comes last so that no thread can use a descriptor number already given to
    // another file.
    ~Connection() {
        if (client >= 0) ::shutdown(client, SHUT_RDWR);
        if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
        if (up.joinable()) up.join();
        if (down.joinable()) down.join();
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    }
};

std::expected<std::unique_ptr<ThrottlingProxy>, std::string> ThrottlingProxy::start(int upstream_port,
                                                                                    ThrottleSettings settings) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("no socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Copied before the close, which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return std::unexpected("the proxy could not listen on 127.0.0.1: " + reason);
    }
    return std::unique_ptr<ThrottlingProxy>(new ThrottlingProxy(fd, ntohs(address.sin_port), upstream_port, settings));
}

// The thread starts in the body, once the members it reads are initialised.
ThrottlingProxy::ThrottlingProxy(int listener, int port, int upstream_port, ThrottleSettings settings)
    : listener_(listener), port_(port), upstream_port_(upstream_port), settings_(settings), hold_(std::make_shared<Hold>()) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottlingProxy::~ThrottlingProxy() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    {
        // Set under the hold's lock so a writer about to sleep cannot miss the wake-up.
        std::lock_guard lock(hold_->mutex);
        hold_->stopping = true;
    }
    hold_->changed.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // After this join no connection can be added, so the swap below takes them all.
    acceptor_.join();
    ::close(listener_);
    std::list<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        open.swap(connections_);
    }
    open.clear();  // each closes its sockets and joins its threads
}

std::uint64_t ThrottlingProxy::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool ThrottlingProxy::holding() const {
    std::lock_guard lock(hold_->mutex);
    return hold_->holding > 0;
}

void ThrottlingProxy::release() {
    {
        std::lock_guard lock(hold_->mutex);
        hold_->released = true;
    }
    hold_->changed.notify_all();
}

// Connections stay listed until the proxy is destroyed, and their descriptors stay open until
// then, so ended ones can be shut down again harmlessly.
void ThrottlingProxy::set_cut(bool cut) {
    std::lock_guard lock(mutex_);
    cut_ = cut;
    if (!cut) return;
    // Shut down only: a connection's threads end by themselves and join when it is destroyed.
    for (const auto& connection : connections_) {
        ::shutdown(connection->client, SHUT_RDWR);
        ::shutdown(connection->upstream, SHUT_RDWR);
    }
}

void ThrottlingProxy::accept_loop() {
    while (true) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 200 ms limit makes the loop look at `stopping_` regularly even when no client comes.
        const int ready = ::poll(&waiting, 1, 200);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (ready <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        {
            std::lock_guard lock(mutex_);
            // The connection is accepted and then closed, so a client sees it drop while the port
            // keeps listening.
            if (cut_) {
                ::close(client);
                continue;
            }
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(upstream_port_);
        // A client whose upstream cannot be reached is closed and not counted in `accepted_`.
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            if (upstream >= 0) ::close(upstream);
            ::close(client);
            continue;
        }
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto connection = std::make_shared<Connection>();
        connection->client = client;
        connection->upstream = upstream;
        // Converted before halving to keep fractions: 5 ms gives 2.5 ms each way.
        const auto one_way = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.round_trip) / 2;
        const auto rate = settings_.bytes_per_second;
        // Rate 0 and no hold: the way up is only delayed.
        connection->up = std::thread([client, upstream, one_way] { Pipe(client, upstream, one_way, 0).run(); });
        const auto hold_after = settings_.hold_after_bytes;
        const auto rate_until_release = settings_.bytes_per_second_until_release;
        // Without either setting the pipe gets no hold, and `release()` changes nothing for it.
        std::shared_ptr<Hold> hold = hold_after || rate_until_release ? hold_ : nullptr;
        connection->down = std::thread([client, upstream, one_way, rate, hold, hold_after, rate_until_release] {
            Pipe(upstream, client, one_way, rate, hold, hold_after, rate_until_release).run();
        });
        std::lock_guard lock(mutex_);
        ++accepted_;
        connections_.push_back(std::move(connection));
    }
}

}  // namespace zephlin::testing
