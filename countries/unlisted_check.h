#pragma once

#include "range_table.h"

#include <string_view>
#include <vector>

// The country names that no button carries, in row order, once per row; the views point into
// table.
std::vector<std::string_view> unlistedCountryNames(const RangeTable &table);
