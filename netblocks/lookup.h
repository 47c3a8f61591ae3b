#pragma once

#include "address_index.h"
#include "range_table.h"

#include <iosfwd>
#include <optional>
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

// A row's whole line without its line end, and its country name inside it.
struct RowText
{
    std::string_view line;
    std::string_view country;
};

// Where answers come from: the rows that hold an address, and each row's text.
class RowSource
{
public:
    virtual ~RowSource() = default;
    // The rows in file order, into rows, which is cleared first.
    virtual void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const = 0;
    // Valid until the next call; nothing when the row cannot be read.
    virtual std::optional<RowText> text(std::size_t row) const = 0;
};

// A loaded table and its index.
class TableRows final : public RowSource
{
public:
    TableRows(const RangeTable &table, const AddressIndex &index)
        : m_table(table)
        , m_index(index)
    { }
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override;
    std::optional<RowText> text(std::size_t row) const override;

private:
    const RangeTable &m_table;
    const AddressIndex &m_index;
};

// Answers one word; the answer lines are appended to out. Returns whether it was an address.
bool lookupWord(const RowSource &rows, std::string_view word, std::string &out);

// Answers every line of in, skipping blank ones; a line that is not an address gives
// "PREFIXNAME:LINE: not an IP address: \"TEXT\"" on err. Returns whether every line was an
// address.
bool lookupLines(const RowSource &rows, std::istream &in, std::ostream &out, std::ostream &err,
    std::string_view prefix, std::string_view name);

// "not an IP address: \"TEXT\"", the text made safe for a terminal.
std::string notAnAddressText(std::string_view word);
