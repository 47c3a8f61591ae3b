#include "commands.h"

#include "check.h"
#include "importable.h"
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
    bool verbose = false; // each row of a grouped note, and every country name no button carries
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

// A row of a grouped note, which --verbose lists after the note.
bool isNoteRow(const Problem &problem)
{
    return problem.noteLine != 0;
}

// "3 problems on 2 of 120 lines; 5 notes" or "no problems in 120 lines"; a grouped note is one.
std::string summary(const CheckReport &report, bool strict)
{
    std::size_t problems = 0;
    std::size_t notes = 0;
    std::size_t lines = 0;
    std::size_t lastLine = 0;
    for (const Problem &problem : report.problems) {
        if (isNoteRow(problem))
            continue;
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

// A table made from a registry's data names some two hundred countries, and the viewer has
// sixty buttons: the names no button carries are shown up to this many, then counted, unless
// --verbose asks for all of them.
constexpr std::size_t shownUnlistedNames = 20;

void appendLine(std::string &out, const std::string &name, std::size_t line, bool note,
    std::string_view message)
{
    out.append(name).push_back(':');
    out.append(std::to_string(line)).append(": ");
    if (note)
        out.append("note: ");
    out.append(message).push_back('\n');
}

void writeText(const std::string &name, const CheckReport &report, bool verbose)
{
    // The names past the first ones shown, and their rows, counted before anything is written:
    // their note stands at the first line of the first of them.
    std::size_t unlisted = 0;
    std::size_t hiddenNames = 0;
    std::size_t hiddenRows = 0;
    for (const Problem &problem : report.problems) {
        if (verbose || problem.kind != FindingKind::NoButton || isNoteRow(problem))
            continue;
        if (++unlisted > shownUnlistedNames) {
            ++hiddenNames;
            hiddenRows += problem.rows;
        }
    }
    std::string out;
    unlisted = 0;
    for (const Problem &problem : report.problems) {
        if (!verbose && isNoteRow(problem))
            continue;
        if (!verbose && problem.kind == FindingKind::NoButton && ++unlisted > shownUnlistedNames) {
            if (unlisted == shownUnlistedNames + 1)
                appendLine(out, name, problem.line, true,
                    "no button carries " + groupedDigits(hiddenNames)
                        + (hiddenNames == 1 ? " more country" : " more countries") + " ("
                        + groupedDigits(hiddenRows) + (hiddenRows == 1 ? " row" : " rows")
                        + " from this line on); --verbose lists them");
            continue;
        }
        appendLine(out, name, problem.line, isNote(problem.kind), problem.message);
    }
    std::cout << out;
}

// One object per finding, a grouped note's with the count of its rows; with --verbose, one per
// row of such a note as well, whose "note_line" is the line of the note.
void writeJson(const std::string &name, const CheckReport &report, bool verbose)
{
    const nlohmann::json file = jsonText(name);
    for (const Problem &problem : report.problems) {
        if (!verbose && isNoteRow(problem))
            continue;
        nlohmann::json object { { "file", file }, { "line", problem.line },
            { "kind", kindName(problem.kind) }, { "note", isNote(problem.kind) },
            { "message", jsonText(problem.message) }, { "count", problem.rows } };
        if (isNoteRow(problem))
            object["note_line"] = problem.noteLine;
        writeJsonLine(std::cout, object);
    }
}

int runCheck(const TableSource &source, const CheckChoice &choice)
{
    const Result<Table> table = openTableSource(source);
    if (!table) {
        report(table.failure());
        return 2;
    }
    const CheckReport report
        = checkAddressText(table->mappedText(), checkPartBytes, choice.verbose);
    if (Status importable = refuseImportable(*table, report.rows); !importable) {
        ::report(importable.failure());
        return 1;
    }
    if (choice.json)
        writeJson(table->name(), report, choice.verbose);
    else
        writeText(table->name(), report, choice.verbose);
    std::cout.flush();
    std::cerr << "iptxt: " << table->name() << ": " << summary(report, choice.strict) << '\n';
    const bool found = std::any_of(report.problems.begin(), report.problems.end(),
        [&choice](const Problem &problem) { return counts(problem, choice.strict); });
    return found ? 1 : 0;
}

// The command line.

constexpr std::string_view checkFooter = R"(
Prints FILE:LINE: message for each problem, what breaks a reader of the table: a line the
viewer skips (other than blank lines and comments), an address that does not parse, a
reversed range, mixed families, an exact duplicate, a row overlapping an earlier row of
another country. Prints FILE:LINE: note: message for what a user may want to know, once at
its first row with the count of its rows: each pseudo-code label (AP, EU, ZZ, ...) and each
country name no button carries, the first 20 of these and then one note that counts the
rest. --verbose lists every name, and each row of every note after it. Then a summary on
stderr. Notes do not change the exit status unless --strict is given.
With --json: one JSON object a line, {"file", "line", "kind", "note", "message", "count"},
where kind is skipped, bad_address, mixed_families, reversed, duplicate, overlap,
pseudo_code or no_button, note is true for the last two, and count is the rows the object
stands for; every name no button carries has its object. With --verbose also one object per
row of a note, with count 1 and "note_line", the line of its note.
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
    app.add_flag("--verbose", choice->verbose,
        "list each row of a note, and every country name no button carries");
    app.footer(std::string(checkFooter));
    return [&table, choice] { return runCheck(table, *choice); };
}

} // namespace

const Command checkCommand {
    .name = "check",
    .description = "every problem and note of the table, by line",
    .addOptions = addCheckOptions,
};
