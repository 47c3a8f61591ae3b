/*
 * Takes an address from the user and lets a callable given at construction decide whether the
 * dialog may close. A caller uses ask(), which clears the last complaint and opens the dialog; the
 * Find button then leads to accept(), which either closes it or shows the reason under the input
 * and waits for another try.
 */
#include "find_dialog.h"

#include "address.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

FindDialog::FindDialog(AddressFinder find, QWidget *parent)
    : QDialog(parent)
    , m_find(std::move(find))
{
    setObjectName(u"findAddress"_s);
    setWindowTitle(u"Find address"_s);
    auto *prompt = new QLabel(u"&Address, IPv4 or IPv6:"_s, this);
    m_address = new QLineEdit(this);
    m_address->setObjectName(u"address"_s);
    m_address->setMinimumWidth(280);
    m_address->setPlaceholderText(u"192.0.2.1 or 2001:db8::1"_s);
    prompt->setBuddy(m_address);
    m_problem = new QLabel(this);
    m_problem->setObjectName(u"problem"_s);
    m_problem->setTextFormat(Qt::PlainText);
    m_problem->setWordWrap(true);
    m_problem->hide();
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->addButton(u"&Find"_s, QDialogButtonBox::AcceptRole)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &FindDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &FindDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(m_address);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);
    // The window follows its layout's size hint, so it grows when the problem label appears and
    // shrinks when the label is hidden.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void FindDialog::ask()
{
    m_problem->hide();
    m_address->selectAll();
    m_address->setFocus();
    // open() returns at once, so the answer comes later, through accept().
    open();
}

// The base class's accept(), which closes the dialog, is reached only once the finder has returned
// true.
void FindDialog::accept()
{
    const QString text = m_address->text().trimmed();
    if (m_find(text)) {
        QDialog::accept();
        return;
    }
    // Only a text that is no address is read a second time, for the words that say why.
    const std::string problem = addressProblem(text.toStdString());
    m_problem->setText(
        (text.isEmpty() ? u"Type an address."_s
                        : u"\"%1\" %2."_s.arg(text, QString::fromStdString(problem))));
    m_problem->show();
    m_address->setFocus();
}
