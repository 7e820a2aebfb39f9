/*
 * Delivers the single answer of a command call to its sink and builds the shell's failure texts.
 * Explicit answers, destruction and overwriting by a move all end in answer(), which takes the
 * sink out of the State under its mutex and calls it after unlocking. The emptied sink itself
 * marks the call as answered. A null State, left by default construction or a move, also counts as
 * answered.
 */
#include "platform/app/call.h"

#include "platform/json/writer.h"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

namespace zephlin::app {

struct AnswerChannel::State {
    std::mutex mutex;
    Sink sink;  // empty once answered
    std::string command;
};

AnswerChannel::AnswerChannel() = default;

AnswerChannel::AnswerChannel(Sink sink, std::string command) : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
    state_->command = std::move(command);
}

// Moving the pointer leaves `other` with a null state, so its destructor finds nothing to answer.
AnswerChannel::AnswerChannel(AnswerChannel&& other) noexcept = default;

AnswerChannel& AnswerChannel::operator=(AnswerChannel&& other) noexcept {
    if (this != &other) {
        // Must come before the next line, which destroys the old State together with a sink that
        // may still be owed an answer.
        finish_unanswered();
        state_ = std::move(other.state_);
    }
    return *this;
}

AnswerChannel::~AnswerChannel() { finish_unanswered(); }

void AnswerChannel::finish_unanswered() {
    if (!state_) return;
    const std::string command = state_->command;
    // Needs no check for an earlier answer: if there was one, the sink is empty and answer()
    // returns false.
    answer(false, json_string_text(ended_without_answer_text(command)));
}

bool AnswerChannel::succeed(std::string json_text) { return answer(true, std::move(json_text)); }
bool AnswerChannel::fail(std::string json_text) { return answer(false, std::move(json_text)); }

bool AnswerChannel::answer(bool ok, std::string json_text) {
    if (!state_) return false;
    // Declared outside the locked block so that the sink outlives the lock and runs without it.
    Sink sink;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->sink) return false;
        sink = std::move(state_->sink);
        // A moved-from function object has an unspecified value, so it is emptied explicitly for
        // the tests on `sink` to be reliable.
        state_->sink = nullptr;
    }
    // A sink that throws must not take the answering thread (often a task) down with it.
    try {
        sink(ok, std::move(json_text));
    } catch (const std::exception& e) {
        std::fputs(fmt::format("[bridge] an answer could not be delivered: {}\n", e.what()).c_str(), stderr);
    } catch (...) {
        std::fputs("[bridge] an answer could not be delivered\n", stderr);
    }
    // Also reached when the sink threw: the answer is used up then, and a later one is still
    // refused.
    return true;
}

bool AnswerChannel::answered() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sink;
}

std::string not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string ended_without_answer_text(std::string_view command) {
    if (command.empty()) return "the command ended without an answer";
    return fmt::format("command {} ended without an answer", command);
}

std::string json_string_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

void answer_not_found(Call& call) { call.answer.fail(json_string_text(not_found_text(call.name))); }

}  // namespace zephlin::app
