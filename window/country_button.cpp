#include "country_button.h"

#include <QContextMenuEvent>
#include <QKeyEvent>

CountryButton::CountryButton(QWidget *parent)
    : QToolButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void CountryButton::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && modifiers == Qt::NoModifier) {
        click();
        return;
    }
    if (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier) {
        Q_EMIT menuRequested(keyboardMenuPosition());
        return;
    }
    QToolButton::keyPressEvent(event);
}

void CountryButton::contextMenuEvent(QContextMenuEvent *event)
{
    Q_EMIT menuRequested(
        event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : keyboardMenuPosition());
}

QPoint CountryButton::keyboardMenuPosition() const
{
    return mapToGlobal(rect().bottomLeft());
}
