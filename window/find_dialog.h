#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

// Asks for an IPv4 or IPv6 address. It stays open, saying why, until the text is an address;
// Escape closes it and nothing happens.
class FindDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FindDialog)

public:
    explicit FindDialog(QWidget *parent = nullptr);

    // Opens it, with the last address selected for typing over.
    void ask();

Q_SIGNALS:
    // text: the address as typed, without the spaces around it.
    void addressGiven(const QString &text);

public Q_SLOTS:
    void accept() override;

private:
    QLineEdit *m_address = nullptr;
    QLabel *m_problem = nullptr;
};
