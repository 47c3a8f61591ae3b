#include "app_icon.h"
#include "application.h"
#include "command_line.h"
#include "startup.h"

#include <QFile>

#include <iostream>

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = handleCommandLine(argc, argv, std::cout, std::cerr))
        return *status;
    QGuiApplication::setDesktopFileName(applicationId.toString());
    const auto application = openApplication(argc, argv);
    const std::filesystem::path directory
        = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    return runViewer(directory, showErrorBox, std::cerr);
}
