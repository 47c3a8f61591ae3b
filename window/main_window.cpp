/*
 * Builds the viewer's window and answers what the user does in it. The constructor lays out the
 * results box, the country buttons from the catalogue, and the check button with its list; after
 * that, clicks and the find action turn into queries on one shared, constant table, whose answers
 * replace the text of the results box or add rows to the list. The name of the table and the
 * changes since another one are kept as members, and the tooltips read them when they are made.
 * The address index is built only when an address is first looked up.
 */
#include "main_window.h"

#include "address_index.h"
#include "app_icon.h"
#include "continent_frames.h"
#include "country_button.h"
#include "country_catalogue.h"
#include "country_menu.h"
#include "country_query.h"
#include "display_text.h"
#include "find_dialog.h"
#include "findings_list.h"
#include "flags.h"
#include "line_format.h"
#include "lookup.h"
#include "table_rows.h"
#include "tool_tips.h"

#include <QAction>
#include <QFontMetrics>
#include <QGroupBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <tuple>

using namespace Qt::StringLiterals;

namespace {

// The layout was drawn in twips; at 96 dots per inch a logical pixel is 15 of them.
constexpr int twipsPerPixel = 15;

// Whole-number division drops any remainder. The results box, drawn at 3480, 3000 with size 8055
// by 5535, lands at 232, 200 with size 537 by 369.
QRect pixels(int left, int top, int width, int height)
{
    return { left / twipsPerPixel, top / twipsPerPixel, width / twipsPerPixel,
        height / twipsPerPixel };
}

// Reads the Index property that addCountryButton() sets, and relies on an entry's index being its
// position in entries(). A button without the property would give entry 0.
const CountryEntry &entryOf(const QToolButton *button)
{
    return CountryCatalogue::entries()[button->property("Index").toUInt()];
}

QFont resultsFont()
{
    // Book Antiqua is a Windows font; these Palatino designs stand in for it where it is missing.
    QFont::insertSubstitutions(u"Book Antiqua"_s,
        { u"Palatino Linotype"_s, u"TeX Gyre Pagella"_s, u"P052"_s, u"URW Palladio L"_s,
            u"Palatino"_s });
    QFont font(u"Book Antiqua"_s);
    font.setPointSizeF(8.25);
    font.setBold(true);
    return font;
}

// The table's rows, counting how many hold the address last asked for, so that the window can
// say in words that none does.
class HeldRows final : public RowSource
{
public:
    HeldRows(const RangeTable &table, const AddressIndex &index)
        : m_rows(table, index)
    { }
    // Passes the query on and notes the size of the answer. The method is const in the interface,
    // which is why held is mutable; it means something only after a lookup has run.
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override
    {
        m_rows.rowsHolding(address, rows);
        held = rows.size();
    }
    std::optional<RowText> text(std::size_t row) const override { return m_rows.text(row); }

    mutable std::size_t held = 0;

private:
    TableRows m_rows;
};

} // namespace

MainWindow::MainWindow(
    std::shared_ptr<const RangeTable> table, std::vector<MalformedLine> skipped, QWidget *parent)
    : QWidget(parent,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_table(std::move(table))
    , m_skipped(std::move(skipped))
{
    setObjectName(u"Form1"_s);
    setWindowTitle(windowCaption.toString());
    setWindowIcon(applicationIcon());
    resize(898, 579);

    // The order matters from here on: fitButtonCaptions() needs the buttons that addFrames()
    // makes, and orderTabs() needs those as well as the results box, the check button and the
    // list.
    m_countryMenu = new CountryMenu(m_table, this);
    addResults();
    addFrames();
    fitButtonCaptions();
    addCheck();
    orderTabs();
    addFindAction();
    m_results->setFocus();
}

// Defined here because the header only declares AddressIndex, and destroying the unique_ptr to it
// needs the complete type.
MainWindow::~MainWindow() = default;

void MainWindow::addResults()
{
    m_results = new QPlainTextEdit(this);
    m_results->setObjectName(u"results"_s);
    m_results->setGeometry(pixels(3480, 3000, 8055, 5535));
    m_results->setFont(resultsFont());
    m_results->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab leaves the box rather than typing a tab, so the keyboard can reach every control.
    m_results->setTabChangesFocus(true);
    // Every line reads from the left, first address first, whatever script a label or a name is
    // written in; without this a line whose first letter is Arabic or Hebrew runs from the right.
    QTextOption option = m_results->document()->defaultTextOption();
    option.setTextDirection(Qt::LeftToRight);
    m_results->document()->setDefaultTextOption(option);
    m_results->setPlainText(u"Text1"_s);
    m_results->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_results, &QWidget::customContextMenuRequested, this, &MainWindow::showResultsMenu);
}

