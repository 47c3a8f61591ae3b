#include "commands.h"

#include "address_file.h"
#include "export.h"
#include "output_file.h"
#include "piece_export.h"
#include "terminal_text.h"
#include "usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace {

constexpr std::string_view footer = R"(
A COUNTRY is a country name exactly as the table holds it, or a location label. list, nftables
and ipset join the addresses of every matching row into the fewest CIDR blocks, IPv4 first;
they need a COUNTRY. nftables and ipset files, loaded again, replace what their sets hold
(iptxt sync keeps sets loaded more safely). mmdb, nginx, haproxy, csv and ranges give each
address the one row that answers for it (the narrowest; of equal ones the first) and write every
country unless COUNTRY names some. mmdb needs -o. Exit status: 0 written, 1 a country matches no
row, a row the format cannot carry or an unreadable table, 2 bad usage.

Examples:
  iptxt export Germany --format nftables > de.nft && nft -f de.nft
  iptxt export "United States" --format=ipset | ipset restore
  iptxt export --format mmdb -o country.mmdb
  iptxt export --format nginx --value name -o /etc/nginx/country.conf --force)";

// Every format export writes: the joined CIDR lists, and the one-answer formats.
enum class Format { List, Nftables, Ipset, Mmdb, Nginx, Haproxy, Csv, Ranges };

// In the order --help and the messages list them.
template<typename T> using Names = std::vector<std::pair<std::string, T>>;

const Names<Format> formatNames { { "list", Format::List }, { "nftables", Format::Nftables },
    { "ipset", Format::Ipset }, { "mmdb", Format::Mmdb }, { "nginx", Format::Nginx },
    { "haproxy", Format::Haproxy }, { "csv", Format::Csv }, { "ranges", Format::Ranges } };

const Names<ExportFamilies> familyNames { { "4", ExportFamilies::Ipv4 },
    { "6", ExportFamilies::Ipv6 }, { "both", ExportFamilies::Both } };

const Names<PieceValue> valueNames { { "code", PieceValue::Code }, { "name", PieceValue::Name } };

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

// The names an option takes; CLI11 refuses any other before the command runs.
template<typename T> CLI::Validator memberOf(const Names<T> &names)
{
    std::vector<std::string> keys;
    for (const auto &[name, value] : names)
        keys.push_back(name);
    return CLI::IsMember(keys);
}

// The value of a name that memberOf(names) let through.
template<typename T> T valueOf(const Names<T> &names, const std::string &name)
{
    return std::find_if(names.begin(), names.end(), [&](const auto &entry) {
        return entry.first == name;
    })->second;
}

// The options as given; the names are checked by CLI11 and looked up when the command runs.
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
int writeOut(const ExportChoice &choice, OutputFile *output,
    const std::function<Status(const ByteSink &)> &fill)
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

bool writesTable(const TableSource &source, const ExportChoice &choice)
{
    if (!isSameFile(source, choice.output))
        return false;
    std::cerr << "iptxt: " << terminalText(choice.output)
              << " is the table being exported; write to another file\n";
    return true;
}

// The joined lists need only the rows that hold a country's bytes, so a file is mapped and only
// those lines are read; the whole table is loaded only to suggest names for one that matches
// nothing.
int exportList(const TableSource &source, const ExportChoice &choice, OutputFile *output)
{
    const Result<TableText> text = mapTable(source);
    if (!text) {
        report(text.failure());
        return 1;
    }
    if (output && writesTable(source, choice))
        return 1;
    const ExportOptions options { choice.countries, listFormat(choice.format), choice.families,
        choice.name };
    const ExportResult result = exportCountries(text->text(), options);
    if (!result.unmatched.empty()) {
        OpenedTable opened { {}, text->name };
        loadAddressText(opened.table, text->text());
        return reportUnmatched(opened, result.unmatched);
    }
    return writeOut(choice, output, [&](const ByteSink &sink) { return sink(result.text); });
}

PieceExportOptions pieceOptions(const ExportChoice &choice)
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
    const TableSource &source, const ExportChoice &choice, OutputFile *output)
{
    const Result<std::string> path
        = source.path == "-" ? Result<std::string>(Failure {}) : tablePath(source);
    if (!path || !isRegularFile(*path) || (output && isSameFile(source, choice.output)))
        return std::nullopt;
    std::optional<StreamedExport> streamed = streamPieces(*path, pieceOptions(choice));
    if (!streamed)
        return std::nullopt;
    if (choice.format == Format::Mmdb)
        streamed->chooser.setMetadata({ choice.databaseType,
            mmdbDescription(baseName(terminalText(*path)), streamed->firstComment),
            modificationTime(source) });
    return writeOut(
        choice, output, [&](const ByteSink &sink) { return streamed->chooser.write(sink); });
}

int run(const TableSource &source, ExportChoice &choice)
{
    choice.format = valueOf(formatNames, choice.formatName);
    choice.families = valueOf(familyNames, choice.familyName);
    choice.value = valueOf(valueNames, choice.valueName);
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
    if (const std::vector<std::string> unmatched = unmatchedCountries(table, choice.countries);
        !unmatched.empty())
        return reportUnmatched(*opened, unmatched);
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
    return writeOut(
        choice, output.get(), [&](const ByteSink &sink) { return chosen->write(sink); });
}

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

} // namespace

Run addExportOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<ExportChoice>();
    addTableOption(app, table);
    app.add_option("COUNTRY", choice->countries, "country names or location labels");
    app.add_option("--format", choice->formatName,
           "list (default), nftables, ipset, mmdb, nginx, haproxy, csv or ranges")
        ->type_name("FORMAT")
        ->check(memberOf(formatNames));
    app.add_option("--family", choice->familyName, "4, 6 or both (default)")
        ->type_name("FAMILY")
        ->check(memberOf(familyNames));
    app.add_option("--value", choice->valueName, "nginx and haproxy: code (default) or name")
        ->type_name("VALUE")
        ->check(memberOf(valueNames));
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
    app.footer(std::string(footer));
    return [&table, choice] { return run(table, *choice); };
}
