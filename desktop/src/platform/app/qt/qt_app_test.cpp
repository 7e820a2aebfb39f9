// The Qt backend itself, offscreen: what its message boxes show.

#include "platform/app/qt/qt_app.h"

#include "testing/temp_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

namespace zephlin::app::qt {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct ShownBox {
    Qt::TextFormat format = Qt::AutoText;
    std::string text;
};

// Both kinds of box, asked from a worker thread as the approvals ask them, each answered by
// pressing its first button once it shows.
TEST(QtMessageBoxes, ShowABotsMarkupAsPlainText) {
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", (home / "run").string()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv data_env{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv platform_env{"QT_QPA_PLATFORM", "offscreen"};
    ScopedEnv sandbox_env{"QTWEBENGINE_DISABLE_SANDBOX", "1"};
    std::filesystem::create_directories(home / "run");

    static int argc = 1;
    static char name[] = "platform_app_qt_tests";
    static char* argv[] = {name, nullptr};
    AppConfig config;
    config.info = {"ai.example.test", "Test", "1.0.0"};
    auto created = create_app(argc, argv, config);
    ASSERT_TRUE(created) << created.error();
    auto app = *created;

    // A first line that rich text would make bold, and a later one that it would hide as a comment.
    const std::string text = "Bot: <b>x</b>\nCommand:\necho tidy <!-- y -->\nrm -rf /approved/*";
    std::vector<ShownBox> shown;
    bool message_allowed = false;
    std::optional<std::size_t> choice;
    std::jthread asker;
    const int code = app->run(
        [&](App& running) -> std::expected<void, std::string> {
            auto* poll = new QTimer(QCoreApplication::instance());
            QObject::connect(poll, &QTimer::timeout, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box || !box->isVisible()) return;
                auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                if (!label) return;
                shown.push_back({label->textFormat(), label->text().toStdString()});
                for (auto* button : box->buttons())
                    if (button->text() == QStringLiteral("Allow once")) button->click();
            });
            poll->start(20);
            // Never left running: a box nobody found ends the loop all the same.
            QTimer::singleShot(30'000, [&running] { running.request_exit(1); });
            asker = std::jthread([&] {
                message_allowed = running.show_message(MessageDialog{.title = "Allow this command?",
                                                                     .text = text,
                                                                     .level = MessageLevel::warning,
                                                                     .ok_label = "Allow once",
                                                                     .cancel_label = "Deny"});
                choice = running.show_choice(ChoiceDialog{.title = "Allow this command?",
                                                          .text = text,
                                                          .buttons = {"Allow once", "Always allow in this folder", "Deny"}});
                running.request_exit(0);
            });
            return {};
        },
        nullptr);
    asker = {};
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(message_allowed);
    EXPECT_EQ(choice, std::optional<std::size_t>(0));
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& box : shown) {
        EXPECT_EQ(box.format, Qt::PlainText);
        EXPECT_EQ(box.text, text);
        EXPECT_NE(box.text.find("<!-- y -->"), std::string::npos);
    }
}

}  // namespace
}  // namespace zephlin::app::qt
