#pragma once

#include "address.h"

#include <optional>
#include <string_view>

// Tables give addresses as numbers of their family's space; an IPv6 table keeps IPv4 addresses in
// ::ffff:0:0/96, from mappedFirst to mappedLast.
inline constexpr Uint128 largestIpv4 = 0xffffffffu;
inline constexpr Uint128 largestIpv6 = ~Uint128 { 0 };
inline constexpr Uint128 mappedFirst = Uint128 { 0xffff } << 32;
inline constexpr Uint128 mappedLast = mappedFirst | largestIpv4;

// A decimal number of at most 128 bits, digits only.
std::optional<Uint128> parseDecimal(std::string_view text);
