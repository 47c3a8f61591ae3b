#pragma once

#include "country_aliases.h"
#include "range_table.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A country of the table that a user may have meant: its name, with the location label that
// most of its rows carry.
struct CountrySuggestion
{
    std::string name;
    std::string label;

    bool operator==(const CountrySuggestion &) const = default;
};

// The countries of the table close to one that matched no row's name or label exactly: first
// those whose name or label equals it without regard to ASCII case ("germany", "de" give
// Germany, DE), otherwise the names fewest edits away, if any are near enough, otherwise the
// names that start with it as whole words ("Bosnia": Bosnia and Herzegovina). At most
// mostSuggestions, in table order; never the country itself.
std::vector<CountrySuggestion> similarCountries(const RangeTable &table, std::string_view country);

// The same, ranked by the aliases too: a name near one of a country's aliases suggests the
// table's name for that country ("Hollnd": Netherlands, not Poland), and a name that is an
// alias suggests only its own country, if the table has it ("South Korea" never North Korea).
std::vector<CountrySuggestion> similarCountries(
    const RangeTable &table, std::string_view country, const CountryAliases &aliases);

// How a country name that a user typed finds the table's rows. First exactly, as a country name
// or a location label byte for byte; failing that, as an alias of an ISO code (CountryAliases),
// by the rows labelled with the code.
struct CountryMatch
{
    enum class Kind { Exact, Alias, None };
    Kind kind = Kind::None;
    // What the rows are to be matched by: the typed name, or for an alias its code.
    std::string query;
    // The code that the typed name is an alias of, or "" when it is none.
    std::string code;
    // For an alias match, the table's name for the code's rows; for an exact match none of whose
    // rows carries the label code, the table's country of code, if it has one ("UK" matches Tor's
    // stray rows labelled UK, and the United Kingdom is GB).
    std::optional<CountrySuggestion> country;
    std::size_t rows = 0; // that matched
    // An exact match of one of the loose English names (CountryAliases::looseCountry) whose code
    // labels none of its rows.
    bool elsewhere = false;
    bool byLabel = false; // every row matched has the typed name as its label
};

CountryMatch matchCountry(
    const RangeTable &table, std::string_view typed, const CountryAliases &aliases);

inline constexpr std::size_t mostSuggestions = 3;

// The fewest single-byte insertions, deletions, substitutions and swaps of neighbours that turn
// a into b, ASCII letters compared without regard to case, or limit + 1 when it takes more than
// limit. Costs O(limit) per byte, so a long hostile word cannot make it slow.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit);

// How many edits a word of this length may be away and still be what a user meant.
std::size_t nearEnough(std::size_t length);
