#pragma once

#include <iosfwd>
#include <optional>

// The viewer's options. A lone --help or --version prints to out; any other argument, or one
// beside them, is a usage error, told on err. Returns the exit status when the program ends here,
// nothing when the viewer runs. Needs no display and no QApplication.
std::optional<int> handleCommandLine(
    int argc, const char *const *argv, std::ostream &out, std::ostream &err);
