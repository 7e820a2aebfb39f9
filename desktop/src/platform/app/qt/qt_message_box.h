#pragma once
// The backend's message box. Its text can hold a Bot's own words (the host-access approvals), so
// the box is made to be read whole, whatever the text:
// - the text is plain, never markup, in a read-only view that wraps at word boundaries, anywhere
//   in a run without one, and scrolls when it is taller than the box;
// - the box never grows past the available area of the screen it opens on, and lies on it with
//   its buttons;
// - the focus starts on the text (arrows and Page Down scroll it, Tab goes on to the buttons in
//   their order), and Enter there presses only the default button the caller names, the safe
//   answer; Escape and closing the box answer none.

#include "platform/app/app.h"

#include <QDialog>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

class QPushButton;
class QTextEdit;

namespace zephlin::app::qt {

class MessageBox final : public QDialog {
public:
    MessageBox(QWidget* parent, const QString& title, const QString& text, MessageLevel level,
               const std::vector<QString>& labels, std::optional<std::size_t> default_button);

    // Shows the box modally and waits: the index of the button pressed, none when it was closed.
    std::optional<std::size_t> ask();

    QTextEdit* text_view() const { return text_; }
    const std::vector<QPushButton*>& buttons() const { return buttons_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The size the text asks for within the screen's area, and a place on that screen.
    void fit_on_screen();
    // Once the window system has framed the box: moved back (and shrunk) onto the screen when the
    // frame spills over.
    void keep_on_screen();

    QTextEdit* text_ = nullptr;
    std::vector<QPushButton*> buttons_;
};

}  // namespace zephlin::app::qt
