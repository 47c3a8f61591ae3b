#include "continent_frames.h"
#include "country_catalogue.h"
#include "display_text.h"
#include "findings_list.h"
#include "flags.h"
#include "main_window.h"
#include "startup.h"
#include "test_files.h"
#include "viewer_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>

using namespace Qt::StringLiterals;
using namespace std::string_literals;

namespace {

// Six lines give five rows, as the comment is not one. Atlantis, twice, and the name in markup
// have no button, so a check finds three.
const char *const sample = "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n"
                           "192.0.2.0 - 192.0.2.127 #Beta - Atlantis\r\n"
                           "# a comment line\r\n"
                           "192.0.2.128 - 192.0.2.255 #Gamma - Germany\r\n"
                           "203.0.113.0 - 203.0.113.255 #Delta - <b>Lemuria</b>\r\n"
                           "203.0.113.0 - 203.0.113.9 #Epsilon - Atlantis\r\n";

// Where one control belongs. The geometry is in pixels and relative to the parent, so it means
// something only together with parentName.
struct ControlCase
{
    QString name;
    QString parentName;
    QRect geometry;
    QString caption;
};

// The object name is unique to a control and has only letters and digits, as a test name requires.
void PrintTo(const ControlCase &c, std::ostream *out)
{
    *out << c.name.toStdString();
}

class Layout : public testing::TestWithParam<ControlCase>
{
};

TEST_P(Layout, ControlStandsWhereItWasDrawn)
{
    // An empty table is enough: the window opens with its controls even without rows.
    const Viewer viewer("");
    const ControlCase &c = GetParam();
    auto *widget = viewer.find<QWidget>(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName(), c.parentName);
    EXPECT_EQ(widget->geometry(), c.geometry);
    // Only frames and buttons have a caption. For the results box and the list both casts give
    // null, and their empty caption is not compared.
    if (auto *frame = qobject_cast<QGroupBox *>(widget)) {
        EXPECT_EQ(frame->title(), c.caption);
    }
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        EXPECT_EQ(button->text(), c.caption);
    }
}

// Runs when the tests are registered, before any window exists, so it relies on the catalogue and
// the frame table alone.
std::vector<ControlCase> controlCases()
{
    std::vector<ControlCase> cases {
        { u"Frame2"_s, u"Form1"_s, { 0, 0, 225, 281 }, u"America"_s },
        { u"Frame4"_s, u"Form1"_s, { 0, 288, 225, 281 }, u"Asia"_s },
        { u"Frame1"_s, u"Form1"_s, { 232, 0, 537, 193 }, u"Europe"_s },
        { u"Frame5"_s, u"Form1"_s, { 776, 0, 121, 89 }, u"Africa"_s },
        { u"Frame3"_s, u"Form1"_s, { 776, 96, 121, 121 }, u"Australia"_s },
        { u"results"_s, u"Form1"_s, { 232, 200, 537, 369 }, {} },
        { u"Command1"_s, u"Form1"_s, { 776, 224, 121, 41 }, u"check 4 errors"_s },
        { u"List1"_s, u"Form1"_s, { 776, 272, 121, 303 }, {} },
    };
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        // Catalogue positions are divided by 15 to get pixels, as the frames are: 3480 becomes
        // 232. The frame names used here are six characters long, such as Frame1.
        cases.push_back({ u"land%1"_s.arg(entry.index),
            QString::fromLatin1(frameOf(entry.group).name.data(), 6),
            { entry.left / 15, entry.top / 15, 105, 33 },
            QString::fromUtf8(
                entry.caption.data(), static_cast<qsizetype>(entry.caption.size())) });
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Form1, Layout, testing::ValuesIn(controlCases()), testing::PrintToStringParamName());

TEST(ContinentFrames, EachHoldsItsContinentsButtonsInsideIt)
{
    // The counts add up to the 60 buttons, 15 + 15 + 25 + 2 + 3. Comparing whole maps also catches
    // a group that is missing or new.
    const std::map<CountryGroup, std::size_t> expected { { CountryGroup::America, 15 },
        { CountryGroup::Asia, 15 }, { CountryGroup::Europe, 25 }, { CountryGroup::Africa, 2 },
        { CountryGroup::Australia, 3 } };
    std::map<CountryGroup, std::size_t> counted;
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        ++counted[entry.group];
        const GroupFrame &frame = frameOf(entry.group);
        // A button's position counts from its frame's corner, so its right edge is compared with
        // the frame's width and not with a place in the window. Both sides are in catalogue units.
        EXPECT_LE(entry.left + CountryCatalogue::buttonWidth, frame.width) << entry.caption;
        EXPECT_LE(entry.top + CountryCatalogue::buttonHeight, frame.height) << entry.caption;
    }
    EXPECT_EQ(counted, expected);
}

