#include "commands.h"

#include "files.h"
#include "import_report.h"
#include "importer.h"
#include "usage.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <thread>

namespace {

constexpr std::string_view footer = R"(
Writes one line per range: FIRST - LAST #CC - Country name, IPv4 first, then IPv6, each by
first address. The name is the viewer's button caption for the code, otherwise the ISO 3166
name, otherwise the table's own name. Rows of unknown countries (ZZ, -, ??, --) are left out.
Formats (told from each file unless --format is given):
  tor, tor6    Tor's geoip and geoip6
  csv          first,last,CC[,name]: dotted, integer or IPv6 addresses
  geolite2     GeoLite2-Country-Blocks-IPv4/IPv6.csv, with their ...-Locations-en.csv
  ip2location  IP2LOCATION-LITE-DB1.CSV and .IPV6.CSV
  dbip         DB-IP Lite country CSV, and start,end,CC lists with text or decimal addresses
  mmdb         MaxMind DB: GeoLite2-Country.mmdb, DB-IP Lite, country_code mmdb files
  libloc       IPFire's location database, e.g. /var/lib/location/database.db
  cidr         one CIDR block a line, all of the country given with --country CC
A .gz or .zip file is read as what it holds: of a zip, the members that are tables. Nothing is
written when a line cannot be read (each is named as FILE:LINE: reason), nor when a name,
label or code holds a control character (a line end, ESC, ...).

Examples:
  iptxt import -o /var/lib/plexora/ip.txt --force /usr/share/tor/geoip /usr/share/tor/geoip6
  iptxt import GeoLite2-Country-CSV_20240102.zip
  iptxt import dbip-country-lite-2024-01.csv.gz
  iptxt import --country DE de.zone)";

} // namespace

Run addImportOptions(CLI::App &app)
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
    app.footer(std::string(footer));
    return [options] {
        options->progress = isatty(STDERR_FILENO) == 1;
        // Reading a large table and writing the new one each go about four times as
        // fast on eight threads; more gain little.
        options->threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        removeTemporaryOnSignals();
        return runImport(*options, std::cout, std::cerr);
    };
}
