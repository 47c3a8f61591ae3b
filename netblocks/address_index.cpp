#include "address_index.h"

#include "table_rows.h"

#include <algorithm>
#include <limits>

namespace {

// Row numbers are kept in 32 bits; a table of 4 GiB holds fewer rows than that.
constexpr std::size_t indexedRows = std::numeric_limits<std::uint32_t>::max();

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

template<typename Node> void sortByFirst(std::vector<Node> &nodes)
{
    const auto byFirst = [](const Node &a, const Node &b) { return a.first < b.first; };
    // Tables are mostly written in address order, and then need no sort.
    if (!std::is_sorted(nodes.begin(), nodes.end(), byFirst))
        std::sort(nodes.begin(), nodes.end(), byFirst);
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

template<typename Node, typename Value>
bool collect(std::span<const Node> nodes, Value value, std::vector<std::size_t> &rows,
    const NodeCheck *check)
{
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
        return collect(arrays.ipv4, static_cast<std::uint32_t>(plain.value), rows, check);
    return collect(arrays.ipv6, plain.value, rows, check);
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
    makeTree(m_ipv4);
    makeTree(m_ipv6);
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
