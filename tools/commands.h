#pragma once

#include "table_source.h"

#include <CLI/CLI.hpp>

#include <functional>

// One subcommand of iptxt: its CLI11 parser, and what runs once the command line is parsed.
// run returns the exit status: 0 done, 1 bad input or problems found, 2 a usage error.
struct Command
{
    CLI::App *app = nullptr;
    std::function<int()> run;
};

// Each adds its subcommand to parent; those that read a table share the main one's -f.

// iptxt lookup ADDRESS... | -: the rows that hold each address.
Command addLookupCommand(CLI::App &parent, TableSource &table);
// iptxt export COUNTRY...: a country's addresses as CIDR blocks or a firewall set.
Command addExportCommand(CLI::App &parent, TableSource &table);
// iptxt stats: rows and address counts per country, tab-separated.
Command addStatsCommand(CLI::App &parent, TableSource &table);
// iptxt check: every problem of the table, with its line number.
Command addCheckCommand(CLI::App &parent, TableSource &table);
// iptxt sync: brings the kernel's country sets to what the table says.
Command addSyncCommand(CLI::App &parent, TableSource &table);
// iptxt import INPUT...: converts IP-to-country databases into a table.
Command addImportCommand(CLI::App &parent);
// iptxt diff OLD NEW: which addresses change country between two tables, the two it names.
Command addDiffCommand(CLI::App &parent);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of an OutputFile being written, then end
// the program by the same signal; for the subcommands that write a file.
void removeTemporaryOnSignals();
