#pragma once

#include "address.h"
#include "range_table.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The arrays of an address index, wherever they live: in an AddressIndex, or in a cache file.
// The addresses of each family are split into runs that the same rows hold; run i starts at
// starts[i] and lasts up to the next start, and slots[i] says which rows hold it: none, one
// row, or a place in shared that holds a count and then the rows in file order.
struct IndexArrays
{
    std::span<const std::uint32_t> ipv4Starts;
    std::span<const std::uint32_t> ipv4Slots;
    std::span<const Uint128> ipv6Starts;
    std::span<const std::uint32_t> ipv6Slots;
    std::span<const std::uint32_t> shared;
    // Optional: for each value of an IPv4 address's top 16 bits, the first run that starts at
    // or after it, and one more entry for the end, so that a search looks at a few runs only.
    std::span<const std::uint32_t> ipv4Buckets;

    // Row numbers in file order; an IPv4-mapped address is looked up as IPv4. Slots that
    // point outside the arrays give no rows.
    std::vector<std::size_t> rowsHolding(const Address &address) const;
    // The same into rows, which is cleared first: no allocation once rows has grown.
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const;
};

// The ipv4Buckets of IndexArrays for these starts.
std::vector<std::uint32_t> ipv4Buckets(std::span<const std::uint32_t> starts);

// Finds the rows that hold an address, overlapping rows of several countries included. Built
// once from the usable rows of a table; the table is not kept.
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

    IndexArrays arrays() const;

private:
    template<typename Value> struct Runs
    {
        std::vector<Value> starts;
        std::vector<std::uint32_t> slots;
    };

    // spans: the rows' ranges of one family, sorted by their first address.
    template<typename Value, typename Spans> void build(Runs<Value> &runs, const Spans &spans);

    Runs<std::uint32_t> m_ipv4;
    Runs<Uint128> m_ipv6;
    // The rows of runs that several rows hold: a count, then the rows in file order.
    std::vector<std::uint32_t> m_shared;
    std::vector<std::uint32_t> m_ipv4Buckets;
};
