#include "export.h"

#include "address_file.h"
#include "answer_pieces.h"

#include "cidr.h"
#include "firewall_sets.h"
#include "table_rows.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace {

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool wanted(Family family, ExportFamilies families)
{
    if (families == ExportFamilies::Both)
        return true;
    return (family == Family::Ipv4) == (families == ExportFamilies::Ipv4);
}

std::vector<Block> familyBlocks(const std::vector<Block> &blocks, Family family)
{
    std::vector<Block> chosen;
    std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(chosen),
        [family](const Block &block) { return block.first.family == family; });
    return chosen;
}

void appendBlockLine(std::string &text, const Block &block)
{
    appendAddress(text, block.first);
    // Written in place: a list has a line for each block, and a string of its own for each
    // prefix cost more than its digits.
    char line[16] = { '/' };
    char *const end = std::to_chars(line + 1, line + sizeof line - 1, block.prefix).ptr;
    *end = '\n';
    text.append(line, end + 1);
}

// The blocks of the joined intervals, written as they are cut: a large list is never held
// twice, as blocks and as text.
std::string listText(const std::vector<Interval> &merged)
{
    // Room for the longest line, "ffff:...:ffff/128", of each block: pages that are never filled
    // cost nothing, and growing would copy.
    constexpr std::size_t longestLine = 8 * 5 + 4 + 1;
    std::size_t count = 0;
    for (const Interval &interval : merged)
        count += blockCount(interval);
    std::string text;
    text.reserve(count * longestLine);
    std::vector<Block> blocks;
    for (const Interval &interval : merged) {
        blocks.clear();
        appendBlocks(interval, blocks);
        for (const Block &block : blocks)
            appendBlockLine(text, block);
    }
    return text;
}

std::string_view suffixOf(Family family)
{
    return family == Family::Ipv4 ? "_v4" : "_v6";
}

std::vector<Family> familiesOf(ExportFamilies families)
{
    switch (families) {
    case ExportFamilies::Ipv4:
        return { Family::Ipv4 };
    case ExportFamilies::Ipv6:
        return { Family::Ipv6 };
    case ExportFamilies::Both:
        break;
    }
    return { Family::Ipv4, Family::Ipv6 };
}

// Loaded again, the file replaces what its sets hold instead of adding to it.
std::string nftablesText(
    const std::vector<Block> &blocks, std::string_view name, ExportFamilies families)
{
    std::string text;
    for (const Family family : familiesOf(families)) {
        const NftSetPlace place { "inet", std::string(name),
            std::string(name).append(suffixOf(family)) };
        text.append(nftablesReplacement(place, family, familyBlocks(blocks, family)));
    }
    return text;
}

std::string ipsetText(
    const std::vector<Block> &blocks, std::string_view name, ExportFamilies families)
{
    std::string text;
    for (const Family family : familiesOf(families)) {
        const std::string set = std::string(name).append(suffixOf(family));
        text.append(ipsetReplacement(set, family, familyBlocks(blocks, family), true));
    }
    return text;
}

// FNV-1a: a short, stable mark of a name's bytes.
std::uint32_t nameHash(std::string_view bytes)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// Lower-case letters and digits, with one _ for each run of anything else.
std::string nameStem(std::string_view country)
{
    std::string stem;
    for (const char c : country) {
        if (isLetter(c) || isDigit(c))
            stem.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        else if (!stem.empty() && stem.back() != '_')
            stem.push_back('_');
    }
    while (!stem.empty() && stem.back() == '_')
        stem.pop_back();
    return stem;
}

// Whether the stem tells the country apart from every other one: only case and runs of ASCII
// punctuation or spaces were folded, nothing was cut and nothing is an nft keyword.
bool stemIsFaithful(std::string_view country, std::string_view stem)
{
    const bool ascii = std::all_of(country.begin(), country.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    return ascii && !stem.empty() && isLetter(stem.front()) && stem.size() <= maxSetName
        && !isNftKeyword(stem);
}

// Whether name gives the same faithful stem: it is printable ASCII, and its letters and digits
// folded to lower case, with one _ for each run of anything else between them, are the stem.
bool foldsTo(std::string_view name, std::string_view stem)
{
    std::size_t at = 0;
    bool gap = false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return false;
        if (!isLetter(c) && !isDigit(c)) {
            gap = at > 0;
            continue;
        }
        if (gap && (at >= stem.size() || stem[at++] != '_'))
            return false;
        gap = false;
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (at >= stem.size() || stem[at++] != lower)
            return false;
    }
    return at == stem.size();
}

