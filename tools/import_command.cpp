#include "import_command.h"

#include "importer.h"

#include <iostream>
#include <map>
#include <memory>

namespace {

constexpr std::string_view footer = R"(
Writes one line per range: FIRST - LAST #CC - Country name. The name is the viewer's button
caption for the code, otherwise the ISO 3166 name, otherwise the table's own name.
Inputs (told apart by their first data line unless --format is given):
  tor   Tor's geoip: LOW,HIGH,CC with integer IPv4 addresses
  tor6  Tor's geoip6: FIRST,LAST,CC with IPv6 addresses
  csv   first,last,CC[,name] with dotted, integer or IPv6 addresses
Nothing is written when a line cannot be read; each is reported as FILE:LINE: reason.

Example:
  iptxt import -o /var/lib/plexora/ip.txt --force /usr/share/tor/geoip /usr/share/tor/geoip6)";

} // namespace

Command addImportCommand(CLI::App &parent)
{
    auto options = std::make_shared<ImportOptions>();
    CLI::App *app = parent.add_subcommand("import", "convert IP-to-country tables into a table");
    app->add_option("INPUT", options->inputs, "Tor geoip, geoip6 or CSV files")->required();
    app->add_option("-o,--output", options->output, "the table to write (default: ip.txt)")
        ->type_name("FILE");
    app->add_flag("--force", options->force, "replace an existing output");
    const std::map<std::string, InputFormat> formats { { "auto", InputFormat::Auto },
        { "tor", InputFormat::TorIpv4 }, { "tor6", InputFormat::TorIpv6 },
        { "csv", InputFormat::Csv } };
    app->add_option("--format", options->format, "tor, tor6, csv or auto (default)")
        ->type_name("FORMAT")
        ->transform(CLI::CheckedTransformer(formats));
    app->add_option("--iso-codes", options->isoCodes,
           "the ISO 3166 list (default: /usr/share/iso-codes/json/iso_3166-1.json)")
        ->type_name("FILE");
    app->add_option("--source", options->source,
           "the first line's comment: where the data comes from and its licence")
        ->type_name("TEXT");
    app->footer(std::string(footer));
    return { app, [options] { return runImport(*options, std::cout, std::cerr); } };
}
