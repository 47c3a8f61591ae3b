#include "table_diff.h"

#include "answer_pieces.h"
#include "table_rows.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <type_traits>
#include <unordered_set>

std::uint32_t CountryNames::number(std::string_view name)
{
    const auto found = m_numbers.find(std::string(name));
    if (found != m_numbers.end())
        return found->second;
    const auto number = static_cast<std::uint32_t>(m_names.size());
    m_names.emplace_back(name);
    m_numbers.emplace(m_names.back(), number);
    return number;
}

namespace {

// Which asked country each row's name or label is, row by row.
class Asked
{
public:
    explicit Asked(const std::vector<std::string> &countries)
        : m_countries(countries.begin(), countries.end())
        , m_matched(countries.size())
        , m_list(countries)
    { }

    bool chosen(std::string_view name, std::string_view label)
    {
        if (m_list.empty())
            return true;
        const bool byName = m_countries.contains(name);
        const bool byLabel = m_countries.contains(label);
        if (!byName && !byLabel)
            return false;
        for (std::size_t i = 0; i < m_list.size(); ++i)
            if (m_list[i] == name || m_list[i] == label)
                m_matched[i] = true;
        return true;
    }
    std::vector<bool> matched() const { return m_matched; }

private:
    std::unordered_set<std::string_view> m_countries;
    std::vector<bool> m_matched;
    const std::vector<std::string> &m_list;
};

template<typename Value>
void appendAnswer(std::vector<TableAnswers::Answer<Value>> &answers, Value first, Value last,
    std::uint32_t country, bool chosen)
{
    // Rows of one country that answer side by side make one answer: the diff asks about names.
    if (!answers.empty()) {
        TableAnswers::Answer<Value> &back = answers.back();
        if (back.country == country && back.chosen == chosen && back.last + 1 == first) {
            back.last = last;
            return;
        }
    }
    answers.push_back({ first, last, country, chosen });
}

} // namespace

namespace {

// The usable rows of one family in as few bytes as the family needs: an IPv4 row in 12 rather
// than the 56 that answerPieces takes, which it gets a group at a time.
template<typename Value> struct CompactRow
{
    Value first;
    Value last;
    std::uint32_t row;
};

struct UsableRows
{
    std::vector<CompactRow<std::uint32_t>> ipv4;
    std::vector<CompactRow<Uint128>> ipv6;

