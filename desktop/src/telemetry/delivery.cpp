// Delivery of the queued events to the intake, one request per event.

#include <algorithm>
#include <thread>

#include "platform/fs/paths.h"
#include "platform/http/client.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"

namespace zephlin::telemetry {

namespace {

// Pause between two tries at the delivery lock, and so roughly the longest a waiting caller
// notices late that the lock is free.
constexpr std::chrono::milliseconds lock_retry_step{10};
// No request is started once this much of a delivery has gone by.
constexpr std::chrono::seconds delivery_budget{5};

// The intake's word that it will never take this body: sending it again cannot help.
bool refused_as_malformed(long status) { return status == 400 || status == 413 || status == 422; }

// Returns whatever status the intake answers, including error statuses; the error side is only for
// a request that got no usable response. The caller decides what a status means for the queue.
std::expected<long, std::string> post_event(const TelemetryStore& store, const std::string& endpoint,
                                            const std::string& install_id, const Event& event) {
    http::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers.add(std::string(telemetry_id_header), install_id);
    request.headers.add("Content-Type", "application/json");
    request.body = telemetry_envelope(event);
    request.timeout = store.client().timeout;
    request.connect_timeout = store.client().connect_timeout;
    request.follow_redirects = store.client().follow_redirects;
    // Only the status counts; the answer's body is read and dropped.
    request.max_response_bytes = std::nullopt;
    // Accepts each chunk and keeps nothing, so no size limit is needed for the body.
    request.sink = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    auto response = http::send(request);
    if (!response) return std::unexpected(std::move(response.error()));
    return response->status;
}

}  // namespace

// Sends from the front of the queue until it is empty, the budget is used up or an answer says to
// stop. An event leaves the queue only after its answer, so a failure leaves it in place for the
// next run. Giving up on the lock, a blank endpoint and a status worth retrying all count as
// success.
std::expected<void, TelemetryError> deliver_telemetry(TelemetryStore& store, std::chrono::seconds wait) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    // Whole seconds, rounded down: 5.9 s counts as 5. The clock starts before the lock is taken,
    // so waiting for it uses up the delivery budget as well.
    const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started); };

    std::unique_lock delivery(store.delivery_mutex_, std::try_to_lock);
    while (!delivery.owns_lock()) {
        // Checked after a failed try, so a wait of 0 still makes one attempt at the lock.
        if (elapsed() >= wait) return {};
        std::this_thread::sleep_for(lock_retry_step);
        delivery.try_lock();
    }

    const std::string endpoint = store.config_.endpoint.value_or("");
    if (fs::trim_folder_text(endpoint).empty()) return {};

    while (true) {
        if (elapsed() > delivery_budget) return {};

        Event event;
        std::string install_id;
        {
            // The event and the id are copied out and the lock is released before the request, so
            // events can be saved while the intake is slow to answer.
            std::lock_guard state_lock(store.state_mutex_);
            if (!store.state_ || store.state_->queue.empty()) return {};
            event = store.state_->queue.front();
            install_id = store.state_->install_id;
        }

        auto status = post_event(store, endpoint, install_id, event);
        if (!status) return std::unexpected(TelemetryError::http(std::move(status.error())));
        const bool accepted = *status >= 200 && *status <= 299;
        const bool malformed = refused_as_malformed(*status);
        // Anything else (redirects, server trouble, rate limits) may pass: keep the event first.
        if (!accepted && !malformed) return {};

        bool removed = false;
        {
            std::lock_guard state_lock(store.state_mutex_);
            if (store.state_) {
                auto& queue = store.state_->queue;
                // Found by id: events saved meanwhile, or the queue limit, may have moved it.
                auto sent = std::find_if(queue.begin(), queue.end(),
                                         [&](const Event& queued) { return queued.event_id == event.event_id; });
                // If the event is gone already there is nothing to write, and no refusal line is
                // logged for it.
                if (sent != queue.end()) {
                    queue.erase(sent);
                    removed = true;
                    // The shorter queue is written before the next request goes out, so a restart
                    // does not send the accepted event again.
                    if (auto written = write_telemetry_state(store.state_path_, *store.state_); !written) {
                        // Logged here as well, because this return skips the line after the block.
                        if (malformed) store.log(refused_event_line);
                        return std::unexpected(std::move(written.error()));
                    }
                }
            }
        }
        if (malformed && removed) store.log(refused_event_line);
    }
}

void telemetry_thread(TelemetryStore& store) {
    if (auto delivered = deliver_telemetry(store, std::chrono::seconds{0}); !delivered) store.log(deferred_line);
}

bool start_telemetry_thread(const std::shared_ptr<TelemetryStore>& store) {
    {
        // Counted before the thread exists; counting inside the thread would let a waiter see zero
        // while it is still starting up.
        std::lock_guard lock(store->threads_mutex_);
        ++store->running_threads_;
    }
    const auto finished = [](TelemetryStore& s) {
        std::lock_guard lock(s.threads_mutex_);
        --s.running_threads_;
        s.threads_done_.notify_all();
    };
    try {
        // The thread is detached, so its own shared_ptr copy is what keeps the store alive until
        // it ends.
        std::thread([store, finished] {
            internal::set_current_thread_name(telemetry_thread_name);
            try {
                telemetry_thread(*store);
            } catch (...) {
                // A delivery never takes the process down; what is queued stays queued.
                store->log(deferred_line);
            }
            // Reached after a caught exception too, so the count comes down whichever way the
            // delivery ended.
            finished(*store);
        }).detach();
    } catch (...) {
        // std::thread throws when no thread can be started; the count raised above is then taken
        // back here.
        finished(*store);
        store->log(deferred_line);
        return false;
    }
    return true;
}

std::expected<void, TelemetryError> flush_telemetry_at_exit(TelemetryStore& store) {
    std::optional<Step> abandoned;
    // Only a setup that was never activated and has a last step counts as abandoned; otherwise the
    // flush just delivers.
    if (auto state = snapshot_telemetry_state(store); state && !state->activated) abandoned = state->last_step;
    if (abandoned) {
        if (auto recorded = enqueue_setup_event(store, SetupAbandoned{*abandoned}); !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
    }
    // Waits one second longer than the delivery budget for a running delivery to let go of the
    // lock. Time spent waiting is lost for sending: after 2 s of waiting, the 5 s budget has 2 s
    // less left.
    return deliver_telemetry(store, std::chrono::seconds{6});
}

}  // namespace zephlin::telemetry
