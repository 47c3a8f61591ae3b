#include "country_counts.h"

#include "answer_pieces.h"
#include "country_catalogue.h"
#include "table_rows.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>

namespace {

// IPv4 addresses and IPv6 /64 network numbers both fit in 64 bits, which halves the memory of
// a large table's intervals.
struct Span
{
    std::uint64_t first;
    std::uint64_t last;
};

bool byStart(const Span &a, const Span &b)
{
    return a.first < b.first;
}

// How many values the spans cover; overlaps count once. The spans are reordered.
Uint128 distinct(std::span<Span> spans)
{
    // A table written in address order needs no sort, and most are.
    if (!std::is_sorted(spans.begin(), spans.end(), byStart))
        std::sort(spans.begin(), spans.end(), byStart);
    Uint128 count = 0;
    for (std::size_t i = 0; i < spans.size();) {
        const std::uint64_t first = spans[i].first;
        std::uint64_t last = spans[i].last;
        // last + 1 would wrap at the top, so the next start is compared with it less one.
        for (++i; i < spans.size() && (spans[i].first == 0 || spans[i].first - 1 <= last); ++i)
            last = std::max(last, spans[i].last);
        count += Uint128 { last - first } + 1;
    }
    return count;
}

// The spans of one family, each with the number of its row's name.
struct FamilySpans
{
    std::vector<Span> spans;
    std::vector<std::uint32_t> nameOf;
    // IPv6 only: the low 64 bits of each span's first and last address, which tell rows that
    // share a /64 from rows that share an address.
    std::vector<Span> low;

