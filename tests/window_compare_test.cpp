/*
 * Opens the viewer with an older table to compare against and checks the tooltips, the marks on
 * the buttons and the refusal of an old table that cannot be used. The fixture writes both tables
 * into one temporary directory, and open() hands them to openViewer with a program directory that
 * is never created, so rows can only come from the named table. Messages collect in a list that
 * the tests read.
 */
#include "country_button.h"
#include "country_catalogue.h"
#include "main_window.h"
#include "startup.h"
#include "test_files.h"
#include "tool_tips.h"

#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sstream>

using namespace Qt::StringLiterals;

namespace {

// Since the old table: Germany gave 10.0.1.0/24 to Austria and 2001:db8:1::/48 (65,536 /64
// networks) to no one;
// Austria gained those 256 addresses; France kept its addresses but its rows were split and
// relabelled; Norway lost 10.0.3.0/25 to Sweden and gained 10.0.4.0/24 from none; Fiji is in
// neither table.
const std::string oldTable = "10.0.0.0 - 10.0.1.255 #DE - Germany\r\n"
                             "2001:db8:: - 2001:db8:1:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n"
                             "10.0.2.0 - 10.0.2.255 #FR - France\r\n"
                             "10.0.3.0 - 10.0.3.255 #NO - Norway\r\n";
const std::string newTable = "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                             "10.0.1.0 - 10.0.1.255 #AT - Austria\r\n"
                             "2001:db8:: - 2001:db8:0:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n"
                             "10.0.2.0 - 10.0.2.127 #FX - France\r\n"
                             "10.0.2.128 - 10.0.2.255 #FR - France\r\n"
                             "10.0.3.0 - 10.0.3.127 #NO - Norway\r\n"
                             "10.0.3.128 - 10.0.3.255 #SE - Sweden\r\n"
                             "10.0.4.0 - 10.0.4.255 #NO - Norway\r\n";

QString toolTipOf(QWidget *widget)
{
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(widget, &event);
    return widget->toolTip();
}

class Compare : public testing::Test
{
protected:
    // An empty compare path opens the window without a comparison. A refused table gives a null
    // window and leaves its message in errors.
    std::unique_ptr<MainWindow> open(const std::filesystem::path &compare)
    {
        return openViewer(
            dir.path() / "bin", [this](const QString &message) { errors << message; }, warnings,
            table, compare);
    }
    // Searches the window's children at any depth, since the buttons sit inside frames. Null means
    // that no button has the caption.
    CountryButton *country(MainWindow &window, const QString &caption)
    {
        for (CountryButton *button : window.findChildren<CountryButton *>())
            if (button->text() == caption)
                return button;
        return nullptr;
    }

    // dir has to be declared before table and old, because their initialisers write into it;
    // members are set up in the order of declaration.
    TempDir dir;
    std::filesystem::path table = dir.write("new.txt", newTable);
    std::filesystem::path old = dir.write("old.txt", oldTable);
    QStringList errors;
    std::ostringstream warnings;
};

TEST_F(Compare, EveryTooltipTellsTheChangeAndChangedCountriesAreMarked)
{
    const std::unique_ptr<MainWindow> window = open(old);
    ASSERT_TRUE(window) << errors.join(u'\n').toStdString();
    const QString since = u" since "_s + QString::fromStdString(old.string());
    struct Case
    {
        QString caption;
        QString change; // the tooltip's last line
        CountryButton::Change mark;
    };
    for (const Case &c :
        std::vector<Case> { { u"Germany"_s,
                                u"+0 / \u2212256 IPv4 addresses"_s + since
                                    + u" \u00B7 +0 / \u221265,536 IPv6 /64 networks"_s,
                                CountryButton::Change::Lost },
            { u"Austria"_s, u"+256 / \u22120 IPv4 addresses"_s + since,
                CountryButton::Change::Gained },
            { u"Norway"_s, u"+256 / \u2212128 IPv4 addresses"_s + since,
                CountryButton::Change::Both },
            { u"Sweden"_s, u"+128 / \u22120 IPv4 addresses"_s + since,
                CountryButton::Change::Gained },
            { u"France"_s, u"+0 / \u22120 IPv4 addresses"_s + since, CountryButton::Change::None },
            { u"Fiji"_s, u"+0 / \u22120 IPv4 addresses"_s + since,
                CountryButton::Change::None } }) {
        CountryButton *button = country(*window, c.caption);
        ASSERT_TRUE(button) << c.caption.toStdString();
        const QString tip = toolTipOf(button);
        // The newline in front makes sure that the change stands on a line of its own and is not
        // just the tail of another.
        EXPECT_TRUE(tip.endsWith(u'\n' + c.change)) << tip.toStdString();
        // The tooltip's first line is the one it has without a comparison.
        EXPECT_TRUE(tip.startsWith(countryToolTip(window->table(),
            CountryCatalogue::entries()[button->property("Index").toUInt()], tableName(table))))
            << tip.toStdString();
        EXPECT_EQ(button->change(), c.mark) << c.caption.toStdString();
    }
}

TEST_F(Compare, WithoutItNothingChanges)
{
    // With no old table each button keeps the plain tooltip and carries no mark.
    const std::unique_ptr<MainWindow> window = open({});
    ASSERT_TRUE(window);
    for (CountryButton *button : window->findChildren<CountryButton *>()) {
        EXPECT_EQ(button->change(), CountryButton::Change::None);
        EXPECT_EQ(toolTipOf(button),
            countryToolTip(window->table(),
                CountryCatalogue::entries()[button->property("Index").toUInt()], tableName(table)));
    }
}

// The mark is drawn in the button's top right corner and leaves the flag and the caption as they
// are: the pixels of a marked button differ from an unmarked one's only there.
TEST_F(Compare, TheMarkLeavesFlagAndCaptionAsTheyAre)
{
    const std::unique_ptr<MainWindow> window = open(old);
    ASSERT_TRUE(window);
    CountryButton *button = country(*window, u"Germany"_s);
    ASSERT_TRUE(button);
    // Both pictures come from the same button and differ only in the mark, so a differing pixel
    // belongs to the mark.
    const QImage marked = button->grab().toImage();
    button->setChange(CountryButton::Change::None);
    const QImage plain = button->grab().toImage();
    ASSERT_EQ(marked.size(), plain.size());
    int changed = 0;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            if (marked.pixel(x, y) != plain.pixel(x, y)) {
                ++changed;
                // The mark may use the right quarter and the top third: in a picture of 105 by 33
                // pixels that is x from 78 and y up to 10.
                EXPECT_TRUE(x >= plain.width() * 3 / 4 && y < plain.height() / 3) << x << "," << y;
            }
    // Without a lower bound, a mark that was never drawn would pass the loop above.
    EXPECT_GT(changed, 10);
}

// The three paths fail in different ways: the first does not exist, the second is a directory, and
// the third can be opened but holds no bytes.
TEST_F(Compare, AnOldTableThatCannotBeReadIsRefused)
{
    std::filesystem::create_directory(dir.path() / "directory");
    for (const std::filesystem::path &bad : { dir.path() / "missing.txt", dir.path() / "directory",
             std::filesystem::path("/dev/null") }) {
        // Clearing first makes the count below apply to this path alone.
        errors.clear();
        EXPECT_FALSE(open(bad)) << bad;
        ASSERT_EQ(errors.size(), 1) << bad;
        EXPECT_TRUE(errors.front().contains(QString::fromStdString(bad.string())))
            << errors.front().toStdString();
    }
}

} // namespace
