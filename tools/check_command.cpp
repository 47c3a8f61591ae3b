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

} // namespace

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
