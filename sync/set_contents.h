#pragma once

#include "cidr.h"
#include "failure.h"

#include <cstddef>
#include <string_view>
#include <vector>

// The addresses a kept set may never hold, whatever the table says: 127.0.0.0/8 and ::1.
std::vector<Interval> loopbackIntervals();

// An address or a CIDR block whose host bits are zero ("192.0.2.0/24", "2001:db8::1"), as
// an except line gives it; an IPv4-mapped block (::ffff:10.0.0.0/104) is the IPv4 block it
// stands for (10.0.0.0/8). A failure's reason says what is wrong with the text: "the prefix
// length must be 0 to 32".
Result<Interval> exceptionInterval(std::string_view text);

// What a set of one family is to hold: the intervals of that family, less the exceptions and
// loopback, as the fewest CIDR blocks.
std::vector<Block> setBlocks(
    const std::vector<Interval> &wanted, const std::vector<Interval> &exceptions, Family family);

// How a set's new content differs from what it holds now. Counts of addresses are floating
// point: an IPv6 set can hold 2^128 of them.
struct SetChange
{
    std::size_t elementsBefore = 0;
    std::size_t elementsAfter = 0;
    long double addressesBefore = 0;
    long double addressesAfter = 0;
    long double addressesChanged = 0; // in one of the two and not in the other

    bool same() const { return addressesChanged == 0; }
    // The changed addresses as a share of those held now; 0 for a set that holds none, which has
    // nothing to lose.
    double share() const;
    // Whether the change goes past maxShare (0.1 for 10 %). Emptying a set that holds addresses
    // always does; short of that, nothing goes past 1 (100 %), although the share of a set that
    // grows past twice its size is over 1.
    bool over(double maxShare) const;
};

// now: the elements the kernel lists, in any order, overlapping or not; after: the new blocks.
SetChange compareSets(const std::vector<Interval> &now, const std::vector<Block> &after);
