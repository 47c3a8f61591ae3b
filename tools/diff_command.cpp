#include "commands.h"
#include "importable.h"
#include "json_text.h"
#include "share.h"

#include "table_diff.h"
#include "table_rows.h"
#include "terminal_text.h"
#include "usage.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

namespace {

// iptxt diff OLD NEW: which addresses change country between two tables, the two it names.
struct DiffChoice
{
    std::string before;
    std::string after;
    std::vector<std::string> countries;
    bool moves = false;
    bool ranges = false;
    bool brief = false;
    bool json = false;
    bool allowEmpty = false; // a table of no usable row is compared, not refused
    std::optional<double> failAbove;
};

// Whether any row of the table is usable.
bool holdsUsableRow(const RangeTable &table)
{
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (usableInterval(table, row))
            return true;
    }
    return false;
}

// A table's answers, read and then let go before the next table is read. A country asked about
// that no row of it has as typed is matched by its aliases, which is said; otherwise it gets the
// hint of a country the table does have, when one is close. A table of no usable row is more
// likely a file that went wrong than one whose every address was taken away: comparing it would
// report the whole other table as changed.
std::optional<TableAnswers> readAnswers(const std::string &path, CountryNames &names,
    const DiffChoice &choice, std::map<std::string, std::string> &hints)
{
    const std::vector<std::string> &countries = choice.countries;
    const Result<Table> table = openTableSource(TableSource { path });
    if (!table) {
        report(table.failure());
        return std::nullopt;
    }
    RangeTable rows = table->allRows();
    if (Status importable = refuseImportable(*table, rows.rowCount()); !importable) {
        report(importable.failure());
        return std::nullopt;
    }
    if (!choice.allowEmpty && !holdsUsableRow(rows)) {
        report(Failure { .reason = "holds no usable row, so every address of the other table "
                                   "would count as changed; --allow-empty compares it anyway",
            .place = { .name = table->name() } });
        return std::nullopt;
    }
    if (countries.empty())
        return tableAnswers(std::move(rows), names, countries);
    const TypedCountries typed = matchTypedCountries(rows, countries, table->name());
    for (const std::string &note : typed.notes)
        if (!note.empty())
            std::cerr << "iptxt: " << note << '\n';
    TableAnswers answers = tableAnswers(rows, names, typed.queries);
    for (std::size_t i = 0; i < countries.size(); ++i) {
        if (answers.matched[i] || hints.contains(countries[i]))
            continue;
        if (std::string hint = countryHint(rows, countries[i]); !hint.empty())
            hints[countries[i]] = std::move(hint);
    }
    return answers;
}

class DiffWriter
{
public:
    DiffWriter()
        : m_terminal(isatty(STDOUT_FILENO) == 1)
    { }

    DiffWriter &text(std::string_view field)
    {
        m_out.append(field);
        return *this;
    }
    // A name from a table as one field: escaped on a terminal, elsewhere as the table holds it
    // but for a tab, written \x09 as stats writes it.
    DiffWriter &name(std::string_view field)
    {
        if (m_terminal) {
            m_out.append(terminalText(field));
            return *this;
        }
        for (const char c : field)
            c == '\t' ? m_out.append("\\x09") : m_out.append(1, c);
        return *this;
    }
    DiffWriter &country(const std::optional<std::string> &country)
    {
        return country ? name(*country) : text("-");
    }
    DiffWriter &number(Uint128 value)
    {
        m_out.append(decimalText(value));
        return *this;
    }
    DiffWriter &address(Family family, Uint128 value)
    {
        appendAddress(m_out, { family, value });
        return *this;
    }
    DiffWriter &tab()
    {
        m_out.push_back('\t');
        return *this;
    }
    void end() { m_out.push_back('\n'); }
    void flush() { std::cout << m_out << std::flush; }

private:
    bool m_terminal;
    std::string m_out;
};

void writeChange(DiffWriter &out, const CountryChange &change)
{
    out.name(change.name).tab().number(change.ipv4Gained).tab().number(change.ipv4Lost).tab();
    out.number(change.ipv6Gained64).tab().number(change.ipv6Lost64).tab();
    out.number(change.rowsBefore).tab().number(change.rowsAfter).end();
}

void writeSummary(DiffWriter &out, const TableDiff &diff)
{
    out.text("country\tipv4_gained\tipv4_lost\tipv6_64_gained\tipv6_64_lost\trows_old\trows_new")
        .end();
    const DiffSummary summary = diffSummary(diff);
    for (const CountryChange &change : summary.countries)
        writeChange(out, change);
    writeChange(out, summary.total);
}

void writeMoves(DiffWriter &out, const TableDiff &diff)
{
    out.text("from\tto\tipv4\tipv6_64").end();
    for (const CountryFlow &flow : countryFlows(diff))
        out.country(flow.from)
            .tab()
            .country(flow.to)
            .tab()
            .number(flow.ipv4)
            .tab()
            .number(flow.ipv6_64)
            .end();
}

