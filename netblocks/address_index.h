#pragma once

#include "address.h"
#include "range_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Finds the rows that hold an address, overlapping rows of several countries included. Built
// once from the usable rows of a table; the table is not kept.
class AddressIndex final
{
public:
    explicit AddressIndex(const RangeTable &table);

    // Row numbers in file order; empty when no row holds the address. An IPv4-mapped IPv6
    // address is looked up as the IPv4 address it stands for.
    std::vector<std::size_t> rowsHolding(const Address &address) const;

    // The addresses split into runs that the same rows hold; a run starts at starts[i] and
    // lasts up to the next start. slots[i] says which rows hold it.
    template<typename Value> struct Runs
    {
        std::vector<Value> starts;
        std::vector<std::uint32_t> slots;
    };

private:
    template<typename Value> void build(Runs<Value> &runs, const RangeTable &table, Family family);
    template<typename Value>
    void collect(const Runs<Value> &runs, Value value, std::vector<std::size_t> &rows) const;

    Runs<std::uint32_t> m_ipv4;
    Runs<Uint128> m_ipv6;
    // The rows of runs that several rows hold: a count, then the rows in file order.
    std::vector<std::uint32_t> m_shared;
};
