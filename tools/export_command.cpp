#include "commands.h"

#include "address_file.h"
#include "export.h"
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
};

// Every format export writes: the joined CIDR lists, and the one-answer formats.
enum class Format { List, Nftables, Ipset, Mmdb, Nginx, Haproxy, Csv, Ranges };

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

PieceFormat pieceFormat(Format format)
{
    switch (format) {
    case Format::Mmdb:
        return PieceFormat::Mmdb;
    case Format::Nginx:
        return PieceFormat::Nginx;
    case Format::Haproxy:
        return PieceFormat::Haproxy;
    case Format::Ranges:
        return PieceFormat::Ranges;
    default:
        return PieceFormat::Csv;
    }
}

bool isJoinedList(Format format)
{
    return format == Format::List || format == Format::Nftables || format == Format::Ipset;
}

ExportFormat listFormat(Format format)
{
    return format == Format::Nftables ? ExportFormat::Nftables
        : format == Format::Ipset     ? ExportFormat::Ipset
                                      : ExportFormat::List;
}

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
    return std::find_if(names.begin(), names.end(), [&](const auto &entry) {
        return entry.first == name;
    })->second;
}

// The choice as given, with its names looked up.
struct Chosen : ExportChoice
{
    Format format = Format::List;
    ExportFamilies families = ExportFamilies::Both;
    PieceValue value = PieceValue::Code;
};

int reportUnmatched(const OpenedTable &opened, const std::vector<std::string> &unmatched)
{
    for (const std::string &country : unmatched) {
        std::cerr << "iptxt: " << opened.name << ": no row has the country or label "
                  << ::quoted(country) << '\n';
        if (const std::string hint = countryHint(opened.table, country); !hint.empty())
            std::cerr << "iptxt: " << hint << '\n';
    }
    return 1;
}

// "Beta", or "Beta", "Gamma" or "Delta".
std::string countryNames(const std::vector<std::string> &countries)
{
    std::string names;
    for (std::size_t i = 0; i < countries.size(); ++i) {
        if (i > 0)
            names.append(i + 1 == countries.size() ? " or " : ", ");
        names.append(::quoted(countries[i]));
    }
    return names;
}

std::string_view familyWord(ExportFamilies families)
{
    return families == ExportFamilies::Ipv4 ? "IPv4 "
        : families == ExportFamilies::Ipv6  ? "IPv6 "
                                            : "";
}

// Why the rows give nothing: no usable row of the families, of the countries if some are named.
std::string noUsableRow(const Chosen &choice)
{
    const std::string of
        = choice.countries.empty() ? std::string() : " of " + countryNames(choice.countries);
    if (choice.families == ExportFamilies::Both)
        return "no row" + of + " is usable";
    return "no usable row" + of + " holds " + std::string(familyWord(choice.families))
        + "addresses";
}

// An export that holds no address is most often a renamed country or a broken table, and written
// it would empty the sets or the database that a server reads; so it is written only when asked.
int refuseEmpty(const std::string &tableName, const std::string &why)
{
    std::cerr << "iptxt: " << tableName << ": " << why
              << ", so the export would hold no address; --allow-empty writes it anyway\n";
    return 1;
}

// The same for the one-answer formats, where a named country's usable rows can also lie wholly
// under narrower rows of other countries.
int refuseEmptyPieces(const std::string &tableName, const Chosen &choice)
{
    if (choice.countries.empty())
        return refuseEmpty(tableName, noUsableRow(choice));
    return refuseEmpty(tableName,
        "no " + std::string(familyWord(choice.families)) + "address has "
            + countryNames(choice.countries) + " as its one answer");
}

