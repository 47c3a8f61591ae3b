#pragma once

#include "cidr.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The type of an nftables set of the family's addresses: "ipv4_addr" or "ipv6_addr".
std::string_view nftAddressType(Family family);
