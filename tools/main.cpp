// iptxt's command line: the main command, which registers the subcommands (each defined with its
// options, help and run in its own file), parses the command line and runs the one it names.
#include "commands.h"

#include "terminal_text.h"
#include "usage_errors.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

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

constexpr std::array<const Command *, 8> commands { &lookupCommand, &exportCommand, &statsCommand,
    &checkCommand, &syncCommand, &importCommand, &diffCommand, &updateCommand };

// The values that an option of a subcommand takes, as the subcommand lists them.
std::vector<std::string> choicesOf(const CLI::App &owner, const CLI::Option &option)
{
    for (const Command *command : commands) {
        if (command->name != owner.get_name())
            continue;
        for (const OptionChoices &choices : command->choices)
            if (option.check_name(std::string(choices.option)))
                return choices.values();
    }
    return {};
}

std::string helpOf(const CLI::App &app)
{
    const CLI::App &sub = chosenCommand(app);
    return &sub == &app ? "iptxt --help" : "iptxt " + sub.get_name() + " --help";
}

// Makes every usage error of app and its subcommands one line in the program's own words, with
// the input it quotes made safe for a terminal: "iptxt: unknown subcommand "expor"; did you mean
// "export"?; see iptxt --help". Set once on the main app, before the subcommands are added.
void useProjectMessages(CLI::App &app)
{
    static const UsageWords words {
        .unknownOption
        = [](const std::string &word) { return terminalText(word.substr(0, word.find('='))); },
        .extraArgument
        = [](const std::string &word) { return "unexpected argument " + ::quoted(word); },
        .choicesOf = choicesOf,
        .refusedOption = "--file",
        .refusal = " reads no table: -f, --file does not apply",
    };
    app.failure_message([](const CLI::App *failed, const CLI::Error &error) {
        return "iptxt: " + usageErrorText(*failed, error, words) + "; see " + helpOf(*failed)
            + "\n";
    });
}

// Whether a word of the command line is the name, wherever it stands: the parser can then only
// enter the subcommands named so.
bool named(int argc, char *argv[], std::string_view name)
{
    return std::find(argv + 1, argv + argc, name) != argv + argc;
}

// Whether a word of the command line can name an option: "-" alone is standard input.
bool namesOptions(int argc, char *argv[])
{
    return std::any_of(
        argv + 1, argv + argc, [](const char *word) { return word[0] == '-' && word[1] != '\0'; });
}

// -f is refused in the same words whether it comes before the subcommand or after it, where it
// is taken only to be refused.
void refuseTableOption(CLI::App &command, CLI::Option *tableOption)
{
    CLI::Option *own = command.add_option("-f,--file")->expected(0, 1)->group("");
    command.excludes(tableOption);
    command.excludes(own);
}

// The command line's parser: the main command and its subcommands, each one that the command
// line names with its options.
struct Parser
{
    // every: the subcommands that the command line does not name too, bare, with their line of
    // iptxt --help, and every option; else those are left out, and so are all options when no
    // word can name one.
    Parser(int argc, char *argv[], bool every);

    CLI::App app { std::string(description), "iptxt" };
    TableSource table;
    std::array<CLI::App *, commands.size()> apps {}; // null for one left out
    std::array<Run, commands.size()> runs;
};

Parser::Parser(int argc, char *argv[], bool every)
{
    useProjectMessages(app);
    app.require_subcommand(1);
    const bool positionalsOnly = !every && !namesOptions(argc, argv);
    CLI::Option *tableOption = nullptr;
    if (positionalsOnly) {
        app.set_help_flag(); // no word names it
    } else {
        app.set_version_flag("--version", "iptxt " IPTXT_VERSION);
        app.footer(std::string(footer));
        tableOption = addTableOption(app, table);
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command &sub = *commands[i];
        const bool given = named(argc, argv, sub.name);
        if (!given && !every)
            continue;
        apps[i] = app.add_subcommand(std::string(sub.name), std::string(sub.description));
        if (!given)
            continue;
        const bool positionals = positionalsOnly && sub.addPositionals != nullptr;
        runs[i] = (positionals ? sub.addPositionals : sub.addOptions)(*apps[i], table);
        if (!sub.readsTable && tableOption != nullptr)
            refuseTableOption(*apps[i], tableOption);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Making every subcommand's options, or even every bare subcommand, was most of the start of
    // a short run. A command line is parsed first with the subcommands it names alone, and
    // without options when no word can name one, which is enough for a run that goes on: the
    // parser enters no other, and a word that names nothing is an error either way. A usage
    // error, a help text or no subcommand is parsed again with them all, since messages and
    // iptxt --help name them.
    auto parser = std::make_unique<Parser>(argc, argv, false);
    try {
        parser->app.parse(argc, argv);
    } catch (const CLI::CallForVersion &version) {
        return parser->app.exit(version);
    } catch (const CLI::ParseError &) {
        parser = std::make_unique<Parser>(argc, argv, true);
        try {
            parser->app.parse(argc, argv);
        } catch (const CLI::ParseError &error) {
            const int status = parser->app.exit(error);
            return error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? status : 2;
        }
    }
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (parser->apps[i] != nullptr && parser->apps[i]->parsed())
            return parser->runs[i]();
    return 2;
}
