#pragma once

#include "uint128.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class Family : std::uint8_t { Ipv4, Ipv6 };

// The number of bits in an address of the family: 32 or 128.
constexpr unsigned addressBits(Family family)
{
    return family == Family::Ipv4 ? 32 : 128;
}

// An IPv4 or IPv6 address as a number; IPv4 uses the low 32 bits.
struct Address
{
    Family family = Family::Ipv4;
    Uint128 value = 0;

    bool operator==(const Address &) const = default;
};

// Addresses of the family in the order they count up; IPv4 sorts before IPv6.
bool operator<(const Address &a, const Address &b);

// Text that inet_pton reads as an IPv4 or IPv6 address, exactly as it stands: no spaces, no
// zone id, no leading zeros in IPv4, four parts in IPv4.
std::optional<Address> parseAddress(std::string_view text);

// Why text is not an address, in words fit for a user ("has a zone id", ...); empty when it
// is one. The text itself is not quoted.
std::string addressProblem(std::string_view text);

// inet_ntop's text: dotted IPv4, or compressed lower-case IPv6.
std::string formatAddress(const Address &address);

// formatAddress's text, appended to out. Written here rather than by inet_ntop, whose printf
// machinery took a fifth of the time of importing a table of millions of rows.
void appendAddress(std::string &out, const Address &address);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for; any other
// address as it is.
Address unmapped(const Address &address);
