#include "check.h"

#include "address_file.h"
#include "country_catalogue.h"
#include "line_format.h"
#include "table_rows.h"
#include "terminal_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace {

// Labels that registries use for "no country": unknown, reserved, anonymous proxies, regions.
constexpr std::array<std::string_view, 8> pseudoCodes
    = { "ZZ", "??", "--", "A1", "A2", "O1", "AP", "EU" };

bool isBlank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view familyName(std::string_view text)
{
    const std::optional<Address> address = parseAddress(text);
    return address && address->family == Family::Ipv6 ? "IPv6" : "IPv4";
}

std::string rowFaultText(RowFault fault, const line_format::Fields &fields)
{
    switch (fault) {
    case RowFault::None:
        break;
    case RowFault::FirstAddress:
        return "first address " + quoted(fields.ip1) + " " + addressProblem(fields.ip1);
    case RowFault::SecondAddress:
        return "second address " + quoted(fields.ip2) + " " + addressProblem(fields.ip2);
    case RowFault::MixedFamilies:
        return "mixed families: " + quoted(fields.ip1) + " is "
            + std::string(familyName(fields.ip1)) + ", " + quoted(fields.ip2) + " is "
            + std::string(familyName(fields.ip2));
    case RowFault::Reversed:
        return "reversed range: " + quoted(fields.ip1) + " is after " + quoted(fields.ip2);
    }
    return {};
}

FindingKind faultKind(RowFault fault)
{
    switch (fault) {
    case RowFault::MixedFamilies:
        return FindingKind::MixedFamilies;
    case RowFault::Reversed:
        return FindingKind::Reversed;
    case RowFault::None:
    case RowFault::FirstAddress:
    case RowFault::SecondAddress:
        break;
    }
    return FindingKind::BadAddress;
}

std::string_view trimmed(std::string_view text)
{
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
}

// The first word of text, up to a space.
std::string_view firstWord(std::string_view text)
{
    return text.substr(0, text.find(' '));
}

// The words for a " - " missing after a field: its first word, which holds a bare "-" when the
// spaces around the dash are what is missing.
std::string missingDashText(std::string_view field, std::string_view part)
{
    const std::string_view word = firstWord(trimmed(part));
    const std::string start = "no \" - \" after the " + std::string(field);
    if (word.find('-') != std::string_view::npos)
        return start + ": " + quoted(word) + " needs a space on each side of \"-\"";
    return start + " " + quoted(word);
}

// Which separator a range line lacks, and where. The loader reads the separators in order, so
// in "1.0.0.0-1.0.0.1 #DE - Germany" it takes the dash after the label for the first one; the
// line's " #" shows that the dash between the addresses is the one missing.
std::string missingSeparatorText(std::string_view line)
{
    const std::size_t hash = line.find(line_format::hash);
    const std::size_t dash = line.find(line_format::dash);
    if (hash != std::string_view::npos && (dash == std::string_view::npos || dash > hash))
        return missingDashText("first address", line.substr(0, hash));
    if (dash == std::string_view::npos)
        return missingDashText("first address", line);
    const std::string_view rest = line.substr(dash + line_format::dash.size());
    if (hash == std::string_view::npos) {
        const std::string_view second = firstWord(trimmed(rest));
        if (second.find('#') != std::string_view::npos)
            return "no \" #\" after the second address: " + quoted(second)
                + " needs a space before \"#\"";
        return "no \" #\" after the second address " + quoted(second);
    }
    return missingDashText("location label", line.substr(hash + line_format::hash.size()));
}

struct UsableRow
{
    std::size_t line;
    const char *begin; // of the line, which the country ends
    Interval interval;
    std::string_view country;

    std::string_view text() const
    {
        return { begin, static_cast<std::size_t>(country.data() + country.size() - begin) };
    }
};

struct Unlisted
{
    std::size_t firstLine = 0;
    std::size_t rows = 0;
};