// Whether a field of a row is another country whose set would have the country's name.
bool sharesName(std::string_view field, std::string_view country, std::string_view stem)
{
    return field != country && foldsTo(field, stem);
}

// The stem that country's sets are named by, when it is the whole name; empty when the name
// ends in a hash anyway, which no other country shares.
std::string plainStem(std::string_view country)
{
    std::string stem = nameStem(country);
    return stemIsFaithful(country, stem) ? stem : std::string();
}

bool tableSharesName(const RangeTable &table, std::string_view country)
{
    const std::string stem = plainStem(country);
    if (stem.empty())
        return false;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        if (sharesName(table.location1(row), country, stem)
            || sharesName(table.location2(row), country, stem))
            return true;
    return false;
}

// The same for every row of the table: every line is read, on several threads, since a name that
// folds alike need not hold the country's bytes.
bool linesShareName(const Table &table, std::string_view country)
{
    const std::string stem = plainStem(country);
    if (stem.empty())
        return false;
    const std::vector<std::string_view> parts = table.textInParts();
    const std::vector<char> shared = readInParts<char>(
        parts.size(),
        [&](std::size_t part, std::size_t) {
            bool found = false;
            visitAddressRows(parts[part], 1, [&](const RangeRow &fields, std::size_t) {
                found = found || sharesName(fields.location1, country, stem)
                    || sharesName(fields.location2, country, stem);
            });
            return static_cast<char>(found);
        },
        1);
    return std::find(shared.begin(), shared.end(), char { 1 }) != shared.end();
}

} // namespace

CountryIntervals countryIntervals(
    const RangeTable &table, const std::vector<std::string> &countries, ExportFamilies families)
{
    std::vector<bool> seen(countries.size(), false);
    CountryIntervals matched;
    // Pages that are never filled cost nothing; growing would copy.
    matched.intervals.reserve(table.rowCount());
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        bool hit = false;
        for (std::size_t i = 0; i < countries.size(); ++i) {
            const std::string &country = countries[i];
            if (table.location1(row) == country || table.location2(row) == country)
                hit = seen[i] = true;
        }
        if (!hit)
            continue;
        const std::optional<Interval> interval = usableInterval(table, row);
        if (interval && wanted(interval->family, families))
            matched.intervals.push_back(*interval);
    }
    for (std::size_t i = 0; i < countries.size(); ++i)
        if (!seen[i])
            matched.unmatched.push_back(countries[i]);
    return matched;
}

namespace {

// Whether a usable row that matches none of the countries shares an address with merged, the
// merged rows that do.
bool othersMeet(
    const RangeTable &table, const std::vector<bool> &matches, const std::vector<Interval> &merged)
{
    if (merged.empty())
        return false;
    const auto before = [](const Interval &a, const Interval &b) {
        return a.family != b.family ? a.family < b.family : a.last < b.first;
    };
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (matches[row])
            continue;
        const std::optional<Interval> interval = usableInterval(table, row);
        if (!interval)
            continue;
        // The first merged interval that does not end before this row starts.
        const auto at = std::lower_bound(merged.begin(), merged.end(), *interval, before);
        if (at != merged.end() && at->family == interval->family && at->first <= interval->last)
            return true;
    }
    return false;
}

} // namespace

