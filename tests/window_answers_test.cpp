// What the window answers beside its three events: tooltips, a country's menu and finding an
// address. Every answer is compared with the core function that iptxt prints.

#include "country_catalogue.h"
#include "country_query.h"
#include "display_text.h"
#include "export.h"
#include "passing_note.h"
#include "viewer_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::string_literals;

namespace {

// Germany holds two IPv4 ranges and one IPv6 range of two /64 networks; Atlantis overlaps
// Germany's first range; Norway is a big block.
const std::string sample = "# a comment\r\n"
                           "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n"
                           "192.0.2.0 - 192.0.2.127 #Beta - Atlantis\r\n"
                           "2001:db8:: - 2001:db8:0:1:ffff:ffff:ffff:ffff #Gamma - Germany\r\n"
                           "198.51.100.128 - 198.51.100.200 #Delta - Atlantis\r\n"
                           "10.0.0.0 - 10.255.255.255 #Oslo - Norway\r\n"
                           "192.0.2.128 - 192.0.2.255 #Epsilon - Germany\r\n";

// Sends the event that hovering causes and then reads the widget's tooltip. sendEvent returns only
// after the widget has handled the event, so a text set in answer to it is already there.
QString toolTipOf(QWidget *widget)
{
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(widget, &event);
    return widget->toolTip();
}

// The text a tooltip shows for an item: like a label, it takes what looks like markup for rich
// text.
QString shownToolTip(const QModelIndex &index)
{
    // Items have no widget of their own, so their text comes from the model's tooltip role instead
    // of from an event.
    const QString tip = index.data(Qt::ToolTipRole).toString();
    if (!Qt::mightBeRichText(tip))
        return tip;
    // Rendering the rich text and reading it back undoes the escaping, so an escaped <b> compares
    // as the characters a user sees.
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// The note a copy shows, while it is shown.
const QLabel *passingNote()
{
    // The note is looked for among the top-level widgets, not among the window's children. A
    // hidden note counts as absent, so a null result also means that it has gone away.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == u"passingNote"_s && widget->isVisible())
            return qobject_cast<QLabel *>(widget);
    }
    return nullptr;
}

// Turns a caption into the number in the button's object name: Germany gives 2, so its button is
// land2. A caption that the catalogue lacks gives -1.
int indexOf(std::string_view caption)
{
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        if (entry.caption == caption)
            return entry.index;
    }
    return -1;
}

// Builds the expected clipboard text by calling the export directly, limited to one country and
// one format.
QString exported(const RangeTable &table, std::string_view country, ExportFormat format)
{
    ExportOptions options;
    options.countries = { std::string(country) };
    options.format = format;
    return QString::fromStdString(exportCountries(table, options).text);
}

// Gives each test a fresh viewer on the sample, in an active window and with a known clipboard.
// The helpers look widgets up anew at each call, since the menu and the dialog come and go during
// a test.
class Answers : public testing::Test
{
protected:
    void SetUp() override
    {
        // The focus checks and the key presses rely on the window being active, so a test stops
        // here if it does not become so.
        QApplication::setActiveWindow(m_viewer.window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_viewer.window()));
        // A known text tells a copy that did not happen, which leaves "before", from a copy of an
        // empty text.
        QGuiApplication::clipboard()->setText(u"before"_s);
    }
    void TearDown() override
    {
        // Closing one popup can bring another to the front, so the loop asks again until none is
        // left. An open popup would otherwise still be the active one when the next test looks for
        // its menu.
        for (QWidget *popup = QApplication::activePopupWidget(); popup;
             popup = QApplication::activePopupWidget())
            popup->close();
    }

    QToolButton *country(std::string_view caption) const
    {
        return m_viewer.button(indexOf(caption));
    }
    QMenu *openMenu() const
    {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        // EXPECT only records the failure and null is still returned, so callers check the pointer
        // again before they use it.
        EXPECT_NE(menu, nullptr);
        return menu;
    }
    QDialog *findDialog() const { return m_viewer.find<QDialog>(u"findAddress"_s); }
    // Opens the dialog with Ctrl+F, types the text and presses Enter.
    void find(const QString &text) const
    {
        // The shortcut is pressed in the results box. The ASSERT lines below leave only this
        // helper, not the test that called it.
        QTest::keyClick(m_viewer.results(), Qt::Key_F, Qt::ControlModifier);
        ASSERT_NE(findDialog(), nullptr);
        ASSERT_TRUE(findDialog()->isVisible());
        auto *address = findDialog()->findChild<QLineEdit *>(u"address"_s);
        // The dialog may still hold the address of an earlier search; selecting it lets the typed
        // text replace it.
        address->selectAll();
        QTest::keyClicks(address, text);
        QTest::keyClick(address, Qt::Key_Return);
    }
    QString clipboard() const { return QGuiApplication::clipboard()->text(); }

    Viewer m_viewer { sample };
};

