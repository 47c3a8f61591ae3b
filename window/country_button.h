#pragma once

#include <QToolButton>

#include <functional>

// A country's button: its flag above its caption. It takes the focus when clicked, Enter presses
// it as Space does, and the Menu key, Shift+F10 or a right click ask for its menu without
// pressing it. Its tooltip is made when it is asked for, so nothing is counted before then.
class CountryButton final : public QToolButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CountryButton)

public:
    explicit CountryButton(QWidget *parent = nullptr);

    void setToolTipMaker(std::function<QString()> maker) { m_toolTipMaker = std::move(maker); }

signals:
    // globalPosition: where the menu opens, at the pointer or, from the keyboard, at the button.
    void menuRequested(const QPoint &globalPosition);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QPoint keyboardMenuPosition() const;

    std::function<QString()> m_toolTipMaker;
};
