#include "commands.h"

#include "address_file.h"
#include "export.h"
#include "export_table.h"
#include "output_file.h"
#include "piece_export.h"
#include "terminal_text.h"
#include "usage.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace {

// iptxt export COUNTRY...: a country's addresses as CIDR blocks, a firewall set or a server's
// database. The names are checked by the command line against the lists below, and looked up
// when the command runs.
struct ExportChoice
{
    std::vector<std::string> countries;
    std::string formatName = "list";
    std::string familyName = "both";
    std::string valueName = "code";
    std::string name;
    std::string databaseType = "iptxt-Country";
    std::string output;
    bool force = false;
    bool allowEmpty = false; // writes an export that holds no address
    bool allRows = false; // the union of the matching rows, not their one-answer addresses
};

using Format = ExportFormatName;

// In the order --help and the messages list them.
template<typename T> using Name = std::pair<std::string_view, T>;

constexpr auto formatChoices
    = std::to_array<Name<Format>>({ { "list", Format::List }, { "nftables", Format::Nftables },
        { "ipset", Format::Ipset }, { "mmdb", Format::Mmdb }, { "nginx", Format::Nginx },
        { "haproxy", Format::Haproxy }, { "csv", Format::Csv }, { "ranges", Format::Ranges } });

constexpr auto familyNames = std::to_array<Name<ExportFamilies>>({ { "4", ExportFamilies::Ipv4 },
    { "6", ExportFamilies::Ipv6 }, { "both", ExportFamilies::Both } });

constexpr auto valueNames = std::to_array<Name<PieceValue>>(
    { { "code", PieceValue::Code }, { "name", PieceValue::Name } });

// The names of a table, in its order.
template<typename T, std::size_t N>
std::vector<std::string> keysOf(const std::array<Name<T>, N> &names)
{
    std::vector<std::string> keys;
    for (const auto &[name, value] : names)
        keys.emplace_back(name);
    return keys;
}

// The value of a name that the command line checked against keysOf(names).
template<typename T, std::size_t N>
T valueOf(const std::array<Name<T>, N> &names, const std::string &name)
{
    // The iterator is dereferenced without a test against end(), so a name that is not in the
    // table must not get here.
    return std::find_if(names.begin(), names.end(), [&](const auto &entry) {
        return entry.first == name;
    })->second;
}

// The messages of a typed country matched on the whole table: how each that was not matched as
// typed was matched, or which matched nothing and what may have been meant.
CountryMatching matchCountries(
    const RangeTable &rows, const std::string &tableName, const std::vector<std::string> &countries)
{
    const TypedCountries typed = matchTypedCountries(rows, countries);
    CountryMatching matching { typed.queries, {}, {} };
    for (std::size_t i = 0; i < countries.size(); ++i) {
        if (typed.matched[i])
            continue;
        matching.unmatched.push_back(
            Failure { .reason = "no row has the country or label " + ::quoted(countries[i]),
                .place = { .name = tableName } });
        if (std::string hint = countryHint(rows, countries[i]); !hint.empty())
            matching.unmatched.push_back(Failure { .reason = std::move(hint) });
    }
    for (const std::string &note : typed.notes)
        if (!note.empty())
            matching.notes.push_back(note);
    return matching;
}

// The sink holds just the descriptor's number and neither opens nor closes it, so it must be used
// while the descriptor is open.
ByteSink sinkTo(int fd)
{
    return [fd](std::string_view bytes) { return writeAll(fd, bytes); };
}

using Fill = std::function<Status(const ByteSink &)>;

// Writes what fill gives to the -o file through a temporary file, or to standard output.
Status writeOut(const ExportChoice &choice, OutputFile *output, const Fill &fill)
{
    if (!output) {
        Status status = fill(sinkTo(STDOUT_FILENO));
        if (!status.ok())
            std::cerr << failureMessage("iptxt", named(status.failure(), "standard output"))
                      << '\n';
        return status;
    }
    // A failure of the fill is one of writing the -o file, whatever the temporary file's name.
    std::optional<Failure> filling;
    Status written = output->write([&](int fd) {
        Status status = fill(sinkTo(fd));
        if (!status.ok())
            filling = named(status.failure(), choice.output);
        return status;
    });
    if (!written.ok())
        std::cerr << failureMessage("iptxt", filling ? *filling : written.failure()) << '\n';
    return written;
}