// The rows by address: family, then first address.
std::vector<std::size_t> addressOrder(const std::vector<UsableRow> &rows)
{
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto byAddress = [&rows](std::size_t a, std::size_t b) {
        const Interval &x = rows[a].interval;
        const Interval &y = rows[b].interval;
        return x.family != y.family ? x.family < y.family : x.first < y.first;
    };
    // Tables are mostly written in address order, and then need no sort.
    if (!std::is_sorted(order.begin(), order.end(), byAddress))
        std::sort(order.begin(), order.end(), byAddress);
    return order;
}

constexpr std::size_t noRow = SIZE_MAX;

// The earliest row of a set, and the earliest of a country other than its: enough to tell the
// earliest row of any country but one. Rows are indexes into the usable rows, in line order.
struct Earliest
{
    std::size_t first = noRow;
    std::uint32_t firstCountry = 0;
    std::size_t second = noRow;
    std::uint32_t secondCountry = 0;

    void add(std::size_t row, std::uint32_t country)
    {
        if (row < first) {
            if (country != firstCountry) {
                second = first;
                secondCountry = firstCountry;
            }
            first = row;
            firstCountry = country;
        } else if (country != firstCountry && row < second) {
            second = row;
            secondCountry = country;
        }
    }
    // Of the two sets together, the earliest of any country but one is among the four rows.
    void add(const Earliest &other)
    {
        if (other.first != noRow)
            add(other.first, other.firstCountry);
        if (other.second != noRow)
            add(other.second, other.secondCountry);
    }
    std::size_t notOf(std::uint32_t country) const
    {
        return first != noRow && firstCountry != country ? first : second;
    }
};

// The rows of one family, by position in the sorted last addresses from the highest down, in a
// Fenwick tree: the earliest rows of those that end at or after an address.
class EndTree final
{
public:
    explicit EndTree(std::vector<Uint128> lasts)
        : m_lasts(std::move(lasts))
        , m_tree(m_lasts.size() + 1)
    { }
    void add(Uint128 last, std::size_t row, std::uint32_t country)
    {
        for (std::size_t i = position(last) + 1; i < m_tree.size(); i += i & (~i + 1))
            m_tree[i].add(row, country);
    }
    Earliest endingFrom(Uint128 address) const
    {
        Earliest found;
        const auto after = std::lower_bound(m_lasts.begin(), m_lasts.end(), address);
        for (auto i = static_cast<std::size_t>(m_lasts.end() - after); i > 0; i -= i & (~i + 1))
            found.add(m_tree[i]);
        return found;
    }

private:
    // Counted from the highest last address down.
    std::size_t position(Uint128 last) const
    {
        return static_cast<std::size_t>(
            m_lasts.end() - std::lower_bound(m_lasts.begin(), m_lasts.end(), last) - 1);
    }

    std::vector<Uint128> m_lasts; // sorted, each once
    std::vector<Earliest> m_tree;
};

// For each row of one family (byFirst, in address order), the earliest row of another country
// that overlaps it, into earliest. Rows overlap a row r when they start at or before r's last
// address and end at or after its first, so the rows are added by their first address while
// the rows are asked by their last: O(n log n) at any shape of overlap.
void findFamilyOverlaps(const std::vector<UsableRow> &rows, std::span<const std::size_t> byFirst,
    const std::vector<std::uint32_t> &countries, std::vector<std::size_t> &earliest)
{
    std::vector<Uint128> lasts;
    lasts.reserve(byFirst.size());
    for (const std::size_t i : byFirst)
        lasts.push_back(rows[i].interval.last);
    std::sort(lasts.begin(), lasts.end());
    lasts.erase(std::unique(lasts.begin(), lasts.end()), lasts.end());
    std::vector<std::size_t> byLast(byFirst.begin(), byFirst.end());
    std::sort(byLast.begin(), byLast.end(), [&rows](std::size_t a, std::size_t b) {
        return rows[a].interval.last < rows[b].interval.last;
    });
    EndTree ends(std::move(lasts));
    std::size_t added = 0;
    for (const std::size_t r : byLast) {
        const Interval &asked = rows[r].interval;
        for (; added < byFirst.size() && rows[byFirst[added]].interval.first <= asked.last; ++added)
            ends.add(rows[byFirst[added]].interval.last, byFirst[added], countries[byFirst[added]]);
        // The earliest overlapping row of another country: a problem when it comes first.
        const std::size_t other = ends.endingFrom(asked.first).notOf(countries[r]);
        if (other < r)
            earliest[r] = other;
    }
}

