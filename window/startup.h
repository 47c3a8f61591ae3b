#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>

class MainWindow;

// Tells the user why the viewer cannot start; the real one is a modal message box.
using ErrorReporter = std::function<void(const QString &message)>;

void showErrorBox(const QString &message);

// Creates the window and runs its Load step on the address file in programDirectory, or on table
// when one is named. Skipped malformed lines are reported on warnings, one line each. On success
// the window is shown and returned; on failure the reporter hears why and no window appears.
// With compare, the table read from that file too, and every country's change since it shown.
std::unique_ptr<MainWindow> openViewer(const std::filesystem::path &programDirectory,
    const ErrorReporter &report, std::ostream &warnings, const std::filesystem::path &table = {},
    const std::filesystem::path &compare = {});

// The whole program after QApplication: opens the viewer and runs the event loop until the
// window closes. Returns the exit status, a failure when the viewer could not start.
int runViewer(const std::filesystem::path &programDirectory, const ErrorReporter &report,
    std::ostream &warnings, const std::filesystem::path &table = {},
    const std::filesystem::path &compare = {});

// How the window names a table other than the one beside the program: its path as given, with
// control characters as \xNN and direction controls as <U+202E>.
QString tableName(const std::filesystem::path &table);
// The title of such a window: the table's name, then the window's own caption.
QString tableTitle(const std::filesystem::path &table);

// What the error box adds when the table beside the program is missing: how to get one, for an
// installed program (its directory is lib/plexora) or for one in a build tree.
QString missingTableHint(const std::filesystem::path &programDirectory);
