#pragma once

#include <cstddef>
#include <string_view>

// text without the bytes at either end for which space(c) holds; empty when nothing else is
// left. A plain loop over the bytes: find_first_not_of looks each byte up in the set of spaces
// with a library call, and lookups and imports trim every word and field they read.
template<typename Space> std::string_view trimmed(std::string_view text, Space space)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && space(text[begin]))
        ++begin;
    while (end > begin && space(text[end - 1]))
        --end;
    if (begin == end)
        return {};
    return text.substr(begin, end - begin);
}
