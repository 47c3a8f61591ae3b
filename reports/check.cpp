#include "check.h"

#include "address_file.h"
#include "country_catalogue.h"
#include "line_format.h"
#include "table_rows.h"
#include "terminal_text.h"
#include "trimmed.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

namespace {

// Labels that registries use for "no country": unknown, reserved, anonymous proxies, regions.
constexpr std::array<std::string_view, 8> pseudoCodes
    = { "ZZ", "??", "--", "A1", "A2", "O1", "AP", "EU" };

// A field is quoted in a message up to this many bytes, so that a huge one cannot flood it.
constexpr std::size_t longestQuoted = 100;

bool isBlankLine(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), isSpaceOrTab);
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
        return "first address " + quoted(fields.ip1, longestQuoted) + " "
            + addressProblem(fields.ip1);
    case RowFault::SecondAddress:
        return "second address " + quoted(fields.ip2, longestQuoted) + " "
            + addressProblem(fields.ip2);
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

// The first position at or after pos where a line of text begins.
std::size_t lineStartFrom(std::string_view text, std::size_t pos)
{
    if (pos == 0)
        return 0;
    for (std::size_t at = pos - 1; at < text.size();) {
        at = text.find_first_of("\r\n", at);
        if (at == std::string_view::npos)
            break;
        const bool crLf = text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
        at += crLf ? 2 : 1;
        if (at >= pos)
            return at;
    }
    return text.size();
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

// A large table's rows fill tens of megabytes, which huge pages fill with fewer faults.
using UsableRows = std::vector<UsableRow, LargeAllocator<UsableRow>>;

// The rows of one grouped note, a pseudo-code label or a name no button carries: its first
// line, its count, and each row's line when each row is asked for.
struct NoteRows
{
    std::size_t firstLine = 0;
    std::size_t rows = 0;
    std::vector<std::size_t> lines;

    void add(std::size_t line, bool eachRow)
    {
        if (rows++ == 0)
            firstLine = line;
        if (eachRow)
            lines.push_back(line);
    }
    // Takes in the rows of a part that follows, whose lines start after offset.
    void append(const NoteRows &part, std::size_t offset)
    {
        if (part.rows == 0)
            return;
        if (rows == 0)
            firstLine = part.firstLine + offset;
        rows += part.rows;
        for (const std::size_t line : part.lines)
            lines.push_back(line + offset);
    }
};

// A usable row's place in address order, with what the finders compare side by side: reading
// rows through their numbers in a table of random order would wait on memory at every step.
struct AddressKey
{
    Uint128 first;
    std::size_t row; // index into the usable rows
    Family family;
};

// The rows by address: family, then first address.
std::vector<AddressKey> addressOrder(const UsableRows &rows)
{
    std::vector<AddressKey> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = { rows[i].interval.first, i, rows[i].interval.family };
    const auto byAddress = [](const AddressKey &a, const AddressKey &b) {
        return a.family != b.family ? a.family < b.family : a.first < b.first;
    };
    // Tables are mostly written in address order, and then need no sort.
    if (!std::is_sorted(order.begin(), order.end(), byAddress))
        std::sort(order.begin(), order.end(), byAddress);
    return order;
}

constexpr std::uint32_t noRow = UINT32_MAX;

// The earliest row of a set, and the earliest of a country other than its: enough to tell the
// earliest row of any country but one. Rows are indexes into the usable rows, in line order.
struct Earliest
{
    std::uint32_t first = noRow;
    std::uint32_t firstCountry = 0;
    std::uint32_t second = noRow;
    std::uint32_t secondCountry = 0;

    void add(std::uint32_t row, std::uint32_t country)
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
    std::uint32_t notOf(std::uint32_t country) const
    {
        return first != noRow && firstCountry != country ? first : second;
    }
};

// A Fenwick tree over places 0 to n - 1: the earliest rows of those added at a place up to one.
class EarliestTree final
{
public:
    explicit EarliestTree(std::size_t places)
        : m_tree(places + 1)
    { }
    void add(std::size_t place, std::uint32_t row, std::uint32_t country)
    {
        for (std::size_t i = place + 1; i < m_tree.size(); i += i & (~i + 1))
            m_tree[i].add(row, country);
    }
    // Of the rows added at places below end.
    Earliest below(std::size_t end) const
    {
        Earliest found;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1))
            found.add(m_tree[i]);
        return found;
    }

private:
    std::vector<Earliest> m_tree;
};

// A row of one family as the check asks it: in the order of the last addresses.
struct End
{
    Uint128 last;
    std::uint32_t at; // where the row stands in the family's address order
    std::uint32_t row;
    std::uint32_t country;
};

