/*
 * Checks a row's two address texts in a fixed order, stopping at the first fault, and rebuilds a
 * row's full line from where its fields lie in memory.
 */
#include "table_rows.h"

RowReading readRow(std::string_view ip1, std::string_view ip2)
{
    const std::optional<Address> first = parseAddress(ip1);
    if (!first)
        return { {}, RowFault::FirstAddress };
    const std::optional<Address> last = parseAddress(ip2);
    if (!last)
        return { {}, RowFault::SecondAddress };
    // Comes before the order check, which compares bare values and ignores family.
    if (first->family != last->family)
        return { {}, RowFault::MixedFamilies };
    // Equal addresses pass, so a row may hold one address.
    if (last->value < first->value)
        return { {}, RowFault::Reversed };
    return { { first->family, first->value, last->value }, RowFault::None };
}

std::optional<Interval> usableInterval(const RangeTable &table, std::size_t row)
{
    const RowReading reading = readRow(table.ip1(row), table.ip2(row));
    if (reading.fault != RowFault::None)
        return std::nullopt;
    return reading.interval;
}

std::string_view wholeLine(const RangeTable &table, std::size_t row)
{
    // The fields are views into the one copy of the line, in order.
    const std::string_view first = table.ip1(row);
    const std::string_view name = table.location1(row);
    // Spanning from first start to last end takes in the separators too.
    return { first.data(), static_cast<std::size_t>(name.data() + name.size() - first.data()) };
}
