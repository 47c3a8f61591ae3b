#include "export_table.h"

#include "importable.h"
#include "terminal_text.h"

#include <algorithm>

namespace {

bool isListFormat(ExportFormatName format)
{
    return format == ExportFormatName::List || format == ExportFormatName::Nftables
        || format == ExportFormatName::Ipset;
}

ExportFormat listFormat(ExportFormatName format)
{
    return format == ExportFormatName::Nftables ? ExportFormat::Nftables
        : format == ExportFormatName::Ipset     ? ExportFormat::Ipset
                                                : ExportFormat::List;
}

PieceFormat pieceFormat(ExportFormatName format)
{
    switch (format) {
    case ExportFormatName::Mmdb:
        return PieceFormat::Mmdb;
    case ExportFormatName::Nginx:
        return PieceFormat::Nginx;
    case ExportFormatName::Haproxy:
        return PieceFormat::Haproxy;
    case ExportFormatName::Ranges:
        return PieceFormat::Ranges;
    default:
        return PieceFormat::Csv;
    }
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
std::string noUsableRow(const ExportRequest &request)
{
    const std::string of
        = request.countries.empty() ? std::string() : " of " + countryNames(request.countries);
    if (request.families == ExportFamilies::Both)
        return "no row" + of + " is usable";
    return "no usable row" + of + " holds " + std::string(familyWord(request.families))
        + "addresses";
}

// An export that holds no address is most often a renamed country or a broken table, and written
// it would empty the sets or the database that a server reads; so it is written only when asked.
std::string emptyProblem(const Table &table, const std::string &why)
{
    return table.name() + ": " + why
        + ", so the export would hold no address; --allow-empty writes it anyway";
}

// The same for the one-answer formats, where a named country's usable rows can also lie wholly
// under narrower rows of other countries.
std::string emptyPiecesProblem(const Table &table, const ExportRequest &request)
{
    if (request.countries.empty())
        return emptyProblem(table, noUsableRow(request));
    return emptyProblem(table,
        "no " + std::string(familyWord(request.families)) + "address has "
            + countryNames(request.countries) + " as its one answer");
}

// A table that holds no row, but that import reads, is one given by mistake.
std::optional<std::string> importableProblem(const Table &table, std::size_t rows)
{
    if (rows > 0)
        return std::nullopt;
    const std::optional<ImportableFile> importable = importableFile(
        table.mappedText(), table.isStandardInput() ? std::string_view("-") : table.name());
    if (!importable)
        return std::nullopt;
    return table.name() + " holds no ranges; it looks like " + importable->kind + ": "
        + importable->command;
}

std::string baseName(const std::string &name)
{
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::uint64_t modificationTime(const Table &table)
{
    const std::optional<FileIdentity> &identity = table.identity();
    return identity && identity->mtimeSeconds >= 0
        ? static_cast<std::uint64_t>(identity->mtimeSeconds)
        : 0;
}

bool anyMayMeanAnother(const ExportRequest &request)
{
    return request.mayMeanAnother
        && std::any_of(request.countries.begin(), request.countries.end(), request.mayMeanAnother);
}

// The request with its countries matched on the whole table, as the matcher says; false, with
// what to say in outcome, when one matches nothing. A set's name is still made from the first
// country as typed.
bool matchOnRows(const RangeTable &rows, ExportRequest &request, ExportOutcome &outcome)
{
    if (!request.match)
        return true;
    CountryMatching matching = request.match(rows);
    if (!matching.unmatched.empty()) {
        outcome.problems = std::move(matching.unmatched);
        return false;
    }
    if (request.note)
        for (const std::string &note : matching.notes)
            request.note(note);
    if (request.name.empty() && !request.countries.empty()
        && matching.queries.front() != request.countries.front())
        request.name = setNameFor(request.countries.front());
    request.countries = std::move(matching.queries);
    return true;
}

void writeTo(const ExportSink &sink, const std::function<Status(const ByteSink &)> &fill,
    ExportOutcome &outcome)
{
    outcome.sinkFailed = !sink(fill).ok();
}

// The joined lists need only the rows that hold a country's bytes, so only those lines are read;
// the whole table is loaded only to match a country that no row has as typed, or one that may be
// meant as another.
ExportOutcome exportList(const Table &table, ExportRequest request, const ExportSink &sink)
{
    ExportOutcome outcome;
    ExportOptions options { request.countries, listFormat(request.format), request.families,
        request.name };
    ExportResult result = exportCountries(table.mappedText(), options);
    if (!result.unmatched.empty() || anyMayMeanAnother(request)) {
        const RangeTable rows = table.allRows();
        if (std::optional<std::string> problem = importableProblem(table, rows.rowCount())) {
            outcome.problems.push_back(std::move(*problem));
            return outcome;
        }
        if (!matchOnRows(rows, request, outcome))
            return outcome;
        if (!result.unmatched.empty()) {
            options.countries = request.countries;
            options.name = request.name;
            result = exportCountries(table.mappedText(), options);
        }
    }
    if (result.empty && !request.allowEmpty) {
        outcome.problems.push_back(emptyProblem(table, noUsableRow(request)));
        return outcome;
    }
    writeTo(
        sink, [&](const ByteSink &bytes) { return bytes(result.text); }, outcome);
    return outcome;
}

PieceExportOptions pieceOptions(const ExportRequest &request)
{
    return { request.countries, pieceFormat(request.format), request.families, request.value, {} };
}

// A one-answer export of a table file read a part at a time, which keeps a large table out of
// memory; false when the table must be loaded whole, which also finds what to report.
bool streamedExport(const Table &table, const ExportRequest &request, const ExportSink &sink,
    ExportOutcome &outcome)
{
    if (anyMayMeanAnother(request))
        return false;
    std::optional<StreamedExport> streamed = streamPieces(table, pieceOptions(request));
    // An export of nothing is refused by the whole table's way, which also tells a file given by
    // mistake, such as a CSV that import reads.
    if (!streamed || (streamed->chooser.empty() && !request.allowEmpty))
        return false;
    if (request.format == ExportFormatName::Mmdb)
        streamed->chooser.setMetadata(
            { request.databaseType, mmdbDescription(baseName(table.name()), streamed->firstComment),
                modificationTime(table) });
    writeTo(
        sink, [&](const ByteSink &bytes) { return streamed->chooser.write(bytes); }, outcome);
    return true;
}

ExportOutcome exportPieces(const Table &table, ExportRequest request, const ExportSink &sink)
{
    ExportOutcome outcome;
    if (streamedExport(table, request, sink, outcome))
        return outcome;
    const RangeTable rows = table.allRows();
    if (std::optional<std::string> problem = importableProblem(table, rows.rowCount())) {
        outcome.problems.push_back(std::move(*problem));
        return outcome;
    }
    if (!matchOnRows(rows, request, outcome))
        return outcome;
    PieceExportOptions options = pieceOptions(request);
    if (request.format == ExportFormatName::Mmdb)
        options.metadata = { request.databaseType, mmdbDescription(baseName(table.name()), rows),
            modificationTime(table) };
    Result<PieceChooser> chosen = choosePieces(rows, options);
    if (!chosen.ok()) {
        outcome.problems.push_back(
            table.name() + ":" + chosen.failure().what + ": " + chosen.failure().reason);
        return outcome;
    }
    if (chosen->empty() && !request.allowEmpty) {
        outcome.problems.push_back(emptyPiecesProblem(table, request));
        return outcome;
    }
    writeTo(
        sink, [&](const ByteSink &bytes) { return chosen->write(bytes); }, outcome);
    return outcome;
}

} // namespace

bool isJoinedList(ExportFormatName format)
{
    return isListFormat(format);
}

ExportOutcome exportTable(const Table &table, const ExportRequest &request, const ExportSink &sink)
{
    if (isListFormat(request.format))
        return exportList(table, request, sink);
    return exportPieces(table, request, sink);
}
