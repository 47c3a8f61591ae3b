#include "main_window.h"
#include "startup.h"

#include <QApplication>
#include <QFile>

#include <cstdlib>
#include <iostream>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const std::filesystem::path directory
        = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    const auto viewer = openViewer(directory, showErrorBox, std::cerr);
    return viewer ? app.exec() : EXIT_FAILURE;
}