void writeRanges(DiffWriter &out, const TableDiff &diff)
{
    for (const ChangedPiece &piece : diff.changed) {
        const Interval &in = piece.interval;
        out.address(in.family, in.first).text(" - ").address(in.family, in.last).tab();
        out.country(countryName(diff, piece.before)).tab().country(countryName(diff, piece.after));
        out.end();
    }
}

// A count as a JSON number. Only the /64 count of the whole IPv6 space, 2^64, is beyond 64
// bits; a double holds that power of two exactly.
nlohmann::json jsonCountry(const std::optional<std::string> &name)
{
    // null stands for no country, where the text output has "-".
    return name ? jsonText(*name) : nlohmann::json(nullptr);
}

// The counts that a country's line and the total line have in common; writeJson adds the member
// that says which of the two it is.
nlohmann::json changeObject(const CountryChange &change)
{
    return { { "ipv4_gained", jsonCount(change.ipv4Gained) },
        { "ipv4_lost", jsonCount(change.ipv4Lost) },
        { "ipv6_64_gained", jsonCount(change.ipv6Gained64) },
        { "ipv6_64_lost", jsonCount(change.ipv6Lost64) }, { "rows_old", change.rowsBefore },
        { "rows_new", change.rowsAfter } };
}

void writeJson(std::ostream &out, const TableDiff &diff, const DiffChoice &choice)
{
    // moves is tested before ranges, as in runDiff's text branch, so both kinds of output answer a
    // choice the same way.
    if (choice.moves) {
        for (const CountryFlow &flow : countryFlows(diff))
            writeJsonLine(out,
                { { "from", jsonCountry(flow.from) }, { "to", jsonCountry(flow.to) },
                    { "ipv4", jsonCount(flow.ipv4) }, { "ipv6_64", jsonCount(flow.ipv6_64) } });
        return;
    }
    if (choice.ranges) {
        for (const ChangedPiece &piece : diff.changed) {
            const Interval &in = piece.interval;
            writeJsonLine(out,
                { { "first", formatAddress({ in.family, in.first }) },
                    { "last", formatAddress({ in.family, in.last }) },
                    { "old", jsonCountry(countryName(diff, piece.before)) },
                    { "new", jsonCountry(countryName(diff, piece.after)) } });
        }
        return;
    }
    const DiffSummary summary = diffSummary(diff);
    for (const CountryChange &change : summary.countries) {
        nlohmann::json object = changeObject(change);
        object["country"] = jsonText(change.name);
        writeJsonLine(out, object);
    }
    // The total line carries "total": true and no "country", so a reader can tell it from a
    // country whatever that country is called.
    nlohmann::json total = changeObject(summary.total);
    total["total"] = true;
    writeJsonLine(out, total);
}

std::string percentText(double percent)
{
    // snprintf cuts what does not fit in 32 bytes, terminator included, so the text has at most 31
    // characters. 12.5 gives "12.50".
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", percent);
    return text;
}

// Whether the family's changed share is over the limit; if so, says by how much on stderr.
bool overLimit(
    const FamilyShare &share, double limit, std::string_view family, std::string_view unit)
{
    // A family that covers nothing has no share, and the division below would be by zero.
    if (share.covered == 0)
        return false;
    // Both counts become floating point before the multiplication, so times 100 cannot overflow an
    // integer. With 512 of 1024 addresses changed the share is 50: a limit of 20 is exceeded by
    // 30.00 points, while a limit of exactly 50 still passes.
    const long double percent
        = static_cast<long double>(share.changed) * 100 / static_cast<long double>(share.covered);
    if (percent <= limit)
        return false;
    std::cerr << "iptxt: " << family << ": " << percentText(static_cast<double>(percent))
              << " % of the covered " << unit << " change country (" << groupedDigits(share.changed)
              << " of " << groupedDigits(share.covered) << "), above the limit of "
              << percentText(limit) << " % by " << percentText(static_cast<double>(percent - limit))
              << " points\n";
    return true;
}

