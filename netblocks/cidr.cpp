#include "cidr.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace {

// The number of bits needed to write value: 0 for 0, 128 for 2^127 and above.
unsigned bitLength(Uint128 value)
{
    const auto high = static_cast<std::uint64_t>(value >> 64);
    if (high != 0)
        return 128 - static_cast<unsigned>(std::countl_zero(high));
    return 64 - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(value)));
}

unsigned trailingZeros(Uint128 value, unsigned bits)
{
    if (value == 0)
        return bits;
    const auto low = static_cast<std::uint64_t>(value);
    if (low != 0)
        return static_cast<unsigned>(std::countr_zero(low));
    return 64 + static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(value >> 64)));
}

// 2^k - 1, for k up to 128.
Uint128 lowMask(unsigned k)
{
    return k >= 128 ? ~Uint128 { 0 } : (Uint128 { 1 } << k) - 1;
}

} // namespace

std::vector<Interval> mergeIntervals(std::vector<Interval> intervals)
{
    const auto before = [](const Interval &a, const Interval &b) {
        if (a.family != b.family)
            return a.family < b.family;
        return a.first < b.first;
    };
    // A table written in address order needs no sort, and most are.
    if (!std::is_sorted(intervals.begin(), intervals.end(), before))
        std::sort(intervals.begin(), intervals.end(), before);
    // Joined in place: the merged ones never outrun the sorted ones they are made from.
    std::size_t merged = 0;
    for (const Interval &interval : intervals) {
        if (merged > 0) {
            Interval &back = intervals[merged - 1];
            // back.last + 1 would wrap at the top of the space, so compare with first - 1.
            if (back.family == interval.family
                && (interval.first == 0 || interval.first - 1 <= back.last)) {
                back.last = std::max(back.last, interval.last);
                continue;
            }
        }
        intervals[merged++] = interval;
    }
    intervals.resize(merged);
    return intervals;
}

namespace {

// Calls onBlock for each of the fewest CIDR blocks that cover the interval, in address order.
template<typename OnBlock> void forEachBlock(const Interval &interval, const OnBlock &onBlock)
{
    const unsigned bits = addressBits(interval.family);
    Uint128 first = interval.first;
    for (;;) {
        const Uint128 rest = interval.last - first; // addresses after first, up to last
        // The largest block from first that fits: limited by first's alignment and by rest.
        const unsigned fits = rest == lowMask(bits) ? bits : bitLength(rest + 1) - 1;
        const unsigned size = std::min(fits, trailingZeros(first, bits));
        onBlock(Block { { interval.family, first }, bits - size });
        const Uint128 end = first + lowMask(size);
        if (end == interval.last)
            return;
        first = end + 1;
    }
}

} // namespace

void appendBlocks(const Interval &interval, std::vector<Block> &blocks)
{
    forEachBlock(interval, [&blocks](const Block &block) { blocks.push_back(block); });
}

std::size_t blockCount(const Interval &interval)
{
    std::size_t count = 0;
    forEachBlock(interval, [&count](const Block &) { ++count; });
    return count;
}

std::vector<Block> cidrBlocks(std::vector<Interval> intervals)
{
    const std::vector<Interval> merged = mergeIntervals(std::move(intervals));
    // Counted first: a large list's fresh pages are then touched once, not again on each growth.
    std::size_t count = 0;
    for (const Interval &interval : merged)
        count += blockCount(interval);
    std::vector<Block> blocks;
    blocks.reserve(count);
    for (const Interval &interval : merged)
        appendBlocks(interval, blocks);
    return blocks;
}

Interval blockInterval(const Block &block)
{
    const unsigned bits = addressBits(block.first.family);
    const Uint128 host = lowMask(bits - std::min(block.prefix, bits));
    const Uint128 first = block.first.value & ~host;
    return { block.first.family, first, first | host };
}

std::string formatBlock(const Block &block)
{
    return formatAddress(block.first) + "/" + std::to_string(block.prefix);
}

Uint128 addressCount(const Interval &interval)
{
    return interval.last - interval.first + 1;
}
