/*
 * Answers two questions about a loaded range table: which lines belong to one country, and which
 * rows name a country outside the catalogue. The first compares names directly and builds its text
 * in two passes, one to measure and one to copy; the second looks names up in a CaptionSet.
 */
#include "country_query.h"

#include "country_catalogue.h"

#include <cstring>

namespace {

std::vector<std::size_t> matchingRows(const RangeTable &table, std::string_view caption)
{
    std::vector<std::size_t> matches;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (table.location1(row) == caption)
            matches.push_back(row);
    }
    return matches;
}

} // namespace

std::string countryRangesText(const RangeTable &table, std::string_view caption)
{
    const std::vector<std::size_t> matches = matchingRows(table, caption);
    std::size_t size = 0;
    // The 3 is the space, CR and LF put below. The sum must equal what is copied, because put()
    // does not check for room: 19 bytes of addresses and a label of 5 take 27.
    for (const std::size_t row : matches)
        size += table.addresses(row).size() + table.location2(row).size() + 3;
    // Sized once and filled by copies: a large country is tens of thousands of lines.
    std::string text(size, '\0');
    char *out = text.data();
    const auto put = [&out](std::string_view part) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    };
    for (const std::size_t row : matches) {
        put(table.addresses(row));
        put(" ");
        put(table.location2(row));
        put("\r\n");
    }
    return text;
}

std::vector<std::size_t> unlistedCountryRows(const RangeTable &table)
{
    // Built on the first call and kept for later ones.
    static const CaptionSet captions;
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (!captions.contains(table.location1(row)))
            rows.push_back(row);
    }
    return rows;
}