    template<typename Value> std::vector<CompactRow<Value>> &of()
    {
        if constexpr (std::is_same_v<Value, std::uint32_t>)
            return ipv4;
        else
            return ipv6;
    }
    template<typename Value> const std::vector<CompactRow<Value>> &of() const
    {
        return const_cast<UsableRows *>(this)->of<Value>();
    }
};

// What one part of a table's rows says, read apart from the other parts on its own thread: its
// usable rows by family, and each row's country and choice, the names numbered within the part.
struct PartRows
{
    UsableRows usable;
    std::vector<std::string_view> names; // in order of first row
    std::vector<std::uint32_t> nameOf; // by row of the part
    std::vector<std::size_t> nameRows; // by name of the part
    std::vector<bool> chosen; // by row of the part
    std::vector<bool> matched; // by asked country
};

PartRows readPart(const RangeTable &table, const std::vector<std::string> &countries,
    std::size_t from, std::size_t to)
{
    PartRows part;
    // Pages that are never filled cost nothing; growing would copy.
    part.usable.ipv4.reserve(to - from);
    part.usable.ipv6.reserve(to - from);
    part.nameOf.reserve(to - from);
    part.chosen.reserve(to - from);
    Asked asked(countries);
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    for (std::size_t row = from; row < to; ++row) {
        const std::string_view name = table.location1(row);
        const auto [at, added]
            = numbers.emplace(name, static_cast<std::uint32_t>(part.names.size()));
        if (added) {
            part.names.push_back(name);
            part.nameRows.push_back(0);
        }
        ++part.nameRows[at->second];
        part.nameOf.push_back(at->second);
        part.chosen.push_back(asked.chosen(name, table.location2(row)));
        if (const std::optional<Interval> in = usableInterval(table, row)) {
            const auto number = static_cast<std::uint32_t>(row);
            if (in->family == Family::Ipv4)
                part.usable.ipv4.push_back({ static_cast<std::uint32_t>(in->first),
                    static_cast<std::uint32_t>(in->last), number });
            else
                part.usable.ipv6.push_back({ in->first, in->last, number });
        }
    }
    part.matched = asked.matched();
    return part;
}

// A table's rows read: its parts, and each row's country number in the names of the diff.
struct ReadRows
{
    std::vector<PartRows> parts;
    std::vector<std::uint32_t> countryOf; // by row
    std::vector<bool> chosen; // by row
};

ReadRows readRows(const RangeTable &table, CountryNames &names,
    const std::vector<std::string> &countries, TableAnswers &answers)
{
    ReadRows read;
    read.parts = readInParts<PartRows>(table.rowCount(),
        [&](std::size_t from, std::size_t to) { return readPart(table, countries, from, to); });
    answers.rowCount = table.rowCount();
    answers.matched.assign(countries.size(), false);
    read.countryOf.reserve(table.rowCount());
    read.chosen.reserve(table.rowCount());
    for (PartRows &part : read.parts) {
        std::vector<std::uint32_t> number(part.names.size());
        for (std::size_t n = 0; n < part.names.size(); ++n) {
            number[n] = names.number(part.names[n]);
            if (answers.rows.size() <= number[n])
                answers.rows.resize(number[n] + 1);
            answers.rows[number[n]] += part.nameRows[n];
        }
        for (const std::uint32_t name : part.nameOf)
            read.countryOf.push_back(number[name]);
        read.chosen.insert(read.chosen.end(), part.chosen.begin(), part.chosen.end());
        for (std::size_t i = 0; i < countries.size(); ++i)
            answers.matched[i] = answers.matched[i] || part.matched[i];
        // What points into the table goes: the table may go before the pieces are made.
        part.names = {};
        part.nameOf = {};
        part.chosen = {};
    }
    return read;
}

// A run of one part's rows of one family.
struct Slice
{
    std::size_t part;
    std::size_t from;
    std::size_t to;
};

// Rows that no row outside reaches across: a group's pieces are the pieces of the whole table that
// lie in its addresses, so groups can be made apart.
using Group = std::vector<Slice>;

// About this many rows make a group: small enough that what answerPieces allocates for one is
// reused for the next rather than mapped afresh, which cost most of a large table's time.
inline constexpr std::size_t groupRows = 1024;

// The parts' rows of one family cut into groups. A table in address order, as most are, cuts
// wherever the rows before end before the next one starts; any other is one group.
template<typename Value> std::vector<Group> groupsOf(const std::vector<PartRows> &parts)
{
    bool sorted = true;
    const CompactRow<Value> *previous = nullptr;
    for (const PartRows &part : parts) {
        for (const CompactRow<Value> &row : part.usable.of<Value>()) {
            sorted = sorted && (previous == nullptr || previous->first <= row.first);
            previous = &row;
        }
    }
    std::vector<Group> groups;
    std::size_t size = 0; // rows in the last group
    Value reach = 0; // the highest last address of the rows before
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::vector<CompactRow<Value>> &rows = parts[p].usable.of<Value>();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool cut
                = groups.empty() || (sorted && size >= groupRows && reach < rows[i].first);
            if (cut) {
                groups.push_back({ { p, i, i } });
                size = 0;
            } else if (groups.back().back().part != p) {
                groups.back().push_back({ p, i, i });
            }
            ++groups.back().back().to;
            ++size;
            reach = std::max(reach, rows[i].last);
        }
    }
    return groups;
}

