#include "lookup.h"

#include "answer_pieces.h"
#include "line_format.h"
#include "table_rows.h"
#include "trimmed.h"

void TableRows::rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    m_index.arrays().rowsHolding(address, rows);
}

void TableRows::oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    m_index.arrays().oneRowHolding(address, rows);
}

std::optional<RowText> TableRows::text(std::size_t row) const
{
    // A value comes back for every row, so the empty result that RowSource allows does not arise
    // here.
    return RowText { wholeLine(m_table, row), m_table.location1(row) };
}

namespace {

// The addresses of a row as its line holds them; nothing when the line cannot be read.
std::optional<Interval> rowInterval(const RowSource &source, std::size_t row)
{
    const std::optional<RowText> text = source.text(row);
    if (!text)
        return std::nullopt;
    const line_format::Split split = line_format::split(text->line);
    const RowReading reading = readRow(split.fields.ip1, split.fields.ip2);
    // An unreadable row gives nothing, so oneAnswer passes over it and still weighs the others.
    if (split.missing || reading.fault != RowFault::None)
        return std::nullopt;
    return reading.interval;
}

} // namespace

std::optional<std::size_t> oneAnswer(const RowSource &source, const std::vector<std::size_t> &rows)
{
    std::optional<std::size_t> best;
    Interval bestInterval;
    for (const std::size_t row : rows) {
        const std::optional<Interval> interval = rowInterval(source, row);
        // The first readable row is taken without a comparison, as bestInterval means nothing
        // until best is set. With rows 4, 7 and 9 and row 4 unreadable, 7 is taken and 9 replaces
        // it only if answersBefore says so.
        if (interval && (!best || answersBefore(*interval, row, bestInterval, *best))) {
            best = row;
            bestInterval = *interval;
        }
    }
    return best;
}

void RowSource::oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    rowsHolding(address, rows);
    // Most addresses lie in one row only, which answers without its addresses being read.
    if (rows.size() > 1) {
        const std::optional<std::size_t> best = oneAnswer(*this, rows);
        rows.clear();
        if (best)
            rows.push_back(*best);
    }
}

std::string_view rowLabel(const RowText &text)
{
    return line_format::split(text.line).fields.location2;
}

std::string_view trimmedWord(std::string_view word)
{
    // A CR stays on the word when CRLF text is cut at its LF.
    return trimmed(word, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

void appendAnswerLine(std::string &out, std::string_view address,
    std::optional<std::string_view> label, std::string_view country, std::string_view line)
{
    out.append(address).push_back('\t');
    // Tests for presence, not content: an empty label still writes its tab, which keeps the
    // columns aligned.
    if (label)
        out.append(*label).push_back('\t');
    out.append(country).push_back('\t');
    out.append(line).push_back('\n');
}

void appendMissLine(std::string &out, std::string_view address)
{
    out.append(address).append("\t-\n");
}

bool lookupWord(const RowSource &rows, std::string_view word, std::string &out)
{
    const std::string_view trimmed = trimmedWord(word);
    const std::optional<Address> address = parseAddress(trimmed);
    // Nothing has been appended yet, so out is unchanged for a word that is no address.
    if (!address)
        return false;
    std::vector<std::size_t> answering;
    const bool found = eachAnswer(
        rows, *address, Answers::Every, answering, [&](std::size_t, const RowText &text) {
            // Prints the address as it was typed, not a form rebuilt from the parsed value.
            appendAnswerLine(out, trimmed, std::nullopt, text.country, text.line);
        });
    if (!found)
        appendMissLine(out, trimmed);
    return true;
}