TEST(ContinentFrames, KeepTheirDrawnPlaces)
{
    const GroupFrame &europe = frameOf(CountryGroup::Europe);
    EXPECT_EQ(europe.name, "Frame1");
    EXPECT_EQ(europe.caption, "Europe");
    // Comparing arrays checks the four numbers at once. The extra parentheses keep the macro from
    // splitting its arguments at the commas inside the braces.
    EXPECT_EQ((std::array { europe.left, europe.top, europe.width, europe.height }),
        (std::array { 3480, 0, 8055, 2895 }));
    const GroupFrame &asia = frameOf(CountryGroup::Asia);
    EXPECT_EQ(asia.name, "Frame4");
    // In pixels these are 0, 288, 225 and 281, the place that the layout test expects of Frame4.
    EXPECT_EQ((std::array { asia.left, asia.top, asia.width, asia.height }),
        (std::array { 0, 4320, 3375, 4215 }));
}

TEST(Window, StartsWithText1AnEmptyListAndFocusInResults)
{
    const Viewer viewer(sample);
    ASSERT_NE(viewer.window(), nullptr);
    EXPECT_TRUE(viewer.window()->isVisible());
    EXPECT_EQ(viewer.window()->windowTitle(), u"Venrik's Plexora Rls. 1.0"_s);
    EXPECT_EQ(viewer.window()->size(), QSize(898, 579));
    EXPECT_EQ(viewer.results()->toPlainText(), u"Text1"_s);
    EXPECT_FALSE(viewer.results()->isReadOnly());
    EXPECT_EQ(viewer.list()->model()->rowCount(), 0);
    // The focus starts in the results box, which is editable, so typing works without a click
    // first.
    EXPECT_EQ(viewer.window()->focusWidget(), viewer.results());
    // The comment line in the sample is no row, so six lines count as five.
    EXPECT_EQ(viewer.window()->table().rowCount(), 5u);
}

TEST(Window, CarriesTheApplicationIconFromSixteenPixelsUp)
{
    const Viewer viewer("");
    const QIcon icon = viewer.window()->windowIcon();
    ASSERT_FALSE(icon.isNull());
    // The first and the last size bound the set: nothing smaller than 16 pixels and nothing larger
    // than 256.
    EXPECT_EQ(icon.availableSizes().front(), QSize(16, 16));
    EXPECT_EQ(icon.availableSizes().back(), QSize(256, 256));
    // The globe's blue at the left, the card's white at the lower right.
    const QImage image = icon.pixmap(QSize(256, 256)).toImage();
    EXPECT_EQ(image.pixelColor(40, 90), QColor(0x2a, 0x6f, 0xdb));
    EXPECT_EQ(image.pixelColor(236, 236), QColor(Qt::white));
}

class IconFile : public testing::TestWithParam<int>
{
};

// Each PNG the package installs is the SVG drawn at its size: librsvg drew it at build time, and
// Qt's own SVG renderer draws the same picture here within a small difference at the edges.
TEST_P(IconFile, IsTheSvgDrawnAtItsSize)
{
    const int side = GetParam();
    // The side fills both halves of the folder name, so 16 looks in 16x16.
    const QImage png(
        u"%1/%2x%2/org.venrik.Plexora.png"_s.arg(QString::fromUtf8(ICON_DIR)).arg(side));
    ASSERT_FALSE(png.isNull());
    EXPECT_EQ(png.size(), QSize(side, side));
    QImage drawn(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before the renderer draws over it.
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    QSvgRenderer(u":/icons/org.venrik.Plexora.svg"_s).render(&painter);
    // The painter has to finish before the image it draws on is read.
    painter.end();
    // Both pictures must be in the same premultiplied format, or equal colours could have
    // different channel values wherever the picture is partly transparent.
    const QImage file = png.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    long difference = 0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const QRgb a = file.pixel(x, y);
            const QRgb b = drawn.pixel(x, y);
            difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b))
                + std::abs(qBlue(a) - qBlue(b)) + std::abs(qAlpha(a) - qAlpha(b));
        }
    }
    // On average under 8 of 255 per channel, where a blank square differs by about 100: the same
    // picture, not another one or an empty file.
    EXPECT_LT(difference, 8L * 4 * side * side);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IconFile, testing::Values(16, 32, 48, 64, 128, 256));

TEST(Window, HasAMinimiseButtonButNoMaximiseButton)
{
    const Viewer viewer("");
    const Qt::WindowFlags flags = viewer.window()->windowFlags();
    // The window keeps its size, so it can be minimised but offers no button to maximise it.
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
}

