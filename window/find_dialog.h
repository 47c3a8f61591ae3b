#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QLineEdit;

// Answers the address as typed, without the spaces around it; false when it is no address.
using AddressFinder = std::function<bool(const QString &text)>;

// Asks for an IPv4 or IPv6 address and hands it to the finder. It stays open, saying why, until
// the finder takes the text; Escape closes it and nothing happens.
class FindDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FindDialog)

public:
    FindDialog(AddressFinder find, QWidget *parent);

    // Opens it, with the last address selected for typing over.
    void ask();

public Q_SLOTS:
    void accept() override;

private:
    const AddressFinder m_find;
    QLineEdit *m_address = nullptr;
    QLabel *m_problem = nullptr;
};
