#include "commands.h"

#include "check.h"

#include <iostream>

namespace {

constexpr std::string_view footer = R"(
Prints FILE:LINE: message for each problem, what breaks a reader of the table: a line the
viewer skips (other than blank lines and comments), an address that does not parse, a
reversed range, mixed families, an exact duplicate, a row overlapping an earlier row of
another country. Prints FILE:LINE: note: message for what a user may want to know: a
pseudo-code label (AP, EU, ZZ, ...) and each country name no button carries. Then a
summary on stderr. Notes do not change the exit status unless --strict is given.
Exit status: 0 no problems, 1 problems found, 2 trouble (an unreadable table, bad usage).

Examples:
  iptxt check
  iptxt check -f ip.txt | grep -v ': note: '
  iptxt check --strict -f mytable.txt)";

struct CheckChoice
{
    bool strict = false;
};

// A problem is counted as one when it is not a note, or when notes count as problems too.
bool counts(const Problem &problem, bool strict)
{
    return strict || !isNote(problem.kind);
}

std::string plural(std::size_t count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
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
    std::string text = problems == 0
        ? "no problems in " + plural(report.lines, "line", "lines")
        : plural(problems, "problem", "problems") + " on " + std::to_string(lines) + " of "
            + plural(report.lines, "line", "lines");
    if (notes != 0)
        text += "; " + plural(notes, "note", "notes");
    return text;
}

int run(const TableSource &source, const CheckChoice &choice)
{
    const std::optional<TableText> table = readTable(source, std::cerr);
    if (!table)
        return 2;
    const CheckReport report = checkAddressText(table->text());
    std::string out;
    bool found = false;
    for (const Problem &problem : report.problems) {
        out.append(table->name).push_back(':');
        out.append(std::to_string(problem.line)).append(": ");
        if (isNote(problem.kind))
            out.append("note: ");
        out.append(problem.message).push_back('\n');
        found |= counts(problem, choice.strict);
    }
    std::cout << out << std::flush;
    std::cerr << "iptxt: " << table->name << ": " << summary(report, choice.strict) << '\n';
    return found ? 1 : 0;
}

} // namespace

Command addCheckCommand(CLI::App &parent, TableSource &table)
{
    auto choice = std::make_shared<CheckChoice>();
    CLI::App *app = parent.add_subcommand("check", "every problem and note of the table, by line");
    addTableOption(*app, table);
    app->add_flag("--strict", choice->strict, "count the notes as problems");
    app->footer(std::string(footer));
    return { app, [&table, choice] { return run(table, *choice); } };
}