CountryIntervals oneAnswerIntervals(
    const RangeTable &table, const std::vector<std::string> &countries, ExportFamilies families)
{
    std::vector<bool> seen(countries.size(), false);
    std::vector<bool> matches(table.rowCount(), false);
    bool any = false;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        for (std::size_t i = 0; i < countries.size(); ++i)
            if (table.location1(row) == countries[i] || table.location2(row) == countries[i])
                any = matches[row] = seen[i] = true;
    CountryIntervals matched;
    std::vector<Interval> own;
    for (std::size_t row = 0; any && row < table.rowCount(); ++row) {
        const std::optional<Interval> interval
            = matches[row] ? usableInterval(table, row) : std::nullopt;
        if (interval && wanted(interval->family, families))
            own.push_back(*interval);
    }
    own = mergeIntervals(std::move(own));
    // Where no row of another country meets the countries' rows, each of their addresses is
    // answered by one of them: their union is the answer, and the table need not be cut into its
    // pieces, which costs several times as much as the union on a large table.
    if (!othersMeet(table, matches, own)) {
        matched.intervals = std::move(own);
    } else {
        for (const AnswerPiece &piece : answerPieces(table))
            if (matches[piece.row] && wanted(piece.interval.family, families))
                matched.intervals.push_back(piece.interval);
        matched.intervals = mergeIntervals(std::move(matched.intervals));
    }
    for (std::size_t i = 0; i < countries.size(); ++i)
        if (!seen[i])
            matched.unmatched.push_back(countries[i]);
    return matched;
}

namespace {

bool endsBefore(const Interval &a, const Interval &b)
{
    return a.family != b.family ? a.family < b.family : a.last < b.first;
}

} // namespace

std::vector<Interval> subtractIntervals(
    const std::vector<Interval> &merged, const std::vector<Interval> &taken)
{
    if (taken.empty())
        return merged;
    std::vector<Interval> left;
    left.reserve(merged.size());
    std::size_t t = 0;
    for (Interval rest : merged) {
        while (t < taken.size() && endsBefore(taken[t], rest))
            ++t;
        bool gone = false;
        // Each taken interval that meets rest cuts off its front; what lies before it stays.
        for (std::size_t u = t; u < taken.size() && !endsBefore(rest, taken[u]); ++u) {
            const Interval &cut = taken[u];
            if (cut.first > rest.first)
                left.push_back({ rest.family, rest.first, cut.first - 1 });
            if (cut.last >= rest.last) {
                gone = true;
                break;
            }
            rest.first = cut.last + 1;
        }
        if (!gone)
            left.push_back(rest);
    }
    return left;
}

namespace {

// The rows of one part of a text: the intervals they match, merged, and for a list their lines.
struct MatchedPart
{
    CountryIntervals matched;
    std::string list;
};

MatchedPart matchedPart(const RangeTable &rows, const ExportOptions &options)
{
    MatchedPart part { countryIntervals(rows, options.countries, options.families), {} };
    part.matched.intervals = subtractIntervals(
        mergeIntervals(std::move(part.matched.intervals)), options.answeredElsewhere);
    if (options.format == ExportFormat::List)
        part.list = listText(part.matched.intervals);
    return part;
}

// The countries that no part matches.
std::vector<std::string> unmatchedIn(
    const std::vector<MatchedPart> &parts, const std::vector<std::string> &countries)
{
    std::vector<std::string> unmatched;
    for (const std::string &country : countries) {
        const bool matched = std::any_of(parts.begin(), parts.end(), [&](const MatchedPart &part) {
            const std::vector<std::string> &missing = part.matched.unmatched;
            return std::find(missing.begin(), missing.end(), country) == missing.end();
        });
        if (!matched)
            unmatched.push_back(country);
    }
    return unmatched;
}

// Whether mergeIntervals puts b after a and leaves them apart.
bool apartAfter(const Interval &a, const Interval &b)
{
    if (a.family != b.family)
        return a.family < b.family;
    return b.first != 0 && b.first - 1 > a.last;
}

// Whether each part's merged intervals lie after and apart from all those before them, as they
// do for a table in address order: then the parts' lists, one after another, are the list of
// all their intervals.
bool inOrderApart(const std::vector<MatchedPart> &parts)
{
    const Interval *last = nullptr;
    for (const MatchedPart &part : parts) {
        const std::vector<Interval> &intervals = part.matched.intervals;
        if (intervals.empty())
            continue;
        if (last && !apartAfter(*last, intervals.front()))
            return false;
        last = &intervals.back();
    }
    return true;
}

std::string joinedLists(std::vector<MatchedPart> &parts)
{
    std::size_t size = 0;
    for (const MatchedPart &part : parts)
        size += part.list.size();
    std::string list;
    list.reserve(size);
    for (MatchedPart &part : parts) {
        list.append(part.list);
        std::string().swap(part.list); // a large list is held about once
    }
    return list;
}

std::vector<Interval> joinedIntervals(const std::vector<MatchedPart> &parts)
{
    std::size_t count = 0;
    for (const MatchedPart &part : parts)
        count += part.matched.intervals.size();
    std::vector<Interval> intervals;
    intervals.reserve(count);
    for (const MatchedPart &part : parts)
        intervals.insert(
            intervals.end(), part.matched.intervals.begin(), part.matched.intervals.end());
    return intervals;
}

// nameShared: whether another country of the table gives the first country's set name, asked
// only when the sets are named from it.
ExportResult exportMatched(CountryIntervals matched, const ExportOptions &options,
    const std::function<bool(std::string_view)> &nameShared)
{
    if (!matched.unmatched.empty())
        return { {}, std::move(matched.unmatched) };
    if (options.format == ExportFormat::List) {
        std::string list = listText(mergeIntervals(std::move(matched.intervals)));
        const bool empty = list.empty();
        return { std::move(list), {}, empty };
    }
    const std::vector<Block> blocks = cidrBlocks(std::move(matched.intervals));
    std::string name = options.name;
    if (name.empty() && !options.countries.empty()) {
        const std::string &country = options.countries.front();
        name = setNameFor(country, nameShared(country));
    }
    if (options.format == ExportFormat::Nftables)
        return { nftablesText(blocks, name, options.families), {}, blocks.empty() };
    return { ipsetText(blocks, name, options.families), {}, blocks.empty() };
}

} // namespace