TEST(Window, ResultsBoxWrapsWithOnlyAVerticalScrollBarInBookAntiqua)
{
    const Viewer viewer("");
    const QPlainTextEdit *results = viewer.results();
    EXPECT_EQ(results->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(results->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(results->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(results->font().family(), u"Book Antiqua"_s);
    // pointSizeF keeps the fraction that pointSize would round away.
    EXPECT_DOUBLE_EQ(results->font().pointSizeF(), 8.25);
    EXPECT_TRUE(results->font().bold());
}

TEST(Window, EnlargingMovesNothing)
{
    const Viewer viewer("");
    const QRect before = viewer.results()->geometry();
    viewer.window()->resize(1200, 900);
    // Lets pending resize and layout events run, so that a control that would move has moved
    // before the comparison.
    QApplication::processEvents();
    EXPECT_EQ(viewer.results()->geometry(), before);
    // Also checks a button inside a frame, since a frame that stretched could move its children
    // while the results box stayed put.
    EXPECT_EQ(viewer.button(59)->geometry(), QRect(8, 240, 105, 33));
}

TEST(Window, EveryCaptionFitsItsButton)
{
    const Viewer viewer("");
    for (int index = 0; index < 60; ++index) {
        const QToolButton *button = viewer.button(index);
        const QFontMetrics metrics(button->font());
        // Leaves 6 pixels for the border in each direction: on a button of 105 by 33, the caption
        // may be 99 wide, and the flag with the text under it 27 high.
        EXPECT_LE(metrics.horizontalAdvance(button->text()), button->width() - 6)
            << button->text().toStdString();
        EXPECT_LE(metrics.height() + flagSize.height(), button->height() - 6);
        EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        EXPECT_EQ(button->iconSize(), flagSize);
        EXPECT_FALSE(button->icon().isNull()) << button->text().toStdString();
    }
}

TEST(Flags, EveryCatalogueFlagIsBuiltIntoTheProgram)
{
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        // The catalogue's code is made lower case to name the resource, so VI is looked up as
        // vi.svg.
        const QString code = QString::fromLatin1(entry.code.data(), 2).toLower();
        QSvgRenderer renderer(u":/flags/%1.svg"_s.arg(code));
        EXPECT_TRUE(renderer.isValid()) << entry.code;
        // At a device pixel ratio of 2 the pixmap must have twice the pixels each way, so the flag
        // is drawn anew for sharp screens and not enlarged from the small one.
        const QPixmap pixmap = flagIcon(entry.code, 2.0).pixmap(flagSize, 2.0);
        EXPECT_EQ(pixmap.size(), flagSize * 2) << entry.code;
    }
    // A code without a flag gives a null icon, which callers can test for, and not an empty
    // picture.
    EXPECT_TRUE(flagIcon("XX", 1.0).isNull());
}

TEST(Flags, SerbiaMontenegroIsBlueWhiteRed)
{
    const QImage image = flagIcon("CS", 1.0).pixmap(flagSize).toImage();
    // The three samples go down one column, with one in each stripe, so swapped or missing stripes
    // show up.
    EXPECT_EQ(image.pixelColor(9, 1), QColor(0x0c, 0x40, 0x76));
    EXPECT_EQ(image.pixelColor(9, 6), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(9, 10), QColor(0xc6, 0x36, 0x3c));
}

// Two buttons with the same picture mean that one country's flag file is a copy of another's.
TEST(Flags, NoTwoButtonsShowTheSameFlag)
{
    const Viewer viewer("");
    std::map<QByteArray, QString> shownBy;
    QStringList sameAsAnother;
    for (int index = 0; index < 60; ++index) {
        const QToolButton *button = viewer.button(index);
        // The bytes are compared directly, so the pictures are first brought to one pixel format.
        const QImage image
            = button->icon().pixmap(flagSize).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), flagSize) << button->text().toStdString();
        // This makes a copy of the pixels, so the map's key stays valid after the image is gone.
        const QByteArray pixels(
            reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
        // emplace keeps the entry that is already there, so on a repeat first names the earlier
        // button, and the message can give both captions.
        const auto [first, inserted] = shownBy.emplace(pixels, button->text());
        if (!inserted)
            sameAsAnother << button->text() + u" = "_s + first->second;
    }
    // Comparing the whole list reports the repeated flags together instead of stopping at the
    // first.
    EXPECT_EQ(sameAsAnother, QStringList());
}

TEST(Flags, VirginIslandsIsABlueVAndIOnWhite)
{
    const QImage image = flagIcon("VI", 1.0).pixmap(flagSize).toImage();
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(17, 11), QColor(Qt::white));
    // At this size the letters blend with the white around them, so the test asks for a clear lead
    // of blue over red and not for an exact colour.
    const auto blue = [](QColor c) { return c.blue() > c.red() + 60 && c.blue() > c.green(); };
    EXPECT_TRUE(blue(image.pixelColor(2, 4))) << image.pixelColor(2, 4).name().toStdString();
    EXPECT_TRUE(blue(image.pixelColor(14, 6))) << image.pixelColor(14, 6).name().toStdString();
    // The eagle between the letters is recognised the same way, by red leading blue.
    const QColor eagle = image.pixelColor(7, 4);
    EXPECT_GT(eagle.red(), eagle.blue() + 60) << eagle.name().toStdString();
}

