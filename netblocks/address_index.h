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
//
// Most addresses of a real table lie in one row or none, so the address space is also cut into
// runs that the same rows hold: run i starts at starts[i] and lasts up to the next start, and
// slots[i] names its one row, or says that no row or several hold it; only then is the tree
// searched. Without runs, every address is searched in the tree.
struct IndexArrays
{
    std::span<const Ipv4Node> ipv4;
    std::span<const Ipv6Node> ipv6;
    std::span<const std::uint32_t> ipv4Starts;
    std::span<const std::uint32_t> ipv4Slots;
    // For each value of an IPv4 address's top 16 bits, the first run that starts at or after
    // it, and one more entry for the end, so that a search looks at a few runs only.
    std::span<const std::uint32_t> ipv4Buckets;
    std::span<const Uint128> ipv6Starts;
    std::span<const std::uint32_t> ipv6Slots;
    // The same for an IPv6 address's top 16 bits: the registries hand out a few dozen of those
    // values, so that most addresses outside them are answered from their bucket alone.
    std::span<const std::uint32_t> ipv6Buckets;
    // The one-answer pieces (see answerPieces) where several rows hold an address, cut the same
    // way as the runs: piece i starts at pieceStarts[i] and lasts up to the next start, and
    // pieceSlots[i] names the one row that answers for it, or noRowSlot. Only the runs of several
    // rows are looked up in them, so that they are made only of the rows that overlap others.
    std::span<const std::uint32_t> ipv4PieceStarts;
    std::span<const std::uint32_t> ipv4PieceSlots;
    std::span<const Uint128> ipv6PieceStarts;
    std::span<const std::uint32_t> ipv6PieceSlots;

    // Row numbers in file order; an IPv4-mapped address is looked up as IPv4.
    std::vector<std::size_t> rowsHolding(const Address &address) const;
    // The same into rows, which is cleared first: no allocation once rows has grown.
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const;
    // The same, reading only array elements that check lets through; false, with rows
    // incomplete, as soon as it refuses one.
    bool rowsHolding(
        const Address &address, std::vector<std::size_t> &rows, const NodeCheck &check) const;
    // The row that the one-answer rule (answersBefore) picks of those that hold the address,
    // into rows, which is cleared first: none or one. O(log n) at any shape of overlap.
    void oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const;
    // The same, reading only array elements that check lets through; false as soon as it
    // refuses one.
    bool oneRowHolding(
        const Address &address, std::vector<std::size_t> &rows, const NodeCheck &check) const;
};

// A run's slot when no row holds it, and when several do.
inline constexpr std::uint32_t noRowSlot = UINT32_MAX;
inline constexpr std::uint32_t severalRowsSlot = UINT32_MAX - 1;

// Finds the rows that hold an address, overlapping rows of several countries included. Built
// once from the usable rows of a table, in time O(n log n) and memory O(n) at any shape of
// overlap; the table is not kept.
class AddressIndex final
{
public:
    explicit AddressIndex(const RangeTable &table);

    // Builds the index of a table read a part at a time, so that only a few parts' rows are
    // held at once: add each part's nodes in file order, then finish. The index is the one that the
    // whole table's rows would give.
    class Builder final
    {
    public:
        // The nodes of one part's rows, numbered from 0 as the part's own rows; any thread may
        // make them, one part apiece.
        struct Part
        {
            std::vector<Ipv4Node> ipv4;
            std::vector<Ipv6Node> ipv6;
            std::size_t rows = 0;
        };
        static Part partOf(const RangeTable &rows);

        // The parts' nodes go in file order.
        void add(Part part);
        AddressIndex finish() &&;

    private:
        std::vector<Ipv4Node> m_ipv4;
        std::vector<Ipv6Node> m_ipv6;
        std::size_t m_rows = 0; // of the parts added so far
    };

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
    void oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const
    {
        arrays().oneRowHolding(address, rows);
    }

    IndexArrays arrays() const;

private:
    AddressIndex() = default;
    // Orders the nodes, which hold every usable row, and builds what answers from them.
    void build();

    template<typename Value> struct Runs
    {
        std::vector<Value> starts;
        std::vector<std::uint32_t> slots;
    };

    std::vector<Ipv4Node> m_ipv4;
    std::vector<Ipv6Node> m_ipv6;
    Runs<std::uint32_t> m_ipv4Runs;
    Runs<Uint128> m_ipv6Runs;
    Runs<std::uint32_t> m_ipv4Pieces;
    Runs<Uint128> m_ipv6Pieces;
    std::vector<std::uint32_t> m_ipv4Buckets;
    std::vector<std::uint32_t> m_ipv6Buckets;
};
