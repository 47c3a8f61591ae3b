#include "address_index.h"

#include "table_rows.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <queue>
#include <utility>

namespace {

// Row numbers are kept in 32 bits beside two slot values; a table of 4 GiB holds fewer rows.
constexpr std::size_t indexedRows = severalRowsSlot;
constexpr std::size_t bucketCount = std::size_t { 1 } << 16;

// The nodes of both families, their reach not yet set.
struct Nodes
{
    std::vector<Ipv4Node> ipv4;
    std::vector<Ipv6Node> ipv6;
};

Nodes readNodes(const RangeTable &table, std::size_t from, std::size_t to)
{
    Nodes nodes;
    nodes.ipv4.reserve(to - from); // most rows are IPv4
    for (std::size_t row = from; row < to; ++row) {
        const std::optional<Interval> interval = usableInterval(table, row);
        if (!interval)
            continue;
        const auto number = static_cast<std::uint32_t>(row);
        if (interval->family == Family::Ipv4)
            nodes.ipv4.push_back({ static_cast<std::uint32_t>(interval->first),
                static_cast<std::uint32_t>(interval->last), 0, number });
        else
            nodes.ipv6.push_back({ interval->first, interval->last, 0, number });
    }
    return nodes;
}

// Sorts items by key(item), an unsigned number, a byte at a time from the lowest, each pass
// stable; a byte that all items share takes no pass. O(n) where a comparison sort was most of an
// index build of overlapping rows.
template<typename Item, typename Key> void radixSort(std::vector<Item> &items, Key key)
{
    using Value = decltype(key(items.front()));
    constexpr unsigned digits = 256;
    constexpr unsigned passes = sizeof(Value);
    std::vector<std::array<std::size_t, digits>> counts(passes);
    for (const Item &item : items) {
        const Value value = key(item);
        for (unsigned pass = 0; pass < passes; ++pass)
            ++counts[pass][static_cast<std::size_t>(value >> (8 * pass)) & (digits - 1)];
    }
    const auto digit = [&](const Item &item, unsigned shift) {
        return static_cast<std::size_t>(key(item) >> shift) & (digits - 1);
    };
    std::vector<Item> other;
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::array<std::size_t, digits> &count = counts[pass];
        const unsigned shift = 8 * pass;
        if (items.empty() || count[digit(items.front(), shift)] == items.size())
            continue;
        std::size_t at = 0;
        for (std::size_t &slot : count)
            at += std::exchange(slot, at);
        other.resize(items.size());
        for (const Item &item : items)
            other[count[digit(item, shift)]++] = item;
        items.swap(other);
    }
}

template<typename Node> void sortByFirst(std::vector<Node> &nodes)
{
    const auto byFirst = [](const Node &a, const Node &b) { return a.first < b.first; };
    // Tables are mostly written in address order, and then need no sort.
    if (std::is_sorted(nodes.begin(), nodes.end(), byFirst))
        return;
    radixSort(nodes, [](const Node &node) { return node.first; });
}

// Sets the reach of the middle node of nodes[from, to) and, first, of every part below it;
// returns that reach. The recursion is as deep as the tree, at most 33 calls.
template<typename Node>
auto setReach(std::span<Node> nodes, std::size_t from, std::size_t to) -> decltype(Node::reach)
{
    const std::size_t middle = from + (to - from) / 2;
    Node &node = nodes[middle];
    node.reach = node.last;
    if (from < middle)
        node.reach = std::max(node.reach, setReach(nodes, from, middle));
    if (middle + 1 < to)
        node.reach = std::max(node.reach, setReach(nodes, middle + 1, to));
    return node.reach;
}

template<typename Node> void makeTree(std::vector<Node> &nodes)
{
    sortByFirst(nodes);
    if (!nodes.empty())
        setReach(std::span(nodes), 0, nodes.size());
}

