#include "commands.h"

#include "import_report.h"
#include "importer.h"
#include "input_format.h"
#include "table_source.h"
#include "terminal_text.h"

#include <CLI/CLI.hpp>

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
    // The first default table that exists, or else the first whose directory does: that of an
    // installed layout or of a build tree.
    const Result<std::string> found = tablePath(TableSource {});
    std::string table = found ? *found : "/var/lib/plexora/ip.txt";
    std::error_code error;
    for (const std::string &each : found ? std::vector<std::string> {} : defaultTables()) {
        if (std::filesystem::is_directory(std::filesystem::path(each).parent_path(), error)) {
            table = each;
            break;
        }
    }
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

// The command line.

constexpr std::string_view importFooter = R"(
Writes one line per range: FIRST - LAST #CC - Country name, IPv4 first, then IPv6, each by
first address. The name is the viewer's button caption for the code, otherwise the ISO 3166
name, otherwise the table's own name. Rows of unknown countries (ZZ, -, ??, --) are left out.
Formats (told from each file unless --format is given):
  tor, tor6    Tor's geoip and geoip6
  csv          first,last,CC[,name]: dotted, integer or IPv6 addresses
  geolite2     GeoLite2-Country-Blocks-IPv4/IPv6.csv, with their ...-Locations-en.csv
  ip2location  IP2LOCATION-LITE-DB1.CSV and .IPV6.CSV
  dbip         DB-IP Lite country CSV, and start,end,CC lists with text or decimal addresses
  mmdb         MaxMind DB (GeoLite2, DB-IP Lite, ...): country, else registered_country
  libloc       IPFire's location database, e.g. /var/lib/location/database.db
  cidr         one CIDR block a line, all of the country given with --country CC
  rir          the registries' delegated statistics: allocated and assigned blocks
  table        a table such as this one, to merge, filter or re-sort tables
A .gz, .xz, .bz2, .zst, .zip or .tar (.tar.gz, ...) file is read as what it holds: of a zip or
tar, its tables and databases. Nothing is written when a line cannot be read (each is named as
FILE:LINE: reason), nor when a name, label or code holds a control character (a line end, ...).
Examples:
  iptxt import -o /var/lib/plexora/ip.txt --force /usr/share/tor/geoip /usr/share/tor/geoip6
  iptxt import GeoLite2-Country_20240102.tar.gz
  iptxt import --country DE de.zone)";

// The names that --format takes, in the order of the map it reads them from.
constexpr auto importChoices = std::to_array<OptionChoices>({
    { "--format",
        [] {
            std::vector<std::string> names;
            for (const auto &[name, format] : formatsByName())
                names.push_back(name);
            return names;
        } },
});

Run addImportOptions(CLI::App &app, TableSource &)
{
    auto options = std::make_shared<ImportOptions>();
    app.add_option("INPUT", options->inputs, "the databases to read; - is standard input")
        ->required();
    app.add_option("-o,--output", options->output,
           "the table to write (default: ip.txt; - is standard output)")
        ->type_name("FILE");
    app.add_flag("--force", options->force, "replace an existing output");
    app.add_option("--format", options->format, formatNames() + " or auto (default)")
        ->type_name("FORMAT")
        ->transform(CLI::CheckedTransformer(formatsByName()))
        ->option_text("FORMAT");
    app.add_option("--locations", options->locations, "GeoLite2's ...-Locations-en.csv")
        ->type_name("FILE");
    app.add_option("--country", options->country, "the country code of a cidr list")
        ->type_name("CC");
    app.add_flag("--keep-unknown", options->keepUnknown,
        "write rows of unknown countries too, named Unknown");
    app.add_option("--iso-codes", options->isoCodes,
           "the ISO 3166 list (default: /usr/share/iso-codes/json/iso_3166-1.json)")
        ->type_name("FILE");
    app.add_option("--source", options->source,
           "the first line's comment: where the data comes from and its licence")
        ->type_name("TEXT");
    app.footer(std::string(importFooter));
    return [options] { return runImportCommand(*options); };
}

} // namespace

const Command importCommand {
    .name = "import",
    .description = "convert IP-to-country databases into a table",
    .addOptions = addImportOptions,
    .readsTable = false,
    .choices = importChoices,
};
