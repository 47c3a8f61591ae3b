/*
 * Keeps a compile-time table of sixty countries, giving each its button's place inside the frame
 * of its group and its two-letter code. The static_asserts after the table stop the build when
 * positions, captions or codes break the rules that the lookups rely on. CountryCatalogue reads
 * the table directly, by index or by a walk over the codes. CaptionSet copies views of the
 * captions into hash buckets when it is constructed and is only read afterwards, so testing a name
 * touches one bucket instead of the whole table.
 */
#include "country_catalogue.h"

#include <stdexcept>

namespace {

using enum CountryGroup;

// Columns of the button grid at 120, 1680, 3240, 4800 and 6360 twips, rows at 240 and then
// every 480; neighbouring buttons overlap by one pixel.
constexpr int col(int c)
{
    // The step is CountryCatalogue::buttonWidth less one pixel of 15 twips, 1575 - 15 = 1560, so
    // the two must change together.
    return 120 + 1560 * c;
}
constexpr int row(int r)
{
    // Likewise buttonHeight less 15 twips: 495 - 15 = 480. The lowest row in use, row(7), starts
    // at 240 + 3360 = 3600.
    return 240 + 480 * r;
}

// Places are relative to the group's frame, so col(0), row(0) occurs once in each group. A new
// entry goes at the end with the next index and a free cell of its group; the array size and
// entryCount() grow with it. The checks below do not look at the cells.
constexpr std::array<CountryEntry, 60> catalogue { {
    { 0, "Austria", Europe, col(1), row(1), "AT" },
    { 1, "United States", America, col(0), row(0), "US" },
    { 2, "Germany", Europe, col(0), row(1), "DE" },
    { 3, "United Kingdom", Europe, col(0), row(0), "GB" },
    { 4, "Spain", Europe, col(2), row(0), "ES" },
    { 5, "France", Europe, col(1), row(0), "FR" },
    { 6, "Belgium", Europe, col(0), row(2), "BE" },
    { 7, "Puerto Rico", America, col(0), row(2), "PR" },
    { 8, "Iceland", Europe, col(1), row(2), "IS" },
    { 9, "Switzerland", Europe, col(2), row(1), "CH" },
    { 10, "Canada", America, col(0), row(1), "CA" },
    { 11, "Sweden", Europe, col(2), row(2), "SE" },
    { 12, "Ireland", Europe, col(3), row(0), "IE" },
    { 13, "Netherlands", Europe, col(3), row(1), "NL" },
    { 14, "Italy", Europe, col(3), row(2), "IT" },
    { 15, "Australia", Australia, col(0), row(0), "AU" },
    { 16, "Kuwait", Asia, col(0), row(0), "KW" },
    { 17, "Turkey", Asia, col(0), row(1), "TR" },
    { 18, "Greece", Europe, col(4), row(0), "GR" },
    { 19, "Czech Republic", Europe, col(4), row(1), "CZ" },
    { 20, "Croatia", Europe, col(4), row(2), "HR" },
    { 21, "Slovenia", Europe, col(0), row(3), "SI" },
    { 22, "Hong Kong", Asia, col(0), row(2), "HK" },
    { 23, "South Africa", Africa, col(0), row(0), "ZA" },
    { 24, "Israel", Asia, col(0), row(3), "IL" },
    { 25, "Singapore", Asia, col(0), row(4), "SG" },
    { 26, "Japan", Asia, col(0), row(5), "JP" },
    { 27, "Norway", Europe, col(1), row(3), "NO" },
    { 28, "New Zealand", Australia, col(0), row(1), "NZ" },
    { 29, "Finland", Europe, col(2), row(3), "FI" },
    { 30, "Poland", Europe, col(3), row(3), "PL" },
    { 31, "Portugal", Europe, col(4), row(3), "PT" },
    { 32, "Slovakia", Europe, col(0), row(4), "SK" },
    { 33, "Russian Federation", Asia, col(0), row(6), "RU" },
    { 34, "Argentina", America, col(1), row(0), "AR" },
    { 35, "Hungary", Europe, col(1), row(4), "HU" },
    { 36, "Colombia", America, col(1), row(4), "CO" },
    { 37, "Brazil", America, col(1), row(1), "BR" },
    { 38, "Indonesia", Asia, col(0), row(7), "ID" },
    { 39, "Chile", America, col(1), row(2), "CL" },
    { 40, "Mexico", America, col(0), row(3), "MX" },
    { 41, "Venezuela", America, col(0), row(4), "VE" },
    { 42, "Korea", Asia, col(1), row(0), "KR" },
    { 43, "Serbia Montenegro", Europe, col(2), row(4), "CS" },
    { 44, "Macau", Asia, col(1), row(1), "MO" },
    { 45, "Malaysia", Asia, col(1), row(2), "MY" },
    { 46, "Thailand", Asia, col(1), row(3), "TH" },
    { 47, "China", Asia, col(1), row(4), "CN" },
    { 48, "Costa Rica", America, col(1), row(3), "CR" },
    { 49, "Taiwan", Asia, col(1), row(5), "TW" },
    { 50, "Iran", Asia, col(1), row(6), "IR" },
    { 51, "Cyprus", Europe, col(3), row(4), "CY" },
    { 52, "Nicaragua", America, col(0), row(5), "NI" },
    { 53, "Panama", America, col(1), row(5), "PA" },
    { 54, "Guam", America, col(0), row(6), "GU" },
    { 55, "Guatemala", America, col(1), row(6), "GT" },
    { 56, "Romania", Europe, col(4), row(4), "RO" },
    { 57, "Mauritius", Africa, col(0), row(1), "MU" },
    { 58, "Fiji", Australia, col(0), row(2), "FJ" },
    { 59, "Virgin Islands", America, col(0), row(7), "VI" },
} };

constexpr bool indicesMatchPositions()
{
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (catalogue[i].index != static_cast<std::int16_t>(i))
            return false;
    }
    return true;
}

