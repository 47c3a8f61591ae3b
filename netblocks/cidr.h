#pragma once

#include "address.h"

#include <string>
#include <vector>

// A range of addresses of one family, both ends included.
struct Interval
{
    Family family = Family::Ipv4;
    Uint128 first = 0;
    Uint128 last = 0;

    bool operator==(const Interval &) const = default;
};

// A CIDR block: prefix leading bits of first are fixed, the others run through every value.
struct Block
{
    Address first;
    unsigned prefix = 0;

    bool operator==(const Block &) const = default;
};

// The union of intervals as disjoint intervals, sorted (IPv4 first), with touching ones joined.
std::vector<Interval> mergeIntervals(std::vector<Interval> intervals);

// The fewest CIDR blocks that cover exactly the interval, in address order; appended to blocks.
void appendBlocks(const Interval &interval, std::vector<Block> &blocks);

// How many blocks appendBlocks gives for the interval.
std::size_t blockCount(const Interval &interval);

// The fewest CIDR blocks that cover exactly the union of intervals: sorted, IPv4 first.
std::vector<Block> cidrBlocks(std::vector<Interval> intervals);

// The addresses of the block of block.prefix bits that holds block.first, whose host bits need
// not be zero.
Interval blockInterval(const Block &block);

// "192.0.2.0/24", "2001:db8::/32"
std::string formatBlock(const Block &block);

// How many addresses the interval holds; 2^128 for the whole IPv6 space does not fit and
// comes back as 0.
Uint128 addressCount(const Interval &interval);
