#include "commands.h"

#include "check.h"
#include "json_text.h"
#include "terminal_text.h"

#include <algorithm>
#include <iostream>

namespace {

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

} // namespace

int runCheck(const TableSource &source, const CheckChoice &choice)
{
    const Result<TableText> table = readTable(source);
    if (!table) {
        report(table.failure());
        return 2;
    }
    const CheckReport report = checkAddressText(table->text(), checkPartBytes, choice.verbose);
    if (Status importable = refuseImportable(source, table->name, table->text(), report.rows);
        !importable) {
        ::report(importable.failure());
        return 1;
    }
    if (choice.json)
        writeJson(table->name, report, choice.verbose);
    else
        writeText(table->name, report, choice.verbose);
    std::cout.flush();
    std::cerr << "iptxt: " << table->name << ": " << summary(report, choice.strict) << '\n';
    const bool found = std::any_of(report.problems.begin(), report.problems.end(),
        [&choice](const Problem &problem) { return counts(problem, choice.strict); });
    return found ? 1 : 0;
}