// A program directory without a table and the hint that its message should end with.
struct MissingCase
{
    const char *name;
    const char *programDirectory; // under a fresh directory
    QString hint;
};

void PrintTo(const MissingCase &c, std::ostream *out)
{
    *out << c.name;
}

class MissingTable : public testing::TestWithParam<MissingCase>
{
};

TEST_P(MissingTable, ShowsNoWindowAndSaysWhereTheTableIsAndHowToGetOne)
{
    TempDir dir;
    const std::filesystem::path program = dir.path() / GetParam().programDirectory;
    std::filesystem::create_directories(program);
    QStringList errors;
    std::ostringstream warnings;
    const auto window = openViewer(
        program, [&](const QString &message) { errors << message; }, warnings);
    EXPECT_EQ(window, nullptr);
    // Exactly one message: the failure is reported once and not again further up.
    ASSERT_EQ(errors.size(), 1);
    // The message has to give the full path where the table was looked for.
    const QString path = QString::fromStdString((program / "ip.txt").string());
    EXPECT_EQ(errors.front(),
        u"The address file %1 cannot be read: No such file or directory.\n\n%2"_s.arg(
            path, GetParam().hint));
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()
        || std::none_of(QApplication::topLevelWidgets().begin(),
            QApplication::topLevelWidgets().end(), [](QWidget *w) { return w->isVisible(); }));
}

const QString packageHint
    = u"The package builds it from Tor's GeoIP files: run dpkg-reconfigure plexora as root."_s;
const QString buildTreeHint
    = u"In a build tree, bash scripts/run in the source folder makes one from Tor's GeoIP files."_s;

// The hint depends on where the program stands. A directory that ends in lib/plexora, with or
// without a trailing slash, counts as installed. The folder name alone, or lib/plexora further up
// the path, does not.
INSTANTIATE_TEST_SUITE_P(Places, MissingTable,
    testing::Values(MissingCase { "installed", "usr/lib/plexora", packageHint },
        MissingCase { "installed_under_a_prefix", "opt/tools/lib/plexora/", packageHint },
        MissingCase { "build_tree", "src/build/app", buildTreeHint },
        MissingCase { "a_folder_named_plexora_elsewhere", "home/plexora", buildTreeHint },
        MissingCase { "a_folder_named_lib_plexora_inside", "lib/plexora/app", buildTreeHint }),
    testing::PrintToStringParamName());

struct TitleCase
{
    const char *name;
    const char *table; // as named on the command line, in the program's directory
    const char *linkTo; // when set, table is a symbolic link to this file there
    std::string_view country; // of the one row the window then holds
    QString title;
};

void PrintTo(const TitleCase &c, std::ostream *out)
{
    *out << c.name;
}

class NamedTable : public testing::TestWithParam<TitleCase>
{
};

// The window shows the named table's rows, not those beside the program, and its title names
// the table unless it is the one beside the program after all.
TEST_P(NamedTable, IsOpenedAndNamedInTheTitle)
{
    TempDir dir;
    // The two tables differ in their one country, so the row that the window holds tells which
    // file was read.
    dir.write("ip.txt", "192.0.2.0 - 192.0.2.9 #A - Peru\r\n");
    dir.write("other.txt", "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n");
    const std::filesystem::path table = dir.path() / GetParam().table;
    // With linkTo set, the table is a link to one of the two files; otherwise it is a copy of
    // other.txt under the name of the case.
    if (GetParam().linkTo)
        std::filesystem::create_symlink(dir.path() / GetParam().linkTo, table);
    else
        std::filesystem::copy_file(dir.path() / "other.txt", table);
    QStringList errors;
    std::ostringstream warnings;
    const auto window = openViewer(
        dir.path(), [&](const QString &message) { errors << message; }, warnings, table);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(errors, QStringList());
    ASSERT_EQ(window->table().rowCount(), 1u);
    EXPECT_EQ(window->table().location1(0), GetParam().country);
    const QString shownPath = QString::fromStdString(dir.path().string()) + u'/';
    // An empty title in the case stands for the plain caption, which is expected when the named
    // table turns out to be the one beside the program.
    EXPECT_EQ(window->windowTitle(),
        GetParam().title.isEmpty()
            ? windowCaption.toString()
            : shownPath + GetParam().title + u" \u2014 "_s + windowCaption.toString());
}

// A link is named by its own path and not by its target, but one that leads to ip.txt counts as
// the default table. The last name holds control and direction characters, which the title must
// spell out, as in <U+202E>, and not pass on.
INSTANTIATE_TEST_SUITE_P(Titles, NamedTable,
    testing::Values(TitleCase { "another_table", "dbip.txt", nullptr, "Germany", u"dbip.txt"_s },
        TitleCase {
            "a_link_to_another_table", "latest.txt", "other.txt", "Germany", u"latest.txt"_s },
        TitleCase { "a_link_to_the_table_beside_the_program", "default.txt", "ip.txt", "Peru", {} },
        TitleCase { "control_and_direction_characters", "\x1B]0;x\x07\u202Etxt.exe", nullptr,
            "Germany", u"\\x1B]0;x\\x07<U+202E>txt.exe"_s }),
    testing::PrintToStringParamName());

