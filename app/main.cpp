#include "startup.h"

#include <QApplication>
#include <QFile>

#include <iostream>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const std::filesystem::path directory
        = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    return runViewer(directory, showErrorBox, std::cerr);
}
