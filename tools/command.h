#pragma once

#include <CLI/CLI.hpp>

#include <functional>

// One subcommand of iptxt: its CLI11 parser, and what runs once the command line is parsed.
// run returns the exit status: 0 done, 1 bad input or problems found, 2 a usage error.
struct Command
{
    CLI::App *app = nullptr;
    std::function<int()> run;
};
