#pragma once

#include "address_index.h"
#include "range_table.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The row of those that the one-answer rule (answersBefore) picks, into rows: none or one.
    // By default the rows holding the address are compared, their lines read; an index answers
    // from its one-answer pieces instead, in time that does not grow with the rows compared.
    virtual void oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const;
    // Valid until the next call on the same thread; nothing when the row cannot be read. Both
    // may be called from several threads at once.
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
    void oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const override;
    std::optional<RowText> text(std::size_t row) const override;

private:
    const RangeTable &m_table;
    const AddressIndex &m_index;
};

// Which rows answer for an address: every row that holds it, or only the one that the
// one-answer rule (answersBefore) picks, for output that has one line per address.
enum class Answers { Every, One };

// Of rows, which hold one address, the one that the one-answer rule picks; nothing when no
// row's text can be read.
std::optional<std::size_t> oneAnswer(const RowSource &source, const std::vector<std::size_t> &rows);

// Gives each row that answers for the address to each(row, text), in file order, with its text
// read once. Rows whose text cannot be read are left out. rows is room for the work, kept
// between calls. Returns whether any row answered: false means no row holds the address.
template<typename Each>
bool eachAnswer(const RowSource &source, const Address &address, Answers answers,
    std::vector<std::size_t> &rows, const Each &each)
{
    if (answers == Answers::One)
        source.oneRowHolding(address, rows);
    else
        source.rowsHolding(address, rows);
    bool answered = false;
    for (const std::size_t row : rows) {
        if (const std::optional<RowText> text = source.text(row)) {
            each(row, *text);
            answered = true;
        }
    }
    return answered;
}

// The location label of a row's line ("DE" in "... #DE - Germany").
std::string_view rowLabel(const RowText &text);

// The word without the spaces, tabs and CRs around it.
std::string_view trimmedWord(std::string_view word);

// One answer line as lookup prints it, appended to out: ADDRESS<TAB>COUNTRY<TAB>LINE, with
// LABEL<TAB> before the country when one is given.
void appendAnswerLine(std::string &out, std::string_view address,
    std::optional<std::string_view> label, std::string_view country, std::string_view line);
// The line of an address that no row holds: ADDRESS<TAB>-.
void appendMissLine(std::string &out, std::string_view address);

// The lines of one word as lookup prints them without options, appended to out: a line for
// every row that holds it, or its miss. Returns whether the word was an address.
bool lookupWord(const RowSource &rows, std::string_view word, std::string &out);
