#pragma once

#include "range_table.h"

#include <string>
#include <string_view>
#include <vector>

// "a", "a or b", "a, b or c"
std::string listed(const std::vector<std::string> &items);

// "did you mean "Germany" (DE)?" for a country that no row of the table has, or "" when no
// name or label of the table is close to it.
std::string countryHint(const RangeTable &table, std::string_view country);