int runDiff(const DiffChoice &choice)
{
    if (choice.before == "-" && choice.after == "-") {
        std::cerr << "iptxt: standard input can be only one of OLD and NEW; see iptxt diff "
                     "--help\n";
        return 2;
    }
    CountryNames names;
    std::map<std::string, std::string> hints;
    const std::optional<TableAnswers> before = readAnswers(choice.before, names, choice, hints);
    if (!before)
        return 2;
    const std::optional<TableAnswers> after = readAnswers(choice.after, names, choice, hints);
    if (!after)
        return 2;
    const bool firstOnly = choice.brief && !choice.failAbove;
    const TableDiff diff
        = diffAnswers(*before, *after, std::move(names), choice.countries, firstOnly);
    for (const std::string &country : diff.unmatched) {
        std::cerr << "iptxt: no row of " << terminalText(choice.before) << " or "
                  << terminalText(choice.after) << " has the country or label " << quoted(country)
                  << "\n";
        if (const auto hint = hints.find(country); hint != hints.end())
            std::cerr << "iptxt: " << hint->second << '\n';
    }
    if (!diff.unmatched.empty())
        return 2;
    DiffWriter out;
    if (choice.json) {
        std::ostringstream text;
        writeJson(text, diff, choice);
        std::cout << text.str() << std::flush;
    } else if (choice.moves)
        writeMoves(out, diff);
    else if (choice.ranges)
        writeRanges(out, diff);
    else if (!choice.brief)
        writeSummary(out, diff);
    out.flush();
    if (!choice.failAbove)
        return diff.changed.empty() ? 0 : 1;
    const bool ipv4 = overLimit(diff.ipv4, *choice.failAbove, "IPv4", "addresses");
    const bool ipv6 = overLimit(diff.ipv6_64, *choice.failAbove, "IPv6", "/64 networks");
    return ipv4 || ipv6 ? 1 : 0;
}

// The command line.

constexpr std::string_view diffFooter = R"(
Each address gets one answer from each table, as lookup gives it: the narrowest usable row
that holds it, of rows of the same size the earlier one. The diff is every address whose
answer's country name differs; rows split, joined, reordered or relabelled change nothing
while their addresses keep their country.
By default writes tab-separated values: country, ipv4_gained, ipv4_lost, ipv6_64_gained,
ipv6_64_lost (IPv6 in /64 networks, as in stats), rows_old and rows_new (every row with the
name), one line for each country whose addresses changed, the largest IPv4 change first, then
a total line. Gained counts what NEW gives the country and OLD gave to another or to none.
--moves writes from, to, ipv4, ipv6_64 for each flow; --ranges each changed range as
FIRST - LAST, OLD_COUNTRY, NEW_COUNTRY in address order. "-" stands for no country.
With --json: one JSON object a line, {"country", "ipv4_gained", "ipv4_lost", "ipv6_64_gained",
"ipv6_64_lost", "rows_old", "rows_new"} then {"total": true, ...}; with --moves {"from", "to",
"ipv4", "ipv6_64"}; with --ranges {"first", "last", "old", "new"}; null for no country, and a
byte of a name that is not UTF-8 as \xNN. On a terminal, names are escaped as messages are.
Exit status: 0 no address changed country, 1 some did, 2 trouble (an unreadable table, one
of no usable row unless --allow-empty, bad usage). With --fail-above PERCENT (a number from 0 to 100, with or without a % sign): 1 only
when more than PERCENT of the IPv4 addresses or of the IPv6 /64 networks that either table
covers (or the countries asked about cover) changed.

Examples:
  iptxt diff old/ip.txt ip.txt
  iptxt diff --moves --country Germany --country AT old/ip.txt ip.txt
  iptxt diff --brief --fail-above 10 /var/lib/plexora/ip.txt new.txt && echo safe)";

Run addDiffOptions(CLI::App &app, TableSource &)
{
    auto choice = std::make_shared<DiffChoice>();
    app.add_option("OLD", choice->before, "the table before (- reads standard input)")->required();
    app.add_option("NEW", choice->after, "the table after (- reads standard input)")->required();
    app.add_option("--country", choice->countries,
           "only the addresses either table gives to this country name or location label; repeat "
           "it for more")
        ->type_name("NAME")
        ->allow_extra_args(false);
    CLI::Option *moves
        = app.add_flag("--moves", choice->moves, "the flows from one country to another");
    CLI::Option *ranges = app.add_flag("--ranges", choice->ranges, "every changed range");
    CLI::Option *brief
        = app.add_flag("--brief", choice->brief, "print nothing: the exit status tells");
    CLI::Option *json = app.add_flag(
        "--json", choice->json, "JSON Lines: one object per country, flow or range, for jq");
    app.add_flag("--allow-empty", choice->allowEmpty,
        "compare a table of no usable row too, rather than refuse it");
    moves->excludes(ranges)->excludes(brief);
    ranges->excludes(brief);
    json->excludes(brief);
    app.add_option_function<std::string>(
           "--fail-above",
           [choice](const std::string &text) { choice->failAbove = percentOf(text).value(); },
           "exit status 1 only when more than PERCENT of a family's covered space changed")
        ->type_name("PERCENT")
        ->check(CLI::Validator(
            [](std::string &text) {
                const Result<double> percent = percentOf(text);
                if (percent)
                    return std::string();
                const Failure &failure = percent.failure();
                return ::quoted(failure.place.word, 80) + " " + failure.reason;
            },
            ""));
    app.footer(std::string(diffFooter));
    return [choice] { return runDiff(*choice); };
}

} // namespace

const Command diffCommand {
    .name = "diff",
    .description = "which addresses change country between two tables, per country",
    .addOptions = addDiffOptions,
    .readsTable = false,
};
