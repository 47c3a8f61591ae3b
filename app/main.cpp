#include "app_icon.h"
#include "application.h"
#include "command_line.h"
#include "startup.h"

#include <QFile>

#include <iostream>

int main(int argc, char *argv[])
{
    const CommandLine commandLine = handleCommandLine(argc, argv, std::cout, std::cerr);
    if (commandLine.exitStatus)
        return *commandLine.exitStatus;
    // The window's class (WM_CLASS) is the desktop entry's name, so that a desktop ties the
    // window to its entry and icon; Wayland takes the desktop file name.
    QCoreApplication::setApplicationName(applicationId.toString());
    QGuiApplication::setDesktopFileName(applicationId.toString());
    // Qt sees only the program's name: a table named like one of its options ("-style") is the
    // viewer's argument, not Qt's.
    int qtArgc = 1;
    const auto application = openApplication(qtArgc, argv);
    const std::filesystem::path directory
        = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    return runViewer(directory, showErrorBox, std::cerr, commandLine.table, commandLine.compare);
}
