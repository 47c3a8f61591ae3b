#include "piece_export.h"

#include "range_table.h"
#include "table_rows.h"
#include "terminal_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

// A row's location label and country name, which are all that a format writes of it.
using Fields = std::pair<std::string_view, std::string_view>;

struct FieldsHash
{
    std::size_t operator()(const Fields &fields) const
    {
        const std::hash<std::string_view> hash;
        return hash(fields.first) * 31 + hash(fields.second);
    }
};

bool chosenFamily(Family family, ExportFamilies families)
{
    if (families == ExportFamilies::Both)
        return true;
    return (family == Family::Ipv4) == (families == ExportFamilies::Ipv4);
}

bool hasCountry(const RangeTable &table, std::size_t row, const std::vector<std::string> &countries)
{
    if (countries.empty())
        return true;
    return std::any_of(countries.begin(), countries.end(), [&](const std::string &country) {
        return table.location1(row) == country || table.location2(row) == country;
    });
}

std::string_view formatName(PieceFormat format)
{
    switch (format) {
    case PieceFormat::Mmdb:
        return "a MaxMind DB";
    case PieceFormat::Nginx:
        return "nginx";
    case PieceFormat::Haproxy:
        return "HAProxy";
    case PieceFormat::Csv:
        return "CSV";
    case PieceFormat::Ranges:
        return "the ranges";
    }
    return {};
}

bool hasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view valueOf(const RangeTable &table, std::size_t row, PieceValue value)
{
    return value == PieceValue::Code ? table.location2(row) : table.location1(row);
}

// Why the format cannot carry the row's fields, or nothing.
std::string fieldProblem(
    const RangeTable &table, std::size_t row, const PieceExportOptions &options)
{
    const std::pair<std::string_view, std::string_view> fields[]
        = { { "location label", table.location2(row) }, { "country name", table.location1(row) } };
    for (const auto &[what, text] : fields) {
        const bool bad
            = options.format == PieceFormat::Mmdb ? terminalText(text) != text : hasControl(text);
        if (bad)
            return "the " + std::string(what) + " " + ::quoted(text) + " holds "
                + (options.format == PieceFormat::Mmdb ? "a control character or bytes that are "
                                                         "not UTF-8"
                                                       : "a control character")
                + ", which " + std::string(formatName(options.format)) + " cannot carry";
    }
    if (options.format == PieceFormat::Haproxy) {
        const std::string_view text = valueOf(table, row, options.value);
        if (text.empty() || isSpace(text.front()) || isSpace(text.back()))
            return "the value " + ::quoted(text)
                + " is empty or starts or ends with a space, which HAProxy's map files drop";
    }
    return {};
}

constexpr Uint128 mappedFirst = Uint128 { 0xffff } << 32;

// In a MaxMind DB, ::/96 holds the IPv4 addresses and ::ffff:0:0/96 leads to them.
bool inIpv4Places(const Interval &interval)
{
    const Uint128 ipv4Last = 0xffffffffu;
    const Uint128 mappedLast = mappedFirst | ipv4Last;
    return interval.family == Family::Ipv6
        && ((interval.first <= ipv4Last)
            || (interval.first <= mappedLast && interval.last >= mappedFirst));
}

Failure rowFailure(const RangeTable &table, std::size_t row, std::string reason)
{
    return { std::to_string(lineNumber(table, row)), std::move(reason) };
}

void appendDecimal(std::string &out, Uint128 value)
{
    char digits[40];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
        value /= 10;
    } while (value != 0);
    while (count > 0)
        out.push_back(digits[--count]);
}

bool needsNginxQuotes(std::string_view text)
{
    if (text.empty())
        return true;
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || byte >= 0x80;
        return !plain;
    });
}

// nginx reads a quoted string with \" and \\ as the characters themselves.
void appendNginxValue(std::string &out, std::string_view text)
{
    if (!needsNginxQuotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A field as RFC 4180 quotes it: in double quotes, with its own doubled, when it holds a
// comma or a double quote.
void appendCsvField(std::string &out, std::string_view text)
{
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == ',' || c == '"'; })) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

Status sinkFailure()
{
    return Failure { {}, std::strerror(errno) };
}

