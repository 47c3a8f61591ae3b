#pragma once

#include "cidr.h"
#include "in_parts.h"
#include "range_table.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// What keeps a row from being usable, in the order it is looked for.
enum class RowFault {
    None,
    FirstAddress, // the first address does not parse
    SecondAddress, // the second address does not parse
    MixedFamilies, // one address is IPv4, the other IPv6
    Reversed, // the first address is after the last
};

struct RowReading
{
    Interval interval; // meaningful when fault is None
    RowFault fault = RowFault::None;
};

// Reads a row's two addresses. A row is usable when both parse, share a family and the first
// is not after the last.
RowReading readRow(std::string_view ip1, std::string_view ip2);

// The addresses of a usable row, or nothing.
std::optional<Interval> usableInterval(const RangeTable &table, std::size_t row);

// The row's whole line as the file holds it, without its line end.
std::string_view wholeLine(const RangeTable &table, std::size_t row);