ExportResult exportCountries(const RangeTable &table, const ExportOptions &options)
{
    CountryIntervals matched = options.allRows
        ? countryIntervals(table, options.countries, options.families)
        : oneAnswerIntervals(table, options.countries, options.families);
    return exportMatched(std::move(matched), options,
        [&table](std::string_view country) { return tableSharesName(table, country); });
}

ExportResult exportCountries(const Table &table, const ExportOptions &options)
{
    // Every row whose name or label equals a country holds the country's bytes, so these rows
    // give what the whole table gives, in the same order. Each part of them is matched, merged
    // and, for a list, written on a thread of its own, so that once the parts are read only the
    // joining is left.
    std::vector<MatchedPart> parts
        = table.rowsContainingBytesInParts<MatchedPart>(options.countries,
            [&options](const RangeTable &rows) { return matchedPart(rows, options); });
    std::vector<std::string> unmatched = unmatchedIn(parts, options.countries);
    if (!unmatched.empty())
        return { {}, std::move(unmatched) };
    if (options.format == ExportFormat::List && inOrderApart(parts)) {
        std::string list = joinedLists(parts);
        const bool empty = list.empty();
        return { std::move(list), {}, empty };
    }
    return exportMatched({ joinedIntervals(parts), {} }, options,
        [&table](std::string_view country) { return linesShareName(table, country); });
}

std::string setNameFor(std::string_view country, bool shared)
{
    std::string stem = nameStem(country);
    if (!shared && stemIsFaithful(country, stem))
        return stem;
    // Anything else keeps a readable start and adds the hash of the whole name, so that two
    // names that fold to the same letters (Japan's and China's in their own scripts, two long
    // names cut at the same place, "TH" and "th", "United States" beside "united states" in one
    // table) still get two sets.
    if (stem.empty() || !isLetter(stem.front()))
        stem.insert(0, "c_");
    constexpr std::size_t hashDigits = 8;
    stem.resize(std::min(stem.size(), maxSetName - hashDigits - 1));
    while (stem.back() == '_')
        stem.pop_back();
    char hex[hashDigits + 1];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(nameHash(country)));
    return stem.append("_").append(hex);
}

bool isSetName(std::string_view name)
{
    if (name.empty() || name.size() > maxSetName || !isLetter(name.front()) || isNftKeyword(name))
        return false;
    return std::all_of(
        name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}
