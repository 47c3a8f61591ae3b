/*
 * Counts the table's rows by location1 in one pass, then picks the catalogue entry whose caption
 * has the highest count.
 */
#pragma once

#include "country_catalogue.h"
#include "range_table.h"

#include <map>
#include <string_view>

// The entry whose caption has the most rows: the slowest click.
inline const CountryEntry &largestCountry(const RangeTable &table)
{
    std::map<std::string_view, std::size_t> counts;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        ++counts[table.location1(row)];
    const CountryEntry *largest = &CountryCatalogue::entries().front();
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        // Strictly greater keeps the earlier entry on a tie: counts of 5, 7 and 7 pick the second.
        if (counts[entry.caption] > counts[largest->caption])
            largest = &entry;
    }
    return *largest;
}