// The earliest line of another country that each usable row overlaps, if it is earlier.
void findOverlaps(const std::vector<UsableRow> &rows, const std::vector<std::size_t> &order,
    std::vector<Problem> &problems)
{
    std::vector<std::uint32_t> countries(rows.size());
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    for (std::size_t i = 0; i < rows.size(); ++i)
        countries[i] = numbers.try_emplace(rows[i].country, numbers.size()).first->second;
    std::vector<std::size_t> earliest(rows.size(), noRow);
    for (std::size_t from = 0; from < order.size();) {
        std::size_t to = from;
        while (to < order.size()
            && rows[order[to]].interval.family == rows[order[from]].interval.family)
            ++to;
        findFamilyOverlaps(rows, std::span(order).subspan(from, to - from), countries, earliest);
        from = to;
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (earliest[i] != noRow)
            problems.push_back({ rows[i].line, FindingKind::Overlap,
                "overlaps line " + std::to_string(rows[earliest[i]].line) + " ("
                    + terminalText(rows[earliest[i]].country) + ")" });
}

struct NumberedLine
{
    std::string_view text;
    std::size_t number;
};

// Exact duplicates, each naming the first line it repeats. Sorting the lines' hashes keeps a
// large file's lines out of a node-based hash table, which costs a cache miss per line.
void findDuplicates(const std::vector<NumberedLine> &lines, std::vector<Problem> &problems)
{
    std::vector<std::pair<std::size_t, std::size_t>> hashes; // hash, index into lines
    hashes.reserve(lines.size());
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < lines.size(); ++i)
        hashes.emplace_back(hash(lines[i].text), i);
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t group = 0; group < hashes.size();) {
        std::size_t end = group + 1;
        while (end < hashes.size() && hashes[end].first == hashes[group].first)
            ++end;
        for (std::size_t j = group + 1; j < end; ++j) {
            const NumberedLine &later = lines[hashes[j].second];
            for (std::size_t i = group; i < j; ++i) {
                const NumberedLine &earlier = lines[hashes[i].second];
                if (earlier.text == later.text) {
                    problems.push_back({ later.number, FindingKind::Duplicate,
                        "duplicate of line " + std::to_string(earlier.number) });
                    break;
                }
            }
        }
        group = end;
    }
}

// Exact duplicates among the usable rows: equal lines start at the same address, so only rows
// that the address order puts side by side with the same start are compared.
void findUsableDuplicates(const std::vector<UsableRow> &rows, const std::vector<std::size_t> &order,
    std::vector<Problem> &problems)
{
    std::vector<NumberedLine> group;
    for (std::size_t from = 0; from < order.size();) {
        const Interval &start = rows[order[from]].interval;
        std::size_t to = from + 1;
        while (to < order.size() && rows[order[to]].interval.family == start.family
            && rows[order[to]].interval.first == start.first)
            ++to;
        if (to - from > 1) {
            group.clear();
            for (std::size_t i = from; i < to; ++i)
                group.push_back({ rows[order[i]].text(), rows[order[i]].line });
            std::sort(group.begin(), group.end(),
                [](const NumberedLine &a, const NumberedLine &b) { return a.number < b.number; });
            findDuplicates(group, problems);
        }
        from = to;
    }
}