// Whether the piece at i goes on the run of the piece before it: neighbours that give the same
// text are written as one.
bool continuesRun(const RangeTable &table, std::span<const AnswerPiece> pieces, std::size_t i,
    const PieceExportOptions &options)
{
    const AnswerPiece &before = pieces[i - 1];
    const AnswerPiece &piece = pieces[i];
    if (piece.interval.family != before.interval.family
        || piece.interval.first != before.interval.last + 1)
        return false;
    if (options.format == PieceFormat::Nginx || options.format == PieceFormat::Haproxy)
        return valueOf(table, before.row, options.value)
            == valueOf(table, piece.row, options.value);
    return table.location1(before.row) == table.location1(piece.row)
        && table.location2(before.row) == table.location2(piece.row);
}

void appendBlockLine(std::string &out, const RangeTable &table, const Block &block, std::size_t row,
    const PieceExportOptions &options)
{
    appendAddress(out, block.first);
    out.push_back('/');
    appendDecimal(out, block.prefix);
    switch (options.format) {
    case PieceFormat::Nginx:
        out.push_back(' ');
        appendNginxValue(out, valueOf(table, row, options.value));
        out.append(";\n");
        return;
    case PieceFormat::Haproxy:
        out.push_back(' ');
        out.append(valueOf(table, row, options.value)).push_back('\n');
        return;
    default:
        out.push_back(',');
        appendCsvField(out, table.location2(row));
        out.push_back(',');
        appendCsvField(out, table.location1(row));
        out.append("\r\n");
        return;
    }
}

void appendRangeLine(
    std::string &out, const RangeTable &table, const Interval &interval, std::size_t row)
{
    appendDecimal(out, interval.first);
    out.push_back(',');
    appendDecimal(out, interval.last);
    out.append(interval.family == Family::Ipv4 ? ",4," : ",6,");
    appendCsvField(out, table.location2(row));
    out.push_back(',');
    appendCsvField(out, table.location1(row));
    out.append("\r\n");
}

// The lines of the runs that start in pieces [from, to).
std::string runLines(const RangeTable &table, std::span<const AnswerPiece> pieces, std::size_t from,
    std::size_t to, const PieceExportOptions &options)
{
    std::string out;
    out.reserve((to - from) * 48);
    std::vector<Block> blocks;
    for (std::size_t i = from; i < to;) {
        Interval interval = pieces[i].interval;
        const std::size_t row = pieces[i].row;
        std::size_t next = i + 1;
        for (; next < pieces.size() && continuesRun(table, pieces, next, options); ++next)
            interval.last = pieces[next].interval.last;
        if (options.format == PieceFormat::Ranges) {
            appendRangeLine(out, table, interval, row);
        } else {
            blocks.clear();
            appendBlocks(interval, blocks);
            for (const Block &block : blocks)
                appendBlockLine(out, table, block, row, options);
        }
        i = next;
    }
    return out;
}

std::string_view headerOf(PieceFormat format)
{
    if (format == PieceFormat::Csv)
        return "network,code,country\r\n";
    if (format == PieceFormat::Ranges)
        return "first,last,family,code,country\r\n";
    return {};
}

// Formatting is most of a large export's time, so the pieces are formatted in parts on several
// threads, each part from the first run that starts in it, then written in order.
Status writeText(const RangeTable &table, std::span<const AnswerPiece> pieces,
    const PieceExportOptions &options, const ByteSink &sink)
{
    const auto runStart = [&](std::size_t i) {
        while (i > 0 && i < pieces.size() && continuesRun(table, pieces, i, options))
            ++i;
        return i;
    };
    const std::vector<std::string> parts
        = readInParts<std::string>(pieces.size(), [&](std::size_t from, std::size_t to) {
              return runLines(table, pieces, runStart(from), runStart(to), options);
          });
    const std::string_view header = headerOf(options.format);
    if (!header.empty() && !sink(header))
        return sinkFailure();
    for (const std::string &part : parts)
        if (!part.empty() && !sink(part))
            return sinkFailure();
    return Done {};
}

