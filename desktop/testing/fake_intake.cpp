/*
 * Provides two loopback endpoints: one answers POST and GET with chosen statuses and can hold its
 * answers back, the other is a port that is bound but never listens. A request is logged before
 * its hold begins, so a test can wait for its arrival, act while the client is still waiting, and
 * then release it.
 */
#include "testing/fake_intake.h"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zephlin::testing {

FakeIntake::FakeIntake() {
    http_.routes().set_tcp_nodelay(true);
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        {
            // A unique_lock, since the wait below must give up the mutex for other requests and
            // release_answers to get in.
            std::unique_lock lock(mutex_);
            record(req);
            // The status is fixed on arrival, before any hold. With 500 and 503 scripted and a
            // fallback of 200, the answers run 500, 503, 200, 200.
            if (!script_.empty()) {
                status = script_.front();
                script_.pop_front();
            } else {
                status = fallback_;
            }
            changed_.notify_all();
            // The limit keeps a forgotten hold from outlasting the client's own time limit.
            changed_.wait_for(lock, hold_limit_, [&] { return !holding_; });
        }
        res.status = status;
        // The target lies outside this server, so a client that follows the redirect adds no
        // request to this log.
        if (status >= 300 && status < 400) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
        res.set_content("{}", "application/json");
    };
    http_.routes().Post(".*", answer);
    http_.routes().Get(".*", answer);
    http_.start();
}

FakeIntake::~FakeIntake() {
    // Wakes held handlers first, so that stopping doesn't have to sit out their hold limit.
    release_answers();
    http_.stop();
}

std::string FakeIntake::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/ingest"; }

void FakeIntake::script(std::vector<int> statuses) {
    std::lock_guard lock(mutex_);
    // Appends, so statuses still unused from an earlier call are answered first.
    script_.insert(script_.end(), statuses.begin(), statuses.end());
}

void FakeIntake::set_fallback(int status) {
    std::lock_guard lock(mutex_);
    fallback_ = status;
}

void FakeIntake::hold_answers(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    hold_limit_ = limit;
}

void FakeIntake::release_answers() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

std::size_t FakeIntake::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeIntake::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until(limit, [&] { return requests_.size() >= count; });
}

ClosedLoopbackPort::ClosedLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("no socket for a closed port");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    address.sin_port = 0;
    // A constructor that throws never gets its destructor run, so the failure path closes the
    // socket itself.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("could not bind a closed port");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
    // The socket stays open until now to keep the port from being given to another listener during
    // the test.
    if (fd_ >= 0) ::close(fd_);
}

std::string ClosedLoopbackPort::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest"; }

}  // namespace zephlin::testing
