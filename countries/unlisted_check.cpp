/*
 * Walks the table's rows in order and collects the country names that a CaptionSet, built on the
 * first call, does not hold.
 */
#include "unlisted_check.h"

#include "country_catalogue.h"

std::vector<std::string_view> unlistedCountryNames(const RangeTable &table)
{
    static const CaptionSet captions;
    std::vector<std::string_view> names;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const std::string_view name = table.location1(row);
        if (!captions.contains(name))
            names.push_back(name);
    }
    return names;
}
