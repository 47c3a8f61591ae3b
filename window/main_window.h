#pragma once

#include "range_table.h"

#include <QWidget>

#include <memory>

class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class FindingsList;
class FindingsModel;
struct CountryEntry;
struct GroupFrame;

// The caption of the window and of its error box.
inline constexpr QStringView windowCaption = u"Venrik's Plexora Rls. 1.0";

// The viewer's one window: five continent frames of country buttons, the results box, and the
// "check 4 errors" button with its list. Its layout is fixed; enlarging it only adds space.
class Form1 final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Form1)

public:
    // The window shows a table loaded before it exists; the table never changes while anything
    // that shows its text lives, since those keep views of its bytes.
    explicit Form1(std::shared_ptr<const RangeTable> table, QWidget *parent = nullptr);
    ~Form1() override;

    // Lists the ranges of the country whose button has this Index in results.
    void showCountry(int index);
    // Appends to List1 the country names that no button carries.
    void findUnlistedCountries();

    const RangeTable &table() const { return *m_table; }

private:
    void addResults();
    void addFrames();
    void addCheck();
    void orderTabs();
    QToolButton *addCountryButton(QGroupBox *frame, const CountryEntry &entry);
    void fitButtonCaptions();

    const std::shared_ptr<const RangeTable> m_table;
    QPlainTextEdit *m_results = nullptr;
    QPushButton *m_check = nullptr;
    FindingsModel *m_findings = nullptr;
    FindingsList *m_list = nullptr;
    QList<QToolButton *> m_countryButtons;
};
