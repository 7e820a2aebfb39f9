#pragma once
// One named-command call from a page, as the application shell delivers it, and the channel that
// carries its single answer back.
//
// Contract of AnswerChannel:
// - it takes exactly one answer, `succeed(json_text)` or `fail(json_text)`; the text is JSON and is
//   passed to the page unchanged (the channel neither checks nor rewrites it); later answers are
//   ignored and report false;
// - destroyed (or overwritten by a move) while unanswered, it answers a failure itself: the JSON
//   string of `ended_without_answer_text`, so that no page promise waits forever;
// - moving it moves the duty to answer; a moved-from channel answers nothing.
// Answering is safe from any thread; the sink runs on the answering thread, outside any lock.
//
// The shell's own failure texts live here too, as plain texts (wrap them with json_string_text to
// answer them).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephlin::app {

class App;
class Window;
// Opaque here; the shell defines them.
using AppHandle = std::shared_ptr<App>;
using WindowHandle = std::shared_ptr<Window>;

// A payload of raw bytes instead of a JSON object of arguments.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

class AnswerChannel {
public:
    // Receives the one answer: whether it is a success, and its JSON text.
    using Sink = std::move_only_function<void(bool ok, std::string json_text)>;

    AnswerChannel();  // answers go nowhere
    // `command` only names the call in the text used when it ends unanswered.
    explicit AnswerChannel(Sink sink, std::string command = {});
    AnswerChannel(AnswerChannel&& other) noexcept;
    AnswerChannel& operator=(AnswerChannel&& other) noexcept;
    ~AnswerChannel();

    // True when this was the call's answer; false when it had been answered already.
    bool succeed(std::string json_text);
    bool fail(std::string json_text);

    bool answered() const;

private:
    struct State;
    bool answer(bool ok, std::string json_text);
    void finish_unanswered();

    std::unique_ptr<State> state_;
};

struct Call {
    std::string name;
    std::variant<nlohmann::json, RawBytes> payload;
    AppHandle app;
    WindowHandle window;
    AnswerChannel answer;
};

// "command NAME not found"
std::string not_found_text(std::string_view command);
// "invalid args `KEY` for command `CMD`: REASON"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
// "command CMD missing required key KEY"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command CMD expected a value for key KEY but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "command CMD ended without an answer" ("the command ..." when the name is unknown)
std::string ended_without_answer_text(std::string_view command);

// A text as a JSON string literal, the form every text answer takes.
std::string json_string_text(std::string_view text);

// The shell's answer for a name that no dispatcher handled: the not-found failure naming it.
void answer_not_found(Call& call);

}  // namespace zephlin::app