// Says how each country that was not matched as typed was matched, and whether one of them
// matched nothing; then what to match by is in choice's countries, and a set's name is still
// made from the first country as typed.
bool matchTyped(const OpenedTable &opened, Chosen &choice)
{
    const TypedCountries typed = matchTypedCountries(opened.table, choice.countries);
    std::vector<std::string> unmatched;
    for (std::size_t i = 0; i < choice.countries.size(); ++i)
        if (!typed.matched[i])
            unmatched.push_back(choice.countries[i]);
    if (!unmatched.empty()) {
        reportUnmatched(opened, unmatched);
        return false;
    }
    for (const std::string &note : typed.notes)
        if (!note.empty())
            std::cerr << "iptxt: " << note << '\n';
    if (choice.name.empty() && !choice.countries.empty()
        && typed.queries.front() != choice.countries.front())
        choice.name = setNameFor(choice.countries.front());
    choice.countries = typed.queries;
    return true;
}

std::uint64_t modificationTime(const TableSource &source)
{
    struct stat status
    {
    };
    const Result<std::string> path = tablePath(source);
    const int done = path && *path != "-" ? stat(path->c_str(), &status) : fstat(0, &status);
    if (done != 0 || !S_ISREG(status.st_mode) || status.st_mtime < 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_mtime);
}

bool isSameFile(const TableSource &source, const std::string &output)
{
    struct stat table
    {
    };
    struct stat written
    {
    };
    const bool fromStdin = source.path == "-";
    const Result<std::string> path
        = fromStdin ? Result<std::string>(Failure {}) : tablePath(source);
    const int done = path ? stat(path->c_str(), &table) : fstat(STDIN_FILENO, &table);
    return done == 0 && stat(output.c_str(), &written) == 0 && table.st_dev == written.st_dev
        && table.st_ino == written.st_ino;
}

