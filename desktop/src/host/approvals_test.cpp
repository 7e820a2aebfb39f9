/*
 * Checks both halves of the approval code: the functions that turn a Bot's text into what a dialog
 * shows, and the approver that opens the dialogs and reads the owner's answer. The text tests call
 * the functions directly. The dialog tests use a fake app: a test queues the answers first, makes
 * the request, then reads back the dialogs the fake recorded. Recorded dialogs add up within a
 * test, so later checks index or count from the earlier ones, and the order of steps matters.
 * Remembered folders go to a file below a temporary config home, which gives each test its own
 * empty list.
 */
#include "host/approvals.h"

#include "host/allow_list.h"
#include "host/host_test_support.h"
#include "platform/app/fake/fake_app.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <functional>

namespace zephlin::host {
namespace {

using app::fake::FakeApp;

// Gives each dialog test a fresh fake app, an approver built on it and a private config home. A
// folder remembered by one test is therefore unknown to the next.
class Approvals : public ::testing::Test {
protected:
    void SetUp() override {
        app = test::make_test_app();
        approver = make_app_approver(app);
    }

    // Builds a request whose two flags pick the dialog: writable says whether the command may edit
    // files, allowed_by_policy whether the owner's setting is to always allow. The other fields
    // stay fixed so that the expected texts can be shared.
    CommandApprovalRequest command(bool writable, bool allowed_by_policy) const {
        return {.bot_id = "bot-1",
                .bot_name = "Helper",
                .root = "/work/notes",
                .command = "ls -la",
                .relative_path = "docs",
                .writable = writable,
                .allowed_by_policy = allowed_by_policy};
    }

    // Must stay declared before config_home: members are initialised in this order, and
    // config_home takes its path from this folder.
    testing::TempDir dir;
    // Holds the variable for the whole test, since the remembered folders are looked up again
    // after they are written.
    testing::ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "config").string()};
    std::shared_ptr<FakeApp> app;
    std::shared_ptr<HostApprover> approver;
};

