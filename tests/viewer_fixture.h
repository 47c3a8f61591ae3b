#pragma once

#include "main_window.h"
#include "test_files.h"

#include <QAbstractButton>
#include <QListView>
#include <QPlainTextEdit>
#include <QStringList>
#include <QToolButton>

#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>

// Failing comparisons of texts print the text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

// The viewer started through its real start-up path from a program directory that holds the
// given ip.txt, with the error box replaced by a list of messages.
class Viewer
{
public:
    explicit Viewer(std::string_view ipTxt);
    // For a directory the caller prepared, as the program's directory; with table, the viewer
    // opens that table instead of the one beside the program.
    explicit Viewer(TempDir &&dir, std::filesystem::path table = {});

    MainWindow *window() const { return m_window.get(); }
    template<typename T> T *find(const QString &name) const
    {
        return m_window->findChild<T *>(name);
    }
    QPlainTextEdit *results() const;
    QListView *list() const;
    QToolButton *button(int index) const;
    QStringList listItems() const;
    void click(QAbstractButton *button) const;
    // A right click as the window system gives it: the mouse buttons, then the menu event.
    void rightClick(QWidget *widget) const;
    void clickCountry(std::string_view caption) const;
    void clickCheck() const;

    TempDir m_dir;
    std::filesystem::path m_table;
    QStringList m_errors;
    std::ostringstream m_warnings;
    std::unique_ptr<MainWindow> m_window;

private:
    void open();
};