// For each row of one family, the earliest row of another country that overlaps it, into
// earliest. byFirst is the family's address order, ends its rows. Rows overlap a row r when
// they start at or before r's last address and end at or after its first, so the rows are asked
// in the order of their last address, with every row that starts by then added at its place
// among the last addresses from the highest down: the rows that end at or after r's first
// address come first there. O(n log n) at any shape of overlap; every array is read in order
// or written through an index once, since a table in random order would otherwise wait on
// memory at every step.
void findFamilyOverlaps(std::span<const AddressKey> byFirst, std::vector<End> &ends,
    std::vector<std::uint32_t> &earliest)
{
    const std::size_t n = byFirst.size();
    std::sort(ends.begin(), ends.end(), [](const End &a, const End &b) { return a.last < b.last; });
    // place[k], country[k]: where byFirst[k] stands among the last addresses from the highest
    // down, and its country; endsFrom[k]: how many rows end at or after byFirst[k]'s first
    // address. The first addresses rise with k, so one walk through the ends finds them all.
    std::vector<std::uint32_t> place(n);
    std::vector<std::uint32_t> country(n);
    for (std::size_t j = 0; j < n; ++j) {
        place[ends[j].at] = static_cast<std::uint32_t>(n - 1 - j);
        country[ends[j].at] = ends[j].country;
    }
    std::vector<std::uint32_t> endsFrom(n);
    for (std::size_t k = 0, j = 0; k < n; ++k) {
        while (j < n && ends[j].last < byFirst[k].first)
            ++j;
        endsFrom[k] = static_cast<std::uint32_t>(n - j);
    }
    EarliestTree tree(n);
    std::size_t added = 0;
    for (const End &asked : ends) {
        for (; added < n && byFirst[added].first <= asked.last; ++added)
            tree.add(place[added], static_cast<std::uint32_t>(byFirst[added].row), country[added]);
        // The earliest overlapping row of another country: a problem when it comes first.
        const std::uint32_t other = tree.below(endsFrom[asked.at]).notOf(asked.country);
        if (other < asked.row)
            earliest[asked.row] = other;
    }
}

// The same answer as findFamilyOverlaps by a sweep in address order that keeps the rows still
// open at each start: one pass for a table with few rows open at once, as real tables are,
// where the tree's sorts would take most of a check's time. Gives up, false, once the open rows
// it has looked at pass a budget linear in the rows, as nested rows would make it quadratic.
bool sweepFamilyOverlaps(const UsableRows &rows, std::span<const AddressKey> byFirst,
    std::vector<std::uint32_t> &earliest)
{
    std::size_t budget = 8 * byFirst.size() + 64;
    std::vector<std::size_t> open;
    for (const AddressKey &key : byFirst) {
        const std::size_t j = key.row;
        if (open.size() > budget)
            return false;
        budget -= open.size();
        std::erase_if(open, [&](std::size_t i) { return rows[i].interval.last < key.first; });
        if (open.size() > budget)
            return false;
        budget -= open.size();
        for (const std::size_t i : open) {
            if (rows[i].country == rows[j].country)
                continue;
            // Rows are in line order: the later row is the one with the problem.
            const std::size_t later = std::max(i, j);
            earliest[later] = std::min(earliest[later], static_cast<std::uint32_t>(std::min(i, j)));
        }
        open.push_back(j);
    }
    return true;
}

// Finds the overlaps of one family by the tree, at any shape of overlap.
class OverlapTree final
{
public:
    OverlapTree(const UsableRows &rows, const std::vector<AddressKey> &order)
        : m_rows(rows)
        , m_countries(rows.size())
        , m_position(rows.size())
    {
        std::unordered_map<std::string_view, std::uint32_t> numbers;
        for (std::size_t i = 0; i < rows.size(); ++i)
            m_countries[i]
                = numbers.try_emplace(rows[i].country, static_cast<std::uint32_t>(numbers.size()))
                      .first->second;
        for (std::size_t k = 0; k < order.size(); ++k)
            m_position[order[k].row] = static_cast<std::uint32_t>(k);
    }

    // The family's rows stand at [from, from + byFirst.size()) of the address order.
    void find(
        std::span<const AddressKey> byFirst, std::size_t from, std::vector<std::uint32_t> &earliest)
    {
        const Family family = byFirst.front().family;
        std::vector<End> ends;
        ends.reserve(byFirst.size());
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].interval.family == family)
                ends.push_back(
                    { m_rows[i].interval.last, static_cast<std::uint32_t>(m_position[i] - from),
                        static_cast<std::uint32_t>(i), m_countries[i] });
        findFamilyOverlaps(byFirst, ends, earliest);
    }

private:
    const UsableRows &m_rows;
    std::vector<std::uint32_t> m_countries;
    std::vector<std::uint32_t> m_position; // in the address order
};

