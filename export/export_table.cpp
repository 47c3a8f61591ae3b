#include "export_table.h"

#include "address_file.h"
#include "address_index.h"
#include "importable.h"
#include "index_cache.h"
#include "terminal_text.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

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
Failure emptyProblem(const Table &table, const std::string &why)
{
    return Failure { .reason
        = why + ", so the export would hold no address; --allow-empty writes it anyway",
        .place = { .name = table.name() } };
}

// The same for the one-answer formats, where a named country's usable rows can also lie wholly
// under narrower rows of other countries.
Failure emptyPiecesProblem(const Table &table, const ExportRequest &request)
{
    if (request.countries.empty())
        return emptyProblem(table, noUsableRow(request));
    return emptyProblem(table,
        "no " + std::string(familyWord(request.families)) + "address has "
            + countryNames(request.countries) + " as its one answer");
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

// The request with its countries matched on the table's whole rows, as the matcher says; false,
// with what to say in outcome, when the table is a file for import rather than a table, or when
// a country matches nothing. A set's name is still made from the first country as typed.
bool matchOnRows(
    const Table &table, const RangeTable &rows, ExportRequest &request, ExportOutcome &outcome)
{
    if (Status importable = refuseImportable(table, rows.rowCount()); !importable) {
        outcome.problems.push_back(importable.failure());
        return false;
    }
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

// Whether a row's country name or location label is one of the countries.
bool namedBy(
    std::string_view location1, std::string_view location2, const std::vector<std::string> &names)
{
    return std::any_of(names.begin(), names.end(),
        [&](const std::string &name) { return location1 == name || location2 == name; });
}

// The pieces of one family, where several rows hold an address, whose answering row is not
// named: into taken, as intervals. False when a row's names cannot be had.
template<typename Value>
bool takePieces(Family family, std::span<const Value> starts, std::span<const std::uint32_t> slots,
    const std::function<std::optional<bool>(std::size_t)> &named, std::vector<Interval> &taken)
{
    for (std::size_t i = 0; i < starts.size() && i < slots.size(); ++i) {
        if (slots[i] == noRowSlot || slots[i] == severalRowsSlot)
            continue;
        const std::optional<bool> isNamed = named(slots[i]);
        if (!isNamed)
            return false;
        if (*isNamed)
            continue;
        const Uint128 last = i + 1 < starts.size() ? Uint128 { starts[i + 1] } - 1
            : family == Family::Ipv4               ? Uint128 { UINT32_MAX }
                                                   : ~Uint128 { 0 };
        taken.push_back({ family, starts[i], last });
    }
    return true;
}

std::vector<Interval> takenFrom(
    const IndexArrays &arrays, const std::function<std::optional<bool>(std::size_t)> &named)
{
    std::vector<Interval> taken;
    if (!takePieces(Family::Ipv4, arrays.ipv4PieceStarts, arrays.ipv4PieceSlots, named, taken)
        || !takePieces(Family::Ipv6, arrays.ipv6PieceStarts, arrays.ipv6PieceSlots, named, taken))
        return {};
    return mergeIntervals(std::move(taken));
}

template<typename Value> bool spanReadable(const IndexCache &cache, std::span<const Value> values)
{
    return values.empty() || cache.readable(values.data(), values.size_bytes());
}

// The same from a cache made for the table, its rows' names read from their lines; nothing when
// a byte it needs is not as written.
std::optional<std::vector<Interval>> takenFromCache(
    const IndexCache &cache, std::string_view text, const std::vector<std::string> &names)
{
    const IndexArrays &arrays = cache.arrays();
    if (cache.tableSize() != text.size() || !spanReadable(cache, arrays.ipv4PieceStarts)
        || !spanReadable(cache, arrays.ipv4PieceSlots)
        || !spanReadable(cache, arrays.ipv6PieceStarts)
        || !spanReadable(cache, arrays.ipv6PieceSlots))
        return std::nullopt;
    if (arrays.ipv4PieceStarts.empty() && arrays.ipv6PieceStarts.empty())
        return std::vector<Interval> {}; // no row overlaps another
    // A row that answers for several pieces is read once.
    std::unordered_map<std::size_t, bool> known;
    bool damaged = false;
    std::vector<Interval> taken = takenFrom(arrays, [&](std::size_t row) -> std::optional<bool> {
        if (const auto at = known.find(row); at != known.end())
            return at->second;
        const std::optional<LinePlace> place = cache.place(row);
        if (!place) {
            damaged = true;
            return std::nullopt;
        }
        bool isNamed = false;
        bool read = false;
        visitAddressRows(
            text.substr(place->offset, place->length), 1, [&](const RangeRow &fields, std::size_t) {
                isNamed = namedBy(fields.location1, fields.location2, names);
                read = true;
            });
        if (!read) {
            damaged = true;
            return std::nullopt;
        }
        known.emplace(row, isNamed);
        return isNamed;
    });
    if (damaged)
        return std::nullopt;
    return taken;
}

// The addresses that narrower rows of other countries answer for, where several rows hold them:
// from the table's index cache when one was made for the table as it is now (a table without
// overlaps then costs only the opening), else from the table indexed here and cached for the
// next run, as lookup caches it.
std::vector<Interval> answeredElsewhere(
    const Table &table, const std::string &path, const std::vector<std::string> &names)
{
    const std::optional<TableIdentity> &identity = table.identity();
    const bool cached = !table.isStandardInput() && identity && !path.empty();
    if (cached)
        for (const std::string &cachePath : { systemIndexCachePath(path), indexCachePath(path) }) {
            if (cachePath.empty())
                continue;
            Result<std::unique_ptr<IndexCache>> cache = IndexCache::open(cachePath, *identity);
            if (!cache.ok())
                continue;
            if (std::optional<std::vector<Interval>> taken
                = takenFromCache(**cache, table.mappedText(), names))
                return std::move(*taken);
        }
    const RangeTable rows = table.allRows();
    const AddressIndex index(rows);
    std::timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // As lookup does: a cache that cannot be written changes nothing, and none is made for a
    // table changed a moment ago or of no rows.
    if (cached && rows.rowCount() > 0 && !isRacy(*identity, now))
        if (const CachePlace place = cacheToWrite(path); !place.path.empty())
            static_cast<void>(
                writeIndexCache(place.path, *identity, index, linePlaces(rows), place.forEveryone));
    return takenFrom(index.arrays(), [&](std::size_t row) -> std::optional<bool> {
        return namedBy(rows.location1(row), rows.location2(row), names);
    });
}

// The joined lists need only the rows that hold a country's bytes, so only those lines are read;
// the whole table is loaded only to match a country that no row has as typed, or one that may be
// meant as another.
ExportOutcome exportList(const Table &table, ExportRequest request, const ExportSink &sink)
{
    ExportOutcome outcome;
    ExportOptions options { request.countries, listFormat(request.format), request.families,
        request.name, request.allRows, {} };
    // The one answer of an address in the matching rows' union differs from theirs only where a
    // row of another country holds it too.
    if (!request.allRows)
        options.answeredElsewhere = answeredElsewhere(table, request.cachePath, request.countries);
    ExportResult result = exportCountries(table, options);
    if (!result.unmatched.empty() || anyMayMeanAnother(request)) {
        const RangeTable rows = table.allRows();
        if (!matchOnRows(table, rows, request, outcome))
            return outcome;
        if (!result.unmatched.empty()) {
            options.countries = request.countries;
            options.name = request.name;
            if (!request.allRows)
                options.answeredElsewhere
                    = answeredElsewhere(table, request.cachePath, request.countries);
            result = exportCountries(table, options);
        }
    }
    if (result.empty && !request.allowEmpty) {
        // Whether the rows hold nothing, or what they hold has other countries as its answer.
        bool rowsHoldSome = false;
        if (!options.answeredElsewhere.empty()) {
            options.answeredElsewhere.clear();
            rowsHoldSome = !exportCountries(table, options).empty;
        }
        outcome.problems.push_back(rowsHoldSome ? emptyPiecesProblem(table, request)
                                                : emptyProblem(table, noUsableRow(request)));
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
// memory, or the row that it cannot carry; false when the table must be loaded whole, which also
// finds what to report.
bool streamedExport(const Table &table, const ExportRequest &request, const ExportSink &sink,
    ExportOutcome &outcome)
{
    if (anyMayMeanAnother(request))
        return false;
    Result<std::optional<StreamedExport>> made = streamPieces(table, pieceOptions(request));
    if (!made) {
        outcome.problems.push_back(made.failure());
        return true;
    }
    std::optional<StreamedExport> &streamed = *made;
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
    if (!matchOnRows(table, rows, request, outcome))
        return outcome;
    PieceExportOptions options = pieceOptions(request);
    if (request.format == ExportFormatName::Mmdb)
        options.metadata = { request.databaseType, mmdbDescription(baseName(table.name()), rows),
            modificationTime(table) };
    Result<PieceChooser> chosen = choosePieces(rows, options);
    if (!chosen.ok()) {
        outcome.problems.push_back(named(chosen.failure(), table.name()));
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
