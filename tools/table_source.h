#pragma once

#include "range_table.h"
#include "whole_file.h"

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a subcommand reads its table: -f, --file TABLE, given before or after the subcommand.
struct TableSource
{
    std::string path; // empty: the default table; "-": standard input
};

// Adds -f, --file to an app; the main app and every subcommand that reads a table share one.
CLI::Option *addTableOption(CLI::App &app, TableSource &source);

// The table a subcommand reads, with the name its messages use for it ("stdin" for -f -).
struct OpenedTable
{
    RangeTable table;
    std::string name;
};

// The path of the table to read: -f's, or the first default that exists. When none does, says
// what was tried on err and returns nothing.
std::optional<std::string> tablePath(const TableSource &source, std::ostream &err);

// The table's whole text, as the loader would read it. On failure says why on err.
struct TableText
{
    FileBytes bytes;
    std::string name;

    std::string_view text() const { return { bytes.data(), bytes.size() }; }
};
std::optional<TableText> readTable(const TableSource &source, std::ostream &err);

// Loads the table by the viewer's loader. On failure says why on err and returns nothing.
std::optional<OpenedTable> openTable(const TableSource &source, std::ostream &err);

// The tables tried when no -f is given, in order: the viewer's table beside the program in an
// installed layout, then in a build tree. Never a table in the current directory, which may be
// anyone's, or a list of addresses that happens to have the name.
std::vector<std::string> defaultTables();
