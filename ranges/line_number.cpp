/*
 * Turns a byte offset, or the place of a table row's first address, into a line number by walking
 * the lines from the start of the text.
 */
#include "line_number.h"

#include "line_format.h"

std::size_t lineNumberAt(std::string_view text, std::size_t offset)
{
    line_format::Lines lines(text);
    while (const auto line = lines.next()) {
        if (lines.offsetOf(*line) + line->size() >= offset)
            return lines.number();
    }
    return lines.number() + 1;
}

std::size_t lineNumber(const RangeTable &table, std::size_t row)
{
    const std::string_view bytes = table.bytes();
    return lineNumberAt(bytes, static_cast<std::size_t>(table.ip1(row).data() - bytes.data()));
}