constexpr bool captionsUnique()
{
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        // Starting at i + 1 compares each pair once and never an entry with itself.
        for (std::size_t j = i + 1; j < catalogue.size(); ++j) {
            if (catalogue[i].caption == catalogue[j].caption)
                return false;
        }
    }
    return true;
}

constexpr bool codesUniqueAndTwoLetters()
{
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (catalogue[i].code.size() != 2)
            return false;
        for (std::size_t j = i + 1; j < catalogue.size(); ++j) {
            if (catalogue[i].code == catalogue[j].code)
                return false;
        }
    }
    return true;
}

// The header states the count as a plain number, because the table is private to this file; this
// ties the two together.
static_assert(catalogue.size() == CountryCatalogue::entryCount());
static_assert(indicesMatchPositions(), "the table must be ordered by Index, without gaps");
static_assert(captionsUnique(), "two buttons would answer to one country name");
static_assert(codesUniqueAndTwoLetters(), "a button's flag is found by its two-letter code");

constexpr char upper(char c)
{
    // Folds ASCII letters only and ignores the locale: 'd' becomes 'D', while digits and bytes
    // above 127 come back unchanged.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameCode(std::string_view a, std::string_view b)
{
    // Equal lengths are settled first, so that the loop may index b by a's size.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::string_view CountryCatalogue::caption(std::size_t index)
{
    // at() throws std::out_of_range for an index of 60 or more.
    return catalogue.at(index).caption;
}

std::span<const CountryEntry> CountryCatalogue::entries()
{
    return catalogue;
}

const CountryEntry *CountryCatalogue::findByCode(std::string_view code)
{
    // Codes are unique, so the first match is the sole one: "de" gives Germany. Text that is not
    // two characters long, the empty one included, matches nothing and gives null. The pointer
    // leads into the static table and stays valid for the whole run.
    for (const CountryEntry &entry : catalogue) {
        if (sameCode(entry.code, code))
            return &entry;
    }
    return nullptr;
}

CaptionSet::CaptionSet()
{
    for (const CountryEntry &entry : catalogue) {
        Bucket &bucket = m_buckets[bucketOf(entry.caption)];
        // A fifth caption in one bucket throws instead of being dropped, since a dropped caption
        // would make contains() deny a listed country. After adding or renaming entries, construct
        // a CaptionSet once to see that they still fit.
        if (bucket.count == bucket.captions.size())
            throw std::logic_error("caption buckets too small");
        bucket.captions[bucket.count++] = entry.caption;
    }
}

std::size_t CaptionSet::bucketOf(std::string_view name)
{
    // Length, first and last byte spread the sixty captions over the buckets with few
    // collisions; any other name is then compared with at most a few captions.
    const auto first = static_cast<unsigned char>(name.front());
    // The name must not be empty, as front() and back() have no meaning then; contains() tests for
    // that first.
    const auto last = static_cast<unsigned char>(name.back());
    // The mask keeps the result within the 256 buckets. "Iran" gives 4 * 37 + 73 * 5 + 110 = 623,
    // and 623 & 255 = 111.
    return (name.size() * 37 + first * 5 + last) & 255;
}

bool CaptionSet::contains(std::string_view name) const
{
    if (name.empty())
        return false;
    const Bucket &bucket = m_buckets[bucketOf(name)];
    for (std::size_t i = 0; i < bucket.count; ++i) {
        // The bucket merely narrows the search; the full, case-sensitive comparison decides, so
        // "japan" is not found.
        if (bucket.captions[i] == name)
            return true;
    }
    return false;
}
