#pragma once

#include "address.h"
#include "range_table.h"
#include "table.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How much of the address space one country name holds in a table.
struct CountryCounts
{
    std::string name; // the country field, exactly as the file holds it
    std::size_t rows = 0; // every row with the name, usable or not
    Uint128 ipv4 = 0; // distinct IPv4 addresses of its usable rows; overlaps count once
    Uint128 ipv6_64 = 0; // distinct IPv6 /64 networks its usable rows touch
    bool button = false; // whether a viewer button carries the name

    bool operator==(const CountryCounts &) const = default;
};

// The counts of one name; rows is 0 when no row carries it.
CountryCounts countryCounts(const RangeTable &table, std::string_view name);

struct TableCounts
{
    std::vector<CountryCounts> countries; // the largest ipv4 first, then by name
    CountryCounts total; // all names together, overlaps between them counted once; "total"
};

// The counts of every name in the table, and of the whole table. A name's addresses are those
// whose one answer (answersBefore) is a row of the name; with allRows, every address of its
// usable rows.
TableCounts allCountryCounts(const RangeTable &table, bool allRows = false);
// The same for every row of the table the run opened.
TableCounts allCountryCounts(const Table &table, bool allRows = false);
