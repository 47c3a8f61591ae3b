#pragma once

#include "range_table.h"

#include <string>
#include <string_view>
#include <vector>

// The ranges whose country name is exactly caption, in file order, one line each:
// first address, " - ", second address, " ", location label, CR LF.
std::string countryRangesText(const RangeTable &table, std::string_view caption);

// The rows whose country name no button carries, in row order.
std::vector<std::size_t> unlistedCountryRows(const RangeTable &table);
