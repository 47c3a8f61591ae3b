#include "startup.h"

#include "address_file.h"
#include "main_window.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <cstdlib>
#include <ostream>

using namespace Qt::StringLiterals;

void showErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, windowCaption.toString(), message, QMessageBox::Ok);
    // The path is the user's; whatever it holds is shown as it stands, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::unique_ptr<Form1> openViewer(const std::filesystem::path &programDirectory,
    const ErrorReporter &report, std::ostream &warnings)
{
    auto table = std::make_shared<RangeTable>();
    LoadResult result = loadAddressFile(*table, addressFilePath(programDirectory));
    if (result.failure) {
        report(QFile::decodeName(QByteArray::fromStdString(result.failure->message())));
        return nullptr;
    }
    warnings << skippedLinesText(addressFileName, result.malformed) << std::flush;
    auto window = std::make_unique<Form1>(std::move(table), std::move(result.malformed));
    window->show();
    return window;
}

int runViewer(const std::filesystem::path &programDirectory, const ErrorReporter &report,
    std::ostream &warnings)
{
    const auto viewer = openViewer(programDirectory, report, warnings);
    return viewer ? QApplication::exec() : EXIT_FAILURE;
}