bool isIsoCode(std::string_view label)
{
    return label.size() == 2
        && std::all_of(label.begin(), label.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

Status writeMmdbPieces(const RangeTable &table, std::span<const AnswerPiece> pieces,
    const MmdbMetadata &metadata, const ByteSink &sink)
{
    std::vector<MmdbCountry> countries;
    std::unordered_map<Fields, std::uint32_t, FieldsHash> numbers;
    std::vector<MmdbRange> ranges;
    std::pair<std::string_view, std::string_view> last;
    std::uint32_t country = UINT32_MAX;
    for (const AnswerPiece &piece : pieces) {
        const std::string_view label = table.location2(piece.row);
        const std::string_view name = table.location1(piece.row);
        // Neighbouring pieces mostly name the same country.
        if (country == UINT32_MAX || label != last.first || name != last.second) {
            last = { label, name };
            const auto [place, added] = numbers.try_emplace(
                { label, name }, static_cast<std::uint32_t>(countries.size()));
            if (added)
                countries.push_back(
                    { std::string(isIsoCode(label) ? label : ""), std::string(name) });
            country = place->second;
        }
        if (!ranges.empty() && ranges.back().country == country
            && ranges.back().interval.family == piece.interval.family
            && ranges.back().interval.last + 1 == piece.interval.first)
            ranges.back().interval.last = piece.interval.last;
        else
            ranges.push_back({ piece.interval, country });
    }
    return writeMmdb(ranges, countries, metadata, sink);
}

} // namespace

std::vector<std::string> unmatchedCountries(
    const RangeTable &table, const std::vector<std::string> &countries)
{
    std::vector<bool> seen(countries.size(), false);
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        for (std::size_t i = 0; i < countries.size(); ++i)
            if (table.location1(row) == countries[i] || table.location2(row) == countries[i])
                seen[i] = true;
    std::vector<std::string> unmatched;
    for (std::size_t i = 0; i < countries.size(); ++i)
        if (!seen[i])
            unmatched.push_back(countries[i]);
    return unmatched;
}

Result<std::vector<AnswerPiece>> piecesToWrite(
    const RangeTable &table, const PieceExportOptions &options)
{
    std::vector<AnswerPiece> chosen = answerPieces(table);
    std::erase_if(chosen, [&](const AnswerPiece &piece) {
        return !chosenFamily(piece.interval.family, options.families)
            || !hasCountry(table, piece.row, options.countries);
    });
    std::unordered_set<Fields, FieldsHash> checked;
    const bool ipv4 = !chosen.empty() && chosen.front().interval.family == Family::Ipv4;
    for (const AnswerPiece &piece : chosen) {
        if (options.format == PieceFormat::Mmdb && ipv4 && inIpv4Places(piece.interval))
            return rowFailure(table, piece.row,
                "its IPv6 range lies in ::/96 or ::ffff:0:0/96, where a MaxMind DB keeps the "
                "IPv4 addresses; export the families apart with --family");
        if (!checked.insert({ table.location2(piece.row), table.location1(piece.row) }).second)
            continue;
        if (std::string problem = fieldProblem(table, piece.row, options); !problem.empty())
            return rowFailure(table, piece.row, std::move(problem));
    }
    return chosen;
}

Status writePieces(const RangeTable &table, std::span<const AnswerPiece> pieces,
    const PieceExportOptions &options, const ByteSink &sink)
{
    switch (options.format) {
    case PieceFormat::Mmdb:
        return writeMmdbPieces(table, pieces, options.metadata, sink);
    case PieceFormat::Ranges:
    case PieceFormat::Nginx:
    case PieceFormat::Haproxy:
    case PieceFormat::Csv:
        break;
    }
    return writeText(table, pieces, options, sink);
}

std::string mmdbDescription(std::string_view tableName, const RangeTable &table)
{
    std::string_view text = table.bytes();
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::string description = terminalText(tableName);
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view line = text.substr(0, end);
        if (line.starts_with('#')) {
            line.remove_prefix(1);
            while (!line.empty() && isSpace(line.front()))
                line.remove_prefix(1);
            return description.append(": ").append(terminalText(line));
        }
        text.remove_prefix(std::min(text.size(), end + 1));
    }
    return description;
}
