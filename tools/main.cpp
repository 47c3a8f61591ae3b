#include "importer.h"

#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view usage = R"(Usage: iptxt-import [options] INPUT...

Converts IP-to-country tables into the viewer's address file, one line per range:
  FIRST - LAST #CC - Country name
The country name is the viewer's button caption where it has a button for the code, otherwise
the ISO 3166 name, otherwise the table's own name, otherwise the code itself.

Inputs (the format is told from each file's first data line unless --format is given):
  tor    Tor's geoip file: LOW,HIGH,CC with integer IPv4 addresses
  tor6   Tor's geoip6 file: FIRST,LAST,CC with IPv6 addresses
  csv    first,last,CC[,name] with dotted, integer or IPv6 addresses, fields optionally quoted
Lines starting with # and empty lines are skipped.

Options:
  -o, --output FILE    the file to write (default: ip.txt); never replaced without --force
  -f, --force          replace an existing output file
      --format NAME    tor, tor6, csv or auto (default: auto)
      --iso-codes FILE the ISO 3166 list (default: /usr/share/iso-codes/json/iso_3166-1.json)
      --source TEXT    the first line's comment: where the data comes from and its licence
  -h, --help           show this text

Nothing is written when a line cannot be read: each such line is reported as FILE:LINE: reason
and the exit status is 1.
)";

bool parseFormat(std::string_view name, InputFormat &format)
{
    const auto found = formatFromName(name);
    if (found)
        format = *found;
    return found.has_value();
}

} // namespace

int main(int argc, char *argv[])
{
    ImportOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool takesValue = arg == "-o" || arg == "--output" || arg == "--format"
            || arg == "--iso-codes" || arg == "--source";
        if (takesValue && i + 1 == argc) {
            std::cerr << "iptxt-import: " << arg << " needs a value\n";
            return 2;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            options.output = argv[++i];
        } else if (arg == "-f" || arg == "--force") {
            options.force = true;
        } else if (arg == "--iso-codes") {
            options.isoCodes = argv[++i];
        } else if (arg == "--source") {
            options.source = argv[++i];
        } else if (arg == "--format") {
            if (!parseFormat(argv[++i], options.format)) {
                std::cerr << "iptxt-import: unknown format " << argv[i] << "\n";
                return 2;
            }
        } else if (arg.starts_with('-') && arg.size() > 1) {
            std::cerr << "iptxt-import: unknown option " << arg << "; see --help\n";
            return 2;
        } else {
            options.inputs.emplace_back(arg);
        }
    }
    return runImport(options, std::cout, std::cerr);
}
