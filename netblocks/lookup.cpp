#include "lookup.h"

#include "table_rows.h"
#include "terminal_text.h"

#include <array>
#include <future>
#include <istream>
#include <optional>
#include <ostream>
#include <span>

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

namespace {

// Lines are answered in batches, each in pieces of linesPerPiece on several threads, while
// the answers of the batch before are written.
constexpr std::size_t linesPerPiece = std::size_t { 1 } << 12;

struct NumberedWord
{
    std::string_view word;
    std::size_t number;
};

// The answers of some lines, and where in them each word that is not an address stood.
struct Answers
{
    std::string text;
    std::vector<std::pair<std::size_t, NumberedWord>> problems; // offset in text, the word
};

Answers answerWords(const RowSource &rows, std::span<const NumberedWord> words)
{
    Answers answers;
    for (const NumberedWord &word : words)
        if (!lookupWord(rows, word.word, answers.text))
            answers.problems.push_back({ answers.text.size(), word });
    return answers;
}

// About this many bytes of input are read at once.
constexpr std::size_t batchBytes = std::size_t { 1 } << 18;

struct Batch
{
    std::string bytes; // whole lines, the last one perhaps without its line feed
    std::vector<NumberedWord> words; // views into bytes
};

// The next lines of in, about a batch of bytes, after rest: the start of a line that the batch
// before cut off, which is replaced by the start of one this batch cuts off. False when there
// was nothing left to read.
bool readBatch(std::istream &in, Batch &batch, std::string &rest, std::size_t &number)
{
    batch.bytes.swap(rest);
    rest.clear();
    std::size_t lineEnd = std::string::npos;
    while (in && lineEnd == std::string::npos) {
        const std::size_t had = batch.bytes.size();
        batch.bytes.resize(had + batchBytes);
        in.read(batch.bytes.data() + had, static_cast<std::streamsize>(batchBytes));
        batch.bytes.resize(had + static_cast<std::size_t>(in.gcount()));
        // Only the new bytes are searched, so that a huge line is not searched again and again.
        const std::size_t found = std::string_view(batch.bytes).substr(had).rfind('\n');
        lineEnd = found == std::string_view::npos ? found : had + found;
    }
    if (in && lineEnd + 1 < batch.bytes.size()) {
        rest.assign(batch.bytes, lineEnd + 1);
        batch.bytes.resize(lineEnd + 1);
    }
    batch.words.clear();
    const std::string_view bytes = batch.bytes;
    for (std::size_t begin = 0; begin < bytes.size(); ++number) {
        const std::size_t end = std::min(bytes.find('\n', begin), bytes.size());
        if (const std::string_view word = trimmedWord(bytes.substr(begin, end - begin));
            !word.empty())
            batch.words.push_back({ word, number + 1 });
        begin = end + 1;
    }
    return !bytes.empty();
}

std::vector<Answers> answerBatch(const RowSource &rows, const Batch &batch)
{
    return readInParts<Answers>(
        batch.words.size(),
        [&rows, &batch](std::size_t from, std::size_t to) {
            return answerWords(rows, std::span(batch.words).subspan(from, to - from));
        },
        linesPerPiece);
}

} // namespace

bool lookupLines(const RowSource &rows, std::istream &in, std::ostream &out, std::ostream &err,
    std::string_view prefix, std::string_view name)
{
    bool allAddresses = true;
    std::array<Batch, 2> batches;
    std::string rest;
    std::size_t number = 0;
    if (!readBatch(in, batches[0], rest, number))
        return true;
    const auto answer = [&rows](const Batch &batch) {
        return std::async(std::launch::async, [&rows, &batch] { return answerBatch(rows, batch); });
    };
    std::future<std::vector<Answers>> answering = answer(batches[0]);
    for (std::size_t k = 1;; ++k) {
        Batch &next = batches[k % 2];
        const bool more = readBatch(in, next, rest, number);
        const std::vector<Answers> parts = answering.get();
        if (more)
            answering = answer(next);
        for (const Answers &part : parts) {
            std::size_t written = 0;
            for (const auto &[offset, word] : part.problems) {
                out.write(
                    part.text.data() + written, static_cast<std::streamsize>(offset - written));
                written = offset;
                out.flush();
                err << prefix << name << ':' << word.number << ": " << notAnAddressText(word.word)
                    << '\n';
                allAddresses = false;
            }
            out.write(part.text.data() + written,
                static_cast<std::streamsize>(part.text.size() - written));
        }
        if (!more)
            return allAddresses;
    }
}
