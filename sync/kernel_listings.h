#pragma once

#include "cidr.h"
#include "failure.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What nft and ipset list of a set that sync keeps, read back: its elements, and what in its
// declaration keeps sync from filling it.

// The elements of one set from `nft -j list set`: prefixes, ranges and single addresses of the
// family. A failure when the text is not such a listing, its reason in words that follow the
// set's name.
Result<std::vector<Interval>> nftSetElements(std::string_view json, Family family);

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

// The members of one set from `ipset list NAME`. A failure when the text has no member list or
// one of another family, as nftSetElements gives it.
Result<std::vector<Interval>> ipsetMembers(std::string_view listing, Family family);

// Whether nft takes the text as a table name in a file and on its command line: a letter, then
// letters, digits, '_', '-' or '.', at most 64 bytes, and not a keyword.
bool isNftTableName(std::string_view name);

// Whether the text is one of nft's address families that can hold an address set.
bool isNftFamily(std::string_view family);
