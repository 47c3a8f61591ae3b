#include "commands.h"
#include "usage.h"

#include <iostream>
#include <vector>

namespace {

constexpr std::string_view description
    = "iptxt: answers questions about a country IP list (ip.txt), the table the plexora viewer "
      "shows.";

constexpr std::string_view footer = R"(
The table: the viewer's, /var/lib/plexora/ip.txt when installed (the table beside the
program in a build tree); never an ip.txt in the current directory. Any other table is
named with -f TABLE, before or after the subcommand (-f - reads standard input):
  iptxt -f mytable.txt lookup 194.25.0.1
The package builds /var/lib/plexora/ip.txt from tor-geoipdb and rebuilds it when that is
upgraded. A table written there by anyone else is the admin's and is no longer rebuilt;
  sudo dpkg-reconfigure plexora
brings back the package's own table.
Exit status: 0 done, 1 a wrong input or problems found, 2 bad usage (check: 2 trouble).
Run iptxt SUBCOMMAND --help for each one.

Examples:
  iptxt lookup 194.25.0.1
  iptxt export Germany --format nftables > germany.nft
  iptxt -f ip.txt check)";

// import writes a table and reads none, and diff reads the two it names: -f is refused in the
// same words whether it comes before the subcommand or after it, where it is taken only to be
// refused.
void refuseTableOption(CLI::App &command, CLI::Option *tableOption)
{
    CLI::Option *own = command.add_option("-f,--file")->expected(0, 1)->group("");
    command.excludes(tableOption);
    command.excludes(own);
}

} // namespace

int main(int argc, char *argv[])
{
    CLI::App app { std::string(description), "iptxt" };
    useProjectMessages(app);
    app.set_version_flag("--version", "iptxt " IPTXT_VERSION);
    app.footer(std::string(footer));
    app.require_subcommand(1);
    TableSource table;
    CLI::Option *tableOption = addTableOption(app, table);
    const std::vector<Command> commands { addLookupCommand(app, table),
        addExportCommand(app, table), addStatsCommand(app, table), addCheckCommand(app, table),
        addSyncCommand(app, table), addImportCommand(app), addDiffCommand(app) };
    for (const Command &command : commands)
        if (command.app->get_name() == "import" || command.app->get_name() == "diff")
            refuseTableOption(*command.app, tableOption);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? status : 2;
    }
    for (const Command &command : commands)
        if (command.app->parsed())
            return command.run();
    return 2;
}