// The earliest line of another country that each usable row overlaps, if it is earlier.
void findOverlaps(
    const UsableRows &rows, const std::vector<AddressKey> &order, std::vector<Problem> &problems)
{
    std::vector<std::uint32_t> earliest(rows.size(), noRow);
    std::unique_ptr<OverlapTree> tree; // made only when a family needs it
    for (std::size_t from = 0; from < order.size();) {
        std::size_t to = from;
        while (to < order.size() && order[to].family == order[from].family)
            ++to;
        const std::span<const AddressKey> family = std::span(order).subspan(from, to - from);
        if (!sweepFamilyOverlaps(rows, family, earliest)) {
            for (const AddressKey &key : family)
                earliest[key.row] = noRow;
            if (!tree)
                tree = std::make_unique<OverlapTree>(rows, order);
            tree->find(family, from, earliest);
        }
        from = to;
    }
    // Each country's name made safe once: a table that overlaps everywhere has a problem a row.
    std::unordered_map<std::string_view, std::string> shown;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (earliest[i] == noRow)
            continue;
        std::string &name = shown[rows[earliest[i]].country];
        if (name.empty())
            name = "(" + terminalText(rows[earliest[i]].country) + ")";
        std::string message = "overlaps line ";
        message.append(std::to_string(rows[earliest[i]].line)).append(" ").append(name);
        problems.push_back({ rows[i].line, FindingKind::Overlap, std::move(message) });
    }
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
void findUsableDuplicates(
    const UsableRows &rows, const std::vector<AddressKey> &order, std::vector<Problem> &problems)
{
    std::vector<NumberedLine> group;
    for (std::size_t from = 0; from < order.size();) {
        const AddressKey &start = order[from];
        std::size_t to = from + 1;
        while (
            to < order.size() && order[to].family == start.family && order[to].first == start.first)
            ++to;
        if (to - from > 1) {
            group.clear();
            for (std::size_t i = from; i < to; ++i)
                group.push_back({ rows[order[i].row].text(), rows[order[i].row].line });
            std::sort(group.begin(), group.end(),
                [](const NumberedLine &a, const NumberedLine &b) { return a.number < b.number; });
            findDuplicates(group, problems);
        }
        from = to;
    }
}

// Reads lines and gathers what they show; one Checker reads each part of a large text, then
// one takes in the others' findings and finishes with the look across all the rows.
class Checker final
{
public:
    explicit Checker(bool eachRow = false)
        : m_eachRow(eachRow)
    { }
    // Reads every line of a text that begins at the start of a line, numbered from 1.
    void read(std::string_view text);
    // Makes room for the findings of all the parts, so that taking them in copies each once.
    void reserve(std::span<const Checker> parts);
    // Takes in the findings of the part that follows the lines read so far.
    void append(Checker &&part);
    CheckReport finish();

private:
    // Whether the row is usable.
    bool row(const line_format::Fields &fields, std::size_t number);
    void add(std::size_t number, FindingKind kind, std::string message)
    {
        m_problems.push_back({ number, kind, std::move(message) });
    }
    // The note of a group and, when each row is asked for, one finding for each of its rows.
    void addNote(const NoteRows &rows, FindingKind kind, std::string message,
        const std::string &rowMessage, std::vector<Problem> &eachRow);

    bool m_eachRow;
    CaptionSet m_captions;
    std::vector<Problem> m_problems;
    std::vector<NumberedLine> m_lines; // every line but blanks, comments and usable rows
    UsableRows m_usable;
    std::array<NoteRows, pseudoCodes.size()> m_pseudoCodes; // in the order of pseudoCodes
    std::unordered_map<std::string_view, NoteRows> m_unlisted;
    std::size_t m_rows = 0;
    std::size_t m_lineCount = 0;

    void readLine(std::string_view text, std::size_t number);
};

void Checker::read(std::string_view text)
{
    // Room for the densest text: untouched pages cost address space only, and growing would
    // touch every page twice.
    constexpr std::size_t shortestRow = 1 + 3 + 2 + 3 + 1;
    m_usable.reserve(text.size() / shortestRow + 1);
    line_format::Lines lines(text);
    while (const std::optional<std::string_view> line = lines.next())
        readLine(*line, lines.number());
    m_lineCount = lines.number();
}

void Checker::reserve(std::span<const Checker> parts)
{
    std::size_t problems = 0, lines = 0, usable = 0;
    for (const Checker &part : parts) {
        problems += part.m_problems.size();
        lines += part.m_lines.size();
        usable += part.m_usable.size();
    }
    m_problems.reserve(problems);
    m_lines.reserve(lines);
    m_usable.reserve(usable);
}