TEST_F(Answers, ACountryButtonsTooltipCountsItsAddressesWhenAskedFor)
{
    // The tooltip is empty until a help event arrives, which shows that the count is made on
    // demand.
    EXPECT_EQ(country("Germany")->toolTip(), QString());
    // The two IPv4 ranges hold 256 and 128 addresses, 384 together, and the IPv6 range runs over
    // the networks 2001:db8:0:0 and 2001:db8:0:1.
    EXPECT_EQ(toolTipOf(country("Germany")),
        u"Germany (DE): 3 ranges \u00B7 384 IPv4 addresses \u00B7 2 IPv6 /64 networks"_s);
    EXPECT_EQ(toolTipOf(country("Norway")),
        u"Norway (NO): 1 range \u00B7 16,777,216 IPv4 addresses \u00B7 0 IPv6 /64 networks"_s);
    EXPECT_EQ(toolTipOf(country("Fiji")), u"Fiji (FJ): no ranges in ip.txt"_s);
}

TEST_F(Answers, AListItemsTooltipShowsItsRowsLineNumberAndWholeLine)
{
    m_viewer.clickCheck();
    const QAbstractItemModel *model = m_viewer.list()->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(
        shownToolTip(model->index(0, 0)), u"ip.txt:3: 192.0.2.0 - 192.0.2.127 #Beta - Atlantis"_s);
    EXPECT_EQ(shownToolTip(model->index(1, 0)),
        u"ip.txt:5: 198.51.100.128 - 198.51.100.200 #Delta - Atlantis"_s);
}

TEST(ListTooltip, ShowsMarkupLikeAndLongNamesAsTypedOnTheirLinesAfterAByteOrderMark)
{
    // The double blanks, the 200 letters without a break and the trailing <i> must all come
    // through unchanged, neither collapsed, shortened nor taken for markup.
    const std::string longName = "Long  " + std::string(200, 'n') + " <i>";
    Viewer viewer("\xEF\xBB\xBF# list of 2026\r192.0.2.0 - 192.0.2.9 #A  B - <b>x</b> &amp; y\n\r\n"
                  "# note\r\n192.0.2.10 - 192.0.2.19 #C - Germany\r\n192.0.2.20 - 192.0.2.29 #D - "
        + longName + "\r\n");
    viewer.clickCheck();
    const QAbstractItemModel *model = viewer.list()->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(shownToolTip(model->index(0, 0)),
        u"ip.txt:2: 192.0.2.0 - 192.0.2.9 #A  B - <b>x</b> &amp; y"_s);
    EXPECT_EQ(shownToolTip(model->index(1, 0)),
        u"ip.txt:6: 192.0.2.20 - 192.0.2.29 #D - "_s + QString::fromStdString(longName));
}

TEST(CheckTooltip, CountsTheSkippedLinesByReason)
{
    // The fourth line's " #" stands before its only " - ": the dash after the first address is
    // what it lacks, as iptxt check says too.
    const Viewer viewer("192.0.2.1 - 192.0.2.9 A - Peru\r\n203.0.113.1\r\n"
                        "192.0.2.0 - 192.0.2.9 #A - Peru\r\n192.0.2.5 192.0.2.9 #B - Peru\r\n"
                        "192.0.2.0/24 #C - Peru\r\n");
    auto *check = viewer.find<QPushButton>(u"Command1"_s);
    EXPECT_EQ(toolTipOf(check),
        u"ip.txt: 4 lines skipped, each a range line that lacks a separator:\n"
        "2 with no \" - \" after the first address\n"
        "1 with a CIDR block; write FIRST - LAST\n"
        "1 with no \" #\" after the second address\n"
        "Run iptxt check for the full list."_s);
    EXPECT_EQ(check->text(), u"check 4 errors"_s);
    const Viewer clean("192.0.2.0 - 192.0.2.9 #A - Peru\r\n");
    EXPECT_EQ(toolTipOf(clean.find<QPushButton>(u"Command1"_s)),
        u"ip.txt: no range line was skipped.\nRun iptxt check for every problem of the file."_s);
}