int runExport(const TableSource &source, const ExportChoice &choice)
{
    ExportRequest request { choice.countries, valueOf(formatChoices, choice.formatName),
        valueOf(familyNames, choice.familyName), valueOf(valueNames, choice.valueName), choice.name,
        choice.databaseType, choice.allowEmpty, {},
        [](const std::string &country) { return mayMeanAnother(country); }, {}, false, {} };
    if (isJoinedList(request.format) && request.countries.empty()) {
        std::cerr << "iptxt: export needs a COUNTRY for the list, nftables and ipset formats; see "
                     "iptxt export --help\n";
        return 2;
    }
    if (choice.output.empty() && request.format == Format::Mmdb && isatty(STDOUT_FILENO)) {
        std::cerr << "iptxt: export --format mmdb writes a binary file, not to a terminal: give "
                     "-o FILE; see iptxt export --help\n";
        return 2;
    }
    std::unique_ptr<OutputFile> output;
    if (!choice.output.empty()) {
        removeTemporaryOnSignals();
        output = std::make_unique<OutputFile>();
        if (const Status writable = output->check(choice.output, choice.force); !writable) {
            std::cerr << failureMessage("iptxt", writable.failure()) << '\n';
            return 1;
        }
    }
    const Result<Table> table = openTableSource(source);
    if (!table) {
        report(table.failure());
        return 1;
    }
    if (output && table->isFile(choice.output)) {
        std::cerr << "iptxt: " << terminalText(choice.output)
                  << " is the table being exported; write to another file\n";
        return 1;
    }
    request.allRows = choice.allRows;
    if (source.path != "-")
        if (const Result<std::string> path = tablePath(source))
            request.cachePath = *path;
    request.note = [](const std::string &note) { std::cerr << "iptxt: " << note << '\n'; };
    request.match = [&table, &choice](const RangeTable &rows) {
        return matchCountries(rows, table->name(), choice.countries);
    };
    const ExportOutcome outcome = exportTable(*table, request,
        [&choice, &output](const Fill &fill) { return writeOut(choice, output.get(), fill); });
    for (const Failure &problem : outcome.problems)
        std::cerr << failureMessage("iptxt", problem) << '\n';
    return outcome.ok() ? 0 : 1;
}

// The command line.

constexpr std::string_view exportFooter = R"(
A COUNTRY is a name or label of the table, or its ISO 3166 or English name (Russia). list, nftables
and ipset join the addresses whose one answer, as lookup --one gives it, is a matching row into
the fewest CIDR blocks, IPv4 first (--all-rows: every address of a matching row); they need a
COUNTRY. nftables and ipset files, loaded again, replace what their sets hold
(iptxt sync keeps sets loaded more safely). mmdb, nginx, haproxy, csv and ranges give each
address the one row that answers for it (the narrowest; of equal ones the first) and write every
country unless COUNTRY names some. mmdb needs -o. An export that would hold no address is
refused unless --allow-empty. Exit status: 0 written, 1 a country matches no row, the export
would hold no address, a row the format cannot carry or an unreadable table, 2 bad usage.

Examples:
  iptxt export Germany --format nftables > de.nft && nft -f de.nft
  iptxt export "United States" --format=ipset | ipset restore
  iptxt export --format mmdb -o country.mmdb
  iptxt export --format nginx --value name -o /etc/nginx/country.conf --force)";

// An nftables or ipset name that nft reads back as a name.
CLI::Validator setName()
{
    return CLI::Validator(
        [](std::string &name) {
            if (isSetName(name))
                return std::string();
            return "a set name is a letter, then letters, digits or _, at most "
                + std::to_string(maxSetName) + " in all and no word of nft's language (such as ip "
                + "or th), not " + ::quoted(name);
        },
        "");
}

// The names that --format, --family and --value take: the names that runExport reads.
constexpr auto exportChoices = std::to_array<OptionChoices>({
    { "--format", [] { return keysOf(formatChoices); } },
    { "--family", [] { return keysOf(familyNames); } },
    { "--value", [] { return keysOf(valueNames); } },
});

Run addExportOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<ExportChoice>();
    addTableOption(app, table);
    app.add_option("COUNTRY", choice->countries, "country names or location labels");
    takesOneOf(app.add_option("--format", choice->formatName,
                      "list (default), nftables, ipset, mmdb, nginx, haproxy, csv or ranges")
                   ->type_name("FORMAT"),
        exportChoices[0]);
    takesOneOf(app.add_option("--family", choice->familyName, "4, 6 or both (default)")
                   ->type_name("FAMILY"),
        exportChoices[1]);
    takesOneOf(
        app.add_option("--value", choice->valueName, "nginx and haproxy: code (default) or name")
            ->type_name("VALUE"),
        exportChoices[2]);
    app.add_option("--name", choice->name,
           "names the nftables table and sets or the ipset sets (default: from COUNTRY)")
        ->type_name("NAME")
        ->check(setName());
    app.add_option("--database-type", choice->databaseType,
           "mmdb: the database_type it declares (default: iptxt-Country)")
        ->type_name("TYPE")
        ->check(CLI::Validator(
            [](std::string &type) {
                if (terminalText(type) == type)
                    return std::string();
                return "a database type is UTF-8 text without control characters, not "
                    + ::quoted(type);
            },
            ""));
    app.add_option("-o,--output", choice->output, "writes FILE, through a temporary file")
        ->type_name("FILE");
    app.add_flag("--force", choice->force, "replaces an existing -o FILE");
    app.add_flag("--allow-empty", choice->allowEmpty,
        "writes an export that holds no address (empty sets, list or database)");
    app.add_flag("--all-rows", choice->allRows,
        "list, nftables, ipset: every matching row's addresses, not only those it answers for");
    app.footer(std::string(exportFooter));
    return [&table, choice] { return runExport(table, *choice); };
}

} // namespace

const Command exportCommand {
    .name = "export",
    .description = "a country's addresses as CIDR blocks, a firewall set or a server's database",
    .addOptions = addExportOptions,
    .choices = exportChoices,
};