void MainWindow::addCheck()
{
    m_check = new QPushButton(u"check 4 errors"_s, this);
    m_check->setObjectName(u"Command1"_s);
    m_check->setGeometry(pixels(11640, 3360, 1815, 615));
    // Enter presses it when it has the focus, as Space does.
    m_check->setAutoDefault(true);
    connect(m_check, &QPushButton::clicked, this, &MainWindow::findUnlistedCountries);
    // The lambda reads m_named and m_tableName each time it runs rather than copying them, so a
    // name set after construction still shows up in the tooltip.
    setToolTipMaker(m_check, [this] {
        // iptxt reads the viewer's default table unless it is named.
        const QString command
            = m_named ? u"iptxt -f \"%1\" check"_s.arg(m_tableName) : u"iptxt check"_s;
        return skippedLinesToolTip(m_skipped, m_tableName, command);
    });

    m_list = new FindingsList(this);
    m_list->setObjectName(u"List1"_s);
    m_list->setGeometry(pixels(11640, 4080, 1815, 4545));
    // The list is the model's parent because setModel() takes no ownership; the model is deleted
    // with the list.
    m_findings = new FindingsModel(m_table, m_list);
    m_list->setModel(m_findings);
}

void MainWindow::orderTabs()
{
    // results, then the buttons as they stand: the frames in the order America, Asia, Europe,
    // Africa, Australia, each read row by row from the left; then Command1 and List1.
    QList<QToolButton *> buttons = m_countryButtons;
    // Tuples compare group first, then top, then left, so a button further down comes later even
    // if it stands further left. Buttons equal in all three keep their catalogue order.
    std::stable_sort(buttons.begin(), buttons.end(), [](QToolButton *a, QToolButton *b) {
        const CountryEntry &x = entryOf(a);
        const CountryEntry &y = entryOf(b);
        return std::tuple(x.group, x.top, x.left) < std::tuple(y.group, y.top, y.left);
    });
    QWidget *previous = m_results;
    // Each call puts one control right after the previous one, so the chain has to be linked from
    // front to back.
    for (QWidget *next : std::as_const(buttons)) {
        setTabOrder(previous, next);
        previous = next;
    }
    setTabOrder(previous, m_check);
    setTabOrder(m_check, m_list);
}

void MainWindow::addFrames()
{
    for (const GroupFrame &group : continentFrames()) {
        auto *frame = new QGroupBox(fromView(group.caption), this);
        frame->setObjectName(fromView(group.name));
        frame->setGeometry(pixels(group.left, group.top, group.width, group.height));
        // Buttons are children of their frame, so an entry's left and top count from the frame's
        // corner, not the window's.
        for (const CountryEntry &entry : CountryCatalogue::entries()) {
            if (entry.group == group.group)
                m_countryButtons << addCountryButton(frame, entry);
        }
    }
}

QToolButton *MainWindow::addCountryButton(QGroupBox *frame, const CountryEntry &entry)
{
    auto *button = new CountryButton(frame);
    button->setObjectName(u"land%1"_s.arg(entry.index));
    button->setProperty("Index", entry.index);
    button->setText(fromView(entry.caption));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIconSize(flagSize);
    button->setIcon(flagIcon(entry.code, devicePixelRatioF()));
    button->setGeometry(pixels(
        entry.left, entry.top, CountryCatalogue::buttonWidth, CountryCatalogue::buttonHeight));
    const int index = entry.index;
    connect(button, &QToolButton::clicked, this, [this, index] { showCountry(index); });
    // The entry is captured by reference here and in the tooltip maker, so the catalogue's entries
    // must outlive the buttons.
    connect(button, &CountryButton::menuRequested, this,
        [this, &entry](const QPoint &at) { m_countryMenu->popupFor(entry, at); });
    setToolTipMaker(button, [this, &entry] {
        QString tip = countryToolTip(*m_table, entry, m_tableName);
        // An empty m_since means no comparison was made. With one, a country absent from m_changes
        // still gets a line, made from a default CountryChange.
        if (!m_since.isEmpty()) {
            const auto found = m_changes.find(std::string(entry.caption));
            tip += u'\n'
                + changeToolTip(
                    found == m_changes.end() ? CountryChange {} : found->second, m_since);
        }
        return tip;
    });
    return button;
}

