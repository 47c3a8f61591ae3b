#include "command_line.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace {

constexpr const char *description
    = "Shows the IP address ranges of ip.txt, a list of ranges by country read from the\n"
      "directory that holds the program. Click a country for its ranges; \"check 4 errors\"\n"
      "lists the country names that no button carries. Ctrl+F finds the ranges that hold an\n"
      "address; a right click on a country copies its ranges, also as nftables or ipset input.";

constexpr const char *footer = "Example: plexora\n"
                               "The command line iptxt looks up, checks, exports and imports the "
                               "same table: see iptxt --help.";

int usageError(std::ostream &err, std::string_view what)
{
    err << "plexora: " << what << "\nUsage: plexora [--help | --version]\n";
    return 2;
}

// The parser answers --help and --version as soon as it meets them, before it looks at the rest.
int printAlone(int argc, std::ostream &out, std::ostream &err, const std::string &text)
{
    if (argc != 2)
        return usageError(err, "--help and --version take no other argument");
    out << text;
    return 0;
}

} // namespace

std::optional<int> handleCommandLine(
    int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App cli(description, "plexora");
    cli.set_version_flag("--version", "plexora " PLEXORA_VERSION);
    cli.footer(footer);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return printAlone(argc, out, err, cli.help());
    } catch (const CLI::CallForVersion &) {
        return printAlone(argc, out, err, "plexora " PLEXORA_VERSION "\n");
    } catch (const CLI::ParseError &error) {
        return usageError(err, error.what());
    }
    return std::nullopt;
}
