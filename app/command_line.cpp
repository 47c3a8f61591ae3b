#include "command_line.h"

#include "terminal_text.h"
#include "usage_errors.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>

namespace {

constexpr const char *usage = "Usage: plexora [--compare OLD] [TABLE | --help | --version]\n";

constexpr const char *description
    = "Shows the IP address ranges of TABLE, a list of ranges by country, or without it of\n"
      "ip.txt in the directory that holds the program. Click a country for its ranges;\n"
      "\"check 4 errors\" lists the country names that no button carries. Ctrl+F finds the\n"
      "ranges that hold an address; a right click on a country copies its ranges, also as\n"
      "nftables or ipset input.";

constexpr const char *footer = "Examples: plexora\n"
                               "          plexora ~/tables/dbip.txt\n"
                               "          plexora --compare last-week.txt\n"
                               "The command line iptxt looks up, checks, exports and imports the "
                               "same table: see iptxt --help.";

// The usage line first, as --help of most programs starts.
class UsageFirst final : public CLI::Formatter
{
public:
    std::string make_help(
        const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override
    {
        if (mode == CLI::AppFormatMode::Sub)
            return CLI::Formatter::make_help(app, std::move(name), mode);
        // The fixed usage text takes the place of the parser's generated one, so help and usage
        // errors show the same line. It ends in a newline already; the one added here makes the
        // blank line after it.
        return std::string(usage) + "\n" + make_description(app) + make_positionals(app)
            + make_groups(app, mode) + "\n" + make_footer(app);
    }
};

CommandLine usageError(std::ostream &err, std::string_view what)
{
    // The message and the usage line both go to err, and status 2 sets a usage error apart from
    // the 0 of an answered --help.
    err << "plexora: " << what << '\n' << usage;
    return { 2, {}, {} };
}

// The viewer's words where iptxt's differ: CLI11's own for its two options' values, and a word
// left over quoted whole.
const UsageWords words {
    .unknownOption = [](const std::string &word) { return ::quoted(word, 200); },
    .extraArgument =
        [](const std::string &word) {
            return "one TABLE at most; " + ::quoted(word, 200) + " is a second one";
        },
    .ownWords = false,
    .skipsOptionsEnd = true,
};

// The parser answers --help and --version as soon as it meets them, before it looks at the rest.
CommandLine printAlone(int argc, std::ostream &out, std::ostream &err, const std::string &text)
{
    // The count includes the program's name, so 2 means the flag stands alone; "plexora --help x"
    // has 3 and is refused.
    if (argc != 2)
        return usageError(err, "--help and --version take no other argument");
    out << text;
    return { 0, {}, {} };
}

} // namespace

CommandLine handleCommandLine(
    int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App cli(description, "plexora");
    cli.formatter(std::make_shared<UsageFirst>());
    cli.set_version_flag("--version", "plexora " PLEXORA_VERSION);
    cli.footer(footer);
    std::string table;
    cli.add_option("TABLE", table, "The address file to show instead of the one beside the program")
        ->type_name("");
    std::string compare;
    cli.add_option("--compare", compare,
           "Also shows in each country's tooltip its IPv4 change since the table OLD, and marks "
           "the countries that changed")
        ->type_name("OLD");
    // Told in the program's words below, with the argument made safe for a terminal.
    cli.allow_extras();
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return printAlone(argc, out, err, cli.help());
    } catch (const CLI::CallForVersion &) {
        return printAlone(argc, out, err, "plexora " PLEXORA_VERSION "\n");
    } catch (const CLI::ParseError &error) {
        return usageError(err, usageErrorText(cli, error, words));
    }
    // A "--" is kept by the parser, although it only ends the options.
    const std::vector<std::string> extras = cli.remaining();
    if (std::any_of(
            extras.begin(), extras.end(), [](const std::string &extra) { return extra != "--"; }))
        return usageError(err, usageErrorText(cli, CLI::ExtrasError(extras), words));
    if (cli.count("TABLE") != 0 && table.empty())
        return usageError(err, "TABLE is an empty name");
    if (cli.count("--compare") != 0 && compare.empty())
        return usageError(err, "--compare OLD is an empty name");
    return { std::nullopt, table, compare };
}
