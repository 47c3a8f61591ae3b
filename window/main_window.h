#pragma once

#include "address_file.h"
#include "range_table.h"

#include <QWidget>

#include <filesystem>

class QGroupBox;
class QPlainTextEdit;
class QToolButton;
class FindingsList;
class FindingsModel;
struct CountryEntry;
struct GroupFrame;

// The viewer's one window: five continent frames of country buttons, the results box, and the
// "check 4 errors" button with its list. Its layout is fixed; enlarging it only adds space.
class Form1 final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Form1)

public:
    explicit Form1(QWidget *parent = nullptr);
    ~Form1() override;

    // The window's Load step: fills the table from the address file, before the window shows.
    LoadResult load(const std::filesystem::path &addressFile);

    // Lists the ranges of the country whose button has this Index in results.
    void showCountry(int index);
    // Appends to List1 the country names that no button carries.
    void findUnlistedCountries();

    const RangeTable &table() const { return m_table; }

private:
    void addFrames();
    QToolButton *addCountryButton(QGroupBox *frame, const CountryEntry &entry);
    void fitButtonCaptions();

    RangeTable m_table;
    QPlainTextEdit *m_results = nullptr;
    FindingsModel *m_findings = nullptr;
    FindingsList *m_list = nullptr;
    QList<QToolButton *> m_countryButtons;
};
