#pragma once

#include "table_source.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

// iptxt's subcommands, each defined in its own X_command.cpp with its options, its --help and
// its run; main.cpp registers them and runs the one that the command line names. Each run
// returns the exit status: 0 done, 1 bad input or problems found, 2 a usage error.

// What a subcommand runs once the command line is parsed; it returns the exit status.
using Run = std::function<int()>;

// An option that takes one of a list of values: the list that the option checks and that its
// messages give ("--format needs a value: list, nftables, ..."), from the constants the run reads.
struct OptionChoices
{
    std::string_view option; // "--format"
    std::vector<std::string> (*values)(); // in the order the messages list them
};

struct Command
{
    std::string_view name;
    std::string_view description; // its line of iptxt --help
    // Adds its options, positionals and help footer to app, the subcommand's parser that main
    // made with its name and description, and returns what it runs; those that read a table
    // share the main one's -f, table.
    Run (*addOptions)(CLI::App &app, TableSource &table);
    // import writes a table and reads none, and diff reads the two it names.
    bool readsTable = true;
    // Its positional arguments alone, or null: what a command line that names no option needs.
    Run (*addPositionals)(CLI::App &app, TableSource &table) = nullptr;
    std::span<const OptionChoices> choices = {};
};

extern const Command lookupCommand;
extern const Command exportCommand;
extern const Command statsCommand;
extern const Command checkCommand;
extern const Command syncCommand;
extern const Command importCommand;
extern const Command diffCommand;
extern const Command updateCommand;

// Runs iptxt sync on table with the configuration config, as the command line would; for an
// update with sync = yes.
int runSyncOf(const std::string &table, const std::string &config);

// Adds -f, --file to an app; the main app and every subcommand that reads a table share one.
CLI::Option *addTableOption(CLI::App &app, TableSource &source);

// Makes option take one of choices' values alone, as its help and messages show them.
CLI::Option *takesOneOf(CLI::Option *option, const OptionChoices &choices);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of an OutputFile being written, then end
// the program by the same signal; for the subcommands that write a file.
void removeTemporaryOnSignals();
