#pragma once

#include "cidr.h"
#include "failure.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The addresses a kept set may never hold, whatever the table says: 127.0.0.0/8 and ::1.
std::vector<Interval> loopbackIntervals();

// An address or a CIDR block whose host bits are zero ("192.0.2.0/24", "2001:db8::1"), as
// an except line gives it; an IPv4-mapped block (::ffff:10.0.0.0/104) is the IPv4 block it
// stands for (10.0.0.0/8). The failure's what is the text, its reason says what is wrong in
// words that follow it: "1.2.3.0/33": the prefix length must be 0 to 32.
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

// The elements of one set from `nft -j list set`: prefixes, ranges and single addresses of the
// family. Nothing when the text is not such a listing.
std::optional<std::vector<Interval>> nftSetElements(std::string_view json, Family family);

// What keeps sync from filling the set that `nft -j list set` lists, in words ("the set is
// declared with \"timeout\""): a type other than the family's addresses, a flag other than
// interval, a timeout or a statement such as counter, with which nft refuses to add the set again,
// or a size smaller than the elements it is to hold. Empty when nothing does, or when the text
// lists no set.
std::string nftSetMismatch(std::string_view json, Family family, std::size_t elements = 0);

// How the set is to be declared instead: "set blocked_v4 { type ipv4_addr; flags interval; }".
std::string nftSetDeclaration(std::string_view set, Family family);

// The same for the header of `ipset list NAME`: a type other than hash:net, another family, or
// an option such as timeout or counters, which the swap with the new content would drop.
std::string ipsetSetMismatch(std::string_view listing, Family family);

// How the set is to be made instead: "ipset create blocked_v4 hash:net family inet".
std::string ipsetSetCreation(std::string_view set, Family family);

// The members of one set from `ipset list NAME`. Nothing when the text has no member list.
std::optional<std::vector<Interval>> ipsetMembers(std::string_view listing, Family family);

// Where an nftables set lives: "inet", "filter", "blocked_v4".
struct NftSetPlace
{
    std::string family;
    std::string table;
    std::string set;
};

// nft -f text that makes the table and the interval set if they are missing, then replaces
// its elements: loaded once or many times, the set holds exactly blocks, and since nft applies
// a file as one transaction, nobody ever sees it empty or half filled.
std::string nftablesReplacement(
    const NftSetPlace &place, Family family, const std::vector<Block> &blocks);

// ipset's maxelem for a set of count elements: room to grow by a quarter, and at least 65,536
// more, rounded up to a power of two so that it changes seldom as the set grows.
std::size_t ipsetMaxElements(std::size_t count);

// The set a new content is built in before it is swapped with the live one: a name that no
// set named by this program has (they hold no '-').
std::string ipsetTemporaryName(std::string_view set);

// ipset restore text that fills a temporary hash:net set, swaps it with the live one and
// destroys the old content. With createLive the live set is made first when it is missing
// (-exist), so that the text loads twice; without it the live set must exist. A set that a rule
// uses is never destroyed: the swap hands the rule the new content.
std::string ipsetReplacement(
    std::string_view set, Family family, const std::vector<Block> &blocks, bool createLive);

// The words that nft's parser takes for keywords: a table with such a name does not load.
bool isNftKeyword(std::string_view word);

// Whether nft takes the text as a table name in a file and on its command line: a letter, then
// letters, digits, '_', '-' or '.', at most 64 bytes, and not a keyword.
bool isNftTableName(std::string_view name);

// Whether the text is one of nft's address families that can hold an address set.
bool isNftFamily(std::string_view family);
