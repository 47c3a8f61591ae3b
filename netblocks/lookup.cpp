#include "lookup.h"

#include "table_rows.h"
#include "terminal_text.h"

#include <istream>
#include <optional>
#include <ostream>

namespace {

void appendRow(std::string &out, std::string_view word, const RowText &row)
{
    out.append(word).push_back('\t');
    out.append(row.country).push_back('\t');
    out.append(row.line).push_back('\n');
}

void appendMiss(std::string &out, std::string_view word)
{
    out.append(word).append("\t-\n");
}

bool holds(const Interval &interval, const Address &address)
{
    return interval.family == address.family && interval.first <= address.value
        && address.value <= interval.last;
}

// Output is written in pieces of about this size, so that a long answer needs little memory.
constexpr std::size_t flushSize = 1 << 16;

} // namespace

std::string_view trimmedWord(std::string_view word)
{
    constexpr std::string_view space = " \t\r";
    const std::size_t begin = word.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return {};
    return word.substr(begin, word.find_last_not_of(space) + 1 - begin);
}

std::string notAnAddressText(std::string_view word)
{
    return "not an IP address: \"" + terminalText(word) + "\"";
}

LookupAnswer lookupWords(const RangeTable &table, const std::vector<std::string> &words)
{
    std::vector<std::optional<Address>> addresses;
    for (const std::string &word : words) {
        std::optional<Address> address = parseAddress(trimmedWord(word));
        addresses.push_back(address ? std::optional<Address>(unmapped(*address)) : std::nullopt);
    }
    std::vector<std::vector<std::size_t>> rows(words.size());
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const std::optional<Interval> interval = usableInterval(table, row);
        if (!interval)
            continue;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            if (addresses[i] && holds(*interval, *addresses[i]))
                rows[i].push_back(row);
    }
    LookupAnswer answer;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (addresses[i] && rows[i].empty())
            appendMiss(answer.text, trimmedWord(words[i]));
        for (const std::size_t row : rows[i])
            appendRow(answer.text, trimmedWord(words[i]),
                { wholeLine(table, row), table.location1(row) });
        if (!addresses[i])
            answer.problems.push_back(notAnAddressText(trimmedWord(words[i])));
    }
    return answer;
}

void TableRows::rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    m_index.arrays().rowsHolding(address, rows);
}

std::optional<RowText> TableRows::text(std::size_t row) const
{
    return RowText { wholeLine(m_table, row), m_table.location1(row) };
}

bool lookupWord(const RowSource &rows, std::string_view word, std::string &out)
{
    const std::string_view trimmed = trimmedWord(word);
    const std::optional<Address> address = parseAddress(trimmed);
    if (!address)
        return false;
    // Kept between calls, so that a million lookups allocate once.
    thread_local std::vector<std::size_t> holding;
    rows.rowsHolding(*address, holding);
    bool found = false;
    for (const std::size_t row : holding) {
        if (const std::optional<RowText> text = rows.text(row)) {
            appendRow(out, trimmed, *text);
            found = true;
        }
    }
    if (!found)
        appendMiss(out, trimmed);
    return true;
}

bool lookupLines(const RowSource &rows, std::istream &in, std::ostream &out, std::ostream &err,
    std::string_view prefix, std::string_view name)
{
    bool allAddresses = true;
    std::string line;
    std::string text;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view word = trimmedWord(line);
        if (word.empty())
            continue;
        if (!lookupWord(rows, word, text)) {
            out << text;
            text.clear();
            out.flush();
            err << prefix << name << ':' << number << ": " << notAnAddressText(word) << '\n';
            allAddresses = false;
        }
        if (text.size() >= flushSize) {
            out << text;
            text.clear();
        }
    }
    out << text;
    return allAddresses;
}
