#include "commands.h"

#include "check.h"

#include <iostream>

namespace {

constexpr std::string_view footer = R"(
Prints FILE:LINE: problem for each line the viewer skips (other than blank lines and
comments), each address that does not parse, reversed ranges, mixed families, exact
duplicates, rows overlapping an earlier row of another country, pseudo-code labels (ZZ, EU,
...) and each country name no button carries; then a summary on stderr.
Exit status: 0 no problems, 1 problems found or the table is unreadable.

Examples:
  iptxt check
  iptxt check -f ip.txt | grep overlaps)";

int run(const TableSource &source)
{
    const std::optional<TableText> table = readTable(source, std::cerr);
    if (!table)
        return 1;
    const CheckReport report = checkAddressText(table->text());
    std::string out;
    for (const Problem &problem : report.problems) {
        out.append(table->name).push_back(':');
        out.append(std::to_string(problem.line)).append(": ");
        out.append(problem.message).push_back('\n');
    }
    std::cout << out << std::flush;
    std::cerr << "iptxt: " << table->name << ": " << checkSummary(report) << '\n';
    return report.problems.empty() ? 0 : 1;
}

} // namespace

Command addCheckCommand(CLI::App &parent, TableSource &table)
{
    CLI::App *app = parent.add_subcommand("check", "every problem of the table, by line");
    addTableOption(*app, table);
    app->footer(std::string(footer));
    return { app, [&table] { return run(table); } };
}
