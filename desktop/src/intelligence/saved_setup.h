#pragma once
// What an installation root holds from before, for the setup window when it opens that root
// (`already_configured`), and the one-time report of a back end that could not be stopped at the
// last quit (`last_local_eval_stop_failure`).
//
// `SavedSetup`, written compact with its members in this order:
//   values        the plain settings of `.env` the page may show: OPENAI_BASE_URL,
//                 OPENAI_CONTAINER_BASE_URL, BOT_MODEL (each only with a non-empty value). Stored
//                 keys and tokens never appear here: a saved API key is told only through
//                 `saved.modelApiKeys`, a Claude token through `saved.modelSessions`.
//   saved         {modelApiKeys {openai, anthropic, compatible}, modelSessions {openai, anthropic
//                 [, google][, xai]}, model}: true or null (the Claude plan true or false;
//                 google and xai only when true)
//   launch        {harness} of the last launch, only when the root also has a back-end record
//   installation  {harness} of the prepared installation
//   autoStart     false once a Stop ran in this process
//   localEval     the recorded back end
//   savedProblem  only when `.zephlin-saved.json` is there but cannot be used: the Problem
//                 `saved_choice_unreadable_sentence` naming the file and the cause, so that the AI
//                 step says why nothing saved is offered
// Every unreadable source is left out, null or empty; reading never fails.

#include "commands/problem.h"
#include "commands/records.h"
#include "intelligence/local_eval_record.h"
#include "platform/json/writer.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zephlin::state {
class Shell;
}

namespace zephlin::intelligence {

inline constexpr std::string_view saved_choice_unreadable_sentence =
    "Zephlin could not read the AI connection it saved for this installation, so it is not offered again. Choose "
    "your AI and sign in or enter its key once more.";
inline constexpr std::string_view stop_notice_file_name = ".zephlin-local-eval-stop-notice";
inline constexpr std::string_view stop_failure_sentence = "When Zephlin last quit, it could not stop its back end.";
inline constexpr std::string_view stop_failure_detail = "It may still be running. Stopping Zephlin again asks it to stop.";

struct ModelApiKeys {
    std::optional<bool> openai;
    std::optional<bool> anthropic;
    std::optional<bool> compatible;
};

struct ModelSessions {
    std::optional<bool> openai;
    bool anthropic = false;
    bool google = false;  // written only when true
    bool xai = false;     // written only when true
};

struct SavedModel {
    ModelApiKeys model_api_keys;
    ModelSessions model_sessions;
    std::optional<commands::ModelIntent> model;
};

struct SavedSetup {
    std::map<std::string, std::string> values;
    SavedModel saved;
    std::optional<commands::Launch> launch;
    std::optional<commands::Launch> installation;
    bool auto_start = true;
    std::optional<RecordedBackEnd> local_eval;
    std::optional<commands::Problem> saved_problem;
};

void write_json(json::JsonWriter& writer, const SavedSetup& record);

// `stopped_since_launch`: whether a Stop ran in this process.
SavedSetup read_saved_setup(const std::filesystem::path& root, bool stopped_since_launch);
// The command's body: the root trimmed, the Shell's stop flag read.
SavedSetup already_configured(state::Shell& shell, std::string_view root);

// Deletes the notice in the root in use; the Problem when there was one to delete, else none.
std::optional<commands::Problem> last_local_eval_stop_failure(state::Shell& shell);

}  // namespace zephlin::intelligence
