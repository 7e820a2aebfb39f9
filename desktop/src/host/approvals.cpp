/*
 * Turns a Bot's request into a message the owner can read, shows it in a native dialog, and turns
 * the answer into success or a refusal. Text is walked code point by code point and hidden
 * characters are escaped; the fields then become labelled lines, and the first one that does not
 * fit refuses the whole message. The approver holds a weak reference to the application, takes a
 * strong one for each question and brings the window `main` forward before a dialog. Only command
 * approvals touch the allow list: a remembered pair can spare the dialog, and one of the answers
 * adds a pair.
 */
#include "host/approvals.h"

#include "host/allow_list.h"
#include "host/host_paths.h"
#include "platform/text/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zephlin::host {
namespace {

HostFailure refused_approval(std::string_view text) { return {HostFailureKind::Refused, std::string(text)}; }

// Takes in tab, carriage return and line feed as well; the exception for line feeds is made in
// `append_visible`.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that change how the text around them is shown without being seen themselves:
// Unicode's format characters (bidi marks, overrides and isolates, zero-width joiners, the
// soft hyphen, tags) and the line and paragraph separators.
bool is_format(char32_t c) {
    // The range from U+2028 to U+202E holds the two separators and the bidi embeddings and
    // overrides. U+202F right after it is a space and is caught by `is_blank_lookalike`.
    return c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
           c == 0x08E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// Every space but U+0020, and the letters and marks that draw nothing: the Hangul fillers, the
// Braille blank, the Khmer inherent vowels, the grapheme joiner and the variation selectors.
bool is_blank_lookalike(char32_t c) {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800 || c == 0x17B4 ||
           c == 0x17B5 || c == 0x034F || (c >= 0x180B && c <= 0x180F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_hidden(char32_t c) { return is_control(c) || is_format(c) || is_blank_lookalike(c); }

// `\t`, `\r`, `\n`, else the code point: `\u00A0`, `\U000E0041`.
void append_escape(std::string& out, char32_t c) {
    if (c == U'\t') {
        out += "\\t";
    } else if (c == U'\r') {
        out += "\\r";
    } else if (c == U'\n') {
        out += "\\n";
    } else if (c <= 0xFFFF) {
        out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
    } else {
        out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(c));
    }
}

// Walks the text as code points (an invalid sequence as U+FFFD).
template <class Fn>
void each_code_point(std::string_view text, Fn&& fn) {
    for (std::size_t at = 0; at < text.size();) {
        // The loop moves on by `length` alone, so it relies on a decode reporting at least one
        // byte for invalid input too; zero would never end.
        auto decoded = text::decode_at(text, at);
        fn(decoded.code_point.value_or(U'\uFFFD'));
        at += decoded.length;
    }
}

// Every shown character passes through here or is a path separator written by `shown_path`. Only
// `shown_block` asks to keep line feeds.
void append_visible(std::string& out, char32_t c, bool keep_line_feeds) {
    if (is_hidden(c) && !(keep_line_feeds && c == U'\n')) {
        append_escape(out, c);
    } else {
        text::append_utf8(out, c);
    }
}

struct OneLine {
    std::string text;
    bool cut = false;  // characters past the limit were left out
};

OneLine one_line(std::string_view text, std::size_t limit) {
    OneLine out;
    std::size_t count = 0;
    each_code_point(text, [&](char32_t c) {
        // Reached only by a character after the limit, so a text of exactly `limit` characters is
        // not cut. The walk cannot be stopped from here; the remaining characters are just passed
        // over.
        if (count == limit) {
            out.cut = true;
            return;
        }
        ++count;
        append_visible(out.text, c, false);
    });
    return out;
}

// The window `main` shown and focused, for a dialog to attach to.
std::expected<void, HostFailure> bring_main_forward(app::App& app) {
    // A missing window is refused with the same text as a missing application. If showing fails,
    // focus is not tried, and the window's own error text becomes the refusal.
    auto main = app.get_window("main");
    if (!main) return std::unexpected(refused_approval(window_closed_text));
    if (auto shown = main->show(); !shown) return std::unexpected(refused_approval(shown.error()));
    if (auto focused = main->set_focus(); !focused) return std::unexpected(refused_approval(focused.error()));
    return {};
}

// Line feeds go between lines only, and an empty entry makes an empty line: `a`, an empty text and
// `b` become `a`, a blank line and `b`.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Nothing in it changes after construction. Each question locks the weak reference for its own
// duration, so the application stays alive while its dialog is open.
class AppApprover final : public HostApprover {
public:
    explicit AppApprover(std::weak_ptr<app::App> app) : app_(std::move(app)) {}

    std::expected<std::filesystem::path, HostFailure> ask_folder_access(const FolderAccessRequest& request) override {
        auto app = app_.lock();
        if (!app) return std::unexpected(refused_approval(window_closed_text));
        if (auto forward = bring_main_forward(*app); !forward) return std::unexpected(forward.error());
        // The picker has to come before the message, because the confirmation names the picked
        // folder.
        auto picked = app->pick_folder(app::FolderDialog{
            .title = "Choose a folder for " + bot_label(request.bot_name, request.bot_id) + " to read",
            .start_folder = std::nullopt,
            .parent_window = "main"});
        // Closing the picker without a choice is a refusal with a text of its own, distinct from a
        // denial.
        if (!picked) return std::unexpected(refused_approval(no_folder_approved_text));
        auto message = folder_access_message(request, *picked);
        if (!message) return std::unexpected(message.error());
        if (auto allowed = show_approval_dialog(*app, "Allow folder access?", *message); !allowed)
            return std::unexpected(allowed.error());
        // The path as picked, not the escaped text the dialog showed.
        return *picked;
    }

    std::expected<void, HostFailure> ask_file_change(const FileChangeRequest& request) override {
        // Comes first because `shown_block` sets no limit itself. Text that does not fit is
        // therefore refused before the application is even looked up.
        if (auto fits = check_approval_text(request.content); !fits) return fits;
        auto message = file_change_message(request);
        if (!message) return std::unexpected(message.error());
        auto app = app_.lock();
        if (!app) return std::unexpected(refused_approval(window_closed_text));
        return show_approval_dialog(*app, "Allow this file change?", *message);
    }

    std::expected<void, HostFailure> ask_command_approval(const CommandApprovalRequest& request) override {
        if (auto fits = check_approval_text(request.command); !fits) return fits;
        // Both conditions are needed: under "ask every time", or for a command that may write, the
        // owner sees two buttons and nothing can be remembered.
        const bool offer_always = request.allowed_by_policy && !request.writable;
        // Built before anything else, so a field too long to show is refused before any window moves.
        auto message = command_approval_message(request, offer_always);
        if (!message) return std::unexpected(message.error());
        auto app = app_.lock();
        if (!app) return std::unexpected(refused_approval(window_closed_text));
        auto folder = app->app_data_dir();
        if (!folder) return std::unexpected(refused_approval(folder.error()));
        const auto file = *folder / approvals_file_name;
        const bool remembered = is_folder_allowed(file, request.bot_id, request.root);
        // A remembered pair counts only while `offer_always` holds. When the owner changes the
        // setting to ask, or the command may write, the entry stays in the file but the question
        // is asked anyway.
        if (offer_always && remembered) return {};
        if (!offer_always) return show_approval_dialog(*app, "Allow this command?", *message);

        if (auto forward = bring_main_forward(*app); !forward) return std::unexpected(forward.error());
        auto choice = app->show_choice(app::ChoiceDialog{
            .title = "Allow this command?",
            .text = *message,
            .level = app::MessageLevel::warning,
            .buttons = {std::string(allow_once_label), std::string(always_allow_label), std::string(deny_label)},
            .parent_window = "main"});
        // The numbers are positions in `buttons` above: 0 allows once, 1 always, and every other
        // answer falls through to the denial. Reordering the buttons means changing them here. If
        // the save fails, its failure is returned and the command is not approved.
        if (choice == 1u) return remember_allowed_folder(file, request.bot_id, request.root);
        if (choice == 0u) return {};
        return std::unexpected(refused_approval(owner_denied_text));
    }

private:
    std::weak_ptr<app::App> app_;
};

}  // namespace

std::shared_ptr<HostApprover> make_app_approver(const app::AppHandle& app) {
    return std::make_shared<AppApprover>(app);
}

std::expected<void, HostFailure> check_approval_text(std::string_view text) {
    std::size_t characters = 0;
    std::size_t feeds = 0;
    bool nul = false;
    each_code_point(text, [&](char32_t c) {
        ++characters;
        if (c == U'\n') ++feeds;
        if (c == 0) nul = true;
    });
    // A last line without a line feed counts too: `a\nb` has one feed and two lines, `a\n` has one
    // line, and an empty text has none. Looking at the last byte is enough, since in UTF-8 a line
    // feed byte is never part of a longer sequence.
    const std::size_t lines = feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
    // Exactly 2000 characters on 24 lines still pass. Characters are counted before escaping, so
    // the shown text can be longer.
    if (characters > 2000 || lines > 24 || nul) return std::unexpected(refused_approval(too_large_for_approval_text));
    return {};
}

std::expected<void, HostFailure> show_approval_dialog(app::App& app, const std::string& title,
                                                      const std::string& message) {
    if (auto forward = bring_main_forward(app); !forward) return forward;
    // The two buttons are the message box's own; `show_message` attaches it to the named window
    // when that window has a native handle.
    const bool allowed = app.show_message(app::MessageDialog{.title = title,
                                                             .text = message,
                                                             .level = app::MessageLevel::warning,
                                                             .ok_label = std::string(allow_once_label),
                                                             .cancel_label = std::string(deny_label),
                                                             .parent_window = "main"});
    if (!allowed) return std::unexpected(refused_approval(owner_denied_text));
    return {};
}

std::string bot_label(const std::optional<std::string>& bot_name, std::string_view bot_id) {
    // Only `text` is used: a label that is too long is shortened, whereas `shown_field` refuses.
    // The explicit view gives both branches one type, so the name is not copied first.
    return one_line(bot_name ? std::string_view(*bot_name) : bot_id, bot_label_limit).text;
}

std::expected<std::string, HostFailure> shown_field(std::string_view text, std::size_t limit) {
    auto line = one_line(text, limit);
    if (line.cut) return std::unexpected(refused_approval(too_large_for_approval_text));
    return std::move(line.text);
}

std::expected<std::string, HostFailure> shown_path(std::string_view path, std::size_t limit) {
    // Needed for the limit alone; its text is dropped, because the path is built anew below with
    // isolates, which do not count towards the limit.
    auto checked = shown_field(path, limit);
    if (!checked) return checked;
    // The whole path left to right (LRI ... PDI), each name in an isolate of its own (FSI ... PDI):
    // right-to-left names keep their own order inside, and can never swap the folders around them.
    std::string out = "\u2066";
    std::string name;
    // Wraps the name collected so far and starts the next. An empty name, as before a leading
    // slash or between two separators, gets no isolate. `/a/b` thus becomes a slash, `a` isolated,
    // a slash and `b` isolated, all inside the outer isolate.
    const auto close_name = [&] {
        if (name.empty()) return;
        out += "\u2068" + name + "\u2069";
        name.clear();
    };
    each_code_point(path, [&](char32_t c) {
        // Separators are written outside the names' isolates, which keeps them in left-to-right
        // order.
        if (c == U'/' || c == U'\\') {
            close_name();
            text::append_utf8(out, c);
        } else {
            // The isolate characters are themselves hidden ones, so any in the path come out as
            // escapes and cannot close the isolates added here.
            append_visible(name, c, false);
        }
    });
    // The last name has no separator after it to close it.
    close_name();
    return out + "\u2069";
}

std::expected<std::string, HostFailure> shown_relative_path(std::string_view relative) {
    // Normalised before it is measured, so `a/../b/./c` is shown and counted as `b/c`. This works
    // on the text alone and does not look at the disk; a leading `..` stays visible.
    return shown_path(path_display_text(path_from_host_text(relative).lexically_normal()));
}

std::string shown_block(std::string_view text) {
    std::string out;
    // Carriage returns are escaped, so text with Windows line ends shows `\r` at the end of each
    // line.
    each_code_point(text, [&](char32_t c) { append_visible(out, c, true); });
    return out;
}

namespace {

// The message's lines, or the refusal of the first field that does not fit.
using ShownLine = std::expected<std::string, HostFailure>;

// The refusal returned is that of the first failing line in message order, even if later ones fail
// too.
std::expected<std::string, HostFailure> message_of(const std::vector<ShownLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        if (!line) return std::unexpected(line.error());
        texts.push_back(*line);
    }
    return join_lines(texts);
}

ShownLine labelled(std::string_view label, std::expected<std::string, HostFailure> field) {
    // A refusal passes through without the label. The label is added after the field was measured,
    // so it takes nothing from the limit.
    if (!field) return field;
    return std::string(label) + *field;
}

}  // namespace

std::expected<std::string, HostFailure> folder_access_message(const FolderAccessRequest& request,
                                                              const std::filesystem::path& folder) {
    return message_of({
        "Bot: " + bot_label(request.bot_name, request.bot_id),
        labelled("Requested by: ", shown_field(request.actor_id)),
        "",
        labelled("Folder: ", shown_path(path_display_text(folder))),
        "",
        "Allow this Bot to read this folder for this Zephlin session? Each edit and command asks separately. "
        "You can revoke access in Computers.",
    });
}

std::expected<std::string, HostFailure> file_change_message(const FileChangeRequest& request) {
    return message_of({
        "Bot: " + bot_label(request.bot_name, request.bot_id),
        labelled("Folder: ", shown_path(path_display_text(request.root))),
        labelled("File: ", shown_relative_path(request.relative_path)),
        "",
        "New content:",
        shown_block(request.content),
        "",
        "Allow this exact change once? Zephlin keeps the previous contents when replacing a file.",
    });
}

std::expected<std::string, HostFailure> command_approval_message(const CommandApprovalRequest& request,
                                                                 bool three_buttons) {
    const auto label = bot_label(request.bot_name, request.bot_id);
    // Without a relative path the command runs in the granted folder itself, mounted at /approved.
    const ShownLine working = request.relative_path && !text::is_blank(*request.relative_path)
                                  ? shown_relative_path(*request.relative_path)
                                  : ShownLine("the approved folder");
    std::string setting = "Your Zephlin setting: ";
    // The setting is tested first, so a command that may write still reads "ask every time" under
    // that setting. In `ask_command_approval` the middle branch means an allowed command that can
    // write, as `three_buttons` is false there only for that reason.
    if (!request.allowed_by_policy) {
        setting += "ask every time. Change it in Settings → Approvals.";
    } else if (!three_buttons) {
        setting += "always allow. Commands that can edit files still ask every time.";
    } else {
        setting += "always allow. Choose \"" + std::string(always_allow_label) + "\" to stop asking about " + label +
                   "'s read-only commands in this folder on this computer.";
    }
    // `working` may already hold a refusal; `labelled` hands it on, so a relative path that is too
    // long refuses the whole message.
    return message_of({
        "Bot: " + label,
        labelled("Folder: ", shown_path(path_display_text(request.root))),
        labelled("Working folder: ", working),
        "",
        "Command:",
        shown_block(request.command),
        "",
        request.writable ? "This command may edit or delete files in the approved folder. Commands cannot be undone "
                           "automatically."
                         : "The approved folder stays read-only. The command can write only to its temporary workspace.",
        "Network access is disabled.",
        "",
        setting,
    });
}

}  // namespace zephlin::host
