#include "country_query.h"

std::string countryRangesText(const RangeTable &table, std::string_view caption)
{
    std::vector<std::size_t> matches;
    std::size_t size = 0;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (table.location1(row) == caption) {
            matches.push_back(row);
            size += table.ip1(row).size() + table.ip2(row).size() + table.location2(row).size() + 6;
        }
    }
    std::string text;
    text.reserve(size);
    for (const std::size_t row : matches) {
        text.append(table.ip1(row)).append(" - ").append(table.ip2(row)).append(" ");
        text.append(table.location2(row)).append("\r\n");
    }
    return text;
}
