#include "command_line.h"

#include <CLI/CLI.hpp>

#include <ostream>

namespace {

constexpr const char *description
    = "Shows the IP address ranges of ip.txt, a list of ranges by country read from the\n"
      "directory that holds the program. Click a country for its ranges; \"check 4 errors\"\n"
      "lists the country names that no button carries. Ctrl+F finds the ranges that hold an\n"
      "address; a right click on a country copies its ranges, also as nftables or ipset input.";

constexpr const char *footer = "Example: plexora\n"
                               "The command line iptxt looks up, checks, exports and imports the "
                               "same table: see iptxt --help.";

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
        out << cli.help();
        return 0;
    } catch (const CLI::CallForVersion &) {
        out << "plexora " PLEXORA_VERSION "\n";
        return 0;
    } catch (const CLI::ParseError &error) {
        err << "plexora: " << error.what() << "\nUsage: plexora [--help | --version]\n";
        return 2;
    }
    return std::nullopt;
}