struct MenuCase
{
    const char *name;
    const char *item; // the action's object name
    std::optional<ExportFormat> format; // nothing: the results text
    // What the note near the pointer says: Germany has three rows, and eight blocks once Delta's
    // row of Atlantis answers for its part of Germany's first range.
    QString note;
};

// PrintToStringParamName builds the test's name from this output, so a case's name may hold only
// letters, digits and underscores.
void PrintTo(const MenuCase &c, std::ostream *out)
{
    *out << c.name;
}

class CountryMenuItem : public Answers, public testing::WithParamInterface<MenuCase>
{
};

// Triggers one menu item for Germany and compares the clipboard with what the core functions
// return for the same table, so the menu cannot drift from them unnoticed.
TEST_P(CountryMenuItem, CopiesWhatTheCoreGivesAndChangesNothing)
{
    m_viewer.rightClick(country("Germany"));
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    // The item is found by object name, which keeps this test independent of the captions.
    auto *action = menu->findChild<QAction *>(QString::fromLatin1(GetParam().item));
    ASSERT_NE(action, nullptr);
    action->trigger();
    const RangeTable &table = m_viewer.window()->table();
    const QString expected = GetParam().format ? exported(table, "Germany", *GetParam().format)
                                               : displayText(countryRangesText(table, "Germany"));
    EXPECT_EQ(clipboard(), expected);
    // Without this, a core function and a menu that both gave nothing would count as equal.
    EXPECT_FALSE(expected.isEmpty());
    const QLabel *note = passingNote();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), GetParam().note);
    // A right click is not a click: results and the list are as they were.
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"Text1"_s);
    // The list is filled only by the check button, so it has to be empty still.
    EXPECT_EQ(m_viewer.listItems(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Items, CountryMenuItem,
    testing::Values(MenuCase { "ranges", "copyRanges", std::nullopt, u"Copied 3 ranges"_s },
        MenuCase { "cidr", "copyCidr", ExportFormat::List, u"Copied 8 CIDR blocks"_s },
        MenuCase { "nftables", "copyNftables", ExportFormat::Nftables,
            u"Copied an nftables set of 8 CIDR blocks"_s },
        MenuCase {
            "ipset", "copyIpset", ExportFormat::Ipset, u"Copied an ipset of 8 CIDR blocks"_s }),
    testing::PrintToStringParamName());

// As iptxt export refuses a country without rows, so does the menu: nothing to load into a
// firewall, and the clipboard keeps what it held.
TEST_F(Answers, ACountryWithoutRowsCopiesNoFirewallSet)
{
    m_viewer.rightClick(country("Fiji"));
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction *>(u"copyNftables"_s)->trigger();
    EXPECT_EQ(clipboard(), u"before"_s);
    // Copying the ranges differs from the firewall formats: it does replace the clipboard, with
    // the empty text that the country's button would show.
    menu->findChild<QAction *>(u"copyRanges"_s)->trigger();
    EXPECT_EQ(clipboard(), QString());
}

// The note after a copy from the keyboard: beside the button, where the menu opened, with the
// focus left where it was, and gone after a while without anyone doing anything.
TEST_F(Answers, TheCopyNoteTakesNoFocusAndGoesAwayByItself)
{
    QToolButton *norway = country("Norway");
    // The focus is set first, as the later checks compare against this button.
    norway->setFocus();
    QTest::keyClick(norway, Qt::Key_F10, Qt::ShiftModifier);
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    // The window system's answer to the menu's opening arrives before a user's key would.
    QApplication::processEvents();
    QTest::keyClick(menu, Qt::Key_C);
    EXPECT_EQ(clipboard(), u"10.0.0.0/8\n"_s);
    const QLabel *note = passingNote();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), u"Copied 1 CIDR block"_s);
    // A menu opened from the keyboard appears at the button's lower left corner, so the note's
    // distance is measured from there and not from the pointer.
    const QPoint button = norway->mapToGlobal(norway->rect().bottomLeft());
    EXPECT_LT((note->geometry().topLeft() - button).manhattanLength(), 60);
    // Events the window system sends after the menu closes neither hide the note nor move the
    // focus to it.
    QApplication::processEvents();
    // The same pointer shows that the first note is still up, not hidden and replaced by another.
    EXPECT_EQ(passingNote(), note);
    EXPECT_EQ(QApplication::focusWidget(), norway);
    EXPECT_EQ(QApplication::activeWindow(), m_viewer.window());
    // Polls until the note is hidden and returns at once when it is. The limit of five times the
    // show time only leaves room for a slow machine.
    EXPECT_TRUE(
        QTest::qWaitFor([] { return passingNote() == nullptr; }, 5 * PassingNote::showTime));
    EXPECT_EQ(QApplication::focusWidget(), norway);
    EXPECT_EQ(QApplication::activeWindow(), m_viewer.window());
}

