#pragma once

#include "range_table.h"

#include <cstddef>
#include <string_view>

// The 1-based number of the line of text that holds the byte at offset, counting line ends as
// the loader does: CR LF, a lone CR or a lone LF. An offset at the end of the text, after a line
// end, is the line that would come next.
std::size_t lineNumberAt(std::string_view text, std::size_t offset);

// The number of the row's line among the table's bytes: for a table loaded from one file, the
// row's line number in that file. Counted on each call, through the bytes before the row.
std::size_t lineNumber(const RangeTable &table, std::size_t row);
