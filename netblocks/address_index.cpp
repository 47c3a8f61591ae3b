#include "address_index.h"

#include "table_rows.h"

#include <algorithm>
#include <limits>
#include <queue>

namespace {

// A slot: no row, one row number, or sharedFlag plus where the rows stand in m_shared.
constexpr std::uint32_t noRow = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t sharedFlag = std::uint32_t { 1 } << 31;
// Rows from here on cannot be told from the flag; a table that long is far beyond any real one.
constexpr std::size_t indexedRows = sharedFlag;

template<typename Value> struct Span
{
    Value first;
    Value last;
    std::uint32_t row;
};

template<typename Value> std::vector<Span<Value>> spansOf(const RangeTable &table, Family family)
{
    std::vector<Span<Value>> spans;
    const std::size_t rows = std::min(table.rowCount(), indexedRows);
    for (std::size_t row = 0; row < rows; ++row) {
        const std::optional<Interval> interval = usableInterval(table, row);
        if (interval && interval->family == family)
            spans.push_back({ static_cast<Value>(interval->first),
                static_cast<Value>(interval->last), static_cast<std::uint32_t>(row) });
    }
    std::sort(spans.begin(), spans.end(),
        [](const Span<Value> &a, const Span<Value> &b) { return a.first < b.first; });
    return spans;
}

} // namespace

AddressIndex::AddressIndex(const RangeTable &table)
{
    build(m_ipv4, table, Family::Ipv4);
    build(m_ipv6, table, Family::Ipv6);
}

template<typename Value>
void AddressIndex::build(Runs<Value> &runs, const RangeTable &table, Family family)
{
    const std::vector<Span<Value>> spans = spansOf<Value>(table, family);
    // The rows holding the current run, in file order, and when each of them ends.
    std::vector<std::uint32_t> active;
    using End = std::pair<Value, std::uint32_t>;
    std::priority_queue<End, std::vector<End>, std::greater<>> ends;
    const auto addRun = [&](Value start) {
        std::uint32_t slot = noRow;
        if (active.size() == 1) {
            slot = active.front();
        } else if (active.size() > 1) {
            slot = sharedFlag | static_cast<std::uint32_t>(m_shared.size());
            m_shared.push_back(static_cast<std::uint32_t>(active.size()));
            m_shared.insert(m_shared.end(), active.begin(), active.end());
        }
        if (!runs.starts.empty() && runs.starts.back() == start) {
            runs.slots.back() = slot;
            return;
        }
        runs.starts.push_back(start);
        runs.slots.push_back(slot);
    };
    std::size_t next = 0;
    while (next < spans.size() || !ends.empty()) {
        // The next place the set of rows changes: a row starts, or one ended just before.
        const bool starting
            = next < spans.size() && (ends.empty() || spans[next].first <= ends.top().first);
        if (starting) {
            const Value start = spans[next].first;
            for (; next < spans.size() && spans[next].first == start; ++next) {
                const auto row = spans[next].row;
                active.insert(std::lower_bound(active.begin(), active.end(), row), row);
                ends.push({ spans[next].last, row });
            }
            addRun(start);
            continue;
        }
        const Value last = ends.top().first;
        for (; !ends.empty() && ends.top().first == last; ends.pop())
            active.erase(std::lower_bound(active.begin(), active.end(), ends.top().second));
        if (last == std::numeric_limits<Value>::max())
            break; // nothing lies after the top of the space
        // A row that starts right after the ended ones shares their run's start.
        if (next < spans.size() && spans[next].first == last + 1)
            continue;
        addRun(last + 1);
    }
}

template<typename Value>
void AddressIndex::collect(
    const Runs<Value> &runs, Value value, std::vector<std::size_t> &rows) const
{
    const auto after = std::upper_bound(runs.starts.begin(), runs.starts.end(), value);
    if (after == runs.starts.begin())
        return;
    const std::uint32_t slot
        = runs.slots[static_cast<std::size_t>(after - runs.starts.begin()) - 1];
    if (slot == noRow)
        return;
    if ((slot & sharedFlag) == 0) {
        rows.push_back(slot);
        return;
    }
    const std::size_t at = slot & ~sharedFlag;
    rows.assign(m_shared.begin() + static_cast<std::ptrdiff_t>(at + 1),
        m_shared.begin() + static_cast<std::ptrdiff_t>(at + 1 + m_shared[at]));
}

std::vector<std::size_t> AddressIndex::rowsHolding(const Address &address) const
{
    const Address plain = unmapped(address);
    std::vector<std::size_t> rows;
    if (plain.family == Family::Ipv4)
        collect(m_ipv4, static_cast<std::uint32_t>(plain.value), rows);
    else
        collect(m_ipv6, plain.value, rows);
    return rows;
}