// The runs of nodes sorted by their first address, in one sweep: a row starts, or rows ended
// just before. Only whether none, one or several rows are open is kept, and the sum of their
// numbers, which is the one open row's number when there is one. ends(i) is the end and number of
// the row that ends i-th, in order of their last addresses.
template<typename Node, typename Value, typename Ends>
void sweepRuns(const std::vector<Node> &nodes, Ends ends, std::vector<Value> &starts,
    std::vector<std::uint32_t> &slots)
{
    std::size_t open = 0;
    std::uint64_t sum = 0;
    const auto addRun = [&](Value start) {
        const std::uint32_t slot = open == 0 ? noRowSlot
            : open == 1                      ? static_cast<std::uint32_t>(sum)
                                             : severalRowsSlot;
        if (!slots.empty() && slots.back() == slot)
            return; // the run before goes on
        starts.push_back(start);
        slots.push_back(slot);
    };
    std::size_t next = 0;
    std::size_t ended = 0;
    // A row's end comes after its start: every row that ends before the next start has started.
    while (ended < nodes.size()) {
        if (next < nodes.size() && nodes[next].first <= ends(ended).first) {
            const Value start = nodes[next].first;
            for (; next < nodes.size() && nodes[next].first == start; ++next) {
                ++open;
                sum += nodes[next].row;
            }
            addRun(start);
            continue;
        }
        const Value last = ends(ended).first;
        for (; ended < nodes.size() && ends(ended).first == last; ++ended) {
            --open;
            sum -= ends(ended).second;
        }
        if (last == std::numeric_limits<Value>::max())
            break; // nothing lies after the top of the space
        // A row that starts right after the ended ones starts the next run itself.
        if (next < nodes.size() && nodes[next].first == last + 1)
            continue;
        addRun(last + 1);
    }
}

template<typename Node, typename Value>
void makeRuns(
    const std::vector<Node> &nodes, std::vector<Value> &starts, std::vector<std::uint32_t> &slots)
{
    using End = std::pair<Value, std::uint32_t>;
    // Rows that do not overlap end in the order they start.
    const auto byLast = [](const Node &a, const Node &b) { return a.last < b.last; };
    if (std::is_sorted(nodes.begin(), nodes.end(), byLast)) {
        sweepRuns(
            nodes,
            [&nodes](std::size_t i) {
                return End { nodes[i].last, nodes[i].row };
            },
            starts, slots);
        return;
    }
    std::vector<End> ends;
    ends.reserve(nodes.size());
    for (const Node &node : nodes)
        ends.push_back({ node.last, node.row });
    radixSort(ends, [](const End &end) { return end.first; });
    sweepRuns(
        nodes, [&ends](std::size_t i) -> const End & { return ends[i]; }, starts, slots);
}

// Whether the node lies in a run of several rows somewhere. runs[at] is the run that holds the
// node's first address; the node is open all through its addresses, so that every run it meets
// is its own or one of several rows, and runs of one slot are joined: the next run tells.
template<typename Node, typename Value>
bool meetsOthers(const Node &node, const std::vector<Value> &starts,
    const std::vector<std::uint32_t> &slots, std::size_t at)
{
    return slots[at] == severalRowsSlot
        || (at + 1 < starts.size() && starts[at + 1] <= node.last
            && slots[at + 1] == severalRowsSlot);
}

