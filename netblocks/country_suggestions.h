#pragma once

#include "range_table.h"

#include <cstddef>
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

inline constexpr std::size_t mostSuggestions = 3;

// The fewest single-byte insertions, deletions, substitutions and swaps of neighbours that turn
// a into b, ASCII letters compared without regard to case, or limit + 1 when it takes more than
// limit. Costs O(limit) per byte, so a long hostile word cannot make it slow.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit);

// How many edits a word of this length may be away and still be what a user meant.
std::size_t nearEnough(std::size_t length);
