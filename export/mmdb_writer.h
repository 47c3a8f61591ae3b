#pragma once

#include "cidr.h"
#include "failure.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Takes the bytes of a file being written, in order and in pieces; false stops the writing, with
// the reason in errno.
using ByteSink = std::function<bool(std::string_view)>;

// What a MaxMind DB says about itself.
struct MmdbMetadata
{
    std::string databaseType = "iptxt-Country";
    std::string description; // description.en
    std::uint64_t buildEpoch = 0;
};

// One country record: {"country": {"iso_code": isoCode, "names": {"en": name}}}, without
// iso_code when it is empty. Both are valid UTF-8.
struct MmdbCountry
{
    std::string isoCode;
    std::string name;

    bool operator==(const MmdbCountry &) const = default;
};

// Addresses that answer with countries[country].
struct MmdbRange
{
    Interval interval;
    std::uint32_t country = 0;
};

// Writes a MaxMind DB, binary format 2.0, of the ranges: disjoint, sorted, IPv4 first, and no
// IPv6 range inside ::/96 or ::ffff:0:0/96 when there are IPv4 ones. The tree is IPv6; the IPv4
// addresses stand at ::/96, and ::ffff:0:0/96 and (when no range lies in it) 2002::/16 lead to
// the same IPv4 subtree, as in the published country databases, so that IPv4-mapped and 6to4
// addresses find their IPv4 answer. Each country is stored once, and the records take the
// fewest of 24, 28 or 32 bits that the tree needs.
Status writeMmdb(std::span<const MmdbRange> ranges, std::span<const MmdbCountry> countries,
    const MmdbMetadata &metadata, const ByteSink &sink);

// Whether the ranges hold an address of 2002::/16, which the tree then keeps as IPv6.
bool holds6to4(std::span<const MmdbRange> ranges);
