#include "address_index.h"

#include "table_rows.h"

#include <algorithm>
#include <limits>
#include <queue>
#include <type_traits>

namespace {

// A slot: no row, one row number, or sharedFlag plus where the rows stand in m_shared.
constexpr std::uint32_t noRow = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t sharedFlag = std::uint32_t { 1 } << 31;
// Rows from here on cannot be told from the flag; a table that long is far beyond any real one.
constexpr std::size_t indexedRows = sharedFlag;
constexpr std::size_t bucketCount = std::size_t { 1 } << 16;

template<typename Value> struct Span
{
    Value first;
    Value last;
    std::uint32_t row;
};

template<typename Value> void sortByFirst(std::vector<Span<Value>> &spans)
{
    std::sort(spans.begin(), spans.end(),
        [](const Span<Value> &a, const Span<Value> &b) { return a.first < b.first; });
}

// The spans of both families, each sorted by its first address, from one pass over the rows.
struct Spans
{
    std::vector<Span<std::uint32_t>> ipv4;
    std::vector<Span<Uint128>> ipv6;

    explicit Spans(const RangeTable &table)
    {
        const std::size_t rows = std::min(table.rowCount(), indexedRows);
        for (std::size_t row = 0; row < rows; ++row) {
            const std::optional<Interval> interval = usableInterval(table, row);
            if (!interval)
                continue;
            const auto number = static_cast<std::uint32_t>(row);
            if (interval->family == Family::Ipv4)
                ipv4.push_back({ static_cast<std::uint32_t>(interval->first),
                    static_cast<std::uint32_t>(interval->last), number });
            else
                ipv6.push_back({ interval->first, interval->last, number });
        }
        sortByFirst(ipv4);
        sortByFirst(ipv6);
    }
};

} // namespace

AddressIndex::AddressIndex(const RangeTable &table)
{
    const Spans spans(table);
    build(m_ipv4, spans.ipv4);
    build(m_ipv6, spans.ipv6);
    m_ipv4Buckets = ipv4Buckets(m_ipv4.starts);
}

template<typename Value, typename Spans>
void AddressIndex::build(Runs<Value> &runs, const Spans &spans)
{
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

namespace {

template<typename Value>
void collect(std::span<const Value> starts, std::span<const std::uint32_t> slots,
    std::span<const std::uint32_t> shared, Value value, std::vector<std::size_t> &rows,
    std::span<const std::uint32_t> buckets = {})
{
    auto from = starts.begin();
    auto to = starts.end();
    if constexpr (std::is_same_v<Value, std::uint32_t>) {
        const std::size_t bucket = value >> 16;
        if (buckets.size() == bucketCount + 1 && buckets[bucketCount] == starts.size()
            && buckets[bucket] <= buckets[bucket + 1]) {
            // Every run before the bucket starts below value, every run after it above.
            from = starts.begin() + buckets[bucket];
            to = starts.begin() + buckets[bucket + 1];
        }
    }
    const auto after = std::upper_bound(from, to, value);
    const auto run = static_cast<std::size_t>(after - starts.begin());
    if (run == 0 || run > slots.size())
        return;
    const std::uint32_t slot = slots[run - 1];
    if (slot == noRow)
        return;
    if ((slot & sharedFlag) == 0) {
        rows.push_back(slot);
        return;
    }
    const std::size_t at = slot & ~sharedFlag;
    if (at >= shared.size() || shared[at] > shared.size() - at - 1)
        return;
    const auto first = shared.begin() + static_cast<std::ptrdiff_t>(at + 1);
    rows.assign(first, first + shared[at]);
}

} // namespace

std::vector<std::size_t> IndexArrays::rowsHolding(const Address &address) const
{
    std::vector<std::size_t> rows;
    rowsHolding(address, rows);
    return rows;
}

void IndexArrays::rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    const Address plain = unmapped(address);
    rows.clear();
    if (plain.family == Family::Ipv4)
        collect(ipv4Starts, ipv4Slots, shared, static_cast<std::uint32_t>(plain.value), rows,
            ipv4Buckets);
    else
        collect(ipv6Starts, ipv6Slots, shared, plain.value, rows);
}

IndexArrays AddressIndex::arrays() const
{
    return { m_ipv4.starts, m_ipv4.slots, m_ipv6.starts, m_ipv6.slots, m_shared, m_ipv4Buckets };
}

std::vector<std::uint32_t> ipv4Buckets(std::span<const std::uint32_t> starts)
{
    std::vector<std::uint32_t> buckets(bucketCount + 1);
    std::size_t run = 0;
    for (std::size_t bucket = 0; bucket < bucketCount; ++bucket) {
        while (run < starts.size() && (starts[run] >> 16) < bucket)
            ++run;
        buckets[bucket] = static_cast<std::uint32_t>(run);
    }
    buckets[bucketCount] = static_cast<std::uint32_t>(starts.size());
    return buckets;
}
