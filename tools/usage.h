#pragma once

#include "range_table.h"
#include "usage_errors.h" // listed

#include <string>
#include <string_view>
#include <vector>

// "did you mean "Germany" (DE)?" for a country that no row of the table has, or "" when no
// name or label of the table is close to it.
std::string countryHint(const RangeTable &table, std::string_view country);

// The countries a user typed as the table's rows are to be matched (matchCountry): each that
// matches no row exactly but is an alias of a code that labels rows becomes the code.
struct TypedCountries
{
    std::vector<std::string> queries; // by typed country: what to match, or the typed name
    std::vector<bool> matched; // by typed country
    // By typed country: what to tell a user about how it matched, without "iptxt: " before it,
    // or "" when it matched as typed or not at all: ""Russia" is RU, which this table calls
    // "Russian Federation"". tableName names the table in it.
    std::vector<std::string> notes;
};
TypedCountries matchTypedCountries(const RangeTable &table, const std::vector<std::string> &typed,
    std::string_view tableName = "this table");

// Whether a country name is one that may match a table exactly and yet be meant as another
// country ("UK"), so that its match must be looked at with the whole table.
bool mayMeanAnother(std::string_view typed);
