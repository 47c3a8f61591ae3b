// The window without a mouse: Tab walks every control in the order they stand, and a focused
// button is pressed from the keyboard.

#include "country_catalogue.h"
#include "viewer_fixture.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// Alpha's country, Germany, belongs to the button land2. Atlantis is the name that Command1 is
// expected to put in the list.
const char *const sample = "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n"
                           "192.0.2.0 - 192.0.2.127 #Beta - Atlantis\r\n";

// The object names in the order Tab visits them, as the user sees the buttons: America, Asia,
// Europe, Africa, Australia, each frame row by row from the left.
QStringList arrangedOrder()
{
    // The numbers are those in the buttons' object names, written in the order Tab should reach
    // them. The five frames hold 15, 15, 25, 2 and 3 buttons, 60 together; with results, Command1
    // and List1 that makes 63.
    const int america[] = { 1, 34, 10, 37, 7, 39, 40, 48, 41, 36, 52, 53, 54, 55, 59 };
    const int asia[] = { 16, 42, 17, 44, 22, 45, 24, 46, 25, 47, 26, 49, 33, 50, 38 };
    const int europe[] = { 3, 5, 4, 12, 18, 2, 0, 9, 13, 19, 6, 8, 11, 14, 20, 21, 27, 29, 30, 31,
        32, 35, 43, 51, 56 };
    const int africa[] = { 23, 57 };
    const int australia[] = { 15, 28, 58 };
    QStringList names { u"results"_s };
    for (const auto &frame :
        { std::span<const int>(america), std::span<const int>(asia), std::span<const int>(europe),
            std::span<const int>(africa), std::span<const int>(australia) }) {
        for (const int index : frame)
            names << u"land%1"_s.arg(index);
    }
    return names << u"Command1"_s << u"List1"_s;
}

class Keyboard : public testing::Test
{
protected:
    void SetUp() override
    {
        // focused and press use QApplication::focusWidget() without a null check, so a test must
        // not begin before the window is active. When this assertion fails, googletest skips the
        // test's body.
        QApplication::setActiveWindow(m_viewer.window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_viewer.window()));
    }

    QString focused() const { return QApplication::focusWidget()->objectName(); }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const
    {
        // The key goes to whichever widget has the focus at that moment, so a wrong step also
        // changes where the next one starts.
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    }

    Viewer m_viewer { sample };
};

TEST_F(Keyboard, TabVisitsEveryControlAsTheyStandAndComesBack)
{
    const QStringList expected = arrangedOrder();
    ASSERT_EQ(expected.size(), 63);
    // The walk starts from the widget that has the focus when the window opens, so 62 steps visit
    // 63 controls and one more has to lead back to results.
    QStringList visited { focused() };
    for (int step = 1; step < expected.size(); ++step) {
        press(Qt::Key_Tab);
        visited << focused();
    }
    EXPECT_EQ(visited, expected);
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), u"results"_s);
    // The text is still the one from the start, so results took no Tab as a character and no
    // button was pressed on the way.
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"Text1"_s);
}

TEST_F(Keyboard, ShiftTabWalksBackOutOfResults)
{
    QStringList expected = arrangedOrder();
    // The first entry stays in place because the walk starts there too: after results come List1,
    // Command1 and land58.
    std::reverse(expected.begin() + 1, expected.end());
    QStringList visited { focused() };
    for (int step = 1; step < expected.size(); ++step) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        visited << focused();
    }
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"Text1"_s);
}

struct PressCase
{
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

void PrintTo(const PressCase &c, std::ostream *out)
{
    *out << c.name;
}

class PressedFromTheKeyboard : public Keyboard, public testing::WithParamInterface<PressCase>
{
};

TEST_P(PressedFromTheKeyboard, CountryAndCheckButtons)
{
    // setFocus and not a click, so that only the key can have pressed the button.
    m_viewer.button(2)->setFocus();
    press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(m_viewer.results()->toPlainText(), u"198.51.100.0 - 198.51.100.255 Alpha\n"_s);
    m_viewer.find<QPushButton>(u"Command1"_s)->setFocus();
    press(GetParam().key, GetParam().modifiers);
    EXPECT_EQ(m_viewer.listItems(), QStringList { u"Atlantis"_s });
}

// The tests get their names from PrintTo, so each name has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, PressedFromTheKeyboard,
    testing::Values(PressCase { "space", Qt::Key_Space, Qt::NoModifier },
        PressCase { "return", Qt::Key_Return, Qt::NoModifier },
        PressCase { "keypad_enter", Qt::Key_Enter, Qt::KeypadModifier }),
    testing::PrintToStringParamName());

TEST_F(Keyboard, AClickedButtonTakesTheFocus)
{
    m_viewer.clickCountry("Germany");
    EXPECT_EQ(focused(), u"land2"_s);
    m_viewer.clickCheck();
    EXPECT_EQ(focused(), u"Command1"_s);
    // Going back from Command1 leads to the last button of the last frame, so a click moves the
    // place from which Tab goes on.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), u"land58"_s);
}

} // namespace
