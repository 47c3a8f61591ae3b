#pragma once

#include <cstddef>
#include <string_view>

// The bytes that the formats read here take for spaces. Each reader names the set it means.

// A space or a tab: what separates and surrounds the fields of a line.
constexpr bool isSpaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// A space, a tab or a CR: the blanks around a value, and the CR of a file with CR LF line ends.
constexpr bool isSpaceTabOrCr(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The six bytes of C's isspace in the "C" locale, whatever the process's locale is.
constexpr bool isAsciiWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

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
