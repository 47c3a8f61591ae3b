#pragma once

#include "range_table.h"
#include "table_source.h"

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

// Makes every usage error of app and its subcommands one line in the program's own words, with
// the input it quotes made safe for a terminal: "iptxt: unknown subcommand "expor"; did you mean
// "export"?; see iptxt --help". Set once on the main app, before the subcommands are added.
void useProjectMessages(CLI::App &app);

// Adds -f, --file to an app; the main app and every subcommand that reads a table share one.
CLI::Option *addTableOption(CLI::App &app, TableSource &source);

// The choices an option takes, as its IsMember or CheckedTransformer check lists them; empty
// for an option without such a check.
std::vector<std::string> choicesOf(const CLI::Option &option);

// "did you mean "Germany" (DE)?" for a country that no row of the table has, or "" when no
// name or label of the table is close to it.
std::string countryHint(const RangeTable &table, std::string_view country);
