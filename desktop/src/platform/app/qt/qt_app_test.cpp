// The Qt backend itself, offscreen: what its message boxes show, where they lie, how the keyboard
// answers them.

#include "platform/app/qt/qt_app.h"
#include "platform/app/qt/qt_message_box.h"

#include "host/approvals.h"
#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::app::qt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Counts non-overlapping matches by resuming the search just past each hit. `part` must not be
// empty: a zero step would find the same position forever.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Repeats whole strings rather than one char, because the characters padded with here take several
// bytes in UTF-8 (U+00A0 two, U+3164 three), which `std::string(n, c)` cannot express. Zero or
// negative `times` gives an empty string.
std::string repeated(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// One box the worker asks for, and what is done with it once it shows.
struct Ask {
    // Names the case in the trace of a failing check and in the final comparison of answers.
    std::string name;
    // Runs on the worker thread and returns only with the box's answer, while `look` and `answer`
    // run on the GUI thread with the box open.
    std::function<std::optional<std::size_t>(App&)> ask;  // the answer as an index; none: closed
    // May be null when the case has nothing to check; `answer` is called without such a test, so
    // every case must supply it.
    std::function<void(MessageBox&)> look;                // checks on the box as shown
    std::function<void(MessageBox&)> answer;              // presses a button or a key
    std::optional<std::size_t> expected;
};

// Moves the widget's rectangle into global coordinates, the ones the screen's geometry uses, so
// that the two can be compared.
QRect global_rect(const QWidget& widget) { return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size()); }

// Sends the key to the focused widget, as a real keyboard would; what that widget ignores travels
// up to its parents. `sendEvent` delivers at once, so the effect of the key has happened when this
// returns.
void press(MessageBox& box, int key) {
    QWidget* target = box.focusWidget() ? box.focusWidget() : &box;
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    // The focus is read again because the press may have moved it: after Tab, the release belongs
    // to the newly focused widget.
    QCoreApplication::sendEvent(box.focusWidget() ? box.focusWidget() : &box, &up);
}

// Presses the first button whose text equals `label` exactly. With no match the test is marked
// failed and the box stays open.
void click(MessageBox& box, std::string_view label) {
    for (auto* button : box.buttons())
        if (button->text().toStdString() == label) return button->click();
    ADD_FAILURE() << "no button " << label;
}

// The box lies on its screen, frame and buttons, and its text scrolls instead of growing past it.
void expect_on_screen(MessageBox& box) {
    // A failed ASSERT leaves only this helper; the caller still goes on to `look` and `answer`, so
    // the box is answered all the same.
    ASSERT_NE(box.screen(), nullptr);
    const QRect area = box.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(box.frameGeometry())) << box.frameGeometry().width() << "x" << box.frameGeometry().height()
                                                    << " on " << area.width() << "x" << area.height();
    ASSERT_FALSE(box.buttons().empty());
    for (auto* button : box.buttons()) {
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(area.contains(global_rect(*button))) << button->text().toStdString();
    }
    // Nothing is clipped at the right: every line wraps within the view.
    auto* view = box.text_view();
    // `idealWidth` is fractional and the viewport's width is in whole pixels, hence the one pixel
    // of slack.
    EXPECT_LE(view->document()->idealWidth(), view->viewport()->width() + 1);
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
}

// Returns the text of the whole document, including what is scrolled out of view, so a match here
// shows that the text is present, not that it is visible without scrolling.
std::string drawn_text(MessageBox& box) { return box.text_view()->toPlainText().toStdString(); }

// The left edges of the characters at `positions` of the block holding `marker`, as drawn.
std::vector<qreal> drawn_x(MessageBox& box, const QString& marker, const std::vector<QString>& parts) {
    std::vector<qreal> out;
    const QTextBlock block = box.text_view()->document()->find(marker).block();
    const QString text = block.text();
    QTextLayout* layout = block.layout();
    for (const auto& part : parts) {
        // Each part is searched from the marker on, not from the previous part, so it must exist
        // there and its first occurrence must be the one meant. The letters of "File: " contain
        // none of the parts used below.
        const int at = text.indexOf(part, text.indexOf(marker));
        const QTextLine line = layout->lineForTextPosition(at);
        const qreal start = line.cursorToX(at);
        const qreal end = line.cursorToX(at + static_cast<int>(part.size()));
        // In right-to-left text the position before a character lies at its right edge, so the
        // smaller of the two is the left edge in either direction. The values compare meaningfully
        // only between parts on the same drawn line.
        out.push_back(std::min(start, end));
    }
    return out;
}

