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
    std::sort(intervals.begin(), intervals.end(), [](const Interval &a, const Interval &b) {
        if (a.family != b.family)
            return a.family < b.family;
        return a.first < b.first;
    });
    std::vector<Interval> merged;
    for (const Interval &interval : intervals) {
        if (!merged.empty()) {
            Interval &back = merged.back();
            // back.last + 1 would wrap at the top of the space, so compare with first - 1.
            if (back.family == interval.family
                && (interval.first == 0 || interval.first - 1 <= back.last)) {
                back.last = std::max(back.last, interval.last);
                continue;
            }
        }
        merged.push_back(interval);
    }
    return merged;
}

void appendBlocks(const Interval &interval, std::vector<Block> &blocks)
{
    const unsigned bits = addressBits(interval.family);
    Uint128 first = interval.first;
    for (;;) {
        const Uint128 rest = interval.last - first; // addresses after first, up to last
        // The largest block from first that fits: limited by first's alignment and by rest.
        const unsigned fits = rest == lowMask(bits) ? bits : bitLength(rest + 1) - 1;
        const unsigned size = std::min(fits, trailingZeros(first, bits));
        blocks.push_back({ { interval.family, first }, bits - size });
        const Uint128 end = first + lowMask(size);
        if (end == interval.last)
            return;
        first = end + 1;
    }
}

std::vector<Block> cidrBlocks(std::vector<Interval> intervals)
{
    std::vector<Block> blocks;
    for (const Interval &interval : mergeIntervals(std::move(intervals)))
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
