#pragma once

#include "address.h"
#include "range_table.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// One usable row in an index: its addresses, its row number, and the greatest last address
// among the nodes of the part of the array that it stands in the middle of.
template<typename Value> struct IndexNode
{
    Value first;
    Value last;
    Value reach;
    std::uint32_t row;
};
using Ipv4Node = IndexNode<std::uint32_t>; // 16 bytes
using Ipv6Node = IndexNode<Uint128>; // 64 bytes

// Says whether the bytes of a node may be read: an index read from a file checks them first.
class NodeCheck
{
public:
    virtual bool readable(const void *node, std::size_t size) const = 0;

protected:
    ~NodeCheck() = default;
};

// The arrays of an address index, wherever they live: in an AddressIndex, or in a cache file.
// Each family's rows are sorted by their first address and searched as an implicit interval
// tree: the middle node of a part of the array holds in reach how far the part's rows go, so
// that a search leaves out every part that ends before the address. A search reads O(log n)
// nodes for each row it finds, at any shape of overlap, and the arrays hold one node a row.
struct IndexArrays
{
    std::span<const Ipv4Node> ipv4;
    std::span<const Ipv6Node> ipv6;

    // Row numbers in file order; an IPv4-mapped address is looked up as IPv4.
    std::vector<std::size_t> rowsHolding(const Address &address) const;
    // The same into rows, which is cleared first: no allocation once rows has grown.
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const;
    // The same, reading only nodes that check lets through; false, with rows incomplete, as
    // soon as it refuses one.
    bool rowsHolding(
        const Address &address, std::vector<std::size_t> &rows, const NodeCheck &check) const;
};

// Finds the rows that hold an address, overlapping rows of several countries included. Built
// once from the usable rows of a table, in time O(n log n) and memory O(n) at any shape of
// overlap; the table is not kept.
class AddressIndex final
{
public:
    explicit AddressIndex(const RangeTable &table);

    // Row numbers in file order; empty when no row holds the address. An IPv4-mapped IPv6
    // address is looked up as the IPv4 address it stands for.
    std::vector<std::size_t> rowsHolding(const Address &address) const
    {
        return arrays().rowsHolding(address);
    }
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
    {
        arrays().rowsHolding(address, rows);
    }

    IndexArrays arrays() const { return { m_ipv4, m_ipv6 }; }

private:
    std::vector<Ipv4Node> m_ipv4;
    std::vector<Ipv6Node> m_ipv6;
};