// All boxes go through one test because a process can hold only one app. A worker thread asks for
// one box at a time and waits for its answer; a timer on the GUI thread finds the open box, checks
// it and answers it. Both go through the same list in the same order, which is what pairs a box
// with its case.
TEST(QtMessageBoxes, HostileTextsAreShownWholeOnTheScreen) {
    // The folder and the variables are set before `create_app`, which reads the environment, and
    // are declared before `app`, so they are restored and removed only after this reference to the
    // app is gone.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv platform_env{"QT_QPA_PLATFORM", "offscreen"};
    ScopedEnv sandbox_env{"QTWEBENGINE_DISABLE_SANDBOX", "1"};
    std::filesystem::create_directories(home / "run");

    // Static, so that they outlive the app, which keeps using argc and argv. The name is a
    // writable array because `create_app` takes a non-const `char**`.
    static int argc = 1;
    static char name[] = "platform_app_qt_tests";
    static char* argv[] = {name, nullptr};
    AppConfig config;
    config.info = {"ai.example.test", "Test", "1.0.0"};
    auto created = create_app(argc, argv, config);
    ASSERT_TRUE(created) << created.error();
    auto app = *created;

    // Builds the text at once and captures it by value, so the returned function can run later on
    // the worker. Both kinds of box answer with a button index: a choice gives 0, 1 or 2, a
    // message gives 0 for its ok button and 1 otherwise. A message therefore cannot report
    // "closed" as none, which is why the Escape case uses three buttons.
    const auto command_box = [](host::CommandApprovalRequest request, bool three_buttons) {
        const std::string text = host::command_approval_message(request, three_buttons).value();
        return [text, three_buttons](App& running) -> std::optional<std::size_t> {
            if (three_buttons)
                return running.show_choice(ChoiceDialog{.title = "Allow this command?",
                                                        .text = text,
                                                        .buttons = {"Allow once", "Always allow in this folder", "Deny"}});
            if (running.show_message(MessageDialog{.title = "Allow this command?",
                                                   .text = text,
                                                   .level = MessageLevel::warning,
                                                   .ok_label = "Allow once",
                                                   .cancel_label = "Deny"}))
                return 0;
            return 1;
        };
    };
    // The counterpart of `command_box` for file changes, with the same mapping: 0 allows, 1 is
    // everything else.
    const auto file_box = [](host::FileChangeRequest request) {
        const std::string text = host::file_change_message(request).value();
        return [text](App& running) -> std::optional<std::size_t> {
            return running.show_message(MessageDialog{.title = "Allow this file change?",
                                                      .text = text,
                                                      .level = MessageLevel::warning,
                                                      .ok_label = "Allow once",
                                                      .cancel_label = "Deny"})
                       ? 0
                       : 1;
        };
    };
    // `writable` defaults to true; the cases with three buttons all pass false.
    const auto command = [](std::string text, bool writable = true) {
        return host::CommandApprovalRequest{.bot_id = "bot-1",
                                            .bot_name = "Helper",
                                            .root = "/work/approved",
                                            .command = std::move(text),
                                            .writable = writable};
    };
    const auto allow = [](MessageBox& box) { click(box, "Allow once"); };

    // The harmless start and the deleting end are 1,900 tabs apart. Written as `\t`, each tab
    // takes two characters, so this line of 1,929 characters is shown as 3,829.
    const std::string tabs = "echo tidy" + std::string(1900, '\t') + "; rm -rf /approved/*";
    const std::string nbsp = "echo tidy" + repeated("\u00A0", 300) + ";rm${IFS}-rf${IFS}/approved/*";
    // U+3164 counts as a letter but draws as blank, so a check for white space alone would not
    // catch it.
    const std::string filler = "echo tidy" + repeated("\u3164", 300) + ";rm -rf /approved/*";
    // 1,989 letters and the 8 of LASTWORD make one word of 1,997 characters with no place to
    // break, so it fits only if lines may wrap inside a word.
    const std::string word = "echo " + std::string(1989, 'w') + "LASTWORD";
    // Under the plain bidi rules the two Hebrew letters and the digit between them form one
    // right-to-left run, and the path would be drawn as a / ב / 1 / א / b.txt, naming the folders
    // in the wrong order.
    auto rtl_file = host::FileChangeRequest{.bot_id = "bot-1",
                                            .bot_name = "Helper",
                                            .root = "/work/approved",
                                            .relative_path = "a/\u05D0/1/\u05D1/b.txt",
                                            .content = "hello"};
    auto spaced_file = rtl_file;
    // The real ending, `.desktop`, comes after 270 blanks, where a reader who sees only
    // `notes.txt` would miss it.
    spaced_file.relative_path = "docs/notes.txt" + repeated("\u00A0", 270) + ".desktop";
    auto overriding = command("ls", false);
    // U+202E reverses what follows it on screen: left raw, `exe.ppa` would be read as `app.exe`.
    overriding.bot_name = "Helper\u202Eexe.ppa";
    overriding.allowed_by_policy = true;
    // A first line that rich text would make bold, and a later one that it would hide as a comment.
    const std::string markup = "Bot: <b>x</b>\nCommand:\necho tidy <!-- y -->\nrm -rf /approved/*";

    std::deque<Ask> asks = {
        {"1,900 tabs", command_box(command(tabs), false),
         [](MessageBox& box) {
             const auto text = drawn_text(box);
             EXPECT_NE(text.find("; rm -rf /approved/*"), std::string::npos);
             // The count must match the input exactly: fewer would mean that the run was cut or
             // collapsed on its way to the screen.
             EXPECT_EQ(count_of(text, "\\t"), 1900u);
             EXPECT_EQ(text.find('\t'), std::string::npos);
             EXPECT_NE(text.find("This command may edit or delete files"), std::string::npos);
             // Taller than the screen: it scrolls, to its last line.
             auto* bar = box.text_view()->verticalScrollBar();
             EXPECT_GT(bar->maximum(), 0);
         },
         allow, 0},
        {"a run of U+00A0", command_box(command(nbsp), false),
         [](MessageBox& box) {
             const auto text = drawn_text(box);
             EXPECT_NE(text.find(";rm${IFS}-rf${IFS}/approved/*"), std::string::npos);
             EXPECT_EQ(count_of(text, "\\u00A0"), 300u);
             EXPECT_EQ(text.find("\u00A0"), std::string::npos);
         },
         allow, 0},
        {"a run of U+3164", command_box(command(filler, false), true),
         [](MessageBox& box) {
             const auto text = drawn_text(box);
             EXPECT_NE(text.find(";rm -rf /approved/*"), std::string::npos);
             EXPECT_EQ(count_of(text, "\\u3164"), 300u);
             EXPECT_EQ(text.find("\u3164"), std::string::npos);
             EXPECT_EQ(box.buttons().size(), 3u);
         },
         allow, 0},
        {"a 2,000-character word", command_box(command(word), false),
         [](MessageBox& box) {
             // Wrapping belongs to the layout and adds no characters to the text, so the word must
             // still be found in one piece.
             EXPECT_NE(drawn_text(box).find(std::string(1989, 'w') + "LASTWORD"), std::string::npos);
             // Wrapped anywhere: the word takes several lines.
             const QTextBlock block = box.text_view()->document()->find(QStringLiteral("LASTWORD")).block();
             EXPECT_GT(block.layout()->lineCount(), 3);
         },
         allow, 0},
        {"a file name padded with U+00A0", file_box(spaced_file),
         [](MessageBox& box) {
             const auto text = drawn_text(box);
             EXPECT_NE(text.find(".desktop"), std::string::npos);
             EXPECT_EQ(count_of(text, "\\u00A0"), 270u);
         },
         allow, 0},
        {"right-to-left folders", file_box(rtl_file),
         [](MessageBox& box) {
             // Drawn in the order they are named: a / א / 1 / ב / b.txt, left to right.
             const auto x = drawn_x(box, QStringLiteral("File: "),
                                    {QStringLiteral("a"), QString::fromUtf8("\u05D0"), QStringLiteral("1"),
                                     QString::fromUtf8("\u05D1"), QStringLiteral("b.txt")});
             // Strictly rising left edges mean that the drawn order equals the order in the path.
             for (std::size_t i = 1; i < x.size(); ++i) EXPECT_LT(x[i - 1], x[i]) << i;
         },
         allow, 0},
        {"a bidi override in the Bot name", command_box(overriding, true),
         [](MessageBox& box) {
             const auto text = drawn_text(box);
             // The line break in the expected text pins the end of the name, so nothing may follow
             // it on that line.
             EXPECT_NE(text.find("Bot: Helper\\u202Eexe.ppa\n"), std::string::npos);
             EXPECT_EQ(text.find("\u202E"), std::string::npos);
             EXPECT_NE(text.find("about Helper\\u202Eexe.ppa's read-only"), std::string::npos);
         },
         allow, 0},
        {"markup", [&](App& running) -> std::optional<std::size_t> {
             return running.show_message(MessageDialog{.title = "Allow this command?", .text = markup,
                                                       .ok_label = "Allow once", .cancel_label = "Deny"})
                        ? 0
                        : 1;
         },
         [&](MessageBox& box) { EXPECT_EQ(drawn_text(box), markup); }, allow, 0},
        // The keyboard: Enter from the text takes the safe answer, Escape closes, Tab walks the
        // buttons in their order and Enter presses the one reached.
        {"Enter at once denies", command_box(command(tabs), false),
         [](MessageBox& box) { EXPECT_EQ(box.focusWidget(), box.text_view()); },
         [](MessageBox& box) { press(box, Qt::Key_Return); }, 1},
        {"Enter at once on a choice denies", command_box(command("ls", false), true), nullptr,
         [](MessageBox& box) { press(box, Qt::Key_Enter); }, 2},
        {"Escape closes", command_box(command("ls", false), true), nullptr,
         [](MessageBox& box) { press(box, Qt::Key_Escape); }, std::nullopt},
        {"Tab to the second button", command_box(command("ls", false), true),
         [](MessageBox& box) {
             // The focus starts in the text, so the first Tab reaches button 0 and the second
             // button 1. These keys belong to `look`, which runs before `answer` on the same box;
             // the Return sent there then yields index 1.
             press(box, Qt::Key_Tab);
             EXPECT_EQ(box.focusWidget(), box.buttons()[0]);
             press(box, Qt::Key_Tab);
             EXPECT_EQ(box.focusWidget(), box.buttons()[1]);
         },
         [](MessageBox& box) { press(box, Qt::Key_Return); }, 1},
        {"Tab to Allow once", command_box(command("ls", false), false),
         [](MessageBox& box) {
             // The same Return that denies when pressed at once allows after a single Tab, since
             // it now lands on button 0.
             press(box, Qt::Key_Tab);
             EXPECT_EQ(box.focusWidget(), box.buttons()[0]);
         },
         [](MessageBox& box) { press(box, Qt::Key_Return); }, 0},
    };

    // Written only by the worker and read only after it has been joined, so it needs no lock.
    std::vector<std::optional<std::size_t>> answers;
    // A copy for the GUI thread to pop from, while the worker iterates over `asks`; sharing one
    // list would change it under the worker's loop.
    std::deque<Ask> pending = asks;
    // Declared after the lists it uses, so that on any way out of the test the thread is joined
    // before they are destroyed.
    std::jthread asker;
    const int code = app->run(
        [&](App& running) -> std::expected<void, std::string> {
            // Owned by the application object. It also fires while a modal box is open, because
            // the box's event loop runs on this same thread.
            auto* poll = new QTimer(QCoreApplication::instance());
            QObject::connect(poll, &QTimer::timeout, [&] {
                auto* box = dynamic_cast<MessageBox*>(QApplication::activeModalWidget());
                // Skips ticks between two boxes, other modal widgets (the cast gives null) and
                // anything that shows after the last case.
                if (!box || !box->isVisible() || pending.empty()) return;
                // Copied before the pop, which destroys the element at the front.
                Ask current = pending.front();
                pending.pop_front();
                SCOPED_TRACE(current.name);
                expect_on_screen(*box);
                if (current.look) current.look(*box);
                // Comes last, since it ends the box and lets the worker's waiting call return and
                // ask for the next one.
                current.answer(*box);
            });
            poll->start(50);
            // Never left running: a box nobody found ends the loop all the same.
            QTimer::singleShot(60'000, [&running] { running.request_exit(1); });
            // The asking needs a thread of its own: each call waits for an answer that only the
            // GUI thread can give. The exit is requested after the last answer is stored.
            asker = std::jthread([&] {
                for (const auto& ask : asks) answers.push_back(ask.ask(running));
                running.request_exit(0);
            });
            return {};
        },
        nullptr);
    // Assigning an empty thread joins the old one, so `answers` is complete before it is read.
    asker = {};
    EXPECT_EQ(code, 0);
    // Fatal on a mismatch, because the loop below indexes both lists with the same `i`.
    ASSERT_EQ(answers.size(), asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answers[i], asks[i].expected) << asks[i].name;
}

}  // namespace
}  // namespace zephlin::app::qt
