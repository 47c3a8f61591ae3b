#include "commands.h"
#include "terminal_text.h"

#include <iostream>
#include <vector>

namespace {

constexpr std::string_view description
    = "iptxt: answers questions about a country IP list (ip.txt), the table the plexora viewer "
      "shows.";

constexpr std::string_view footer = R"(
The table: -f TABLE, before or after the subcommand (-f - reads standard input). Without it,
iptxt reads ip.txt in the current directory if there is one, otherwise the viewer's table
beside the program (/usr/lib/plexora/ip.txt when installed). To make your own the default:
  iptxt import -o /var/lib/plexora/ip.txt --force /usr/share/tor/geoip /usr/share/tor/geoip6
Exit status: 0 done, 1 a wrong input or problems found, 2 bad usage.
Run iptxt SUBCOMMAND --help for each one.

Examples:
  iptxt lookup 194.25.0.1
  iptxt export Germany --format nftables > germany.nft
  iptxt -f ip.txt check)";

int usageError(const CLI::App &app, const CLI::ParseError &error)
{
    std::string help = "iptxt --help";
    for (const CLI::App *sub : app.get_subcommands())
        help = "iptxt " + sub->get_name() + " --help";
    std::cerr << "iptxt: " << terminalText(error.what()) << "; see " << help << '\n';
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    CLI::App app { std::string(description), "iptxt" };
    app.set_version_flag("--version", "iptxt " IPTXT_VERSION);
    app.footer(std::string(footer));
    app.require_subcommand(1);
    TableSource table;
    addTableOption(app, table);
    const std::vector<Command> commands { addLookupCommand(app, table),
        addExportCommand(app, table), addStatsCommand(app, table), addCheckCommand(app, table),
        addSyncCommand(app, table), addImportCommand(app) };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(error);
        return usageError(app, error);
    }
    for (const Command &command : commands) {
        if (!command.app->parsed())
            continue;
        if (command.app->get_name() == "import" && app.count("--file") != 0) {
            std::cerr << "iptxt: import reads no table: -f, --file does not apply; see iptxt "
                         "import --help\n";
            return 2;
        }
        return command.run();
    }
    return 2;
}
