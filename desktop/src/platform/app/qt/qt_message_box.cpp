/*
 * Builds a modal dialog around a read-only text view, runs it and turns the button pressed into an
 * index. The constructor lays out the icon, the text and one button per label; ask() then sizes
 * and places the box before exec() blocks. Showing the box queues a second placement pass, because
 * the first can merely estimate the window frame. The two passes share text_, whose font and
 * document drive the size, and buttons_, whose order gives the result codes their meaning.
 */
#include "platform/app/qt/qt_message_box.h"

#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace zephlin::app::qt {
namespace {

// Room kept free around the box on its screen.
constexpr int screen_margin = 16;
// The widest text line, in average characters, before the view wraps.
constexpr int text_columns = 80;

QStyle::StandardPixmap icon_of(MessageLevel level) {
    switch (level) {
        case MessageLevel::error: return QStyle::SP_MessageBoxCritical;
        case MessageLevel::warning: return QStyle::SP_MessageBoxWarning;
        case MessageLevel::info: break;
    }
    // Placed after the switch, so a value outside the enum still gets an icon.
    return QStyle::SP_MessageBoxInformation;
}

// Tries the parent's screen, then the one under the cursor, then the primary. screenAt gives null
// when the cursor lies on no screen, and primaryScreen can be null too, so the caller checks the
// result.
QScreen* screen_for(const QWidget* parent) {
    if (parent && parent->screen()) return parent->screen();
    if (auto* under_cursor = QGuiApplication::screenAt(QCursor::pos())) return under_cursor;
    return QGuiApplication::primaryScreen();
}

}  // namespace

MessageBox::MessageBox(QWidget* parent, const QString& title, const QString& text, MessageLevel level,
                       const std::vector<QString>& labels, std::optional<std::size_t> default_button)
    : QDialog(parent) {
    setWindowTitle(title);
    setSizeGripEnabled(false);

    auto* icon = new QLabel(this);
    const int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(icon_of(level), nullptr, this).pixmap(icon_size, icon_size));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    text_ = new QTextEdit(this);
    text_->setObjectName(QStringLiteral("message_text"));
    text_->setAcceptRichText(false);
    text_->setUndoRedoEnabled(false);
    text_->setPlainText(text);
    text_->setReadOnly(true);
    // Must follow setReadOnly, which picks its own interaction flags and would drop keyboard
    // selection if it ran later.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Without this a text view may keep Tab for itself, and the keyboard could not reach the
    // buttons.
    text_->setTabChangesFocus(true);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setFocusPolicy(Qt::StrongFocus);
    // Each line's own direction is never guessed from a Bot's letters: the lines read left to right.
    QTextOption option = text_->document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // defaultTextOption() returned a copy, so the changes count once it is written back.
    text_->document()->setDefaultTextOption(option);
    text_->setLayoutDirection(Qt::LeftToRight);

    auto* row = new QHBoxLayout;
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(text_, 1);

    auto* button_row = new QHBoxLayout;
    button_row->addStretch(1);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels[i], this);
        button->setAutoDefault(true);
        // Codes start at 1 because QDialog uses 0 for a rejected dialog: the first button ends
        // exec() with 1, and Escape ends it with 0.
        connect(button, &QPushButton::clicked, this, [this, i] { done(static_cast<int>(i) + 1); });
        button_row->addWidget(button);
        buttons_.push_back(button);
    }
    // An index past the last label is ignored instead of read out of range.
    if (default_button && *default_button < buttons_.size()) buttons_[*default_button]->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row, 1);
    layout->addLayout(button_row);

    // The text first, the buttons after it in their order.
    QWidget* previous = text_;
    for (auto* button : buttons_) {
        setTabOrder(previous, button);
        previous = button;
    }
    text_->setFocus(Qt::OtherFocusReason);
}

std::optional<std::size_t> MessageBox::ask() {
    fit_on_screen();
    const int code = exec();
    // Undoes the shift made in the constructor: code 2 is index 1. A code that matches no button
    // counts as no answer.
    if (code <= 0 || static_cast<std::size_t>(code) > buttons_.size()) return std::nullopt;
    return static_cast<std::size_t>(code - 1);
}