// Pins both limits at their edges: 2,000 characters and 24 lines pass, one more of either is
// refused.
TEST(ApprovalText, SizeRules) {
    // Gives count lines of one character, each ended by a feed: lines(2) is "x\nx\n".
    auto lines = [](int count, char fill = 'x') {
        std::string text;
        for (int i = 0; i < count; ++i) text += std::string(1, fill) + "\n";
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool fits;
    };
    // Characters are counted, not bytes: 2,000 times "é" is 4,000 bytes and still fits. A closing
    // feed starts no new line, so 24 feeds are 24 lines, while 24 feeds and an "x" are 25. The NUL
    // case passes its length of 3, because a string built from the bare literal would end at the
    // NUL.
    const Case cases[] = {
        {"2,000 characters", std::string(2000, 'a'), true},
        {"2,001 characters", std::string(2001, 'a'), false},
        {"2,000 two-byte characters", [] { std::string s; for (int i = 0; i < 2000; ++i) s += "é"; return s; }(), true},
        {"24 lines ending in a feed", lines(24), true},
        {"24 lines and a last without feed", lines(23) + "x", true},
        {"25 lines", lines(24) + "x", false},
        {"NUL", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto checked = check_approval_text(c.text);
        EXPECT_EQ(checked.has_value(), c.fits) << c.name;
        // A refusal carries the same sentence whatever the cause, so the NUL case expects the "too
        // large" text as well.
        if (!checked) {
            EXPECT_EQ(checked.error().text, too_large_for_approval_text) << c.name;
        }
    }
}

// What the boxes show of a Bot's words: every character that draws nothing or moves text becomes
// an escape, in the one-line fields (line feeds too) and in the command and content, whose line
// feeds alone stay.
TEST(ApprovalText, HiddenCharactersAreShownAsEscapes) {
    // Holds one input with its two expected forms: field for one-line places, block for command
    // and content. They differ just where the input has a line feed: "\r\n" becomes two escapes in
    // a field, but an escaped return and a real feed in a block.
    struct Case {
        const char* name;
        std::string text;
        std::string field;
        std::string block;
    };
    // Escapes have four hex digits up to U+FFFF and eight beyond it, with capital letters, and
    // tab, return and feed use their short forms. The last row guards the other side: visible
    // letters, a Hebrew letter and a backslash already in the text pass unchanged.
    const std::vector<Case> cases = {
        {"tab and return", "a\tb\r\nc", "a\\tb\\r\\nc", "a\\tb\\r\nc"},
        {"controls", "a\x01\x1B[2Jb\x7F\u0085", "a\\u0001\\u001B[2Jb\\u007F\\u0085", "a\\u0001\\u001B[2Jb\\u007F\\u0085"},
        {"spaces but U+0020", "a b\u00A0c\u2003d\u3000e\u202Ff\u1680g", "a b\\u00A0c\\u2003d\\u3000e\\u202Ff\\u1680g",
         "a b\\u00A0c\\u2003d\\u3000e\\u202Ff\\u1680g"},
        {"fillers", "\u3164\u115F\u1160\uFFA0\u2800", "\\u3164\\u115F\\u1160\\uFFA0\\u2800",
         "\\u3164\\u115F\\u1160\\uFFA0\\u2800"},
        {"zero width", "r\u200Bm\u200D\u2060\uFEFF\u00AD", "r\\u200Bm\\u200D\\u2060\\uFEFF\\u00AD",
         "r\\u200Bm\\u200D\\u2060\\uFEFF\\u00AD"},
        {"bidi", "\u202Etxt.exe\u2066\u200F\u061C", "\\u202Etxt.exe\\u2066\\u200F\\u061C",
         "\\u202Etxt.exe\\u2066\\u200F\\u061C"},
        {"separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\\u2028b\\u2029c"},
        {"beyond the first plane", "x\U000E0041\U000E0001", "x\\U000E0041\\U000E0001", "x\\U000E0041\\U000E0001"},
        {"what is seen stays", "ls -la \"é\" \u05D0 \\t", "ls -la \"é\" \u05D0 \\t", "ls -la \"é\" \u05D0 \\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fallback word makes an unexpected refusal show up as a plain mismatch with the
        // case's name.
        EXPECT_EQ(shown_field(c.text).value_or("refused"), c.field);
        EXPECT_EQ(shown_block(c.text), c.block);
        EXPECT_EQ(bot_label(c.text, "id"), c.field);
    }
    // A name is cut rather than refused: 300 letters come back as the first 120. The fields
    // further down follow the opposite rule.
    EXPECT_EQ(bot_label(std::string(300, 'n'), "id"), std::string(120, 'n'));
    // Without a name the label falls back to the id, and the id goes through the same escaping.
    EXPECT_EQ(bot_label(std::nullopt, "bot\x01id"), "bot\\u0001id");
    // A right-to-left override and 50 line feeds cannot disguise the file or spill over the dialog.
    const auto shown = shown_field("notes/\u202Etxt.exe" + std::string(50, '\n') + "end").value_or("");
    // Looks for the raw characters, not the escapes: neither a real feed nor the real override may
    // survive in the field.
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_EQ(shown.find("\u202E"), std::string::npos);
    // A field that does not fit is refused, never cut where its end would be hidden; the limit
    // counts the Bot's characters, not their escapes.
    EXPECT_EQ(shown_field(std::string(300, 'p')), std::string(300, 'p'));
    // The limit for a field is 300 characters, so 301 is the first length refused.
    EXPECT_EQ(shown_field(std::string(301, 'p')).error().text, too_large_for_approval_text);
    std::string blanks;
    // Each no-break space becomes a six-character escape, so 300 of them are drawn as 1,800
    // characters. The field is accepted all the same, because the limit is applied to the 300 that
    // were sent.
    for (int i = 0; i < 300; ++i) blanks += "\u00A0";
    EXPECT_TRUE(shown_field(blanks));
}

// A path is drawn left to right with each name isolated: right-to-left folders keep their places.
TEST(ApprovalText, PathsKeepTheirFoldersInOrder) {
    // The Unicode marks the expected strings are built from: left-to-right isolate, first-strong
    // isolate, and the pop that closes either one.
    const std::string lri = "\u2066", fsi = "\u2068", pdi = "\u2069";
    // One left-to-right isolate wraps the whole path and each name has its own first-strong
    // isolate, with the separators between them. That is why the line ends in two pops: one for
    // the last name, one for the path.
    EXPECT_EQ(shown_path("a/\u05D0/1/\u05D1/b.txt").value_or(""),
              lri + fsi + "a" + pdi + "/" + fsi + "\u05D0" + pdi + "/" + fsi + "1" + pdi + "/" + fsi + "\u05D1" + pdi +
                  "/" + fsi + "b.txt" + pdi + pdi);
    // A leading slash stands alone: no empty isolate is written for the missing name before it.
    EXPECT_EQ(shown_path("/work/notes").value_or(""), lri + "/" + fsi + "work" + pdi + "/" + fsi + "notes" + pdi + pdi);
    // A backslash separates names too and is kept as written. Escaping still applies inside a
    // name, here to the no-break space.
    EXPECT_EQ(shown_path("C:\\Data\\a\u00A0b").value_or(""),
              lri + fsi + "C:" + pdi + "\\" + fsi + "Data" + pdi + "\\" + fsi + "a\\u00A0b" + pdi + pdi);
    EXPECT_EQ(shown_path(std::string(301, 'p')).error().text, too_large_for_approval_text);
}

// How the boxes draw a path (see PathsKeepTheirFoldersInOrder).
std::string drawn(std::string_view path) { return shown_path(path).value(); }

TEST_F(Approvals, FolderAccessDialogs) {
    // Two answers are needed for one request: the folder picker takes the first, the confirmation
    // box the second.
    app->queue_folder_answer(std::filesystem::path("/work/notes"));
    app->queue_message_answer(true);
    auto picked = approver->ask_folder_access({.bot_id = "bot-1", .actor_id = "owner@example", .bot_name = "Helper"});
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, "/work/notes");
    ASSERT_EQ(app->folder_dialogs().size(), 1u);
    EXPECT_EQ(app->folder_dialogs()[0].title, "Choose a folder for Helper to read");
    EXPECT_EQ(app->folder_dialogs()[0].parent_window, "main");
    ASSERT_EQ(app->message_dialogs().size(), 1u);
    // Kept as a named value because box refers into it.
    const auto boxes = app->message_dialogs();
    const auto& box = boxes[0];
    EXPECT_EQ(box.title, "Allow folder access?");
    EXPECT_EQ(box.text,
              "Bot: Helper\nRequested by: owner@example\n\nFolder: " + drawn("/work/notes") +
                  "\n\nAllow this Bot to read this folder for this Zephlin session? Each edit and command asks "
                  "separately. You can revoke access in Computers.");
    EXPECT_EQ(box.ok_label, "Allow once");
    EXPECT_EQ(box.cancel_label, "Deny");
    EXPECT_EQ(box.parent_window, "main");

    // The picker closed; then a confirmation closed.
    EXPECT_EQ(approver->ask_folder_access({.bot_id = "b", .actor_id = "a"}).error().text, "No folder was approved.");
    // No box answer is queued this time. The fake then reports the box as closed, which must count
    // as a denial and not as consent.
    app->queue_folder_answer(std::filesystem::path("/work/notes"));
    EXPECT_EQ(approver->ask_folder_access({.bot_id = "b", .actor_id = "a"}).error().text,
              "The local owner denied this operation.");
}

TEST_F(Approvals, FileChangeDialog) {
    app->queue_message_answer(true);
    // The missing bot name makes the dialog fall back to "bot-1" in its first line.
    FileChangeRequest change{.bot_id = "bot-1",
                             .bot_name = std::nullopt,
                             .root = "/work/notes",
                             .relative_path = "today.md",
                             .content = "hello\nworld"};
    ASSERT_TRUE(approver->ask_file_change(change));
    EXPECT_EQ(app->message_dialogs()[0].title, "Allow this file change?");
    EXPECT_EQ(app->message_dialogs()[0].text,
              "Bot: bot-1\nFolder: " + drawn("/work/notes") + "\nFile: " + drawn("today.md") +
                  "\n\nNew content:\nhello\nworld\n\nAllow this exact change once? Zephlin keeps the previous "
                  "contents when replacing a file.");
    // Too large: refused before any dialog.
    change.content = std::string(2001, 'x');
    // No answer is queued here, and the count below stays at the one box from the accepted change.
    // So the refusal comes from the size check and not from an unanswered dialog.
    EXPECT_EQ(approver->ask_file_change(change).error().text, too_large_for_approval_text);
    EXPECT_EQ(app->message_dialogs().size(), 1u);
}

TEST_F(Approvals, CommandDialogsAndTheRememberedFolder) {
    // The opening shared by all command dialogs in this test; each expected text adds its own
    // middle and its closing sentence about the setting.
    const std::string head = "Bot: Helper\nFolder: " + drawn("/work/notes") + "\nWorking folder: " + drawn("docs") +
                             "\n\nCommand:\nls -la\n\n";
    const std::string read_only =
        "The approved folder stays read-only. The command can write only to its temporary workspace.\nNetwork access "
        "is disabled.\n\n";

    // Ask every time: two buttons.
    app->queue_message_answer(true);
    ASSERT_TRUE(approver->ask_command_approval(command(false, false)));
    ASSERT_EQ(app->message_dialogs().size(), 1u);
    EXPECT_EQ(app->message_dialogs()[0].title, "Allow this command?");
    EXPECT_EQ(app->message_dialogs()[0].text,
              head + read_only + "Your Zephlin setting: ask every time. Change it in Settings → Approvals.");

    // Always allow, read-only: three buttons; the second remembers the folder.
    app->queue_choice_answer(1);
    ASSERT_TRUE(approver->ask_command_approval(command(false, true)));
    ASSERT_EQ(app->choice_dialogs().size(), 1u);
    const auto choices = app->choice_dialogs();
    const auto& choice = choices[0];
    EXPECT_EQ(choice.title, "Allow this command?");
    EXPECT_EQ(choice.buttons, (std::vector<std::string>{"Allow once", "Always allow in this folder", "Deny"}));
    EXPECT_EQ(choice.parent_window, "main");
    EXPECT_EQ(choice.text, head + read_only +
                               "Your Zephlin setting: always allow. Choose \"Always allow in this folder\" to stop "
                               "asking about Helper's read-only commands in this folder on this computer.");
    // Reads the stored file itself, so the choice is known to be on disk under the Bot's id and
    // the approved root, not just held by this approver.
    EXPECT_TRUE(is_folder_allowed(dir / "config/ai.example.test/host-command-approvals.json", "bot-1", "/work/notes"));

    // Remembered: no dialog for a read-only command...
    ASSERT_TRUE(approver->ask_command_approval(command(false, true)));
    EXPECT_EQ(app->choice_dialogs().size(), 1u);
    EXPECT_EQ(app->message_dialogs().size(), 1u);
    // ...but a writable one still asks, with two buttons.
    app->queue_message_answer(false);
    // Both conditions must hold to skip the dialog: a remembered pair and a read-only command. The
    // writable flag alone brings the question back, without the button that remembers.
    EXPECT_EQ(approver->ask_command_approval(command(true, true)).error().text, "The local owner denied this operation.");
    ASSERT_EQ(app->message_dialogs().size(), 2u);
    EXPECT_EQ(app->message_dialogs()[1].text,
              head +
                  "This command may edit or delete files in the approved folder. Commands cannot be undone "
                  "automatically.\nNetwork access is disabled.\n\nYour Zephlin setting: always allow. Commands that can "
                  "edit files still ask every time.");
    // Without the policy the dialog shows even for a remembered pair.
    app->queue_message_answer(true);
    ASSERT_TRUE(approver->ask_command_approval(command(false, false)));
    EXPECT_EQ(app->message_dialogs().size(), 3u);

    // Closing the three-button box denies; "Allow once" remembers nothing.
    auto other = command(false, true);
    // The memory is kept per Bot as well as per folder: the same folder is still asked about for
    // "bot-2".
    other.bot_id = "bot-2";
    EXPECT_EQ(approver->ask_command_approval(other).error().text, "The local owner denied this operation.");
    app->queue_choice_answer(0);
    ASSERT_TRUE(approver->ask_command_approval(other));
    EXPECT_FALSE(is_folder_allowed(dir / "config/ai.example.test/host-command-approvals.json", "bot-2", "/work/notes"));

    // Without a relative path the line names the approved folder.
    auto no_path = command(false, false);
    no_path.relative_path.reset();
    EXPECT_NE(command_approval_message(no_path, false).value_or("").find("\nWorking folder: the approved folder\n"),
              std::string::npos);
}

// Fields a Bot chooses, as the boxes show them: a path in its normal form, and a field too long to
// show whole refused before any box, like an over-long change.
TEST_F(Approvals, FieldsAreShownWholeOrRefused) {
    // The raw path has 6 + 400 + 10 = 416 characters, over the limit of 300, yet its normal form
    // "notes/id_rsa.pub" has 16. It must be shown, which proves that the path is normalised before
    // it is measured.
    std::string padded = "notes/";
    for (int i = 0; i < 200; ++i) padded += "./";
    padded += "id_rsa.pub";
    // 296 letters and the five of "/x.md" make 301 characters, one too many even in normal form.
    const std::string long_path = std::string(296, 'd') + "/x.md";
    const std::string long_actor = std::string(301, 'a');
    struct Case {
        std::string name;
        // The request is made when the loop calls this, after the loop has counted the dialogs and
        // queued an answer.
        std::function<std::expected<void, HostFailure>()> ask;
        std::optional<std::string> shown;  // a line the box holds; none: refused without a box
    };
    const std::vector<Case> cases = {
        {"padded file path", [&] { return approver->ask_file_change({.bot_id = "b", .root = "/work", .relative_path = padded, .content = "c"}); },
         "\nFile: " + drawn("notes/id_rsa.pub") + "\n"},
        {"climbing and coming back",
         [&] { return approver->ask_file_change({.bot_id = "b", .root = "/work", .relative_path = "a/../b/./c.txt", .content = "c"}); },
         "\nFile: " + drawn("b/c.txt") + "\n"},
        {"padded working folder",
         [&] {
             auto request = command(false, false);
             request.relative_path = padded;
             return approver->ask_command_approval(request);
         },
         "\nWorking folder: " + drawn("notes/id_rsa.pub") + "\n"},
        {"long file path",
         [&] { return approver->ask_file_change({.bot_id = "b", .root = "/work", .relative_path = long_path, .content = "c"}); },
         std::nullopt},
        {"long working folder",
         [&] {
             // The policy flag is set so that the three-button path is covered too; the loop
             // counts choice dialogs for this case.
             auto request = command(false, true);
             request.relative_path = long_path;
             return approver->ask_command_approval(request);
         },
         std::nullopt},
        {"long actor",
         [&]() -> std::expected<void, HostFailure> {
             // The picker gets an answer, so a refusal here cannot be mistaken for a closed
             // picker. The loop counts message and choice boxes, not folder pickers.
             app->queue_folder_answer(std::filesystem::path("/work/notes"));
             auto picked = approver->ask_folder_access({.bot_id = "b", .actor_id = long_actor});
             if (!picked) return std::unexpected(picked.error());
             return {};
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto boxes_before = app->message_dialogs().size() + app->choice_dialogs().size();
        // Queued just for cases that open a box. An unused answer would stay in the queue and
        // answer a later case.
        if (c.shown) app->queue_message_answer(true);
        auto answered = c.ask();
        const auto boxes = app->message_dialogs();
        if (c.shown) {
            ASSERT_TRUE(answered) << answered.error().text;
            ASSERT_EQ(boxes.size(), boxes_before + 1);
            EXPECT_NE(boxes.back().text.find(*c.shown), std::string::npos) << boxes.back().text;
            continue;
        }
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().text, too_large_for_approval_text);
        // Both kinds of box are counted, so a refused field may not surface in either of them.
        EXPECT_EQ(boxes.size() + app->choice_dialogs().size(), boxes_before);
    }
}

TEST_F(Approvals, ANeutralisedRelativePathInTheDialog) {
    app->queue_message_answer(true);
    ASSERT_TRUE(approver->ask_file_change({.bot_id = "b",
                                           .root = "/work",
                                           .relative_path = "\u202E" + std::string(50, '\n') + "x",
                                           .content = "c"}));
    std::string feeds;
    for (int i = 0; i < 50; ++i) feeds += "\\n";
    // The position found must equal the length of the two lines before it, so the file line is the
    // third line of the box. The search text also runs on to "New content:", which shows that the
    // 50 feeds pushed nothing down.
    EXPECT_EQ(app->message_dialogs()[0].text.find("File: " + drawn("\u202E" + std::string(50, '\n') + "x") +
                                                  "\n\nNew content:"),
              ("Bot: b\nFolder: " + drawn("/work") + "\n").size());
    EXPECT_NE(app->message_dialogs()[0].text.find("\\u202E" + feeds + "x"), std::string::npos);
}

TEST_F(Approvals, WithoutTheMainWindow) {
    // An app run without the fixture's setup, used to build an approver that finds no main window.
    // No answers are queued, and all three kinds of request must fail with the same sentence.
    auto windowless = FakeApp::create({.info = {"ai.example.test", "Test", "1.0.0"}});
    ASSERT_EQ(windowless->run(nullptr, nullptr), 0);
    approver = make_app_approver(windowless);
    const std::string closed = "The local Zephlin window is closed.";
    EXPECT_EQ(approver->ask_folder_access({.bot_id = "b", .actor_id = "a"}).error().text, closed);
    EXPECT_EQ(approver->ask_file_change({.bot_id = "b", .content = "c"}).error().text, closed);
    EXPECT_EQ(approver->ask_command_approval(command(false, true)).error().text, closed);
}

}  // namespace
}  // namespace zephlin::host
