#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

// What the command line asks of the viewer.
struct CommandLine
{
    // Set when the program ends here: --help or --version answered, or a usage error told.
    std::optional<int> exitStatus;
    // The table to open instead of the one beside the program; empty for that one.
    std::filesystem::path table;
    // The table whose countries the viewer compares with, from --compare; empty for none.
    std::filesystem::path compare;
};

// The viewer's options: an optional TABLE and --compare OLD, or a lone --help or --version, which
// print to out. Anything else, or anything beside --help or --version, is a usage error, told on
// err. Needs no display and no QApplication.
CommandLine handleCommandLine(
    int argc, const char *const *argv, std::ostream &out, std::ostream &err);