void MainWindow::fitButtonCaptions()
{
    // The buttons keep their drawn size, so the caption font shrinks until the longest caption
    // fits; the default font is kept where everything fits already.
    const int room = CountryCatalogue::buttonWidth / twipsPerPixel - 6;
    // front() needs at least one button, so the frames must have been filled before this runs.
    QFont font = m_countryButtons.front()->font();
    const auto fits = [&](const QFont &candidate) {
        const QFontMetrics metrics(candidate);
        for (const QToolButton *button : std::as_const(m_countryButtons)) {
            if (metrics.horizontalAdvance(button->text()) > room)
                return false;
        }
        return true;
    };
    // Shrinks in quarter points and stops at 5, even if a caption is still too wide: from 9 points
    // that is at most 16 steps. A font sized in pixels reports -1 points, so the loop ends at once
    // and leaves it alone.
    while (!fits(font) && font.pointSizeF() > 5.0)
        font.setPointSizeF(font.pointSizeF() - 0.25);
    for (QToolButton *button : std::as_const(m_countryButtons))
        button->setFont(font);
}

void MainWindow::showChangesSince(const std::vector<CountryChange> &changes, const QString &since)
{
    m_since = since;
    // Keyed by country name, the same text as a button's caption. A later change of the same name
    // replaces the earlier one, and names that no button carries are kept but mark nothing.
    for (const CountryChange &change : changes)
        m_changes[change.name] = change;
    for (QToolButton *button : std::as_const(m_countryButtons)) {
        const auto found = m_changes.find(std::string(entryOf(button).caption));
        if (found == m_changes.end())
            continue;
        const CountryChange &change = found->second;
        // Either address family is enough to count. A country that gained IPv4 and lost IPv6
        // addresses is marked Both; one that only lost IPv6 is marked Lost.
        const bool gained = change.ipv4Gained != 0 || change.ipv6Gained64 != 0;
        const bool lost = change.ipv4Lost != 0 || change.ipv6Lost64 != 0;
        // The cast holds because m_countryButtons is filled only from addCountryButton(), which
        // creates CountryButton objects.
        static_cast<CountryButton *>(button)->setChange(gained && lost ? CountryButton::Change::Both
                : gained ? CountryButton::Change::Gained
                : lost   ? CountryButton::Change::Lost
                         : CountryButton::Change::None);
    }
}

void MainWindow::showCountry(int index)
{
    const std::string text
        = countryRangesText(*m_table, CountryCatalogue::caption(static_cast<std::size_t>(index)));
    m_results->setPlainText(displayText(text));
}

// The menu and the findings model keep the name for themselves, so all three must be told together
// or their texts would name different tables.
void MainWindow::setTableName(const QString &name)
{
    m_tableName = name;
    m_named = true;
    m_countryMenu->setTableName(name);
    m_findings->setTableName(name);
}

void MainWindow::findUnlistedCountries()
{
    m_findings->appendUnlistedNames();
}

void MainWindow::addFindAction()
{
    // Ctrl+F anywhere in the window, and in the menu of results.
    m_findAction = new QAction(u"Find &address\u2026"_s, this);
    m_findAction->setObjectName(u"findAction"_s);
    m_findAction->setShortcut(QKeySequence::Find);
    m_findAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_findAction, &QAction::triggered, this, &MainWindow::askForAddress);
    // A shortcut works only while its action belongs to a widget; adding it to the window makes it
    // work wherever the focus is inside.
    addAction(m_findAction);
}

void MainWindow::showResultsMenu(const QPoint &position)
{
    // The caller owns this menu, so WA_DeleteOnClose frees it. The find action belongs to the
    // window and survives the menu.
    QMenu *menu = m_results->createStandardContextMenu(position);
    menu->setObjectName(u"resultsMenu"_s);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    menu->addAction(m_findAction);
    // A scroll area reports the position in its viewport's coordinates, so the viewport has to map
    // it to the screen.
    menu->popup(m_results->viewport()->mapToGlobal(position));
}

void MainWindow::askForAddress()
{
    // Made once and kept, so the last address is still there the next time.
    if (!m_findDialog) {
        m_findDialog
            = new FindDialog([this](const QString &text) { return findAddress(text); }, this);
    }
    m_findDialog->ask();
}

bool MainWindow::findAddress(const QString &text)
{
    // The table is constant, so an index built once stays right for later lookups.
    if (!m_index)
        m_index = std::make_unique<AddressIndex>(*m_table);
    const HeldRows rows(*m_table, *m_index);
    const std::string typed = text.toStdString();
    std::string lines;
    // Returning here, before setPlainText(), is what leaves the old results standing when the text
    // is no address; the false also keeps the find dialog open.
    if (!lookupWord(rows, typed, lines))
        return false;
    if (rows.held == 0)
        lines = "No range in " + m_tableName.toStdString() + " holds "
            + std::string(trimmedWord(typed));
    m_results->setPlainText(displayText(lines));
    return true;
}