// The pieces of one family's rows as answers, made group by group on several threads.
template<typename Value>
void addPieces(std::vector<TableAnswers::Answer<Value>> &answers, ReadRows &read, Family family)
{
    const std::vector<Group> groups = groupsOf<Value>(read.parts);
    using Answers = std::vector<TableAnswers::Answer<Value>>;
    std::vector<Answers> made = readInParts<Answers>(
        groups.size(),
        [&](std::size_t from, std::size_t to) {
            Answers part;
            std::vector<Interval> intervals;
            std::vector<std::size_t> numbers;
            for (std::size_t g = from; g < to; ++g) {
                intervals.clear();
                numbers.clear();
                for (const Slice &slice : groups[g]) {
                    const auto &rows = read.parts[slice.part].usable.of<Value>();
                    for (std::size_t i = slice.from; i < slice.to; ++i) {
                        intervals.push_back({ family, rows[i].first, rows[i].last });
                        numbers.push_back(rows[i].row);
                    }
                }
                for (const AnswerPiece &piece : answerPieces(intervals, numbers))
                    appendAnswer(part, static_cast<Value>(piece.interval.first),
                        static_cast<Value>(piece.interval.last), read.countryOf[piece.row],
                        bool(read.chosen[piece.row]));
            }
            return part;
        },
        64);
    std::size_t count = 0;
    for (const Answers &part : made)
        count += part.size();
    answers.reserve(count);
    for (const Answers &part : made)
        for (const TableAnswers::Answer<Value> &answer : part)
            appendAnswer(answers, answer.first, answer.last, answer.country, answer.chosen);
    for (PartRows &part : read.parts)
        part.usable.of<Value>() = {};
}

void addPieces(TableAnswers &answers, ReadRows read)
{
    addPieces(answers.ipv4, read, Family::Ipv4);
    addPieces(answers.ipv6, read, Family::Ipv6);
}

} // namespace

TableAnswers tableAnswers(
    const RangeTable &table, CountryNames &names, const std::vector<std::string> &countries)
{
    TableAnswers answers;
    addPieces(answers, readRows(table, names, countries, answers));
    return answers;
}

namespace {

// A table's rows read and the table let go: what is left to make its answers.
struct Pending
{
    TableAnswers answers;
    ReadRows read;
};

Pending readAndRelease(
    RangeTable &&table, CountryNames &names, const std::vector<std::string> &countries)
{
    Pending pending;
    pending.read = readRows(table, names, countries, pending.answers);
    // The table's bytes are the largest part of what is held; the pieces need only the rows.
    table = RangeTable();
    return pending;
}

TableAnswers finish(Pending pending)
{
    addPieces(pending.answers, std::move(pending.read));
    return std::move(pending.answers);
}

} // namespace

TableAnswers tableAnswers(
    RangeTable &&table, CountryNames &names, const std::vector<std::string> &countries)
{
    return finish(readAndRelease(std::move(table), names, countries));
}

TableAnswers tableAnswers(
    const Table &table, CountryNames &names, const std::vector<std::string> &countries)
{
    return tableAnswers(table.allRows(), names, countries);
}

namespace {

// Distinct /64 networks of pieces met in address order.
class NetworkCount
{
public:
    void add(Uint128 first, Uint128 last)
    {
        Uint128 from = first >> 64;
        const Uint128 to = last >> 64;
        if (m_any && from <= m_last)
            from = m_last + 1;
        if (from <= to)
            m_count += to - from + 1;
        m_last = to;
        m_any = true;
    }
    Uint128 count() const { return m_count; }

private:
    Uint128 m_count = 0;
    Uint128 m_last = 0;
    bool m_any = false;
};

// Walks one table's answers of one family as a cover of the whole family: from any value on,
// the answer that holds it (or none) and the last value that answer holds without a break.
template<typename Value> class Cursor
{
public:
    using Answer = TableAnswers::Answer<Value>;

    explicit Cursor(std::span<const Answer> answers)
        : m_answers(answers)
    { }

    // Values only grow from one call to the next.
    const Answer *at(Value value, Value &end)
    {
        while (m_next < m_answers.size() && m_answers[m_next].last < value)
            ++m_next;
        if (m_next == m_answers.size()) {
            end = std::numeric_limits<Value>::max();
            return nullptr;
        }
        const Answer &answer = m_answers[m_next];
        if (answer.first <= value) {
            end = answer.last;
            return &answer;
        }
        end = answer.first - 1;
        return nullptr;
    }

private:
    std::span<const Answer> m_answers;
    std::size_t m_next = 0;
};

class Sweep
{
public:
    Sweep(TableDiff &diff, bool firstOnly)
        : m_diff(diff)
        , m_firstOnly(firstOnly)
    { }