    // The spans grouped by name, each group in row order: a counting sort. groupEnd[n + 1]
    // is where the group of name n ends.
    std::vector<Span> grouped(std::vector<std::size_t> &groupEnd, std::size_t names) const
    {
        groupEnd.assign(names + 1, 0);
        for (const std::uint32_t name : nameOf)
            ++groupEnd[name + 1];
        for (std::size_t i = 1; i < groupEnd.size(); ++i)
            groupEnd[i] += groupEnd[i - 1];
        std::vector<Span> result(spans.size());
        std::vector<std::size_t> fill(groupEnd.begin(), groupEnd.end() - 1);
        for (std::size_t i = 0; i < spans.size(); ++i)
            result[fill[nameOf[i]]++] = spans[i];
        return result;
    }
};

struct Gathered
{
    std::vector<std::string_view> names; // by name number, in order of first row
    std::vector<std::size_t> rows; // by name number
    FamilySpans ipv4;
    FamilySpans ipv6; // /64 network numbers
};

void add(Gathered &gathered, const Interval &interval, std::uint32_t name)
{
    FamilySpans &family = interval.family == Family::Ipv4 ? gathered.ipv4 : gathered.ipv6;
    const unsigned shift = interval.family == Family::Ipv4 ? 0 : 64;
    family.spans.push_back({ static_cast<std::uint64_t>(interval.first >> shift),
        static_cast<std::uint64_t>(interval.last >> shift) });
    family.nameOf.push_back(name);
    if (shift != 0)
        family.low.push_back({ static_cast<std::uint64_t>(interval.first),
            static_cast<std::uint64_t>(interval.last) });
}

// A table holds a few hundred names, looked up once a row: the length and the bytes at both
// ends tell them apart well enough, at a fraction of the cost of hashing every byte.
struct NameHash
{
    std::size_t operator()(std::string_view name) const
    {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        const std::size_t part = std::min<std::size_t>(name.size(), sizeof head);
        std::memcpy(&head, name.data(), part);
        std::memcpy(&tail, name.data() + name.size() - part, part);
        const std::uint64_t mixed = (head * 0x9e3779b97f4a7c15u) ^ (tail + name.size());
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
};

// The names, row counts and spans of the rows [from, to), numbered as in Gathered.
Gathered gatherRows(
    const RangeTable &table, std::optional<std::string_view> only, std::size_t from, std::size_t to)
{
    Gathered gathered;
    // Pages that are never filled cost nothing; growing would copy.
    for (FamilySpans *family : { &gathered.ipv4, &gathered.ipv6 }) {
        family->spans.reserve(to - from);
        family->nameOf.reserve(to - from);
    }
    gathered.ipv6.low.reserve(to - from);
    std::unordered_map<std::string_view, std::uint32_t, NameHash> numbers;
    for (std::size_t row = from; row < to; ++row) {
        const std::string_view name = table.location1(row);
        if (only && name != *only)
            continue;
        // try_emplace makes no node for a name already numbered, as nearly every row's is.
        const auto [at, added]
            = numbers.try_emplace(name, static_cast<std::uint32_t>(gathered.names.size()));
        if (added) {
            gathered.names.push_back(name);
            gathered.rows.push_back(0);
        }
        ++gathered.rows[at->second];
        if (const std::optional<Interval> interval = usableInterval(table, row))
            add(gathered, *interval, at->second);
    }
    return gathered;
}

// The part's spans after those gathered, its name numbers turned into the whole table's.
void appendSpans(FamilySpans &to, const FamilySpans &from, const std::vector<std::uint32_t> &number)
{
    to.spans.insert(to.spans.end(), from.spans.begin(), from.spans.end());
    to.low.insert(to.low.end(), from.low.begin(), from.low.end());
    for (const std::uint32_t name : from.nameOf)
        to.nameOf.push_back(number[name]);
}

Gathered gather(const RangeTable &table, std::optional<std::string_view> only)
{
    const std::vector<Gathered> parts
        = readInParts<Gathered>(table.rowCount(), [&table, only](std::size_t from, std::size_t to) {
              return gatherRows(table, only, from, to);
          });
    // The parts in row order: a name is numbered where it first appears in the table.
    Gathered gathered;
    std::size_t ipv4 = 0;
    std::size_t ipv6 = 0;
    for (const Gathered &part : parts) {
        ipv4 += part.ipv4.spans.size();
        ipv6 += part.ipv6.spans.size();
    }
    gathered.ipv4.spans.reserve(ipv4);
    gathered.ipv4.nameOf.reserve(ipv4);
    gathered.ipv6.spans.reserve(ipv6);
    gathered.ipv6.nameOf.reserve(ipv6);
    gathered.ipv6.low.reserve(ipv6);
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    for (const Gathered &part : parts) {
        std::vector<std::uint32_t> number(part.names.size());
        for (std::size_t n = 0; n < part.names.size(); ++n) {
            const auto [at, added]
                = numbers.emplace(part.names[n], static_cast<std::uint32_t>(gathered.names.size()));
            if (added) {
                gathered.names.push_back(part.names[n]);
                gathered.rows.push_back(0);
            }
            gathered.rows[at->second] += part.rows[n];
            number[n] = at->second;
        }
        appendSpans(gathered.ipv4, part.ipv4, number);
        appendSpans(gathered.ipv6, part.ipv6, number);
    }
    return gathered;
}

bool hasButton(std::string_view name)
{
    static const CaptionSet captions;
    return captions.contains(name);
}

std::span<Span> group(
    std::vector<Span> &grouped, const std::vector<std::size_t> &end, std::size_t n)
{
    return std::span(grouped).subspan(end[n], end[n + 1] - end[n]);
}

} // namespace

CountryCounts countryCounts(const RangeTable &table, std::string_view name)
{
    Gathered gathered = gather(table, name);
    if (gathered.names.empty())
        return { std::string(name), 0, 0, 0, hasButton(name) };
    return { std::string(name), gathered.rows.front(), distinct(gathered.ipv4.spans),
        distinct(gathered.ipv6.spans), hasButton(name) };
}

namespace {

// The spans of the one-answer pieces in place of the rows': each piece counts for the name of
// the row that answers for it. A table without overlaps has the rows' own spans.
void answerSpans(const RangeTable &table, Gathered &gathered)
{
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    for (std::size_t n = 0; n < gathered.names.size(); ++n)
        numbers.emplace(gathered.names[n], static_cast<std::uint32_t>(n));
    const std::vector<AnswerPiece> pieces = answerPieces(table);
    for (FamilySpans *family : { &gathered.ipv4, &gathered.ipv6 }) {
        family->spans.clear();
        family->nameOf.clear();
        family->low.clear();
    }
    for (const AnswerPiece &piece : pieces)
        add(gathered, piece.interval, numbers.at(table.location1(piece.row)));
}

// Whether two rows of the family share an address: only then can a row's one-answer addresses
// differ from its own. Most tables come in address order, and are read once as they are.
bool rowsMeet(const FamilySpans &family)
{
    const bool ipv6 = !family.low.empty();
    const auto first = [&](std::size_t i) {
        return ipv6 ? Uint128 { family.spans[i].first } << 64 | family.low[i].first
                    : Uint128 { family.spans[i].first };
    };
    const auto last = [&](std::size_t i) {
        return ipv6 ? Uint128 { family.spans[i].last } << 64 | family.low[i].last
                    : Uint128 { family.spans[i].last };
    };
    Uint128 reach = 0;
    for (std::size_t i = 0; i < family.spans.size(); ++i) {
        const Uint128 start = first(i);
        if (i > 0 && start <= reach)
            return true; // shared, or out of order: the pieces tell
        reach = last(i);
    }
    return false;
}

} // namespace

TableCounts allCountryCounts(const RangeTable &table, bool allRows)
{
    Gathered gathered = gather(table, std::nullopt);
    if (!allRows && (rowsMeet(gathered.ipv4) || rowsMeet(gathered.ipv6)))
        answerSpans(table, gathered);
    const std::size_t names = gathered.names.size();
    std::vector<std::size_t> end4;
    std::vector<std::size_t> end6;
    std::vector<Span> grouped4 = gathered.ipv4.grouped(end4, names);
    std::vector<Span> grouped6 = gathered.ipv6.grouped(end6, names);
    TableCounts counts;
    counts.countries.reserve(names);
    for (std::size_t n = 0; n < names; ++n)
        counts.countries.push_back(
            { std::string(gathered.names[n]), gathered.rows[n], distinct(group(grouped4, end4, n)),
                distinct(group(grouped6, end6, n)), hasButton(gathered.names[n]) });
    std::sort(counts.countries.begin(), counts.countries.end(),
        [](const CountryCounts &a, const CountryCounts &b) {
            if (a.ipv4 != b.ipv4)
                return a.ipv4 > b.ipv4;
            return a.name < b.name;
        });
    counts.total = { "total", table.rowCount(), distinct(gathered.ipv4.spans),
        distinct(gathered.ipv6.spans), false };
    return counts;
}

TableCounts allCountryCounts(const Table &table, bool allRows)
{
    return allCountryCounts(table.allRows(), allRows);
}
