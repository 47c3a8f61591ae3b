#pragma once

#include <QToolButton>

// A country's button: its flag above its caption. It takes the focus when clicked, Enter presses
// it as Space does, and the Menu key, Shift+F10 or a right click ask for its menu without
// pressing it.
class CountryButton final : public QToolButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CountryButton)

public:
    explicit CountryButton(QWidget *parent = nullptr);

Q_SIGNALS:
    // globalPosition: where the menu opens, at the pointer or, from the keyboard, at the button.
    void menuRequested(const QPoint &globalPosition);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QPoint keyboardMenuPosition() const;
};
