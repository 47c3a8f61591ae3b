/*
 * Opens the viewer on a temporary directory and drives it by mouse events sent to widgets found by
 * object name. The table has to be in place before open() runs, and the lookups go through
 * m_window, so they need a window that did open.
 */
#include "viewer_fixture.h"

#include "country_catalogue.h"
#include "startup.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

Viewer::Viewer(std::string_view ipTxt)
{
    m_dir.write("ip.txt", ipTxt);
    open();
}

Viewer::Viewer(TempDir &&dir, std::filesystem::path table)
    : m_dir(std::move(dir))
    , m_table(std::move(table))
{
    open();
}

void Viewer::open()
{
    // A named table is read instead of one beside the program, whose directory then holds none.
    const std::filesystem::path program = m_table.empty() ? m_dir.path() : m_dir.path() / "bin";
    // A message is recorded here instead of shown in a box. m_window is declared last, so it is
    // destroyed before the lists and the directory it was opened with.
    m_window = openViewer(
        program, [this](const QString &message) { m_errors << message; }, m_warnings, m_table);
}

QPlainTextEdit *Viewer::results() const
{
    return find<QPlainTextEdit>(u"results"_s);
}

QListView *Viewer::list() const
{
    return find<QListView>(u"List1"_s);
}

QToolButton *Viewer::button(int index) const
{
    return find<QToolButton>(u"land%1"_s.arg(index));
}

QStringList Viewer::listItems() const
{
    QStringList items;
    for (int row = 0; row < list()->model()->rowCount(); ++row)
        items << list()->model()->index(row, 0).data().toString();
    return items;
}

void Viewer::click(QAbstractButton *button) const
{
    QTest::mouseClick(button, Qt::LeftButton);
}

void Viewer::rightClick(QWidget *widget) const
{
    const QPoint at = widget->rect().center();
    QTest::mouseClick(widget, Qt::RightButton, {}, at);
    // A simulated click brings no menu event with it, so one is sent by hand at the same point.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
}

void Viewer::clickCountry(std::string_view caption) const
{
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        if (entry.caption == caption)
            return click(button(entry.index));
    }
    // An unknown caption fails the test instead of passing as a click that did nothing.
    ADD_FAILURE() << "no button " << caption;
}

void Viewer::clickCheck() const
{
    click(find<QPushButton>(u"Command1"_s));
}