std::string baseName(const std::string &name)
{
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

ByteSink sinkTo(int fd)
{
    return [fd](std::string_view bytes) { return writeAll(fd, bytes); };
}

// Writes what fill gives to the -o file through a temporary file, or to standard output.
int writeOut(
    const Chosen &choice, OutputFile *output, const std::function<Status(const ByteSink &)> &fill)
{
    if (!output) {
        const Status status = fill(sinkTo(STDOUT_FILENO));
        if (status.ok())
            return 0;
        std::cerr << "iptxt: standard output: " << status.failure().reason << '\n';
        return 1;
    }
    std::string failure;
    const Status written = output->write([&](int fd) {
        Status status = fill(sinkTo(fd));
        if (!status.ok())
            failure = status.failure().reason;
        return status;
    });
    if (written)
        return 0;
    std::cerr << "iptxt: "
              << (failure.empty() ? written.failure().reason
                                  : terminalText(choice.output) + ": " + failure)
              << '\n';
    return 1;
}

bool writesTable(const TableSource &source, const Chosen &choice)
{
    if (!isSameFile(source, choice.output))
        return false;
    std::cerr << "iptxt: " << terminalText(choice.output)
              << " is the table being exported; write to another file\n";
    return true;
}

bool anyMayMeanAnother(const std::vector<std::string> &countries)
{
    return std::any_of(countries.begin(), countries.end(),
        [](const std::string &country) { return mayMeanAnother(country); });
}

// The joined lists need only the rows that hold a country's bytes, so a file is mapped and only
// those lines are read; the whole table is loaded only to match a country that no row has as
// typed, or one that may be meant as another.
int exportList(const TableSource &source, Chosen choice, OutputFile *output)
{
    const Result<TableText> text = mapTable(source);
    if (!text) {
        report(text.failure());
        return 1;
    }
    if (output && writesTable(source, choice))
        return 1;
    ExportOptions options { choice.countries, listFormat(choice.format), choice.families,
        choice.name };
    ExportResult result = exportCountries(text->text(), options);
    if (!result.unmatched.empty() || anyMayMeanAnother(choice.countries)) {
        OpenedTable opened { {}, text->name };
        loadAddressText(opened.table, text->text());
        if (Status table
            = refuseImportable(source, text->name, text->text(), opened.table.rowCount());
            !table) {
            report(table.failure());
            return 1;
        }
        if (!matchTyped(opened, choice))
            return 1;
        if (!result.unmatched.empty()) {
            options.countries = choice.countries;
            options.name = choice.name;
            result = exportCountries(text->text(), options);
        }
    }
    if (result.empty && !choice.allowEmpty)
        return refuseEmpty(text->name, noUsableRow(choice));
    return writeOut(choice, output, [&](const ByteSink &sink) { return sink(result.text); });
}

PieceExportOptions pieceOptions(const Chosen &choice)
{
    return { choice.countries, pieceFormat(choice.format), choice.families, choice.value, {} };
}

bool isRegularFile(const std::string &path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A one-answer export of a table file read a part at a time, which keeps a large table out of
// memory; nothing when the file must be loaded whole, which also finds what to report.
std::optional<int> streamedExport(
    const TableSource &source, const Chosen &choice, OutputFile *output)
{
    const Result<std::string> path
        = source.path == "-" ? Result<std::string>(Failure {}) : tablePath(source);
    if (!path || !isRegularFile(*path) || (output && isSameFile(source, choice.output))
        || anyMayMeanAnother(choice.countries))
        return std::nullopt;
    std::optional<StreamedExport> streamed = streamPieces(*path, pieceOptions(choice));
    if (!streamed)
        return std::nullopt;
    // An export of nothing is refused by the whole table's way, which also tells a file given by
    // mistake, such as a CSV that import reads.
    if (streamed->chooser.empty() && !choice.allowEmpty)
        return std::nullopt;
    if (choice.format == Format::Mmdb)
        streamed->chooser.setMetadata({ choice.databaseType,
            mmdbDescription(baseName(terminalText(*path)), streamed->firstComment),
            modificationTime(source) });
    return writeOut(
        choice, output, [&](const ByteSink &sink) { return streamed->chooser.write(sink); });
}

int runExport(const TableSource &source, const ExportChoice &given)
{
    Chosen choice { given, valueOf(formatChoices, given.formatName),
        valueOf(familyNames, given.familyName), valueOf(valueNames, given.valueName) };
    if (isJoinedList(choice.format) && choice.countries.empty()) {
        std::cerr << "iptxt: export needs a COUNTRY for the list, nftables and ipset formats; see "
                     "iptxt export --help\n";
        return 2;
    }
    if (choice.output.empty() && choice.format == Format::Mmdb && isatty(STDOUT_FILENO)) {
        std::cerr << "iptxt: export --format mmdb writes a binary file, not to a terminal: give "
                     "-o FILE; see iptxt export --help\n";
        return 2;
    }
    std::unique_ptr<OutputFile> output;
    if (!choice.output.empty()) {
        removeTemporaryOnSignals();
        output = std::make_unique<OutputFile>();
        if (const Status writable = output->check(choice.output, choice.force); !writable) {
            std::cerr << "iptxt: " << writable.failure().reason << '\n';
            return 1;
        }
    }
    if (isJoinedList(choice.format))
        return exportList(source, choice, output.get());
    if (const std::optional<int> status = streamedExport(source, choice, output.get()))
        return *status;
    const Result<OpenedTable> opened = openTable(source);
    if (!opened) {
        report(opened.failure());
        return 1;
    }
    if (output && writesTable(source, choice))
        return 1;
    const RangeTable &table = opened->table;
    if (!matchTyped(*opened, choice))
        return 1;
    PieceExportOptions options = pieceOptions(choice);
    if (choice.format == Format::Mmdb)
        options.metadata = { choice.databaseType, mmdbDescription(baseName(opened->name), table),
            modificationTime(source) };
    Result<PieceChooser> chosen = choosePieces(table, options);
    if (!chosen.ok()) {
        std::cerr << "iptxt: " << opened->name << ":" << chosen.failure().what << ": "
                  << chosen.failure().reason << '\n';
        return 1;
    }
    if (chosen->empty() && !choice.allowEmpty)
        return refuseEmptyPieces(opened->name, choice);
    return writeOut(
        choice, output.get(), [&](const ByteSink &sink) { return chosen->write(sink); });
}

// The command line.

constexpr std::string_view exportFooter = R"(
A COUNTRY is a name or label of the table, or its ISO 3166 or English name (Russia). list, nftables
and ipset join the addresses of every matching row into the fewest CIDR blocks, IPv4 first;
they need a COUNTRY. nftables and ipset files, loaded again, replace what their sets hold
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
