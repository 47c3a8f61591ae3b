#include "commands.h"

#include "import_report.h"
#include "importer.h"
#include "table_source.h"
#include "terminal_text.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

namespace {

// The table that lookup, export and the viewer read when no -f names one: where it really
// lies, through the links that lead there.
std::string defaultTable()
{
    const Result<std::string> found = tablePath(TableSource {});
    const std::vector<std::string> tables = defaultTables();
    const std::string table
        = found ? *found : (tables.empty() ? "/var/lib/plexora/ip.txt" : tables.front());
    std::error_code error;
    const std::filesystem::path real = std::filesystem::weakly_canonical(table, error);
    return error ? table : real.string();
}

// An ip.txt written elsewhere than the default table is easily taken for it: the tools and the
// viewer go on reading the default one, never a table in the current directory.
void sayHowToUse(const std::filesystem::path &output, std::ostream &err)
{
    if (output == "-" || output.filename() != "ip.txt")
        return;
    const std::string table = defaultTable();
    std::error_code error;
    if (std::filesystem::equivalent(output, table, error))
        return;
    const std::string name = terminalText(output.string());
    err << "iptxt: iptxt and the viewer read " << terminalText(table)
        << " unless told otherwise; to use this table: iptxt -f " << name
        << " lookup ADDRESS, or plexora " << name << "\n";
}

} // namespace

int runImportCommand(ImportOptions &options)
{
    options.progress = isatty(STDERR_FILENO) == 1;
    // Reading a large table and writing the new one each go about four times as fast on eight
    // threads; more gain little.
    options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    removeTemporaryOnSignals();
    const int status = runImport(options, std::cout, std::cerr);
    if (status == 0)
        sayHowToUse(options.output, std::cerr);
    return status;
}