TEST(Startup, ExitStatusSaysWhetherTheViewerRan)
{
    TempDir missing;
    std::ostringstream warnings;
    QStringList errors;
    // Both runs report into the same list, so the count after the second shows whether it added a
    // message.
    const auto record = [&](const QString &message) { errors << message; };
    // The directory has no ip.txt, so this returns at once without entering an event loop.
    EXPECT_EQ(runViewer(missing.path(), record, warnings), EXIT_FAILURE);
    EXPECT_EQ(errors.size(), 1);

    TempDir present;
    present.write("ip.txt", "192.0.2.0 - 192.0.2.9 #A - Peru\r\n");
    // Closing the window, as a user would, ends the event loop.
    QTimer::singleShot(0, qApp, [] {
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
    });
    EXPECT_EQ(runViewer(present.path(), record, warnings), EXIT_SUCCESS);
    // Still the one message from the first run, so the successful start reported nothing.
    EXPECT_EQ(errors.size(), 1);
}

TEST(Startup, MalformedLinesAreWarnedAboutOnePerLine)
{
    const Viewer viewer(
        "# header\r\n192.0.2.0 - 192.0.2.9 #A - Peru\r\n192.0.2.1 - 192.0.2.9 A - Peru\r\n"
        "203.0.113.1\r\n1.2.5.0 1.2.5.255 #FR - France\r\n1.2.12.0/24 #FR - France\r\n");
    ASSERT_NE(viewer.window(), nullptr);
    EXPECT_TRUE(viewer.m_errors.isEmpty());
    EXPECT_EQ(viewer.m_warnings.str(),
        "ip.txt:3: no \" #\" after the second address; line skipped\n"
        "ip.txt:4: no \" - \" after the first address; line skipped\n"
        "ip.txt:5: no \" - \" after the first address; line skipped\n"
        "ip.txt:6: a CIDR block; write FIRST - LAST; line skipped\n");
    EXPECT_EQ(viewer.window()->table().rowCount(), 1u);
}

TEST(CountryButton, ShowsTheRoadOfOneQuery)
{
    // The last line of a table counts as a row even without a line end.
    const Viewer viewer("198.51.100.0 - 198.51.100.255 #Alpha - Germany");
    viewer.clickCountry("Germany");
    EXPECT_EQ(viewer.results()->toPlainText(), u"198.51.100.0 - 198.51.100.255 Alpha\n"_s);
    // The text ends with a newline, so an empty second block follows the single row.
    EXPECT_EQ(viewer.results()->document()->blockCount(), 2);
}

TEST(CountryButton, ReplacesTypedTextAndGivesTheSameTextTwice)
{
    const Viewer viewer(sample);
    // The box accepts typing, so this puts in text that a click has to replace and not add to.
    QTest::keyClicks(viewer.results(), u"typed by the user"_s);
    viewer.clickCountry("Germany");
    const QString expected
        = u"198.51.100.0 - 198.51.100.255 Alpha\n192.0.2.128 - 192.0.2.255 Gamma\n"_s;
    EXPECT_EQ(viewer.results()->toPlainText(), expected);
    viewer.clickCountry("Germany");
    EXPECT_EQ(viewer.results()->toPlainText(), expected);
    // A country without rows empties the box, so the answer of the previous click does not stay
    // behind.
    viewer.clickCountry("Japan");
    EXPECT_EQ(viewer.results()->toPlainText(), QString());
}

TEST(CheckButton, AppendsEveryFindingOnEachRun)
{
    const Viewer viewer(sample);
    viewer.clickCheck();
    // One entry for each row whose country has no button, in file order and with repeats: Atlantis
    // appears twice because two rows name it.
    const QStringList once { u"Atlantis"_s, u"<b>Lemuria</b>"_s, u"Atlantis"_s };
    EXPECT_EQ(viewer.listItems(), once);
    viewer.clickCheck();
    // A run adds to the list and does not clear it, so a second one makes six items of three.
    EXPECT_EQ(viewer.listItems(), once + once);
}

// The list's model shares the table with the window, so whichever goes first, the names it
// shows are never freed under it (the sanitizer build reports any read of freed bytes).
TEST(CheckButton, FindingsOutliveTheWindow)
{
    Viewer viewer(sample);
    viewer.clickCheck();
    std::unique_ptr<QAbstractItemModel> model(viewer.list()->model());
    // Without a parent the model is no longer deleted along with the window, and the unique_ptr is
    // its only owner; otherwise it would be freed twice.
    model->setParent(nullptr);
    // From here on the viewer has no window, so its lookup helpers may not be called; the model is
    // read directly.
    viewer.m_window.reset();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(1, 0).data().toString(), u"<b>Lemuria</b>"_s);
}

