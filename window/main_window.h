#pragma once

#include "address_file.h"
#include "range_table.h"
#include "table_diff.h"

#include <QWidget>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class AddressIndex;
class CountryMenu;
class FindDialog;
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
class MainWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    // The window shows a table loaded before it exists; the table never changes while anything
    // that shows its text lives, since those keep views of its bytes.
    // skipped: the lines the loader skipped, for the tooltip of Command1.
    explicit MainWindow(std::shared_ptr<const RangeTable> table,
        std::vector<MalformedLine> skipped = {}, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Lists the ranges of the country whose button has this Index in results.
    void showCountry(int index);
    // Appends to List1 the country names that no button carries.
    void findUnlistedCountries();

    // Shows in results what iptxt lookup answers for the address: a line for every row that
    // holds it, in file order, with the address, the country and the row's whole line; or that
    // none does. The address index is built the first time. Returns false, changing nothing,
    // when the text is not an address.
    bool findAddress(const QString &text);
    // Asks for an address to find.
    void askForAddress();

    // How the window's answers name the table it shows: "ip.txt", the one beside the program,
    // unless told otherwise before anything is shown.
    void setTableName(const QString &name);

    const RangeTable &table() const { return *m_table; }

    // Adds to every country button's tooltip its change since the table named since, and marks
    // the buttons of the countries whose addresses changed. Called before a tooltip is shown.
    void showChangesSince(const std::vector<CountryChange> &changes, const QString &since);

private:
    void addFindAction();
    void showResultsMenu(const QPoint &position);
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
    CountryMenu *m_countryMenu = nullptr;
    QAction *m_findAction = nullptr;
    FindDialog *m_findDialog = nullptr;
    std::unique_ptr<AddressIndex> m_index;
    const std::vector<MalformedLine> m_skipped;
    // By country name; empty m_since: no comparison.
    std::unordered_map<std::string, CountryChange> m_changes;
    QString m_since;
    QString m_tableName = QStringLiteral("ip.txt");
    bool m_named = false;
};