TEST(CopyNote, CountsWithThousandsSeparators)
{
    // 1,234 networks /24 with a gap after each, so that no two join into one block.
    std::string text;
    // The third part of the address moves in steps of two: i = 0 gives 10.0.0, i = 1 gives 10.0.2,
    // and i = 128 carries over to 10.1.0. The odd networks stay empty, so blocks and ranges are
    // both 1,234.
    for (int i = 0; i < 1234; ++i) {
        const std::string network
            = "10." + std::to_string(2 * i / 256) + "." + std::to_string(2 * i % 256) + ".";
        text += network + "0 - " + network + "255 #A - Japan\r\n";
    }
    const Viewer viewer(text);
    QApplication::setActiveWindow(viewer.window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer.window()));
    // 26 is Japan's index in the catalogue; the next line stops the test if that no longer holds.
    QToolButton *japan = viewer.button(26);
    ASSERT_EQ(japan->text(), u"Japan"_s);
    for (const auto &[item, note] : { std::pair { "copyRanges", u"Copied 1,234 ranges"_s },
             std::pair { "copyCidr", u"Copied 1,234 CIDR blocks"_s },
             std::pair { "copyIpset", u"Copied an ipset of 1,234 CIDR blocks"_s } }) {
        viewer.rightClick(japan);
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        menu->findChild<QAction *>(QString::fromLatin1(item))->trigger();
        // Triggering the action from code does not close the menu, and the next round must find
        // its own menu as the active popup.
        menu->close();
        ASSERT_NE(passingNote(), nullptr);
        EXPECT_EQ(passingNote()->text(), note);
    }
}

// Fixes the order of the items and the letter after each &, which is the key that picks the item
// once the menu is open. C in the keyboard tests depends on it.
TEST_F(Answers, TheMenuItemsReadAsTheyShouldWithTheirKeys)
{
    m_viewer.rightClick(country("Norway"));
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (const QAction *action : menu->actions())
        items << action->text();
    EXPECT_EQ(items,
        QStringList({ u"Copy &ranges"_s, u"Copy as &CIDR list"_s, u"Copy as &nftables set"_s,
            u"Copy as &ipset"_s }));
}

TEST_F(Answers, TheKeyboardOpensTheMenuOfTheFocusedButton)
{
    QToolButton *norway = country("Norway");
    norway->setFocus();
    QTest::keyClick(norway, Qt::Key_F10, Qt::ShiftModifier);
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    // The menu opens at the button, not wherever the pointer is.
    EXPECT_EQ(menu->pos(), norway->mapToGlobal(norway->rect().bottomLeft()));
    QTest::keyClick(menu, Qt::Key_C);
    EXPECT_EQ(clipboard(), u"10.0.0.0/8\n"_s);
    // Picking an item by its key closes the menu, unlike trigger().
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // The Menu key reaches a widget as a context menu event from the keyboard.
    QContextMenuEvent menuKey(
        QContextMenuEvent::Keyboard, QPoint(1, 1), norway->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(norway, &menuKey);
    menu = openMenu();
    ASSERT_NE(menu, nullptr);
    // Escape leaves the clipboard with the block copied above, so opening the menu alone copies
    // nothing.
    QTest::keyClick(menu, Qt::Key_Escape);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(clipboard(), u"10.0.0.0/8\n"_s);
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"Text1"_s);
}

