// Times the viewer's window on the offscreen platform, each figure up to the paint it causes:
//   window_timing start DIR    start to the window shown; prints the peak memory too
//   window_timing click DIR N  N clicks on the largest country, and N bare setPlainText calls
//                              of the same text into a box of the same size and font
//   window_timing check DIR    one click on "check 4 errors" until the list is painted
//   window_timing find DIR N   the first find of an address of the largest country, which builds
//                              the address index, then N finds more, each until results is painted
//   window_timing copy DIR N   N times "Copy as nftables set" on the largest country
//   window_timing tooltip DIR  the first tooltip of the largest country's button, counted then
// DIR holds the ip.txt to load. Each prints "name value" lines, times in milliseconds.

#include "address_index.h"
#include "country_catalogue.h"
#include "country_query.h"
#include "display_text.h"
#include "largest_country.h"
#include "main_window.h"
#include "startup.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::unique_ptr<MainWindow> open(const char *dir)
{
    std::ostringstream warnings;
    auto window = openViewer(
        dir, [](const QString &message) { std::cerr << message.toStdString() << '\n'; }, warnings);
    if (!window)
        std::exit(1);
    return window;
}

double clickAndPaint(QAbstractButton *button, QWidget *painted)
{
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(button, Qt::LeftButton);
    painted->repaint();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

int start(const char *dir, const QElapsedTimer &sinceMain)
{
    const auto window = open(dir);
    window->repaint();
    std::printf("start_ms %.2f\n", static_cast<double>(sinceMain.nsecsElapsed()) / 1e6);
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_kb %ld\n", usage.ru_maxrss);
    std::printf("rows %zu\n", window->table().rowCount());
    return 0;
}

int click(const char *dir, int rounds)
{
    const auto window = open(dir);
    const int index = largestCountry(window->table()).index;
    auto *button = window->findChild<QToolButton *>(u"land%1"_s.arg(index));
    auto *results = window->findChild<QPlainTextEdit *>(u"results"_s);

    // The bare toolkit: the same text into a box of the same size and font.
    const QString text = displayText(countryRangesText(
        window->table(), CountryCatalogue::caption(static_cast<std::size_t>(index))));
    QPlainTextEdit bare;
    bare.setFont(results->font());
    bare.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bare.resize(results->size());
    bare.show();

    std::vector<double> clicks, bares;
    for (int i = 0; i < rounds; ++i) {
        results->setPlainText(u"Text1"_s);
        results->viewport()->repaint();
        clicks.push_back(clickAndPaint(button, results->viewport()));
        bare.setPlainText(u"Text1"_s);
        bare.viewport()->repaint();
        QElapsedTimer timer;
        timer.start();
        bare.setPlainText(text);
        bare.viewport()->repaint();
        bares.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("country %s\n", button->text().toUtf8().constData());
    std::printf("lines %d\n", results->document()->blockCount() - 1);
    std::printf("click_ms %.2f\n", median(clicks));
    std::printf("bare_ms %.2f\n", median(bares));
    return 0;
}

int check(const char *dir)
{
    const auto window = open(dir);
    auto *button = window->findChild<QPushButton *>(u"Command1"_s);
    auto *list = window->findChild<QListView *>(u"List1"_s);
    list->viewport()->repaint();
    std::printf("check_ms %.2f\n", clickAndPaint(button, list->viewport()));
    std::printf("items %d\n", list->model()->rowCount());
    return 0;
}

// An address inside the largest country's first range.
QString addressOfLargestCountry(const RangeTable &table)
{
    const std::string_view caption = largestCountry(table).caption;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (table.location1(row) == caption)
            return QString::fromUtf8(table.ip1(row).data(), table.ip1(row).size());
    }
    return u"192.0.2.1"_s;
}

double findAndPaint(MainWindow &window, const QString &address, QWidget *painted)
{
    QElapsedTimer timer;
    timer.start();
    window.findAddress(address);
    painted->repaint();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

int find(const char *dir, int rounds)
{
    const auto window = open(dir);
    auto *results = window->findChild<QPlainTextEdit *>(u"results"_s);
    const QString address = addressOfLargestCountry(window->table());
    std::printf("address %s\n", address.toUtf8().constData());
    std::printf("find_first_ms %.2f\n", findAndPaint(*window, address, results->viewport()));
    std::vector<double> later;
    for (int i = 0; i < rounds; ++i) {
        results->setPlainText(u"Text1"_s);
        results->viewport()->repaint();
        later.push_back(findAndPaint(*window, address, results->viewport()));
    }
    std::printf("lines %d\n", results->document()->blockCount());
    std::printf("find_later_ms %.3f\n", median(later));
    // The part of the first find that the core's index takes, to tell the two apart.
    QElapsedTimer timer;
    timer.start();
    const AddressIndex index(window->table());
    std::printf("index_build_ms %.2f\n", static_cast<double>(timer.nsecsElapsed()) / 1e6);
    return 0;
}

int copy(const char *dir, int rounds)
{
    const auto window = open(dir);
    const CountryEntry &largest = largestCountry(window->table());
    auto *menu = window->findChild<QMenu *>(u"countryMenu"_s);
    auto *button = window->findChild<QToolButton *>(u"land%1"_s.arg(largest.index));
    auto *item = menu->findChild<QAction *>(u"copyNftables"_s);
    std::vector<double> copies;
    for (int i = 0; i < rounds; ++i) {
        QGuiApplication::clipboard()->clear();
        QContextMenuEvent event(
            QContextMenuEvent::Keyboard, QPoint(), button->mapToGlobal(QPoint()));
        QApplication::sendEvent(button, &event);
        QElapsedTimer timer;
        timer.start();
        item->trigger();
        copies.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        menu->close();
    }
    std::printf("country %s\n", button->text().toUtf8().constData());
    std::printf(
        "copied_bytes %lld\n", static_cast<long long>(QGuiApplication::clipboard()->text().size()));
    std::printf("copy_nftables_ms %.2f\n", median(copies));
    return 0;
}

int tooltip(const char *dir)
{
    const auto window = open(dir);
    const CountryEntry &largest = largestCountry(window->table());
    auto *button = window->findChild<QToolButton *>(u"land%1"_s.arg(largest.index));
    QElapsedTimer timer;
    timer.start();
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), button->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(button, &event);
    std::printf("tooltip_ms %.2f\n", static_cast<double>(timer.nsecsElapsed()) / 1e6);
    std::printf("tooltip %s\n", button->toolTip().toUtf8().constData());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "start") == 0)
        return start(argv[2], sinceMain);
    if (argc >= 4 && std::strcmp(argv[1], "click") == 0)
        return click(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "check") == 0)
        return check(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "find") == 0)
        return find(argv[2], std::atoi(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "copy") == 0)
        return copy(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "tooltip") == 0)
        return tooltip(argv[2]);
    std::fprintf(stderr,
        "usage: window_timing start DIR | click DIR ROUNDS | check DIR | find DIR ROUNDS | "
        "copy DIR ROUNDS | tooltip DIR\n");
    return 2;
}