// The one-answer pieces of the rows that overlap others, as answerPieces cuts them, into
// starts and slots; nodes are sorted by their first address and runs are theirs. One sweep with
// a heap of node numbers, whose top is the open row that answers first: an ended row leaves it
// only when it comes to the top, which is all the answer needs.
template<typename Node, typename Value>
void makePieces(const std::vector<Node> &nodes, const std::vector<Value> &runStarts,
    const std::vector<std::uint32_t> &runSlots, std::vector<Value> &starts,
    std::vector<std::uint32_t> &slots)
{
    if (std::find(runSlots.begin(), runSlots.end(), severalRowsSlot) == runSlots.end())
        return; // the runs answer alone: a table without overlaps costs nothing more
    std::vector<std::uint32_t> chosen;
    std::size_t run = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        while (run + 1 < runStarts.size() && runStarts[run + 1] <= nodes[i].first)
            ++run;
        if (meetsOthers(nodes[i], runStarts, runSlots, run))
            chosen.push_back(static_cast<std::uint32_t>(i));
    }
    // An open row as the heap holds it, with all that its order and its end need, so that the
    // heap's steps read their own entries rather than nodes scattered through the index.
    struct Open
    {
        Value size;
        Value last;
        std::uint32_t row;
    };
    // Whether a answers after b: the wider, and of the same size the later row. An IPv4 row's
    // size and number make one 64-bit key, compared without a branch.
    const auto after = [](const Open &a, const Open &b) {
        if constexpr (sizeof(Value) <= 4)
            return (std::uint64_t { a.size } << 32 | a.row)
                > (std::uint64_t { b.size } << 32 | b.row);
        else
            return a.size != b.size ? a.size > b.size : a.row > b.row;
    };
    constexpr Value top = std::numeric_limits<Value>::max();
    // The piece being made, held while the next may continue it, and the end of the last one put.
    struct Held
    {
        Value first, last;
        std::uint32_t row;
    };
    std::optional<Held> held;
    std::optional<Value> putEnd;
    const auto put = [&](const Held &piece) {
        if (putEnd && *putEnd + 1 != piece.first) {
            starts.push_back(*putEnd + 1);
            slots.push_back(noRowSlot);
        }
        starts.push_back(piece.first);
        slots.push_back(piece.row);
        putEnd = piece.last;
    };
    const auto take = [&](Value first, Value last, std::uint32_t row) {
        if (held && held->row == row && held->last + 1 == first) {
            held->last = last;
            return;
        }
        if (held)
            put(*held);
        held = Held { first, last, row };
    };
    // The open rows: a stack, each row answering before the one under it, which takes the rows
    // nested in the one on its top, as nested rows come, at no cost of order; and a heap for the
    // rest. The row that answers first is the better of their tops.
    std::vector<Open> stack;
    std::vector<Open> heap;
    std::size_t cleanAt = 64;
    Value at = 0;
    const auto best = [&]() -> const Open * {
        while (!stack.empty() && stack.back().last < at)
            stack.pop_back();
        while (!heap.empty() && heap.front().last < at) {
            std::pop_heap(heap.begin(), heap.end(), after);
            heap.pop_back();
        }
        if (stack.empty())
            return heap.empty() ? nullptr : &heap.front();
        if (heap.empty() || !after(stack.back(), heap.front()))
            return &stack.back();
        return &heap.front();
    };
    std::size_t next = 0;
    while (next < chosen.size() || !heap.empty() || !stack.empty()) {
        const bool more = next < chosen.size();
        const Value until = more ? nodes[chosen[next]].first : top;
        // Cuts what the open rows answer for before the next row starts.
        bool ended = false;
        while (!more || at < until) {
            const Open *first = best();
            if (first == nullptr)
                break;
            const Value end = more ? std::min(first->last, until - 1) : first->last;
            take(at, end, first->row);
            if (end == top) {
                ended = true; // the top of the space ends every open row
                break;
            }
            at = end + 1;
        }
        if (ended || !more)
            break;
        at = until;
        for (; next < chosen.size() && nodes[chosen[next]].first == until; ++next) {
            const Node &node = nodes[chosen[next]];
            const Open open { node.last - node.first, node.last, node.row };
            if (stack.empty() || after(stack.back(), open)) {
                stack.push_back(open);
            } else {
                heap.push_back(open);
                std::push_heap(heap.begin(), heap.end(), after);
            }
        }
        // Wide rows that ended stay until they come to a top, which may be never: whenever the
        // open rows have doubled, those that ended are left out, so that the heap's steps go as
        // deep as the rows open at once need.
        if (heap.size() + stack.size() >= cleanAt) {
            const auto endedBefore = [at](const Open &open) { return open.last < at; };
            std::erase_if(heap, endedBefore);
            std::erase_if(stack, endedBefore);
            std::make_heap(heap.begin(), heap.end(), after);
            cleanAt = std::max<std::size_t>(64, 2 * (heap.size() + stack.size()));
        }
    }
    if (held)
        put(*held);
    if (putEnd && *putEnd != top) {
        starts.push_back(*putEnd + 1);
        slots.push_back(noRowSlot);
    }
}

// The bucket of a value: its top 16 bits.
template<typename Value> std::size_t bucketOf(Value value)
{
    return static_cast<std::size_t>(value >> (8 * sizeof(Value) - 16));
}

template<typename Value> std::vector<std::uint32_t> bucketsOf(std::span<const Value> starts)
{
    std::vector<std::uint32_t> buckets(bucketCount + 1);
    std::size_t run = 0;
    for (std::size_t bucket = 0; bucket < bucketCount; ++bucket) {
        while (run < starts.size() && bucketOf(starts[run]) < bucket)
            ++run;
        buckets[bucket] = static_cast<std::uint32_t>(run);
    }
    buckets[bucketCount] = static_cast<std::uint32_t>(starts.size());
    return buckets;
}

// Appends the rows of nodes[from, to) that hold value, in the nodes' order. The parts are
// those setReach made, so each middle node's reach covers its part.
template<typename Node, typename Value>
bool search(std::span<const Node> nodes, std::size_t from, std::size_t to, Value value,
    std::vector<std::size_t> &rows, const NodeCheck *check)
{
    while (from < to) {
        const std::size_t middle = from + (to - from) / 2;
        const Node &node = nodes[middle];
        if (check != nullptr && !check->readable(&node, sizeof node))
            return false;
        if (node.reach < value)
            return true; // no row of the part goes as far as value
        if (!search(nodes, from, middle, value, rows, check))
            return false;
        if (value < node.first)
            return true; // the rest of the part starts after value
        if (value <= node.last)
            rows.push_back(node.row);
        from = middle + 1;
    }
    return true;
}

