#pragma once

#include "failure.h"
#include "table.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

// Where a subcommand reads its table: -f, --file TABLE, given before or after the subcommand.
struct TableSource
{
    std::string path; // empty: the default table; "-": standard input
};

// The path of the table to read: -f's, or the first default that exists.
Result<std::string> tablePath(const TableSource &source);

// The table of the run, opened once from -f's path, standard input for "-", or the first default
// that exists, and named as its messages name it ("stdin" for -f -), made safe for a terminal.
Result<Table> openTableSource(const TableSource &source);

// Says why a table could not be had: "iptxt: NAME: REASON", as failureMessage renders it.
void report(const Failure &failure, std::ostream &err = std::cerr);

// The tables tried when no -f is given, in order: the viewer's table beside the program in an
// installed layout, then in a build tree. Never a table in the current directory, which may be
// anyone's, or a list of addresses that happens to have the name.
std::vector<std::string> defaultTables();
