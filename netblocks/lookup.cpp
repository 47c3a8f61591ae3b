#include "lookup.h"

#include "table_rows.h"
#include "terminal_text.h"

#include <istream>
#include <optional>
#include <ostream>

namespace {

void appendRows(std::string &out, const RangeTable &table, std::string_view word,
    const std::vector<std::size_t> &rows)
{
    if (rows.empty()) {
        out.append(word).append("\t-\n");
        return;
    }
    for (const std::size_t row : rows) {
        out.append(word).push_back('\t');
        out.append(table.location1(row)).push_back('\t');
        out.append(wholeLine(table, row)).push_back('\n');
    }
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
        if (addresses[i])
            appendRows(answer.text, table, trimmedWord(words[i]), rows[i]);
        else
            answer.problems.push_back(notAnAddressText(trimmedWord(words[i])));
    }
    return answer;
}

bool lookupWord(
    const RangeTable &table, const AddressIndex &index, std::string_view word, std::string &out)
{
    const std::string_view trimmed = trimmedWord(word);
    const std::optional<Address> address = parseAddress(trimmed);
    if (!address)
        return false;
    appendRows(out, table, trimmed, index.rowsHolding(*address));
    return true;
}

bool lookupLines(const RangeTable &table, const AddressIndex &index, std::istream &in,
    std::ostream &out, std::ostream &err, std::string_view prefix, std::string_view name)
{
    bool allAddresses = true;
    std::string line;
    std::string text;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view word = trimmedWord(line);
        if (word.empty())
            continue;
        if (!lookupWord(table, index, word, text)) {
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