template<typename Value>
bool readable(const NodeCheck *check, const Value *values, std::size_t count)
{
    return check == nullptr || check->readable(values, count * sizeof(Value));
}

// The slot of the run that holds value, searched in starts[from, to) where that run or the one
// just before it starts; noRowSlot when none does, nothing when check refuses an element.
template<typename Value>
std::optional<std::uint32_t> slotOf(std::span<const Value> starts,
    std::span<const std::uint32_t> slots, std::size_t from, std::size_t to, Value value,
    const NodeCheck *check)
{
    while (from < to) {
        const std::size_t middle = from + (to - from) / 2;
        if (!readable(check, &starts[middle], 1))
            return std::nullopt;
        if (starts[middle] <= value)
            from = middle + 1;
        else
            to = middle;
    }
    if (from == 0 || from > slots.size())
        return noRowSlot;
    if (!readable(check, &slots[from - 1], 1))
        return std::nullopt;
    return slots[from - 1];
}

// The slot of the run that holds value; severalRowsSlot when there are no runs.
template<typename Value>
std::optional<std::uint32_t> runSlot(std::span<const Value> starts,
    std::span<const std::uint32_t> slots, std::span<const std::uint32_t> buckets, Value value,
    const NodeCheck *check)
{
    if (starts.empty())
        return severalRowsSlot;
    std::size_t from = 0;
    std::size_t to = starts.size();
    if (buckets.size() == bucketCount + 1) {
        const std::size_t bucket = bucketOf(value);
        if (!readable(check, &buckets[bucket], 2))
            return std::nullopt;
        // Every run before the bucket starts below value, every run after it above.
        if (buckets[bucket] <= buckets[bucket + 1] && buckets[bucket + 1] <= to) {
            from = buckets[bucket];
            to = buckets[bucket + 1];
        }
    }
    return slotOf(starts, slots, from, to, value, check);
}

// The rows of one family that hold value, in file order.
template<typename Node, typename Value>
bool collect(std::span<const Node> nodes, std::span<const Value> starts,
    std::span<const std::uint32_t> slots, std::span<const std::uint32_t> buckets, Value value,
    std::vector<std::size_t> &rows, const NodeCheck *check)
{
    const std::optional<std::uint32_t> slot = runSlot(starts, slots, buckets, value, check);
    if (!slot)
        return false;
    if (*slot == noRowSlot)
        return true;
    if (*slot != severalRowsSlot) {
        rows.push_back(*slot);
        return true;
    }
    if (!search(nodes, 0, nodes.size(), value, rows, check))
        return false;
    std::sort(rows.begin(), rows.end()); // the nodes' order is the addresses'
    return true;
}

bool collectRows(const IndexArrays &arrays, const Address &address, std::vector<std::size_t> &rows,
    const NodeCheck *check)
{
    const Address plain = unmapped(address);
    rows.clear();
    if (plain.family == Family::Ipv4)
        return collect(arrays.ipv4, arrays.ipv4Starts, arrays.ipv4Slots, arrays.ipv4Buckets,
            static_cast<std::uint32_t>(plain.value), rows, check);
    return collect(arrays.ipv6, arrays.ipv6Starts, arrays.ipv6Slots, arrays.ipv6Buckets,
        plain.value, rows, check);
}

// The row of one family that answers for value: the run's one row, else the piece's.
template<typename Value>
bool collectOne(std::span<const Value> starts, std::span<const std::uint32_t> slots,
    std::span<const std::uint32_t> buckets, std::span<const Value> pieceStarts,
    std::span<const std::uint32_t> pieceSlots, Value value, std::vector<std::size_t> &rows,
    const NodeCheck *check)
{
    std::optional<std::uint32_t> slot = runSlot(starts, slots, buckets, value, check);
    if (slot == severalRowsSlot)
        slot = slotOf(pieceStarts, pieceSlots, 0, pieceStarts.size(), value, check);
    if (!slot)
        return false;
    if (*slot != noRowSlot && *slot != severalRowsSlot)
        rows.push_back(*slot);
    return true;
}