    // Both covers are walked side by side: each step ends where either answer ends, so the
    // steps are at most the two tables' answers and the gaps between them. Linear.
    template<typename Value>
    void family(Family family, std::span<const TableAnswers::Answer<Value>> before,
        std::span<const TableAnswers::Answer<Value>> after)
    {
        Cursor<Value> old(before);
        Cursor<Value> now(after);
        Value at = 0;
        NetworkCount covered;
        NetworkCount changed;
        for (;;) {
            Value oldEnd;
            Value nowEnd;
            const auto *a = old.at(at, oldEnd);
            const auto *b = now.at(at, nowEnd);
            const Value end = std::min(oldEnd, nowEnd);
            if ((a != nullptr && a->chosen) || (b != nullptr && b->chosen)) {
                const std::uint32_t from = a != nullptr ? a->country : noCountry;
                const std::uint32_t to = b != nullptr ? b->country : noCountry;
                const Interval piece { family, at, end };
                count(family, piece, covered, m_diff.ipv4.covered);
                if (from != to) {
                    count(family, piece, changed, m_diff.ipv4.changed);
                    add(piece, from, to);
                    if (m_firstOnly)
                        break;
                }
            }
            if (end == std::numeric_limits<Value>::max())
                break;
            at = end + 1;
        }
        if (family == Family::Ipv6) {
            m_diff.ipv6_64.covered = covered.count();
            m_diff.ipv6_64.changed = changed.count();
        }
    }

private:
    static void count(Family family, const Interval &piece, NetworkCount &networks, Uint128 &ipv4)
    {
        if (family == Family::Ipv4)
            ipv4 += piece.last - piece.first + 1;
        else
            networks.add(piece.first, piece.last);
    }

    void add(const Interval &piece, std::uint32_t from, std::uint32_t to)
    {
        std::vector<ChangedPiece> &changed = m_diff.changed;
        if (!changed.empty()) {
            ChangedPiece &back = changed.back();
            if (back.before == from && back.after == to && back.interval.family == piece.family
                && back.interval.last + 1 == piece.first) {
                back.interval.last = piece.last;
                return;
            }
        }
        changed.push_back({ piece, from, to });
    }

    TableDiff &m_diff;
    bool m_firstOnly;
};

std::vector<std::size_t> sized(std::vector<std::size_t> counts, std::size_t size)
{
    counts.resize(size);
    return counts;
}

} // namespace

TableDiff diffAnswers(const TableAnswers &before, const TableAnswers &after, CountryNames names,
    const std::vector<std::string> &countries, bool firstOnly)
{
    TableDiff diff;
    diff.names = std::move(names);
    for (std::size_t i = 0; i < countries.size(); ++i)
        if ((i >= before.matched.size() || !before.matched[i])
            && (i >= after.matched.size() || !after.matched[i]))
            diff.unmatched.push_back(countries[i]);
    Sweep sweep(diff, firstOnly);
    sweep.family<std::uint32_t>(Family::Ipv4, before.ipv4, after.ipv4);
    if (!firstOnly || diff.changed.empty())
        sweep.family<Uint128>(Family::Ipv6, before.ipv6, after.ipv6);
    diff.rowsBefore = sized(before.rows, diff.names.size());
    diff.rowsAfter = sized(after.rows, diff.names.size());
    diff.rowCountBefore = before.rowCount;
    diff.rowCountAfter = after.rowCount;
    return diff;
}

