#pragma once

#include <QApplication>

#include <memory>

// Creates the application on the window system. When no display can be opened it says so in
// one line on stderr, "plexora: cannot open a display: ...", and ends the program with status 1,
// where Qt itself would abort with a core dump.
std::unique_ptr<QApplication> openApplication(int &argc, char **argv);

// The line that names the problem, from DISPLAY and WAYLAND_DISPLAY as they stand.
std::string noDisplayText(const char *display, const char *waylandDisplay);