// As iptxt lookup prints it: the address, the country and the whole line of each row.
TEST_F(Answers, FindShowsEveryRowThatHoldsTheAddressInFileOrder)
{
    // .150 lies in Alpha's 0 to 255 and also in Delta's 128 to 200, so both rows are shown, in the
    // order of the file.
    find(u"198.51.100.150"_s);
    EXPECT_FALSE(findDialog()->isVisible());
    EXPECT_EQ(m_viewer.results()->toPlainText(),
        u"198.51.100.150\tGermany\t198.51.100.0 - 198.51.100.255 #Alpha - Germany\n"
        "198.51.100.150\tAtlantis\t198.51.100.128 - 198.51.100.200 #Delta - Atlantis\n"_s);
    // The blanks around the address are dropped. Written out it is 2001:db8:0:0:1:0:0:1, which
    // lies in the first of Gamma's two networks.
    find(u"  2001:db8::1:0:0:1 "_s);
    EXPECT_EQ(m_viewer.results()->toPlainText(),
        u"2001:db8::1:0:0:1\tGermany\t2001:db8:: - 2001:db8:0:1:ffff:ffff:ffff:ffff #Gamma - "
        "Germany\n"_s);
    // An IPv4 address in its IPv6-mapped form is looked up among the IPv4 rows but printed as it
    // was typed.
    find(u"::ffff:10.1.2.3"_s);
    EXPECT_EQ(m_viewer.results()->toPlainText(),
        u"::ffff:10.1.2.3\tNorway\t10.0.0.0 - 10.255.255.255 #Oslo - Norway\n"_s);
}

// An address that no row holds is a valid question with an answer, so the results box says so, in
// contrast to text that is no address.
TEST_F(Answers, FindSaysWhenNoRowHoldsTheAddress)
{
    find(u"8.8.8.8"_s);
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"No range in ip.txt holds 8.8.8.8"_s);
}

TEST_F(Answers, FindKeepsTheDialogOpenForTextThatIsNoAddress)
{
    // Three parts are no complete address, so Enter must leave the dialog open with the reason
    // shown in it and the results untouched.
    find(u"192.0.2"_s);
    ASSERT_TRUE(findDialog()->isVisible());
    const auto *problem = findDialog()->findChild<QLabel *>(u"problem"_s);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(),
        u"\"192.0.2\" is not an IPv4 address: it needs four parts, as in 192.0.2.1."_s);
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"Text1"_s);
    // Escape closes it and changes nothing.
    QTest::keyClick(findDialog()->findChild<QLineEdit *>(u"address"_s), Qt::Key_Escape);
    EXPECT_FALSE(findDialog()->isVisible());
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"Text1"_s);
}

TEST_F(Answers, ResultsMenuOffersFindWithItsShortcut)
{
    // A scrollable text box gets its mouse and menu events through its viewport, so the event goes
    // there and not to the box itself.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
        m_viewer.results()->viewport()->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(m_viewer.results()->viewport(), &event);
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), u"resultsMenu"_s);
    // The find item is expected last in the menu, after whatever the text box itself offers.
    QAction *findItem = menu->actions().back();
    EXPECT_EQ(findItem->text(), u"Find &address\u2026"_s);
    EXPECT_EQ(findItem->shortcut(), QKeySequence(QKeySequence::Find));
    findItem->trigger();
    menu->close();
    ASSERT_NE(findDialog(), nullptr);
    EXPECT_TRUE(findDialog()->isVisible());
}

