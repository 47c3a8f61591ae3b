#pragma once

#include <QLabel>
#include <QTimer>

// A short note that stands beside the pointer for a while, as a tooltip looks, and goes away by
// itself. It never takes the focus, activates no window and lets the mouse through, so nothing a
// user does is interrupted or hides it early.
class PassingNote final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PassingNote)

public:
    // How long a note stays, in milliseconds.
    static constexpr int showTime = 3000;

    explicit PassingNote(QWidget *parent);

    // Shows the text with its top left corner near globalPosition, replacing a note still shown.
    void showAt(const QPoint &globalPosition, const QString &text);

private:
    QTimer m_timer;
};
