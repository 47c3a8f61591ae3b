#include "commands.h"

#include "country_counts.h"
#include "terminal_text.h"

#include <iostream>

namespace {

constexpr std::string_view footer = R"(
Writes tab-separated values: country, rows (every row with the name), ipv4 (distinct IPv4
addresses, overlaps counted once), ipv6_64 (distinct IPv6 /64 networks) and button (yes when
a viewer button carries the name), largest ipv4 first, then a total line.

Examples:
  iptxt stats
  iptxt stats -f ip.txt | column -t -s $'\t' | head)";

void writeLine(std::string &out, const CountryCounts &counts, std::string_view button)
{
    out.append(counts.name).push_back('\t');
    out.append(std::to_string(counts.rows)).push_back('\t');
    out.append(decimalText(counts.ipv4)).push_back('\t');
    out.append(decimalText(counts.ipv6_64)).push_back('\t');
    out.append(button).push_back('\n');
}

int run(const TableSource &source)
{
    const std::optional<OpenedTable> opened = openTable(source, std::cerr);
    if (!opened)
        return 1;
    const TableCounts counts = allCountryCounts(opened->table);
    std::string out = "country\trows\tipv4\tipv6_64\tbutton\n";
    for (const CountryCounts &country : counts.countries)
        writeLine(out, country, country.button ? "yes" : "no");
    writeLine(out, counts.total, "-");
    std::cout << out << std::flush;
    return 0;
}

} // namespace

Command addStatsCommand(CLI::App &parent, TableSource &table)
{
    CLI::App *app = parent.add_subcommand("stats", "rows and address counts per country");
    addTableOption(*app, table);
    app->footer(std::string(footer));
    return { app, [&table] { return run(table); } };
}
