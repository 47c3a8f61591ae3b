#pragma once

#include "table_source.h"

#include <functional>

// What a subcommand runs once the command line is parsed. It returns the exit status: 0 done,
// 1 bad input or problems found, 2 a usage error.
using Run = std::function<int()>;

// Each adds the options of its subcommand to app, the subcommand's parser that main made with
// its name and its line of iptxt --help, and returns what it runs; those that read a table
// share the main one's -f.

// iptxt lookup ADDRESS... | -: the rows that hold each address.
Run addLookupOptions(CLI::App &app, TableSource &table);
// The same with its addresses alone, for a command line that names no option. Scripts run lookup
// by the thousand, and making the options was near a tenth of each run.
Run addLookupAddresses(CLI::App &app, TableSource &table);
// iptxt export COUNTRY...: a country's addresses as CIDR blocks or a firewall set.
Run addExportOptions(CLI::App &app, TableSource &table);
// iptxt stats: rows and address counts per country, tab-separated.
Run addStatsOptions(CLI::App &app, TableSource &table);
// iptxt check: every problem of the table, with its line number.
Run addCheckOptions(CLI::App &app, TableSource &table);
// iptxt sync: brings the kernel's country sets to what the table says.
Run addSyncOptions(CLI::App &app, TableSource &table);
// iptxt import INPUT...: converts IP-to-country databases into a table.
Run addImportOptions(CLI::App &app);
// iptxt diff OLD NEW: which addresses change country between two tables, the two it names.
Run addDiffOptions(CLI::App &app);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of an OutputFile being written, then end
// the program by the same signal; for the subcommands that write a file.
void removeTemporaryOnSignals();
