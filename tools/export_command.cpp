#include "export_command.h"

#include "export.h"
#include "terminal_text.h"

#include <iostream>
#include <map>
#include <memory>

namespace {

constexpr std::string_view footer = R"(
A COUNTRY is a country name exactly as the table holds it, or a location label. The
addresses of all rows that match are joined and written as the fewest CIDR blocks, sorted,
IPv4 first. nftables output loads with nft -f FILE; ipset output with ipset restore -f FILE.
Exit status: 0 written, 1 a country matches no row or the table is unreadable, 2 bad usage.

Examples:
  iptxt export Germany
  iptxt export Germany Austria --family 4 --format nftables --name dach > dach.nft
  iptxt export "United States" --format=ipset | ipset restore)";

struct ExportChoice
{
    ExportOptions options;
};

int run(const TableSource &source, const ExportOptions &options)
{
    const std::optional<OpenedTable> opened = openTable(source, std::cerr);
    if (!opened)
        return 1;
    const ExportResult result = exportCountries(opened->table, options);
    for (const std::string &country : result.unmatched)
        std::cerr << "iptxt: " << opened->name << ": no row has the country or label \""
                  << terminalText(country) << "\"\n";
    if (!result.unmatched.empty())
        return 1;
    std::cout << result.text << std::flush;
    return 0;
}

} // namespace

Command addExportCommand(CLI::App &parent, TableSource &table)
{
    auto options = std::make_shared<ExportOptions>();
    CLI::App *app
        = parent.add_subcommand("export", "a country's addresses as CIDR blocks or a firewall set");
    addTableOption(*app, table);
    app->add_option("COUNTRY", options->countries, "country names or location labels")->required();
    const std::map<std::string, ExportFormat> formats { { "list", ExportFormat::List },
        { "nftables", ExportFormat::Nftables }, { "ipset", ExportFormat::Ipset } };
    app->add_option("--format", options->format, "list (default), nftables or ipset")
        ->type_name("FORMAT")
        ->transform(CLI::CheckedTransformer(formats));
    const std::map<std::string, ExportFamilies> families { { "4", ExportFamilies::Ipv4 },
        { "6", ExportFamilies::Ipv6 }, { "both", ExportFamilies::Both } };
    app->add_option("--family", options->families, "4, 6 or both (default)")
        ->type_name("FAMILY")
        ->transform(CLI::CheckedTransformer(families));
    app->add_option("--name", options->name,
           "the nftables table and set names, the ipset set names (default: from the first "
           "COUNTRY)")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string &name) {
                if (isSetName(name))
                    return std::string();
                return "a set name is a letter, then letters, digits or _, at most "
                    + std::to_string(maxSetName) + " in all, not \"" + terminalText(name) + "\"";
            },
            "NAME"));
    app->footer(std::string(footer));
    return { app, [&table, options] { return run(table, *options); } };
}
