#pragma once
// The local owner's consent to a Bot's host operations, asked in native dialogs attached to the
// window `main`: a folder once per grant, each file change, each command (a Bot's read-only commands
// may be allowed for good in one folder, remembered in `host-command-approvals.json` of the per-user
// roaming folder through allow_list.h).
//
// Every operation blocks the calling worker until the owner answers; nothing here times out (the
// host operations check the expiry afterwards). Refusals are `HostFailure`s of kind `Refused`; a
// failed save of a remembered choice keeps the allow list's kind.
//
// What a dialog shows of the Bot's own words is made harmless first: the Bot label (its name, else
// its id) is cut to 120 characters; every other field but the content and the command is shown on
// one line and must fit `shown_field_limit` characters, or the request is refused with the
// too-large text (a cut would hide the field's end, where a file's name is); a relative path is
// shown in its normal form (no `./` runs, no `a/../`); every character that draws nothing or moves
// text (tabs, controls, every space but U+0020, fillers, zero-width and bidi characters, line and
// paragraph separators) is shown as an escape, `\t` or `\u00A0`, in every field, the content and
// the command included, whose line feeds alone stay; a path is drawn left to right with each name
// isolated, so right-to-left names cannot reorder its folders. Only the shown text changes: what
// is written or run is the Bot's text as it came. The content, the command and the fields are
// checked before any dialog.

#include "host/host_failure.h"
#include "platform/app/app.h"
#include "platform/app/call.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::host {

inline constexpr std::string_view window_closed_text = "The local Zephlin window is closed.";
inline constexpr std::string_view owner_denied_text = "The local owner denied this operation.";
inline constexpr std::string_view no_folder_approved_text = "No folder was approved.";
inline constexpr std::string_view too_large_for_approval_text =
    "This operation is too large for native approval. Ask the Bot for a smaller edit or command.";
inline constexpr std::string_view allow_once_label = "Allow once";
inline constexpr std::string_view always_allow_label = "Always allow in this folder";
inline constexpr std::string_view deny_label = "Deny";
inline constexpr std::string_view approvals_file_name = "host-command-approvals.json";
inline constexpr std::size_t bot_label_limit = 120;
inline constexpr std::size_t shown_field_limit = 300;

struct FolderAccessRequest {
    std::string bot_id;
    std::string actor_id;
    std::optional<std::string> bot_name;
};

struct FileChangeRequest {
    std::string bot_id;
    std::optional<std::string> bot_name;
    std::filesystem::path root;
    std::string relative_path;
    std::string content;
};

struct CommandApprovalRequest {
    std::string bot_id;
    std::optional<std::string> bot_name;
    std::filesystem::path root;
    std::string command;
    std::optional<std::string> relative_path;
    bool writable = false;
    bool allowed_by_policy = false;  // the owner's command setting is "allow"
};

// Shared by every worker of one host-access instance; holds no lock of its own.
class HostApprover {
public:
    virtual ~HostApprover() = default;
    // The picked folder's host path.
    virtual std::expected<std::filesystem::path, HostFailure> ask_folder_access(const FolderAccessRequest& request) = 0;
    virtual std::expected<void, HostFailure> ask_file_change(const FileChangeRequest& request) = 0;
    virtual std::expected<void, HostFailure> ask_command_approval(const CommandApprovalRequest& request) = 0;
};

// The approver of the desktop: dialogs of `app` owned by its window `main`. It keeps only a weak
// reference, so an instance held in the application's own state never keeps it alive; once the
// application is gone every question answers "The local Zephlin window is closed.".
std::shared_ptr<HostApprover> make_app_approver(const app::AppHandle& app);

// Refuses a text of more than 2,000 characters (Unicode scalar values), more than 24 lines (line
// feeds, plus one when text follows the last), or holding NUL.
std::expected<void, HostFailure> check_approval_text(std::string_view text);

// The two-button confirmation ("Allow once", "Deny") owned by the window `main`.
std::expected<void, HostFailure> show_approval_dialog(app::App& app, const std::string& title,
                                                      const std::string& message);

// ---- the shown texts (pure) ---------------------------------------------------------------------------

// The first 120 characters of the name (else the id), one line, hidden characters escaped.
std::string bot_label(const std::optional<std::string>& bot_name, std::string_view bot_id);
// A one-line field as a dialog shows it, hidden characters (line feeds too) escaped; more than
// `limit` characters are refused with the too-large text.
std::expected<std::string, HostFailure> shown_field(std::string_view text, std::size_t limit = shown_field_limit);
// A path as a dialog shows it: as `shown_field`, the whole in a left-to-right isolate (U+2066 ...
// U+2069) and each name between its separators (`/`, `\`) in a first-strong isolate (U+2068 ...
// U+2069).
std::expected<std::string, HostFailure> shown_path(std::string_view path, std::size_t limit = shown_field_limit);
// A Bot's relative path as a dialog shows it: in its normal form, then as `shown_path`.
std::expected<std::string, HostFailure> shown_relative_path(std::string_view relative);
// The content or command as a dialog shows it: line feeds kept, every other hidden character
// escaped.
std::string shown_block(std::string_view text);

// The dialogs' messages, or the refusal of a field too long to show.
std::expected<std::string, HostFailure> folder_access_message(const FolderAccessRequest& request,
                                                              const std::filesystem::path& folder);
std::expected<std::string, HostFailure> file_change_message(const FileChangeRequest& request);
// `three_buttons`: the dialog that offers "Always allow in this folder".
std::expected<std::string, HostFailure> command_approval_message(const CommandApprovalRequest& request,
                                                                 bool three_buttons);

}  // namespace zephlin::host