class Checker final
{
public:
    void line(std::string_view text, std::size_t number);
    CheckReport finish(std::size_t lines);

private:
    // Whether the row is usable.
    bool row(const line_format::Fields &fields, std::size_t number);
    void add(std::size_t number, FindingKind kind, std::string message)
    {
        m_problems.push_back({ number, kind, std::move(message) });
    }

    CaptionSet m_captions;
    std::vector<Problem> m_problems;
    std::vector<NumberedLine> m_lines; // every line but blanks, comments and usable rows
    std::vector<UsableRow> m_usable;
    std::unordered_map<std::string_view, Unlisted> m_unlisted;
    std::size_t m_rows = 0;
};

void Checker::line(std::string_view text, std::size_t number)
{
    if (isBlank(text) || text.front() == '#')
        return;
    if (!line_format::isRangeLine(text)) {
        m_lines.push_back({ text, number });
        add(number, FindingKind::Skipped,
            "skipped by the viewer: a range line starts with a digit 1 to 9");
        return;
    }
    const line_format::Split split = line_format::split(text);
    if (split.missing) {
        m_lines.push_back({ text, number });
        add(number, FindingKind::Skipped, missingSeparatorText(text) + "; skipped by the viewer");
        return;
    }
    if (!row(split.fields, number))
        m_lines.push_back({ text, number });
}

bool Checker::row(const line_format::Fields &fields, std::size_t number)
{
    ++m_rows;
    const RowReading reading = readRow(fields.ip1, fields.ip2);
    if (reading.fault == RowFault::None)
        m_usable.push_back({ number, fields.ip1.data(), reading.interval, fields.location1 });
    else
        add(number, faultKind(reading.fault), rowFaultText(reading.fault, fields));
    if (std::find(pseudoCodes.begin(), pseudoCodes.end(), fields.location2) != pseudoCodes.end())
        add(number, FindingKind::PseudoCode,
            "location label " + quoted(fields.location2) + " is a pseudo-code, not a country");
    if (!m_captions.contains(fields.location1)) {
        Unlisted &unlisted = m_unlisted[fields.location1];
        if (unlisted.rows++ == 0)
            unlisted.firstLine = number;
    }
    return reading.fault == RowFault::None;
}

CheckReport Checker::finish(std::size_t lines)
{
    findDuplicates(m_lines, m_problems);
    const std::vector<std::size_t> order = addressOrder(m_usable);
    findUsableDuplicates(m_usable, order, m_problems);
    findOverlaps(m_usable, order, m_problems);
    for (const auto &[name, unlisted] : m_unlisted)
        m_problems.push_back({ unlisted.firstLine, FindingKind::NoButton,
            "no button carries the country " + quoted(name) + " (" + groupedDigits(unlisted.rows)
                + (unlisted.rows == 1 ? " row" : " rows") + " from this line on)" });
    std::stable_sort(m_problems.begin(), m_problems.end(),
        [](const Problem &a, const Problem &b) { return a.line < b.line; });
    return { std::move(m_problems), lines, m_rows };
}

} // namespace

bool isNote(FindingKind kind)
{
    return kind == FindingKind::PseudoCode || kind == FindingKind::NoButton;
}

std::string_view kindName(FindingKind kind)
{
    switch (kind) {
    case FindingKind::Skipped:
        return "skipped";
    case FindingKind::BadAddress:
        return "bad_address";
    case FindingKind::MixedFamilies:
        return "mixed_families";
    case FindingKind::Reversed:
        return "reversed";
    case FindingKind::Duplicate:
        return "duplicate";
    case FindingKind::Overlap:
        return "overlap";
    case FindingKind::PseudoCode:
        return "pseudo_code";
    case FindingKind::NoButton:
        break;
    }
    return "no_button";
}

CheckReport checkAddressText(std::string_view text)
{
    line_format::Lines lines(line_format::withoutByteOrderMark(text));
    Checker checker;
    while (const std::optional<std::string_view> line = lines.next())
        checker.line(*line, lines.number());
    return checker.finish(lines.number());
}
