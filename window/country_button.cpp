/*
 * Draws a change mark over an ordinary tool button and turns several inputs into one request for a
 * menu. setChange stores the state that the next paintEvent reads. The key and context menu
 * handlers emit menuRequested with a global position and leave opening the menu to whoever is
 * connected.
 */
#include "country_button.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPolygonF>

using namespace Qt::StringLiterals;

CountryButton::CountryButton(QWidget *parent)
    : QToolButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void CountryButton::setChange(Change change)
{
    m_change = change;
    setAccessibleDescription(change == Change::None ? QString() : u"changed"_s);
    update();
}

void CountryButton::paintEvent(QPaintEvent *event)
{
    // The base class paints first, so that the mark lies on top of the button.
    QToolButton::paintEvent(event);
    if (m_change == Change::None)
        return;
    // Seven pixels in the corner: the flag stands centred above the caption, well inside.
    constexpr qreal size = 7;
    // Three pixels stay free at the right: on a button 100 wide the mark runs from 90 to 97.
    const qreal left = width() - size - 3;
    const qreal top = 3;
    QPolygonF mark;
    QColor colour;
    switch (m_change) {
    case Change::Gained:
        mark << QPointF(left, top + size) << QPointF(left + size, top + size)
             << QPointF(left + size / 2, top);
        colour = QColor(0x1e, 0x88, 0x3c);
        break;
    case Change::Lost:
        mark << QPointF(left, top) << QPointF(left + size, top)
             << QPointF(left + size / 2, top + size);
        colour = QColor(0xc6, 0x28, 0x28);
        break;
    default:
        mark << QPointF(left + size / 2, top) << QPointF(left + size, top + size / 2)
             << QPointF(left + size / 2, top + size) << QPointF(left, top + size / 2);
        colour = QColor(0xe0, 0x8e, 0x00);
        break;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A dark edge keeps the mark seen on a light button and on a dark one.
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 0.8));
    painter.setBrush(colour);
    painter.drawPolygon(mark);
}

void CountryButton::keyPressEvent(QKeyEvent *event)
{
    // The Enter key of the numeric keypad carries KeypadModifier, which would otherwise fail the
    // comparison with NoModifier.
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
    // A request that did not come from the mouse has no useful pointer position, so the menu opens
    // at the button's lower left corner.
    Q_EMIT menuRequested(
        event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : keyboardMenuPosition());
}

QPoint CountryButton::keyboardMenuPosition() const
{
    return mapToGlobal(rect().bottomLeft());
}