bool collectOneRow(const IndexArrays &arrays, const Address &address,
    std::vector<std::size_t> &rows, const NodeCheck *check)
{
    const Address plain = unmapped(address);
    rows.clear();
    if (plain.family == Family::Ipv4)
        return collectOne(arrays.ipv4Starts, arrays.ipv4Slots, arrays.ipv4Buckets,
            arrays.ipv4PieceStarts, arrays.ipv4PieceSlots, static_cast<std::uint32_t>(plain.value),
            rows, check);
    return collectOne(arrays.ipv6Starts, arrays.ipv6Slots, arrays.ipv6Buckets,
        arrays.ipv6PieceStarts, arrays.ipv6PieceSlots, plain.value, rows, check);
}

} // namespace

AddressIndex::AddressIndex(const RangeTable &table)
{
    // Parsing the addresses is most of the time a build takes.
    const std::vector<Nodes> parts = readInParts<Nodes>(std::min(table.rowCount(), indexedRows),
        [&table](std::size_t from, std::size_t to) { return readNodes(table, from, to); });
    std::size_t ipv4 = 0;
    std::size_t ipv6 = 0;
    for (const Nodes &part : parts) {
        ipv4 += part.ipv4.size();
        ipv6 += part.ipv6.size();
    }
    m_ipv4.reserve(ipv4);
    m_ipv6.reserve(ipv6);
    for (const Nodes &part : parts) {
        m_ipv4.insert(m_ipv4.end(), part.ipv4.begin(), part.ipv4.end());
        m_ipv6.insert(m_ipv6.end(), part.ipv6.begin(), part.ipv6.end());
    }
    build();
}

AddressIndex::Builder::Part AddressIndex::Builder::partOf(const RangeTable &rows)
{
    Nodes nodes = readNodes(rows, 0, std::min(rows.rowCount(), indexedRows));
    return { std::move(nodes.ipv4), std::move(nodes.ipv6), rows.rowCount() };
}

void AddressIndex::Builder::add(Part part)
{
    const std::size_t first = m_rows;
    m_rows += part.rows;
    // Rows past what the index numbers are left out, as a whole table's are; a part's nodes are
    // in row order.
    const auto append = [first](auto &nodes, const auto &taken) {
        for (auto node : taken) {
            if (first + node.row >= indexedRows)
                break;
            node.row = static_cast<std::uint32_t>(first + node.row);
            nodes.push_back(node);
        }
    };
    append(m_ipv4, part.ipv4);
    append(m_ipv6, part.ipv6);
}

AddressIndex AddressIndex::Builder::finish() &&
{
    AddressIndex index;
    index.m_ipv4 = std::move(m_ipv4);
    index.m_ipv6 = std::move(m_ipv6);
    index.build();
    return index;
}

void AddressIndex::build()
{
    makeTree(m_ipv4);
    makeTree(m_ipv6);
    makeRuns(m_ipv4, m_ipv4Runs.starts, m_ipv4Runs.slots);
    makeRuns(m_ipv6, m_ipv6Runs.starts, m_ipv6Runs.slots);
    m_ipv4Buckets = bucketsOf(std::span<const std::uint32_t>(m_ipv4Runs.starts));
    m_ipv6Buckets = bucketsOf(std::span<const Uint128>(m_ipv6Runs.starts));
    makePieces(
        m_ipv4, m_ipv4Runs.starts, m_ipv4Runs.slots, m_ipv4Pieces.starts, m_ipv4Pieces.slots);
    makePieces(
        m_ipv6, m_ipv6Runs.starts, m_ipv6Runs.slots, m_ipv6Pieces.starts, m_ipv6Pieces.slots);
}

IndexArrays AddressIndex::arrays() const
{
    return { m_ipv4, m_ipv6, m_ipv4Runs.starts, m_ipv4Runs.slots, m_ipv4Buckets, m_ipv6Runs.starts,
        m_ipv6Runs.slots, m_ipv6Buckets, m_ipv4Pieces.starts, m_ipv4Pieces.slots,
        m_ipv6Pieces.starts, m_ipv6Pieces.slots };
}

std::vector<std::size_t> IndexArrays::rowsHolding(const Address &address) const
{
    std::vector<std::size_t> rows;
    rowsHolding(address, rows);
    return rows;
}

void IndexArrays::rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    collectRows(*this, address, rows, nullptr);
}

bool IndexArrays::rowsHolding(
    const Address &address, std::vector<std::size_t> &rows, const NodeCheck &check) const
{
    return collectRows(*this, address, rows, &check);
}

void IndexArrays::oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    collectOneRow(*this, address, rows, nullptr);
}

bool IndexArrays::oneRowHolding(
    const Address &address, std::vector<std::size_t> &rows, const NodeCheck &check) const
{
    return collectOneRow(*this, address, rows, &check);
}