TableDiff diffTables(const RangeTable &before, const RangeTable &after,
    const std::vector<std::string> &countries, bool firstOnly)
{
    CountryNames names;
    const TableAnswers old = tableAnswers(before, names, countries);
    const TableAnswers now = tableAnswers(after, names, countries);
    return diffAnswers(old, now, std::move(names), countries, firstOnly);
}

std::optional<std::string> countryName(const TableDiff &diff, std::uint32_t number)
{
    if (number == noCountry)
        return std::nullopt;
    return diff.names.name(number);
}

namespace {

// A change's IPv6 networks, counted in address order on each side.
struct ChangeCount
{
    CountryChange change;
    NetworkCount gained;
    NetworkCount lost;
    bool changed = false;
};

void addPiece(ChangeCount &count, const Interval &piece, bool gained)
{
    count.changed = true;
    if (piece.family == Family::Ipv4) {
        (gained ? count.change.ipv4Gained : count.change.ipv4Lost) += addressCount(piece);
        return;
    }
    (gained ? count.gained : count.lost).add(piece.first, piece.last);
}

CountryChange finished(const ChangeCount &count)
{
    CountryChange change = count.change;
    change.ipv6Gained64 = count.gained.count();
    change.ipv6Lost64 = count.lost.count();
    return change;
}

bool largerChange(const CountryChange &a, const CountryChange &b)
{
    const Uint128 sizeA = a.ipv4Gained + a.ipv4Lost;
    const Uint128 sizeB = b.ipv4Gained + b.ipv4Lost;
    if (sizeA != sizeB)
        return sizeA > sizeB;
    return a.name < b.name;
}

} // namespace

DiffSummary diffSummary(const TableDiff &diff)
{
    std::vector<ChangeCount> counts(diff.names.size());
    ChangeCount total;
    for (const ChangedPiece &piece : diff.changed) {
        if (piece.after != noCountry) {
            addPiece(counts[piece.after], piece.interval, true);
            addPiece(total, piece.interval, true);
        }
        if (piece.before != noCountry) {
            addPiece(counts[piece.before], piece.interval, false);
            addPiece(total, piece.interval, false);
        }
    }
    DiffSummary summary;
    for (std::uint32_t n = 0; n < counts.size(); ++n) {
        if (!counts[n].changed)
            continue;
        CountryChange change = finished(counts[n]);
        change.name = diff.names.name(n);
        change.rowsBefore = diff.rowsBefore[n];
        change.rowsAfter = diff.rowsAfter[n];
        summary.countries.push_back(std::move(change));
    }
    std::sort(summary.countries.begin(), summary.countries.end(), largerChange);
    summary.total = finished(total);
    summary.total.name = "total";
    summary.total.rowsBefore = diff.rowCountBefore;
    summary.total.rowsAfter = diff.rowCountAfter;
    return summary;
}

std::vector<CountryChange> countryChanges(const RangeTable &before, const RangeTable &after)
{
    return diffSummary(diffTables(before, after)).countries;
}

std::vector<CountryFlow> countryFlows(const TableDiff &diff)
{
    struct FlowCount
    {
        Uint128 ipv4 = 0;
        NetworkCount ipv6;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, FlowCount> counts;
    for (const ChangedPiece &piece : diff.changed) {
        FlowCount &count = counts[{ piece.before, piece.after }];
        if (piece.interval.family == Family::Ipv4)
            count.ipv4 += addressCount(piece.interval);
        else
            count.ipv6.add(piece.interval.first, piece.interval.last);
    }
    std::vector<CountryFlow> flows;
    flows.reserve(counts.size());
    for (const auto &[pair, count] : counts)
        flows.push_back({ countryName(diff, pair.first), countryName(diff, pair.second), count.ipv4,
            count.ipv6.count() });
    std::sort(flows.begin(), flows.end(), [](const CountryFlow &a, const CountryFlow &b) {
        if (a.ipv4 != b.ipv4)
            return a.ipv4 > b.ipv4;
        if (a.ipv6_64 != b.ipv6_64)
            return a.ipv6_64 > b.ipv6_64;
        return std::tie(a.from, a.to) < std::tie(b.from, b.to);
    });
    return flows;
}