TEST(CheckButton, CtrlCCopiesTheSelectedItemsInListOrder)
{
    const Viewer viewer(sample);
    viewer.clickCheck();
    QListView *list = viewer.list();
    list->setFocus();
    auto *selection = list->selectionModel();
    // Select adds to what is already selected, so both rows stay chosen although they are picked
    // one by one.
    selection->select(list->model()->index(2, 0), QItemSelectionModel::Select);
    selection->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    // Emptied first, so the text read below can only come from this copy.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"Atlantis\nAtlantis"_s);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"Atlantis\n<b>Lemuria</b>\nAtlantis"_s);
}

TEST(FileText, IsShownAsPlainTextNeverAsMarkup)
{
    // The label and the country both hold characters that mean something in HTML. The results box
    // and the list must give them back unchanged, with &amp; not turned into &.
    const Viewer viewer("192.0.2.0 - 192.0.2.9 #<img src=x> &amp; - Spain\r\n"
                        "192.0.2.0 - 192.0.2.9 #A - <b>x</b>\r\n");
    viewer.clickCountry("Spain");
    EXPECT_EQ(viewer.results()->toPlainText(), u"192.0.2.0 - 192.0.2.9 <img src=x> &amp;\n"_s);
    viewer.clickCheck();
    EXPECT_EQ(viewer.listItems(), QStringList { u"<b>x</b>"_s });
}

// A country name as bytes in the file and as the list should draw it. latin is turned off for a
// script that really runs from right to left.
struct ControlsCase
{
    const char *name;
    const char *country; // UTF-8, as the file holds it
    QString shown;
    bool latin = true; // shown left to right, each character after the one before it
};

void PrintTo(const ControlsCase &c, std::ostream *out)
{
    *out << c.name;
}

class DirectionControls : public testing::TestWithParam<ControlsCase>
{
};

// A name in the list cannot turn its own characters around, or those of the list; the list's
// data and what Ctrl+C copies are still the name as the file holds it.
TEST_P(DirectionControls, ShowInTheListAsTheyStandAndAreCopiedAsTheyAre)
{
    const Viewer viewer("192.0.2.0 - 192.0.2.9 #A - "s + GetParam().country + "\r\n");
    viewer.clickCheck();
    QListView *list = viewer.list();
    ASSERT_EQ(list->model()->rowCount(), 1);
    const QModelIndex item = list->model()->index(0, 0);
    const QString name = QString::fromUtf8(GetParam().country);
    // The model keeps the raw name; only the delegate changes it for drawing. That is why the copy
    // below still gives the original.
    EXPECT_EQ(item.data().toString(), name);
    auto *delegate = qobject_cast<QStyledItemDelegate *>(list->itemDelegateForIndex(item));
    ASSERT_NE(delegate, nullptr);
    // Asks the delegate for the text it would draw, where a direction control appears as its code
    // point, such as <U+202E>.
    const QString shown = delegate->displayText(item.data(), QLocale());
    EXPECT_EQ(shown, GetParam().shown);
    // The tooltip is rich text, so the spelled-out form is in it with < and > escaped, and the
    // search has to use that form.
    EXPECT_NE(item.data(Qt::ToolTipRole).toString().indexOf(GetParam().shown.toHtmlEscaped()), -1);

    list->setFocus();
    list->selectionModel()->select(item, QItemSelectionModel::Select);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), name);

    if (GetParam().latin) {
        // Lays out the drawn text as a line of its own to get the horizontal place of its
        // characters. Places can be read only after the line has been created and the layout
        // ended.
        QTextLayout layout(shown, list->font());
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        // If each position lies to the right of the one before it, no part of the name has been
        // turned around.
        for (int i = 1; i < shown.size(); ++i)
            EXPECT_LT(line.cursorToX(i - 1), line.cursorToX(i)) << i;
    }
}

// Covers overrides, isolates, embeddings and marks. The last two names hold no control and must
// stay as they are, so accents and Arabic letters are not spelled out by mistake.
INSTANTIATE_TEST_SUITE_P(Names, DirectionControls,
    testing::Values(ControlsCase { "right_to_left_override", "Atlantis \u202Esilnaps",
                        u"Atlantis <U+202E>silnaps"_s },
        ControlsCase {
            "isolates", "\u2066x\u2067y\u2068z\u2069", u"<U+2066>x<U+2067>y<U+2068>z<U+2069>"_s },
        ControlsCase { "embeddings_and_override_ends", "\u202Aa\u202Bb\u202Cc\u202Dd",
            u"<U+202A>a<U+202B>b<U+202C>c<U+202D>d"_s },
        ControlsCase { "marks", "\u200Ea\u200Fb\u061Cc", u"<U+200E>a<U+200F>b<U+061C>c"_s },
        ControlsCase { "none", "C\u00F4te d\u2019Ivoire", u"C\u00F4te d\u2019Ivoire"_s },
        ControlsCase {
            "arabic_without_controls", "\u0645\u0635\u0631", u"\u0645\u0635\u0631"_s, false }),
    testing::PrintToStringParamName());