void MessageBox::fit_on_screen() {
    QScreen* screen = screen_for(parentWidget());
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The window system's frame, as the parent has it (none known yet for the box itself).
    QSize frame(0, 0);
    if (auto* parent = parentWidget(); parent && parent->isVisible())
        frame = parent->window()->frameGeometry().size() - parent->window()->geometry().size();
    // The floor of 120 by 120 keeps the size positive on a tiny screen, where the subtraction
    // could go below zero.
    const QSize most = (area.size() - frame - QSize(2 * screen_margin, 2 * screen_margin)).expandedTo(QSize(120, 120));
    setMaximumSize(most);

    // What the box needs beside the text view: icon, margins, spacing, the button row.
    layout()->activate();
    // The hint covers the whole box including the view's own hint, so the difference is what
    // everything else takes. A box hint of 340 by 270 with a view hint of 256 by 192 leaves 84 by
    // 78.
    const QSize hint = sizeHint();
    const QSize view_hint = text_->sizeHint();
    const int chrome_width = std::max(0, hint.width() - view_hint.width());
    const int chrome_height = std::max(0, hint.height() - view_hint.height());
    const int view_frame = 2 * text_->frameWidth();
    const int scroll_bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, text_);

    const QFontMetrics metrics(text_->font());
    int widest = 0;
    for (const auto& line : text_->toPlainText().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // Between 40 and 80 average characters: at 7 pixels each, a short text still gets 280 and a
    // very long line stops at 560 and wraps.
    const int wanted_text = std::clamp(widest, metrics.averageCharWidth() * 40, metrics.averageCharWidth() * text_columns);
    const int document_margin = static_cast<int>(2 * text_->document()->documentMargin());
    // The lower bound is itself capped by the screen, since std::clamp needs its low end not to
    // exceed its high end. Room for the scroll bar is counted even when none shows, so its
    // appearance does not rewrap the text.
    const int width = std::clamp(chrome_width + view_frame + scroll_bar + document_margin + wanted_text,
                                 std::min(hint.width(), most.width()), most.width());

    // The text's height at the width it will have; more than the screen holds scrolls.
    QTextDocument* document = text_->document();
    // The document margin is not subtracted here, because the document's text width includes it.
    document->setTextWidth(std::max(1, width - chrome_width - view_frame - scroll_bar));
    const int text_height = static_cast<int>(std::ceil(document->size().height())) + view_frame;
    const int height = std::clamp(chrome_height + text_height, std::min(hint.height(), most.height()), most.height());
    resize(width, height);

    // Centred on the parent when there is one, else on the screen; always inside the area.
    const QPoint centre = parentWidget() && parentWidget()->isVisible()
                              ? parentWidget()->window()->frameGeometry().center()
                              : area.center();
    const QSize framed = QSize(width, height) + frame;
    // QRect::right() is one less than left plus width, hence the + 1. On an area from 0 to 1920 a
    // framed width of 600 may start at 16 to 1304. When the box is too wide, std::max makes both
    // bounds equal and the left edge wins.
    const int x = std::clamp(centre.x() - framed.width() / 2, area.left() + screen_margin,
                             std::max(area.left() + screen_margin, area.right() + 1 - screen_margin - framed.width()));
    const int y = std::clamp(centre.y() - framed.height() / 2, area.top() + screen_margin,
                             std::max(area.top() + screen_margin, area.bottom() + 1 - screen_margin - framed.height()));
    move(x, y);
}

void MessageBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    text_->setFocus(Qt::OtherFocusReason);
    // The frame is known only once the window system has put one around the box.
    QTimer::singleShot(0, this, [this] { keep_on_screen(); });
}

// Uses the real frame and the screen the box is now on, which may differ from what fit_on_screen()
// assumed. The free margin is not enforced here; a box that already fits is left where it is.
void MessageBox::keep_on_screen() {
    QScreen* shown_on = screen();
    if (!shown_on) return;
    const QRect area = shown_on->availableGeometry();
    const QRect framed = frameGeometry();
    if (area.contains(framed)) return;
    const QSize frame = framed.size() - geometry().size();
    const QSize most = (area.size() - frame).expandedTo(QSize(120, 120));
    setMaximumSize(most);
    resize(size().boundedTo(most));
    // Measured after the resize, so the position is clamped for the shrunken box and not for the
    // old one.
    const QSize outer = size() + frame;
    move(std::clamp(framed.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
         std::clamp(framed.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
}

}  // namespace zephlin::app::qt
