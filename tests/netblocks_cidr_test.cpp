/*
 * Checks the splitting of address ranges into prefix blocks, and the way back from a block to its
 * range, in both address families. Random single ranges go through appendBlocks and are compared
 * with a slow recursive walk, then with plain arithmetic on the block ends. Unions of ranges go
 * through cidrBlocks and are checked address by address. Fixed cases pin the edges of the address
 * spaces, where a shift by the full width or a step past the top would go wrong. The generators
 * have constant seeds, so a failing round can be repeated.
 */
#include "cidr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Serves both as the highest address of the family and as a mask: a value ANDed with it falls
// inside the family's space.
Uint128 topOf(Family family)
{
    return family == Family::Ipv4 ? Uint128 { 0xffffffffu } : ~Uint128 { 0 };
}

// The slow reference: walk the tree of all prefixes from /0 down, keeping a block when the
// range holds it whole and splitting it when the range holds only part of it.
void referenceBlocks(
    Family family, Uint128 base, unsigned prefix, const Interval &range, std::vector<Block> &out)
{
    const unsigned bits = addressBits(family);
    const unsigned free = bits - prefix;
    // An IPv6 /0 has 128 free bits, and shifting a 128-bit value by 128 is undefined, so that case
    // takes all ones directly. An IPv4 /24 has 8 free bits: base + 255.
    const Uint128 last = base + (free >= 128 ? ~Uint128 { 0 } : (Uint128 { 1 } << free) - 1);
    // A full-length prefix is one address, which is either outside the range or wholly inside it.
    // One of the two returns therefore ends the walk before free - 1 could drop below zero.
    if (last < range.first || base > range.last)
        return;
    if (range.first <= base && last <= range.last) {
        out.push_back({ { family, base }, prefix });
        return;
    }
    // The lower half goes first, so blocks come out in ascending order and can be compared with
    // the tested list element by element.
    referenceBlocks(family, base, prefix + 1, range, out);
    referenceBlocks(family, base + (Uint128 { 1 } << (free - 1)), prefix + 1, range, out);
}

// Whether address lies in the block, bit by bit.
bool blockHolds(const Block &block, Uint128 address)
{
    // Only the leading prefix bits are compared, from the highest down; a /0 compares none and so
    // holds every address of its family.
    const unsigned bits = addressBits(block.first.family);
    for (unsigned bit = 0; bit < block.prefix; ++bit) {
        const unsigned shift = bits - 1 - bit;
        if (((address >> shift) & 1) != ((block.first.value >> shift) & 1))
            return false;
    }
    return true;
}

Uint128 blockLast(const Block &block)
{
    // The same guard as in referenceBlocks: 128 free bits must not reach the shift. The sum is the
    // last address only when the block's first address has its host bits clear.
    const unsigned free = addressBits(block.first.family) - block.prefix;
    return block.first.value + (free >= 128 ? ~Uint128 { 0 } : (Uint128 { 1 } << free) - 1);
}

Uint128 randomValue(std::mt19937_64 &random, Family family)
{
    const Uint128 value = (Uint128 { random() } << 64) | random();
    return family == Family::Ipv4 ? value & 0xffffffffu : value;
}

// Random ranges, many of them near both ends of the family's space and near powers of two.
Interval randomRange(std::mt19937_64 &random, Family family)
{
    const Uint128 top = topOf(family);
    const auto pick = [&]() -> Uint128 {
        const unsigned bits = addressBits(family);
        // Two of the five outcomes fall to the default, a value from the whole space; the other
        // three aim at the edges.
        switch (random() % 5) {
        case 0:
            return random() % 300;
        case 1:
            return top - random() % 300;
        case 2: {
            const Uint128 power = Uint128 { 1 } << (random() % bits);
            // Gives power - 2 to power + 2. With power 1 and an offset of 0 the unsigned result
            // wraps to all ones, which the mask applied to each pick below turns into the family's
            // top address.
            return power + (random() % 5) - 2;
        }
        default:
            return randomValue(random, family);
        }
    };
    Uint128 a = pick() & top;
    Uint128 b = pick() & top;
    // Puts the ends in order, since the two picks are independent; equal picks stay as a range of
    // one address.
    if (b < a)
        std::swap(a, b);
    return { family, a, b };
}

TEST(CidrBlocks, RandomRangesMatchTheBitByBitReference)
{
    std::mt19937_64 random(12);
    for (int round = 0; round < 4000; ++round) {
        // Even rounds test IPv4 and odd ones IPv6, 2000 of each.
        const Family family = round % 2 == 0 ? Family::Ipv4 : Family::Ipv6;
        const Interval range = randomRange(random, family);
        std::vector<Block> blocks;
        appendBlocks(range, blocks);
        std::vector<Block> expected;
        referenceBlocks(family, 0, 0, range, expected);
        ASSERT_EQ(blocks, expected) << formatAddress({ family, range.first }) << " - "
                                    << formatAddress({ family, range.last });
        // Sorted, disjoint, touching, and covering exactly the range.
        ASSERT_FALSE(blocks.empty());
        // The assertion above stops the test on an empty list, on which front() and back() would
        // be undefined.
        EXPECT_EQ(blocks.front().first.value, range.first);
        EXPECT_EQ(blockLast(blocks.back()), range.last);
        // Writing i + 1 < size() avoids the unsigned wrap of size() - 1. It also leaves out the
        // last block, whose end may be the top of the space with no next address.
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
            EXPECT_EQ(blockLast(blocks[i]) + 1, blocks[i + 1].first.value);
        for (const Block &block : blocks) {
            EXPECT_TRUE(blockHolds(block, block.first.value));
            EXPECT_TRUE(blockHolds(block, blockLast(block)));
        }
    }
}

