#include "config_values.h"

#include "trimmed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

bool isConfigControl(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool isConfigSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool isDecimal(std::string_view text)
{
    const auto digits = [&text] {
        const std::size_t count = std::min(text.size(), text.find_first_not_of("0123456789"));
        text.remove_prefix(count);
        return count;
    };
    if (text.starts_with('-'))
        text.remove_prefix(1);
    std::size_t mantissa = digits();
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (text.starts_with('e') || text.starts_with('E')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-'))
            text.remove_prefix(1);
        if (digits() == 0)
            return false;
    }
    return text.empty();
}

std::optional<double> shareOf(std::string_view value)
{
    if (!value.ends_with('%'))
        return std::nullopt;
    const std::string number(trimmed(value.substr(0, value.size() - 1), isConfigSpace));
    if (!isDecimal(number))
        return std::nullopt;
    // strtod rather than std::from_chars, whose floating-point form alone would load libm into
    // every run of iptxt. No locale is set, so the point is '.'.
    errno = 0;
    const double percent = std::strtod(number.c_str(), nullptr);
    if (errno == ERANGE || percent < 0 || percent > 100)
        return std::nullopt;
    return percent / 100;
}
