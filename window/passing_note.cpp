/*
 * Shows a borderless label near a given point and hides it when a single-shot timer runs out. The
 * same object serves for one note after another: showAt() swaps the text, places the label and
 * restarts the timer.
 */
#include "passing_note.h"

#include <QGuiApplication>
#include <QScreen>
#include <QToolTip>

using namespace Qt::StringLiterals;

PassingNote::PassingNote(QWidget *parent)
    : QLabel(parent,
        Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus
            | Qt::BypassWindowManagerHint)
{
    setObjectName(u"passingNote"_s);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setTextFormat(Qt::PlainText);
    setPalette(QToolTip::palette());
    setFont(QToolTip::font());
    setAutoFillBackground(true);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setMargin(4);
    m_timer.setSingleShot(true);
    m_timer.setInterval(showTime);
    connect(&m_timer, &QTimer::timeout, this, &QWidget::hide);
}

void PassingNote::showAt(const QPoint &globalPosition, const QString &text)
{
    setText(text);
    // The size must be settled before the clamping below, which uses width() and height().
    adjustSize();
    // Below and right of the pointer, as a tooltip stands, but inside the screen.
    QPoint at = globalPosition + QPoint(2, 16);
    if (const QScreen *screen = QGuiApplication::screenAt(globalPosition)) {
        const QRect room = screen->availableGeometry();
        // On a screen from 0 to 1919, a note 200 wide starts at 1719 at most. The inner max keeps
        // the upper bound from falling below the lower one, which std::clamp forbids, when the
        // note is wider than the screen.
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width())));
        at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - height())));
    }
    move(at);
    show();
    raise();
    // Starting a running timer restarts it, so a replacing note gets its full time.
    m_timer.start();
}