struct EdgeSpaceCase
{
    const char *name;
    const char *country; // UTF-8, as the file holds it
    QString shown;
};

void PrintTo(const EdgeSpaceCase &c, std::ostream *out)
{
    *out << c.name;
}

class EdgeSpaces : public testing::TestWithParam<EdgeSpaceCase>
{
};

// A name that differs from a caption by spaces at its ends shows them between quotes, as
// iptxt check quotes it; the list keeps one entry per row, whose data and copy are the name as
// the file holds it.
TEST_P(EdgeSpaces, ShowBetweenQuotesAndAreCopiedAsTheyAre)
{
    const Viewer viewer("192.0.2.0 - 192.0.2.9 #A - "s + GetParam().country + "\r\n"
        + "192.0.2.10 - 192.0.2.19 #B - " + GetParam().country + "\r\n");
    viewer.clickCheck();
    QListView *list = viewer.list();
    ASSERT_EQ(list->model()->rowCount(), 2);
    const QString name = QString::fromUtf8(GetParam().country);
    for (int row = 0; row < 2; ++row) {
        const QModelIndex item = list->model()->index(row, 0);
        EXPECT_EQ(item.data().toString(), name);
        auto *delegate = qobject_cast<QStyledItemDelegate *>(list->itemDelegateForIndex(item));
        ASSERT_NE(delegate, nullptr);
        EXPECT_EQ(delegate->displayText(item.data(), QLocale()), GetParam().shown);
    }
    list->setFocus();
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), name);
}

INSTANTIATE_TEST_SUITE_P(Names, EdgeSpaces,
    testing::Values(EdgeSpaceCase { "trailing_space", "Germany ", u"\"Germany \""_s },
        EdgeSpaceCase { "trailing_spaces", "Germany   ", u"\"Germany   \""_s },
        EdgeSpaceCase { "trailing_tab", "Germany\t", u"\"Germany\t\""_s },
        EdgeSpaceCase { "trailing_no_break_space", "Germany\u00A0", u"\"Germany\u00A0\""_s },
        EdgeSpaceCase { "leading_space", " Germany", u"\" Germany\""_s },
        EdgeSpaceCase { "only_a_space", " ", u"\" \""_s },
        EdgeSpaceCase { "spaces_inside", "Atlantis  Nova", u"Atlantis  Nova"_s },
        EdgeSpaceCase { "quotes_without_spaces", "\"Atlantis\"", u"\"Atlantis\""_s },
        EdgeSpaceCase {
            "spaces_and_a_direction_control", "Atlantis \u202E ", u"\"Atlantis <U+202E> \""_s }),
    testing::PrintToStringParamName());

// One row of a table, the button that shows it, and the text expected in the results box.
struct DirectionCase
{
    const char *name;
    const char *line;
    const char *caption;
    QString shown;
};

void PrintTo(const DirectionCase &c, std::ostream *out)
{
    *out << c.name;
}

class Direction : public testing::TestWithParam<DirectionCase>
{
};

// The text stays as the file holds it; only its direction on the screen is fixed.
TEST_P(Direction, EveryResultsLineReadsFromTheLeft)
{
    const Viewer viewer(GetParam().line);
    viewer.clickCountry(GetParam().caption);
    const QPlainTextEdit *results = viewer.results();
    EXPECT_EQ(results->toPlainText(), GetParam().shown);
    const QTextBlock block = results->document()->firstBlock();
    EXPECT_EQ(block.textDirection(), Qt::LeftToRight);
    // A plain text box lays out its blocks only when they are needed. Asking for the rectangle
    // forces that, as the block might otherwise have no lines to look at.
    results->document()->documentLayout()->blockBoundingRect(block);
    ASSERT_GE(block.layout()->lineCount(), 1);
    const QTextLine line = block.layout()->lineAt(0);
    // The first address starts at the left edge and the label follows to its right.
    EXPECT_LT(line.cursorToX(0), line.x() + 1.0);
    // A block's length includes its closing separator, so length() - 1 is the place after the last
    // character. It must lie to the right of position 5, which is still inside the first address.
    EXPECT_GT(line.cursorToX(block.length() - 1), line.cursorToX(5));
    EXPECT_LT(line.cursorToX(5), line.naturalTextWidth() / 2);
}

