#pragma once

#include "cidr.h"
#include "failure.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Takes the bytes of a file being written, in order and in pieces; a failure stops the writing
// and is what the writer returns.
using ByteSink = std::function<Status(std::string_view)>;

// What a MaxMind DB says about itself.
struct MmdbMetadata
{
    std::string databaseType = "iptxt-Country";
    std::string description; // description.en
    std::uint64_t buildEpoch = 0;
};

// One country record: {"country": {"iso_code": isoCode, "names": {"en": name}}, "iptxt":
// {"label": label}}, without iso_code when it is empty. Readers look only at "country"; the
// row's own label beside it lets iptxt import give back every row as the table had it, labels
// that are not ISO codes among them. All three are valid UTF-8.
struct MmdbCountry
{
    std::string isoCode;
    std::string name;
    std::string label;

    bool operator==(const MmdbCountry &) const = default;
};

// A MaxMind DB, binary format 2.0, built as its ranges come: disjoint, sorted, IPv4 first, and
// no IPv6 range inside ::/96 or ::ffff:0:0/96 when there are IPv4 ones. Memory is the tree's
// nodes, about the size of the file written. The tree is IPv6; the IPv4 addresses stand at
// ::/96, and ::ffff:0:0/96 and (when no range lies in it) 2002::/16 lead to the same IPv4
// subtree, as in the published country databases, so that IPv4-mapped and 6to4 addresses find
// their IPv4 answer. Each country is stored once, and the records take the fewest of 24, 28 or
// 32 bits that the tree needs.
class MmdbTree final
{
public:
    MmdbTree();

    // Addresses that answer with countries[country] of write.
    void add(const Interval &interval, std::uint32_t country);
    // Writes the file; countries must hold every country that add was given.
    Status write(
        std::span<const MmdbCountry> countries, const MmdbMetadata &metadata, const ByteSink &sink);

private:
    // A node's two records while the tree is built: a node's number, a country with a flag,
    // or empty.
    struct Node
    {
        std::uint32_t records[2];
    };
    // Nodes live in blocks that never move, so that the tree never holds two copies of itself
    // while it grows, and a record being set stays where it is.
    static constexpr unsigned blockBits = 16;

    Node &node(std::uint32_t number);
    std::uint32_t newNode();
    std::uint32_t nodeAt(Uint128 base, unsigned depth);
    void setRecord(Uint128 base, unsigned prefix, std::uint32_t record);
    void flush();
    void addAliasesBefore(Uint128 first);

    std::vector<std::unique_ptr<Node[]>> m_blocks;
    std::uint32_t m_count = 0;
    bool m_tooLarge = false;
    // The nodes on the way to the place last reached, by depth.
    std::uint32_t m_path[129] = {};
    Uint128 m_pathBase = 0;
    unsigned m_pathDepth = 0;
    // The range being added, joined with neighbours of the same country.
    bool m_holding = false;
    Interval m_held;
    std::uint32_t m_heldCountry = 0;
    std::vector<Block> m_heldBlocks; // its blocks, a list used again for each range
    // The IPv4 subtree's root and the places that lead to it.
    std::optional<std::uint32_t> m_ipv4Root;
    bool m_mappedDone = false;
    bool m_sixToFourDone = false;
    bool m_sixToFourHeld = false; // a range lies in 2002::/16
};
