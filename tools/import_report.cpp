#include "import_report.h"

#include "importer.h"
#include "progress.h"
#include "terminal_text.h"

#include <unistd.h>

#include <ostream>

namespace {

// Only the first few bad lines are shown: a broken file of a million lines would bury the rest.
constexpr std::size_t shown = 20;

std::string advice(Advice advice)
{
    switch (advice) {
    case Advice::Format:
        return "; give --format with one of " + formatNames();
    case Advice::Locations:
        return "; give --locations ...-Locations-en.csv";
    case Advice::Country:
        return "; give --country CC";
    case Advice::KeepUnknown:
        return " (--keep-unknown writes them)";
    case Advice::Root:
        // Root itself refused has nothing to gain from sudo.
        return geteuid() == 0 ? "" : "; run it as root (sudo iptxt import ...)";
    case Advice::None:
        break;
    }
    return {};
}

void print(std::ostream &err, const Failure &failure, std::string_view more = {})
{
    err << failureMessage("iptxt", failure) << more << '\n';
}

// The first few, then how many more there are: those kept and those only counted.
void printSome(std::ostream &err, const std::vector<Failure> &lines, std::size_t counted,
    std::string_view more)
{
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i)
        print(err, lines[i]);
    const std::size_t all = lines.size() + counted;
    if (all > shown)
        err << "iptxt: ... " << groupedDigits(all - shown) << more << '\n';
}

int printFailed(const ImportReport &report, std::ostream &err)
{
    for (const ImportFailure &failure : report.failures)
        print(err, failure.failure, advice(failure.advice));
    for (const Failure &skipped : report.skipped)
        print(err, skipped);
    printSome(err, report.warnings, report.moreWarnings, " more blocks with host bits set");
    printSome(err, report.badLines, report.moreBadLines, " more lines cannot be read");
    for (const Failure &told : report.toldFormats)
        print(err, told, "; give --format if it is another");
    if (const std::size_t bad = report.badLines.size() + report.moreBadLines; bad > 0)
        err << "iptxt: " << groupedDigits(bad) << (bad == 1 ? " line" : " lines")
            << " cannot be read; nothing written\n";
    return 1;
}

} // namespace

int runImport(const ImportOptions &options, std::ostream &out, std::ostream &err)
{
    if (const Status usable = checkOptions(options); !usable) {
        // An option is named before what is wrong with it, as a sentence ("--source may not
        // hold ..."), not as a place.
        const Failure &problem = usable.failure();
        const std::string &option = problem.place.name;
        err << failureMessage("iptxt: import",
            Failure { .reason = option.empty() ? problem.reason : option + " " + problem.reason })
            << (options.inputs.empty() ? "; see --help" : "") << '\n';
        return 2;
    }
    Progress progress(err, options.progress);
    const ImportReport report = importTables(options, out, progress);
    if (!report.written())
        return printFailed(report, err);
    for (const Failure &skipped : report.skipped)
        print(err, skipped);
    printSome(err, report.warnings, report.moreWarnings, " more blocks with host bits set");
    const bool toStandardOutput = options.output == "-";
    (toStandardOutput ? err : out)
        << (toStandardOutput ? "iptxt: wrote " : "Wrote ") << groupedDigits(report.rows)
        << (report.rows == 1 ? " range to " : " ranges to ")
        << (toStandardOutput ? "standard output" : terminalText(options.output.string())) << ".\n";
    if (report.unknownLeftOut > 0)
        err << "iptxt: " << groupedDigits(report.unknownLeftOut)
            << " ranges of unknown countries left out" << advice(Advice::KeepUnknown) << '\n';
    if (report.hiddenFromViewer > 0)
        err << "iptxt: " << groupedDigits(report.hiddenFromViewer)
            << " ranges start with another character than a digit 1 to 9 (0, a letter, \"::\"): "
               "written, but the viewer will not show them\n";
    if (report.overlapsAcrossInputs > 0)
        err << "iptxt: " << groupedDigits(report.overlapsAcrossInputs)
            << " ranges overlap a range of another input; run `iptxt check` to see them\n";
    return 0;
}