// The labels are given as UTF-8 bytes, as a file holds them. The expected text has the letters in
// reading order, since drawing them from right to left changes nothing in the text.
INSTANTIATE_TEST_SUITE_P(Scripts, Direction,
    testing::Values(
        DirectionCase { "arabic_label",
            "198.51.100.0 - 198.51.100.255 "
            "#\xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD9\x87\xD8\xB1\xD8\xA9 - Germany\r\n",
            "Germany",
            u"198.51.100.0 - 198.51.100.255 \u0627\u0644\u0642\u0627\u0647\u0631\u0629\n"_s },
        DirectionCase { "hebrew_label",
            "192.0.2.0 - 192.0.2.255 #\xD7\x99\xD7\xA8\xD7\x95\xD7\xA9\xD7\x9C\xD7\x99\xD7\x9D - "
            "Israel\r\n",
            "Israel", u"192.0.2.0 - 192.0.2.255 \u05D9\u05E8\u05D5\u05E9\u05DC\u05D9\u05DD\n"_s },
        DirectionCase { "latin_label", "192.0.2.0 - 192.0.2.255 #Haifa - Israel\r\n", "Israel",
            u"192.0.2.0 - 192.0.2.255 Haifa\n"_s }),
    testing::PrintToStringParamName());

// bytes is a std::string and not a char pointer, so that the case with a NUL keeps what follows
// it.
struct DecodeCase
{
    const char *name;
    std::string bytes;
    QString text;
};

void PrintTo(const DecodeCase &c, std::ostream *out)
{
    *out << c.name;
}

class Decoding : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(Decoding, ShowsEveryByte)
{
    EXPECT_EQ(displayText(GetParam().bytes), GetParam().text);
}

// A line that is valid UTF-8 is read as such, and any other as Windows-1252. So E2 80, cut off
// before its third byte, becomes â and €, and C0 AF becomes À and ¯. In the last case C3 A9 on one
// line and E9 on the next both give é.
INSTANTIATE_TEST_SUITE_P(Bytes, Decoding,
    testing::Values(DecodeCase { "ascii", "Costa Rica", u"Costa Rica"_s },
        DecodeCase {
            "utf8", "C\xC3\xB4te d\xE2\x80\x99Ivoire \xF0\x9F\x8C\x8D", u"Côte d’Ivoire 🌍"_s },
        DecodeCase { "windows_1252", "C\xF4te d\x92Ivoire \x80", u"Côte d’Ivoire €"_s },
        DecodeCase { "undefined_1252_bytes_keep_their_value", "\x81\x8D\x8F\x90\x9D",
            u"\u0081\u008D\u008F\u0090\u009D"_s },
        DecodeCase { "overlong_form_is_not_utf8", "\xC0\xAF", u"À¯"_s },
        DecodeCase { "surrogate_is_not_utf8", "\xED\xA0\x80", u"í\u00A0€"_s },
        DecodeCase { "truncated_sequence_is_not_utf8", "ab\xE2\x80", u"abâ€"_s },
        DecodeCase { "nul_is_kept", "a\0b"s, QString(u"a\0b"_s) },
        DecodeCase { "each_line_decides_for_itself", "\xC3\xA9\r\n\xE9\r\n", u"é\r\né\r\n"_s }),
    testing::PrintToStringParamName());

TEST(Decoding, LongAsciiAndUtf8RunsValidate)
{
    std::string text(1000, 'a');
    EXPECT_EQ(displayText(text), QString(1000, u'a'));
    // C3 followed by a plain letter is not valid UTF-8, so the whole line is read as Windows-1252
    // and the byte becomes Ã. It stands near the end of the run, where a check that gave up early
    // would miss it.
    text[997] = '\xC3';
    EXPECT_EQ(displayText(text), QString(997, u'a') + u"\u00C3aa"_s);
    // With A9 after it the pair is valid again and becomes one é, so the 1000 bytes give 999
    // characters.
    text[998] = '\xA9';
    EXPECT_EQ(displayText(text), QString(997, u'a') + u"\u00E9a"_s);
}

} // namespace

namespace {

TEST(Decoding, CutsOnlyLinesTooLongToLayOut)
{
    // A line of exactly the limit is shown whole, and its line end does not count towards the
    // length.
    const std::string longest(longestShownLine, 'a');
    EXPECT_EQ(displayText(longest + "\r\nb\r\n"), QString::fromStdString(longest) + u"\r\nb\r\n"_s);
    // One byte over the limit is enough for a cut, and the notice counts the bytes left out. The
    // next line is not affected.
    EXPECT_EQ(displayText(longest + "a\nb"),
        QString::fromStdString(longest) + u" … [1 more bytes not shown]\nb"_s);
    // Cut before the two-byte é rather than through it.
    const std::string tooLong
        = std::string(longestShownLine - 1, 'a') + "\xC3\xA9" + std::string(7, 'z');
    // The é would start on the last byte allowed, so the cut falls before it. Its two bytes and
    // the seven z make the 9 that are not shown, and the short lines around it stay whole.
    EXPECT_EQ(displayText("1 - 2 \r\n" + tooLong + "\r\n3 - 4 \r\n"),
        u"1 - 2 \r\n"_s + QString(longestShownLine - 1, u'a')
            + u" … [9 more bytes not shown]\r\n3 - 4 \r\n"_s);
}

} // namespace