TEST(CidrBlocks, WholeSpacesAndSingleAddresses)
{
    // A whole space must collapse to a single /0, not to two /1 halves.
    EXPECT_EQ(cidrBlocks({ { Family::Ipv4, 0, 0xffffffffu } }),
        (std::vector<Block> { { { Family::Ipv4, 0 }, 0 } }));
    EXPECT_EQ(cidrBlocks({ { Family::Ipv6, 0, ~Uint128 { 0 } } }),
        (std::vector<Block> { { { Family::Ipv6, 0 }, 0 } }));
    // The highest IPv6 address alone: stepping past it would wrap to 0, so the end of the space
    // needs its own case.
    EXPECT_EQ(cidrBlocks({ { Family::Ipv6, ~Uint128 { 0 }, ~Uint128 { 0 } } }),
        (std::vector<Block> { { { Family::Ipv6, ~Uint128 { 0 } }, 128 } }));
    EXPECT_EQ(formatBlock({ { Family::Ipv4, 0x0a000000 }, 8 }), "10.0.0.0/8");
}

TEST(CidrBlocks, UnionOfOverlappingAndTouchingRangesIsMinimalAndIpvFourFirst)
{
    const std::vector<Interval> ranges { { Family::Ipv6, 0x20, 0x2f },
        { Family::Ipv4, 0x0a000080, 0x0a0000ff }, { Family::Ipv4, 0x0a000000, 0x0a00007f },
        { Family::Ipv4, 0x0a000010, 0x0a000020 }, { Family::Ipv6, 0x30, 0x3f } };
    std::vector<std::string> texts;
    for (const Block &block : cidrBlocks(ranges))
        texts.push_back(formatBlock(block));
    EXPECT_EQ(texts, (std::vector<std::string> { "10.0.0.0/24", "::20/123" }));
}

TEST(CidrBlocks, RandomUnionsCoverExactlyTheirRanges)
{
    std::mt19937_64 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<Interval> ranges;
        for (int i = 0; i < 6; ++i) {
            // Ranges end at 199 + 39 = 238 at most, so the scan up to 259 also visits addresses
            // that no range holds.
            const Uint128 first = random() % 200;
            ranges.push_back({ Family::Ipv4, first, first + random() % 40 });
        }
        const std::vector<Block> blocks = cidrBlocks(ranges);
        for (Uint128 address = 0; address < 260; ++address) {
            bool inRanges = false;
            for (const Interval &range : ranges)
                inRanges |= range.first <= address && address <= range.last;
            int holders = 0;
            for (const Block &block : blocks)
                holders += blockHolds(block, address) ? 1 : 0;
            // Exactly one holder shows coverage and disjointness at once: a gap would count 0, an
            // overlap 2.
            ASSERT_EQ(holders, inRanges ? 1 : 0);
        }
        // Less-than, rather than the touching check used for a single range, because a union may
        // have gaps between its blocks.
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
            ASSERT_LT(blockLast(blocks[i]), blocks[i + 1].first.value);
    }
}

TEST(CidrBlocks, BlockIntervalClearsAndSetsTheHostBits)
{
    EXPECT_EQ(blockInterval({ { Family::Ipv4, 0xc0000281 }, 24 }),
        (Interval { Family::Ipv4, 0xc0000200, 0xc00002ff }));
    EXPECT_EQ(blockInterval({ { Family::Ipv4, 0x01020304 }, 0 }),
        (Interval { Family::Ipv4, 0, 0xffffffffu }));
    EXPECT_EQ(blockInterval({ { Family::Ipv4, 0x01020304 }, 32 }),
        (Interval { Family::Ipv4, 0x01020304, 0x01020304 }));
    // With all 128 bits free, the range must be the whole space, whatever address was given.
    EXPECT_EQ(blockInterval({ { Family::Ipv6, 0x123 }, 0 }),
        (Interval { Family::Ipv6, 0, ~Uint128 { 0 } }));
    EXPECT_EQ(blockInterval({ { Family::Ipv6, ~Uint128 { 0 } }, 128 }),
        (Interval { Family::Ipv6, ~Uint128 { 0 }, ~Uint128 { 0 } }));
    // Multiplying by 2^64 moves a 64-bit literal into the upper half of the address. The /32 below
    // keeps 2001:db8 and clears or sets the other 96 bits, which run across both halves.
    const Uint128 high = Uint128 { 1 } << 64;
    EXPECT_EQ(blockInterval({ { Family::Ipv6, 0x20010db8ffffffffu * high + 5 }, 32 }),
        (Interval { Family::Ipv6, 0x20010db800000000u * high,
            0x20010db8ffffffffu * high + 0xffffffffffffffffu }));
    // A prefix longer than the family's addresses is the single address.
    EXPECT_EQ(blockInterval({ { Family::Ipv4, 7 }, 40 }), (Interval { Family::Ipv4, 7, 7 }));
}

} // namespace
