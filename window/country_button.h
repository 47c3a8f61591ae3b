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

    // How the country's addresses changed since the table the viewer compares with: a small mark
    // in the top right corner, clear of the flag and the caption, an upward green triangle for a
    // gain, a downward red one for a loss, an amber diamond for both.
    enum class Change { None, Gained, Lost, Both };
    void setChange(Change change);
    Change change() const { return m_change; }

Q_SIGNALS:
    // globalPosition: where the menu opens, at the pointer or, from the keyboard, at the button.
    void menuRequested(const QPoint &globalPosition);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QPoint keyboardMenuPosition() const;

    Change m_change = Change::None;
};
