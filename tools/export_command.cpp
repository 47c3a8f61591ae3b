#include "commands.h"

#include "export.h"
#include "terminal_text.h"
#include "usage.h"

#include <iostream>
#include <memory>

namespace {

constexpr std::string_view footer = R"(
A COUNTRY is a country name exactly as the table holds it, or a location label. The
addresses of all rows that match are joined and written as the fewest CIDR blocks, sorted,
IPv4 first. nftables output loads with nft -f FILE; ipset output with ipset restore -f FILE;
loaded again, either replaces what its sets hold. iptxt sync keeps sets loaded more safely.
Exit status: 0 written, 1 a country matches no row or the table is unreadable, 2 bad usage.

Examples:
  iptxt export Germany
  iptxt export Germany Austria --family 4 --format nftables --name dach > dach.nft
  iptxt export "United States" --format=ipset | ipset restore)";

// The options as given; the names become ExportOptions once they are checked.
struct ExportChoice
{
    ExportOptions options;
    std::string format = "list";
    std::string family = "both";

    ExportOptions chosen() const
    {
        ExportOptions result = options;
        result.format = format == "nftables" ? ExportFormat::Nftables
            : format == "ipset"              ? ExportFormat::Ipset
                                             : ExportFormat::List;
        result.families = family == "4" ? ExportFamilies::Ipv4
            : family == "6"             ? ExportFamilies::Ipv6
                                        : ExportFamilies::Both;
        return result;
    }
};

int run(const TableSource &source, const ExportOptions &options)
{
    const std::optional<OpenedTable> opened = openTable(source, std::cerr);
    if (!opened)
        return 1;
    const ExportResult result = exportCountries(opened->table, options);
    for (const std::string &country : result.unmatched) {
        std::cerr << "iptxt: " << opened->name << ": no row has the country or label \""
                  << terminalText(country) << "\"\n";
        if (const std::string hint = countryHint(opened->table, country); !hint.empty())
            std::cerr << "iptxt: " << hint << '\n';
    }
    if (!result.unmatched.empty())
        return 1;
    std::cout << result.text << std::flush;
    return 0;
}

} // namespace

Command addExportCommand(CLI::App &parent, TableSource &table)
{
    auto choice = std::make_shared<ExportChoice>();
    ExportOptions *options = &choice->options;
    CLI::App *app
        = parent.add_subcommand("export", "a country's addresses as CIDR blocks or a firewall set");
    addTableOption(*app, table);
    app->add_option("COUNTRY", options->countries, "country names or location labels")->required();
    app->add_option("--format", choice->format, "list (default), nftables or ipset")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({ "list", "nftables", "ipset" }));
    app->add_option("--family", choice->family, "4, 6 or both (default)")
        ->type_name("FAMILY")
        ->check(CLI::IsMember({ "4", "6", "both" }));
    app->add_option("--name", options->name,
           "names the nftables table and sets or the ipset sets (default: from COUNTRY)")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string &name) {
                if (isSetName(name))
                    return std::string();
                return "a set name is a letter, then letters, digits or _, at most "
                    + std::to_string(maxSetName) + " in all, not \"" + terminalText(name) + "\"";
            },
            ""));
    app->footer(std::string(footer));
    return { app, [&table, choice] { return run(table, choice->chosen()); } };
}
