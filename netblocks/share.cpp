#include "share.h"

#include "trimmed.h"

#include <cstdlib>
#include <string>

namespace {

// Whether text is digits with an optional point and fraction, and an optional exponent.
bool isDecimal(std::string_view text)
{
    const auto digits = [&text] {
        std::size_t count = 0;
        while (count < text.size() && text[count] >= '0' && text[count] <= '9')
            ++count;
        text.remove_prefix(count);
        return count;
    };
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

} // namespace

Result<double> percentOf(std::string_view text)
{
    const Failure refused { .reason = "is not " + std::string(shareForm),
        .place = { .word = std::string(text) } };
    std::string_view number = trimmed(text, isSpaceOrTab);
    if (number.ends_with('%'))
        number = trimmed(number.substr(0, number.size() - 1), isSpaceOrTab);
    if (!isDecimal(number))
        return refused;
    // strtod rather than std::from_chars, whose floating-point form alone would load libm into
    // every run of iptxt. No locale is set, so the point is '.'.
    // One too large for a double comes back as an infinity, over 100 as well.
    const std::string digits(number);
    const double percent = std::strtod(digits.c_str(), nullptr);
    if (percent > 100)
        return refused;
    return percent;
}
