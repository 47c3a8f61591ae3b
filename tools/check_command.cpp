#include "commands.h"

#include "check.h"
#include "json_text.h"
#include "terminal_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

namespace {

// iptxt check: every problem of the table, with its line number.
struct CheckChoice
{
    bool strict = false;
    bool json = false;
};

// A problem is counted as one when it is not a note, or when notes count as problems too.
bool counts(const Problem &problem, bool strict)
{
    return strict || !isNote(problem.kind);
}

std::string plural(std::size_t count, std::string_view one, std::string_view many)
{
    return groupedDigits(count) + " " + std::string(count == 1 ? one : many);
}

// "3 problems on 2 of 120 lines; 5 notes" or "no problems in 120 lines".
std::string summary(const CheckReport &report, bool strict)
{
    std::size_t problems = 0;
    std::size_t notes = 0;
    std::size_t lines = 0;
    std::size_t lastLine = 0;
    for (const Problem &problem : report.problems) {
        if (!counts(problem, strict)) {
            ++notes;
            continue;
        }
        ++problems;
        lines += problem.line != lastLine;
        lastLine = problem.line;
    }
    std::string text = problems == 0 ? "no problems in " + plural(report.lines, "line", "lines")
                                     : plural(problems, "problem", "problems") + " on "
            + groupedDigits(lines) + " of " + plural(report.lines, "line", "lines");
    if (notes != 0)
        text += "; " + plural(notes, "note", "notes");
    return text;
}

void writeText(const std::string &name, const CheckReport &report)
{
    std::string out;
    for (const Problem &problem : report.problems) {
        out.append(name).push_back(':');
        out.append(std::to_string(problem.line)).append(": ");
        if (isNote(problem.kind))
            out.append("note: ");
        out.append(problem.message).push_back('\n');
    }
    std::cout << out;
}

void writeJson(const std::string &name, const CheckReport &report)
{
    const nlohmann::json file = jsonText(name);
    for (const Problem &problem : report.problems)
        writeJsonLine(std::cout,
            { { "file", file }, { "line", problem.line }, { "kind", kindName(problem.kind) },
                { "note", isNote(problem.kind) }, { "message", jsonText(problem.message) } });
}

int runCheck(const TableSource &source, const CheckChoice &choice)
{
    const Result<TableText> table = readTable(source);
    if (!table) {
        report(table.failure());
        return 2;
    }
    const CheckReport report = checkAddressText(table->text());
    if (Status importable = refuseImportable(source, table->name, table->text(), report.rows);
        !importable) {
        ::report(importable.failure());
        return 1;
    }
    if (choice.json)
        writeJson(table->name, report);
    else
        writeText(table->name, report);
    std::cout.flush();
    std::cerr << "iptxt: " << table->name << ": " << summary(report, choice.strict) << '\n';
    const bool found = std::any_of(report.problems.begin(), report.problems.end(),
        [&choice](const Problem &problem) { return counts(problem, choice.strict); });
    return found ? 1 : 0;
}

// The command line.

constexpr std::string_view checkFooter = R"(
Prints FILE:LINE: message for each problem, what breaks a reader of the table: a line the
viewer skips (other than blank lines and comments), an address that does not parse, a
reversed range, mixed families, an exact duplicate, a row overlapping an earlier row of
another country. Prints FILE:LINE: note: message for what a user may want to know: a
pseudo-code label (AP, EU, ZZ, ...) and each country name no button carries. Then a
summary on stderr. Notes do not change the exit status unless --strict is given.
With --json: one JSON object a line, {"file", "line", "kind", "note", "message"}, where kind
is skipped, bad_address, mixed_families, reversed, duplicate, overlap, pseudo_code or
no_button, and note is true for the last two.
Exit status: 0 no problems, 1 problems found, 2 trouble (an unreadable table, bad usage).

Examples:
  iptxt check
  iptxt check -f ip.txt | grep -v ': note: '
  iptxt check --strict -f mytable.txt
  iptxt check --json | jq -r 'select(.kind == "overlap") | .line')";

Run addCheckOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<CheckChoice>();
    addTableOption(app, table);
    app.add_flag("--strict", choice->strict, "count the notes as problems");
    app.add_flag("--json", choice->json, "JSON Lines: one object per problem or note");
    app.footer(std::string(checkFooter));
    return [&table, choice] { return runCheck(table, *choice); };
}

} // namespace

const Command checkCommand {
    .name = "check",
    .description = "every problem and note of the table, by line",
    .addOptions = addCheckOptions,
};
