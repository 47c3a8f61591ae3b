#include "startup.h"

#include "address_file.h"
#include "display_text.h"
#include "main_window.h"
#include "table.h"
#include "table_diff.h"
#include "terminal_text.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <cstdlib>
#include <ostream>
#include <system_error>

using namespace Qt::StringLiterals;

namespace {

// An error, such as a path that doesn't exist, counts as not the same file.
bool sameFile(const std::filesystem::path &a, const std::filesystem::path &b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// True only when the file system clearly says the path isn't there. If the question itself fails,
// for instance for lack of permission, the answer is false and no hint is given.
bool missing(const std::filesystem::path &path)
{
    std::error_code error;
    return !std::filesystem::exists(path, error) && !error;
}

// The message as the user reads it: no character of a path can turn its words around.
QString shownMessage(const Failure &failure)
{
    return withVisibleDirectionControls(fromView(loadFailureMessage(failure)));
}

} // namespace

void showErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, windowCaption.toString(), message, QMessageBox::Ok);
    // The path is the user's; whatever it holds is shown as it stands, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString tableName(const std::filesystem::path &table)
{
    return withVisibleDirectionControls(fromView(terminalText(table.string())));
}

QString tableTitle(const std::filesystem::path &table)
{
    return tableName(table) + u" \u2014 "_s + windowCaption.toString();
}

QString missingTableHint(const std::filesystem::path &programDirectory)
{
    std::filesystem::path directory = programDirectory.lexically_normal();
    // A path ending in a slash has an empty last part: "/usr/lib/plexora/" becomes
    // "/usr/lib/plexora", whose last two names can then be compared with "lib" and "plexora".
    if (!directory.has_filename())
        directory = directory.parent_path();
    const bool installed
        = directory.filename() == "plexora" && directory.parent_path().filename() == "lib";
    if (installed)
        return u"The package builds it from Tor's GeoIP files: run dpkg-reconfigure plexora as "
               "root."_s;
    return u"In a build tree, bash scripts/run in the source folder makes one from Tor's GeoIP "
           "files."_s;
}

std::unique_ptr<MainWindow> openViewer(const std::filesystem::path &programDirectory,
    const ErrorReporter &report, std::ostream &warnings, const std::filesystem::path &table,
    const std::filesystem::path &compare)
{
    const std::filesystem::path besideProgram = addressFilePath(programDirectory);
    const std::filesystem::path path = table.empty() ? besideProgram : table;
    const Result<Table> opened = Table::open(path.string(), path.string());
    if (!opened) {
        QString message = shownMessage(opened.failure());
        if (table.empty() && missing(path))
            message += u"\n\n"_s + missingTableHint(programDirectory);
        report(message);
        return nullptr;
    }
    // The window holds the rows for as long as it is open, while the file may be edited.
    std::vector<MalformedLine> malformed;
    auto rows = std::make_shared<RangeTable>(opened->allRowsCopied(&malformed));
    warnings << skippedLinesText(
        table.empty() ? std::string(addressFileName) : path.string(), malformed)
             << std::flush;
    std::vector<CountryChange> changes;
    if (!compare.empty()) {
        const Result<Table> before = Table::open(compare.string(), compare.string());
        if (!before) {
            report(shownMessage(before.failure()));
            return nullptr;
        }
        std::vector<MalformedLine> oldMalformed;
        const RangeTable old = before->allRows(&oldMalformed);
        warnings << skippedLinesText(compare.string(), oldMalformed) << std::flush;
        changes = countryChanges(old, *rows);
    }
    auto window = std::make_unique<MainWindow>(std::move(rows), std::move(malformed));
    if (!compare.empty())
        window->showChangesSince(changes, tableName(compare));
    if (!table.empty() && !sameFile(table, besideProgram)) {
        window->setWindowTitle(tableTitle(table));
        window->setTableName(tableName(table));
    }
    window->show();
    return window;
}

int runViewer(const std::filesystem::path &programDirectory, const ErrorReporter &report,
    std::ostream &warnings, const std::filesystem::path &table,
    const std::filesystem::path &compare)
{
    // The window is owned here, so it lives until the event loop ends. Without a window the loop
    // isn't entered, as nothing would be there to end it.
    const auto viewer = openViewer(programDirectory, report, warnings, table, compare);
    return viewer ? QApplication::exec() : EXIT_FAILURE;
}
