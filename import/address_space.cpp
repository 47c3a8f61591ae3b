/*
 * Reads a decimal address number, refusing any that would overflow.
 */
#include "address_space.h"

std::optional<Uint128> parseDecimal(std::string_view text)
{
    // 2^128 - 1 has 39 digits.
    if (text.empty() || text.size() > 39)
        return std::nullopt;
    Uint128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<unsigned>(c - '0');
        // Checked before multiplying, since value * 10 + digit would silently wrap.
        if (value > (largestIpv6 - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
