#pragma once

#include "address_index.h"
#include "range_table.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// Answers for the lookup command, one line per row that holds an address, in file order:
//   ADDRESS<TAB>COUNTRY<TAB>WHOLE LINE
// and ADDRESS<TAB>- when no row holds it. The address is echoed as given, without the spaces,
// tabs and CR around it.

struct LookupAnswer
{
    std::string text; // the answer lines
    std::vector<std::string> problems; // "not an IP address: \"TEXT\"", one per bad word
};

// The word without the spaces, tabs and CRs around it.
std::string_view trimmedWord(std::string_view word);

// Answers a few words in one pass over the table, without building an index.
LookupAnswer lookupWords(const RangeTable &table, const std::vector<std::string> &words);

// Answers one word through an index; the answer lines are appended to out.
bool lookupWord(
    const RangeTable &table, const AddressIndex &index, std::string_view word, std::string &out);

// Answers every line of in through the index, skipping blank ones; a line that is not an
// address gives "PREFIXNAME:LINE: not an IP address: \"TEXT\"" on err. Returns whether every
// line was an address.
bool lookupLines(const RangeTable &table, const AddressIndex &index, std::istream &in,
    std::ostream &out, std::ostream &err, std::string_view prefix, std::string_view name);

// "not an IP address: \"TEXT\"", the text made safe for a terminal.
std::string notAnAddressText(std::string_view word);