// The same window gives the same texts for the three events before and after the new features
// were used, on a file with every kind of odd line.
// A table named on the command line is named so in every answer that names the table.
TEST(NamedTable, IsNamedInTheAnswersThatNameTheTable)
{
    TempDir dir;
    const std::filesystem::path table
        = dir.write("dbip.txt", "192.0.2.0 - 192.0.2.9 #A - Atlantis\r\n1.2.3.4\r\n");
    const QString name = QString::fromStdString(table.string());
    // The viewer takes over the directory, which therefore lives as long as the viewer does. The
    // path in table is a separate value and stays usable after the move.
    const Viewer viewer(std::move(dir), table);
    ASSERT_NE(viewer.window(), nullptr);
    EXPECT_EQ(toolTipOf(viewer.find<QPushButton>(u"Command1"_s)),
        name
            + u": 1 line skipped, each a range line that lacks a separator:\n1 with no \" - \" "
              "after the first address\nRun iptxt -f \""_s
            + name + u"\" check for the full list."_s);
    EXPECT_EQ(toolTipOf(viewer.button(58)), u"Fiji (FJ): no ranges in "_s + name);
    viewer.clickCheck();
    EXPECT_EQ(shownToolTip(viewer.list()->model()->index(0, 0)),
        name + u":1: 192.0.2.0 - 192.0.2.9 #A - Atlantis"_s);
    // The call returns true for a readable address even when no row holds it.
    EXPECT_TRUE(viewer.window()->findAddress(u"8.8.8.8"_s));
    EXPECT_EQ(viewer.results()->toPlainText(), u"No range in "_s + name + u" holds 8.8.8.8"_s);
}

// Records what the three events show, uses the tooltips, menus and searches, then records again; a
// difference would mean that one of them changed the table or the state of the window.
TEST(SpecifiedEvents, GiveTheSameTextWithTheNewFeaturesUsed)
{
    // The rows cover lone \r and \n ends, bytes that are not UTF-8, an empty label, a reversed
    // range and a last line without an end. The s suffix holds for the whole joined literal, so
    // the \0 inside does not cut it short.
    const std::string tricky = "\xEF\xBB\xBF"
                               "192.0.2.0 - 192.0.2.9 #\xD8\xA7\xD9\x84\xD9\x82 - Germany\r"
                               "192.0.2.0 - 192.0.2.9 #Caf\xE9 - Germany\n"
                               "192.0.2.0 - 192.0.2.9 # - Germany\r\n"
                               "192.0.2.0 - 192.0.2.9 #<b>x</b> - Germany \r\n"
                               "2001:db8:: - 2001:db8::ff #L\0N - Germany\r\n"s
                               "198.51.100.9 - 198.51.100.1 #reversed - Japan\r\n"
                               "1 - 2 #a - b - Japan\r\n"
                               "192.0.2.0 - 192.0.2.9 #x - Ger\xE9many\r\n"
                               "192.0.2.1 - 192.0.2.9 no hash - Japan\r\n"
                               "192.0.2.0 - 192.0.2.9 #same - Japan";
    const Viewer viewer(tricky);
    // The list returned has a fixed shape: entries 0 to 59 are the results texts by button index,
    // and the items of the check list follow from 60 on.
    const auto events = [&viewer] {
        QStringList texts;
        for (int index = 0; index < 60; ++index) {
            viewer.click(viewer.button(index));
            texts << viewer.results()->toPlainText();
        }
        viewer.clickCheck();
        return texts << viewer.listItems();
    };
    const QStringList before = events();
    // A text box changes line ends when it takes a text, so the expected text goes through one as
    // well before the comparison.
    QPlainTextEdit germany;
    germany.setPlainText(displayText(countryRangesText(viewer.window()->table(), "Germany")));
    EXPECT_EQ(before[2], germany.toPlainText());

    for (int index = 0; index < 60; ++index) {
        toolTipOf(viewer.button(index));
        viewer.rightClick(viewer.button(index));
        // A button without a popup is passed over; otherwise the actions are triggered in turn and
        // the popup is closed before the next button.
        if (QWidget *popup = QApplication::activePopupWidget()) {
            for (QAction *action : popup->actions())
                action->trigger();
            popup->close();
        }
    }
    viewer.window()->findAddress(u"192.0.2.5"_s);
    viewer.window()->findAddress(u"2001:db8::1"_s);
    toolTipOf(viewer.find<QPushButton>(u"Command1"_s));

    // The list now holds both runs. With n findings in a run it has 2n items, so its first half is
    // what the first run found.
    QStringList after = events();
    // The second check appends its findings again, as every run does.
    const QStringList found = viewer.listItems().mid(0, viewer.listItems().size() / 2);
    EXPECT_EQ(after.mid(0, 60), before.mid(0, 60));
    EXPECT_EQ(after.mid(60), before.mid(60) + found);
}

} // namespace
