#include "commands.h"

#include "country_counts.h"
#include "importable.h"
#include "terminal_text.h"

#include "json_text.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <iostream>
#include <limits>

namespace {

// iptxt stats: rows and address counts per country, tab-separated.
struct StatsChoice
{
    bool json = false;
    bool allRows = false;
};

// A name as one field of the tab-separated output.
std::string fieldText(std::string_view name, bool terminal)
{
    if (terminal)
        return terminalText(name);
    std::string text;
    // A tab inside a name would shift the columns after it, so it is written as the four
    // characters \x09.
    for (const char c : name)
        c == '\t' ? text.append("\\x09") : text.append(1, c);
    return text;
}

// Writes name and button as they come, so a name from the table has to pass through fieldText
// first.
void writeLine(
    std::string &out, const CountryCounts &counts, std::string_view name, std::string_view button)
{
    out.append(name).push_back('\t');
    out.append(std::to_string(counts.rows)).push_back('\t');
    out.append(decimalText(counts.ipv4)).push_back('\t');
    out.append(decimalText(counts.ipv6_64)).push_back('\t');
    out.append(button).push_back('\n');
}

// A count as a JSON number. Only the /64 count of the whole IPv6 space, 2^64, is beyond 64
// bits; a double holds that power of two exactly.
nlohmann::json countsObject(const CountryCounts &counts)
{
    return { { "rows", counts.rows }, { "ipv4", jsonCount(counts.ipv4) },
        { "ipv6_64", jsonCount(counts.ipv6_64) } };
}

void writeJson(const TableCounts &counts)
{
    for (const CountryCounts &country : counts.countries) {
        nlohmann::json object = countsObject(country);
        object["country"] = jsonText(country.name);
        object["button"] = country.button;
        writeJsonLine(std::cout, object);
    }
    nlohmann::json total = countsObject(counts.total);
    // The last object has this key in place of country and button, which lets a reader tell the
    // total from a country.
    total["total"] = true;
    writeJsonLine(std::cout, total);
}

int runStats(const TableSource &source, const StatsChoice &choice)
{
    const Result<Table> table = openTableSource(source);
    if (!table) {
        report(table.failure());
        return 1;
    }
    const TableCounts counts = allCountryCounts(*table, choice.allRows);
    if (Status importable = refuseImportable(*table, counts.total.rows); !importable) {
        report(importable.failure());
        return 1;
    }
    if (choice.json) {
        writeJson(counts);
        std::cout.flush();
        return 0;
    }
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    std::string out = "country\trows\tipv4\tipv6_64\tbutton\n";
    for (const CountryCounts &country : counts.countries)
        writeLine(out, country, fieldText(country.name, terminal), country.button ? "yes" : "no");
    writeLine(out, counts.total, "total", "-");
    std::cout << out << std::flush;
    return 0;
}

// The command line.

constexpr std::string_view statsFooter = R"(
Writes tab-separated values: country, rows (every row with the name), ipv4 (distinct IPv4
addresses whose one answer, as lookup --one gives it, is a row of the name; --all-rows: every
address of its rows, overlaps counted once), ipv6_64 (distinct IPv6 /64 networks, by the same
rule) and button (yes when
a viewer button carries the name), largest ipv4 first, then a total line. On a terminal a
name's control characters and bytes that are not UTF-8 are shown as \xNN; elsewhere the
name is written as the table holds it, but for a tab, written \x09.
With --json: one JSON object a line, {"country", "rows", "ipv4", "ipv6_64", "button"}, then
{"total": true, "rows", "ipv4", "ipv6_64"}; a byte of a name that is not UTF-8 is \xNN.

Examples:
  iptxt stats
  iptxt stats -f ip.txt | column -t -s $'\t' | head
  iptxt stats --json | jq -r 'select(.button == false) | .country')";

Run addStatsOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<StatsChoice>();
    addTableOption(app, table);
    app.add_flag("--json", choice->json, "JSON Lines: one object per country, then the total");
    app.add_flag("--all-rows", choice->allRows,
        "counts every address of a name's rows, not only those they answer for");
    app.footer(std::string(statsFooter));
    return [&table, choice] { return runStats(table, *choice); };
}

} // namespace

const Command statsCommand {
    .name = "stats",
    .description = "rows and address counts per country",
    .addOptions = addStatsOptions,
};