void Checker::append(Checker &&part)
{
    const std::size_t offset = m_lineCount;
    for (Problem &problem : part.m_problems) {
        problem.line += offset;
        m_problems.push_back(std::move(problem));
    }
    for (NumberedLine &line : part.m_lines) {
        line.number += offset;
        m_lines.push_back(line);
    }
    for (UsableRow &row : part.m_usable) {
        row.line += offset;
        m_usable.push_back(row);
    }
    for (std::size_t i = 0; i < m_pseudoCodes.size(); ++i)
        m_pseudoCodes[i].append(part.m_pseudoCodes[i], offset);
    for (const auto &[name, unlisted] : part.m_unlisted)
        m_unlisted[name].append(unlisted, offset);
    m_rows += part.m_rows;
    m_lineCount += part.m_lineCount;
}

void Checker::readLine(std::string_view text, std::size_t number)
{
    if (isBlankLine(text) || text.front() == '#')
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
        add(number, FindingKind::Skipped,
            std::string(describe(skipReason(text))) + "; skipped by the viewer");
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
    if (const auto code = std::find(pseudoCodes.begin(), pseudoCodes.end(), fields.location2);
        code != pseudoCodes.end())
        m_pseudoCodes[static_cast<std::size_t>(code - pseudoCodes.begin())].add(number, m_eachRow);
    if (!m_captions.contains(fields.location1))
        m_unlisted[fields.location1].add(number, m_eachRow);
    return reading.fault == RowFault::None;
}

CheckReport Checker::finish()
{
    findDuplicates(m_lines, m_problems);
    const std::vector<AddressKey> order = addressOrder(m_usable);
    findUsableDuplicates(m_usable, order, m_problems);
    findOverlaps(m_usable, order, m_problems);
    std::vector<Problem> eachRow;
    for (std::size_t i = 0; i < pseudoCodes.size(); ++i) {
        const NoteRows &rows = m_pseudoCodes[i];
        if (rows.rows == 0)
            continue;
        const std::string label = quoted(pseudoCodes[i]);
        addNote(rows, FindingKind::PseudoCode,
            groupedDigits(rows.rows) + (rows.rows == 1 ? " row has" : " rows have")
                + " the pseudo-code label " + label + " (not a country)",
            "location label " + label + " is a pseudo-code, not a country", eachRow);
    }
    for (const auto &[name, rows] : m_unlisted) {
        const std::string shown = quoted(name, longestQuoted);
        addNote(rows, FindingKind::NoButton,
            "no button carries the country " + shown + " (" + groupedDigits(rows.rows)
                + (rows.rows == 1 ? " row" : " rows") + " from this line on)",
            "no button carries the country " + shown, eachRow);
    }
    m_problems.insert(m_problems.end(), std::make_move_iterator(eachRow.begin()),
        std::make_move_iterator(eachRow.end()));
    // A note comes before the rows it stands for, the first of which is on its line.
    std::stable_sort(m_problems.begin(), m_problems.end(), [](const Problem &a, const Problem &b) {
        return a.line != b.line ? a.line < b.line : a.noteLine == 0 && b.noteLine != 0;
    });
    return { std::move(m_problems), m_lineCount, m_rows };
}

void Checker::addNote(const NoteRows &rows, FindingKind kind, std::string message,
    const std::string &rowMessage, std::vector<Problem> &eachRow)
{
    m_problems.push_back({ rows.firstLine, kind, std::move(message), rows.rows });
    for (const std::size_t line : rows.lines)
        eachRow.push_back({ line, kind, rowMessage, 1, rows.firstLine });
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

CheckReport checkAddressText(std::string_view text, std::size_t partBytes, bool eachRow)
{
    const std::string_view body = line_format::withoutByteOrderMark(text);
    // Reading the lines is most of a check's time; a large text is read in parts at once.
    // The parts' bounds are found first, each from the one before, so that a text of one huge
    // line is searched for line ends once and not once for every part.
    std::vector<std::size_t> bounds { 0 };
    while (bounds.back() < body.size())
        bounds.push_back(lineStartFrom(body, std::min(body.size(), bounds.back() + partBytes)));
    std::vector<Checker> parts = readInParts<Checker>(
        std::max<std::size_t>(1, bounds.size() - 1),
        [&body, &bounds, eachRow](std::size_t part, std::size_t) {
            Checker checker(eachRow);
            if (part + 1 < bounds.size())
                checker.read(body.substr(bounds[part], bounds[part + 1] - bounds[part]));
            return checker;
        },
        1);
    Checker whole(eachRow);
    whole.reserve(parts);
    for (Checker &part : parts)
        whole.append(std::move(part));
    return whole.finish();
}
