#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An address of either family as one 128-bit number. An IPv4 address is the number in the low
// 32 bits; which family it is travels beside it.
struct Address
{
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    auto operator<=>(const Address &) const = default;
};

inline constexpr Address largestIpv4 { 0, 0xFFFFFFFFu };
inline constexpr Address largestIpv6 { ~std::uint64_t(0), ~std::uint64_t(0) };
// ::ffff:0:0/96, where IPv6 tables keep IPv4 addresses.
inline constexpr Address mappedFirst { 0, 0xFFFF00000000u };
inline constexpr Address mappedLast { 0, 0xFFFFFFFFFFFFu };

Address nextAddress(Address address); // wraps at the top
Address previousAddress(Address address); // wraps at zero
// The first and last address of the block of prefix bits (of 32 or 128) that holds address.
Address blockFirst(Address address, unsigned prefix, unsigned bits);
Address blockLast(Address address, unsigned prefix, unsigned bits);

std::optional<Address> parseIpv4(std::string_view text);
std::optional<Address> parseIpv6(std::string_view text);
// A decimal number of at most 128 bits, digits only.
std::optional<Address> parseDecimal(std::string_view text);

void appendIpv4(std::string &out, Address address);
void appendIpv6(std::string &out, Address address);
