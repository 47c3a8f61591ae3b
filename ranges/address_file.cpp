#include "address_file.h"

#include "table.h"

#include "special_bytes.h"
#include "terminal_text.h"
#include "trimmed.h"
#include "whole_file.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string.h>

// Fills a table from a text it keeps, without copying a field.
class RangeTableFiller final
{
public:
    template<typename Bytes> static std::vector<MalformedLine> fill(RangeTable &table, Bytes bytes)
    {
        return fillKept(table, table.keep(std::move(bytes)));
    }

private:
    static std::vector<MalformedLine> fillKept(RangeTable &table, std::string_view kept);
};

namespace {

// The shortest range line is "1" followed by the three separators, plus one line ending.
constexpr std::size_t shortestRangeLine = 1 + 3 + 2 + 3 + 1;

// The line being split: where its fields end so far and how many separators it has shown.
struct Line
{
    std::size_t begin = 0;
    std::size_t ip1End = 0;
    std::size_t ip2End = 0;
    std::size_t location2End = 0;
    std::size_t number = 1;
    std::size_t searchFrom = 0; // positions before it lie inside a separator already found
    int found = 0;
    bool range = false;
};

// Takes a space that may start the separator the line needs next.
void takeSeparator(std::string_view text, std::size_t pos, Line &line)
{
    // The scanner stops at a space only when "-" or "#" follows it.
    if (line.found != 1 && text[pos + 1] == '-' && pos + 2 < text.size() && text[pos + 2] == ' ') {
        (line.found == 0 ? line.ip1End : line.location2End) = pos;
        line.searchFrom = pos + line_format::dash.size();
    } else if (line.found == 1 && text[pos + 1] == '#') {
        line.ip2End = pos;
        line.searchFrom = pos + line_format::hash.size();
    } else {
        return;
    }
    ++line.found;
}

RangeRow fieldsOf(std::string_view text, const Line &line, std::size_t end)
{
    const auto between = [text](std::size_t from, std::size_t to) {
        return std::string_view(text.data() + from, to - from);
    };
    return { between(line.begin, line.ip1End),
        between(line.ip1End + line_format::dash.size(), line.ip2End),
        between(line.ip2End + line_format::hash.size(), line.location2End),
        between(line.location2End + line_format::dash.size(), end) };
}

// Ends the line at pos and starts the next one.
template<typename OnRow>
void endLine(std::string_view text, std::size_t pos, Line &line, const OnRow &onRow,
    std::vector<MalformedLine> &malformed)
{
    if (line.range) {
        if (line.found == 3)
            onRow(fieldsOf(text, line, pos), line.number);
        else
            malformed.push_back(
                { line.number, skipReason(text.substr(line.begin, pos - line.begin)) });
    }
    const bool crLf = pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n';
    line.begin = line.searchFrom = pos + (crLf ? 2 : 1);
    line.range = line.begin < text.size()
        && line_format::isRangeLine(std::string_view(text.data() + line.begin, 1));
    line.found = 0;
    ++line.number;
}

// Splits text into rows and malformed lines in one pass over the positions SpecialBytes marks,
// the same rows line_format::split gives line by line. The text's first line has number
// firstLine; nextLine, when given, gets the number of the line after the text.
template<typename OnRow>
std::vector<MalformedLine> splitLines(std::string_view text, const OnRow &onRow,
    std::size_t firstLine = 1, std::size_t *nextLine = nullptr)
{
    std::vector<MalformedLine> malformed;
    const SpecialBytes scanner(text.data(), text.size());
    Line line;
    line.number = firstLine;
    line.range = line_format::isRangeLine(text);
    for (std::size_t block = 0; block < text.size(); block += 64) {
        for (std::uint64_t mask = scanner.mask(block); mask != 0; mask &= mask - 1) {
            const std::size_t pos = block + static_cast<std::size_t>(std::countr_zero(mask));
            if (pos < line.searchFrom)
                continue;
            if (text[pos] != ' ')
                endLine(text, pos, line, onRow, malformed);
            else if (line.range && line.found < 3)
                takeSeparator(text, pos, line);
        }
    }
    if (line.begin < text.size())
        endLine(text, text.size(), line, onRow, malformed);
    if (nextLine)
        *nextLine = line.number;
    return malformed;
}

// Where the last of the byte c lies in [from, to) of text, or npos.
std::size_t lastOf(std::string_view text, char c, std::size_t from, std::size_t to)
{
    const void *const at = memrchr(text.data() + from, c, to - from);
    return at ? static_cast<std::size_t>(static_cast<const char *>(at) - text.data())
              : std::string_view::npos;
}

// Where the next c lies at or after from, or the text's end.
std::size_t nextOf(std::string_view text, char c, std::size_t from)
{
    return std::min(text.find(c, from), text.size());
}

// Hands out the lines that hold given places of a text, the places in rising order. Each byte
// is looked at a bounded number of times, so a text of lone CRs or lone LFs costs one pass.
class LinesAround final
{
public:
    explicit LinesAround(std::string_view text)
        : m_text(text)
        , m_nextCr(nextOf(text, '\r', 0))
        , m_nextLf(nextOf(text, '\n', 0))
    { }

    // The line that holds the byte at pos, without its line end; a line end at pos ends it. pos
    // lies after the line handed out last.
    std::string_view lineAt(std::size_t pos)
    {
        // A line begins after a CR or an LF; the one before pos lies after the last line's end.
        std::size_t begin = m_searchedTo;
        for (const char end : { '\r', '\n' }) {
            if (const std::size_t at = lastOf(m_text, end, m_searchedTo, pos);
                at != std::string_view::npos)
                begin = std::max(begin, at + 1);
        }
        if (m_nextCr < pos)
            m_nextCr = nextOf(m_text, '\r', pos);
        if (m_nextLf < pos)
            m_nextLf = nextOf(m_text, '\n', pos);
        const std::size_t end = std::min(m_nextCr, m_nextLf);
        m_searchedTo = end;
        return m_text.substr(begin, end - begin);
    }

private:
    std::string_view m_text;
    std::size_t m_nextCr;
    std::size_t m_nextLf;
    std::size_t m_searchedTo = 0;
};

// The lines of text that hold needle, in file order. Each line is looked at once, however often
// it holds needle.
void addLinesContaining(
    std::string_view text, std::string_view needle, std::vector<std::string_view> &lines)
{
    LinesAround around(text);
    for (std::size_t hit = findBytes(text, needle); hit != std::string_view::npos;) {
        const std::string_view line = around.lineAt(hit);
        const auto end = static_cast<std::size_t>(line.end() - text.begin());
        // A needle with a line end in it is held by no line.
        if (hit + needle.size() <= end)
            lines.push_back(line);
        hit = findBytes(text, needle, end + 1);
    }
}

// The lines of text that hold one of the needles, in file order, each once.
std::vector<std::string_view> linesHolding(
    std::string_view text, const std::vector<std::string> &needles)
{
    std::vector<std::string_view> lines;
    // A line that holds a needle is at least as long as it, with its line end. Pages that are
    // never filled cost nothing; growing would copy.
    std::size_t most = 0;
    for (const std::string &needle : needles)
        most += text.size() / (needle.size() + 1) + 1;
    lines.reserve(most);
    for (const std::string &needle : needles)
        addLinesContaining(text, needle, lines);
    // A line that holds several needles is read once.
    const auto before = [](std::string_view a, std::string_view b) { return a.data() < b.data(); };
    const auto same = [](std::string_view a, std::string_view b) { return a.data() == b.data(); };
    if (needles.size() > 1) {
        std::sort(lines.begin(), lines.end(), before);
        lines.erase(std::unique(lines.begin(), lines.end(), same), lines.end());
    }
    return lines;
}

} // namespace

std::vector<MalformedLine> RangeTableFiller::fillKept(RangeTable &table, std::string_view kept)
{
    const std::string_view text = line_format::withoutByteOrderMark(kept);
    // Untouched reserved pages cost address space only, so reserving for the densest file keeps
    // the rows from ever being copied while they grow.
    table.m_rows.reserve(table.m_rows.size() + text.size() / shortestRangeLine + 1);
    return splitLines(
        text, [&table](const RangeRow &fields, std::size_t) { table.appendKeptRow(fields); });
}

std::string loadFailureMessage(const Failure &failure)
{
    const std::string shownPath = terminalText(failure.place.name);
    if (failure.systemError == 0)
        return "The address file " + shownPath + " " + failure.reason + ".";
    return "The address file " + shownPath + " cannot be read: " + failure.reason + ".";
}

std::filesystem::path addressFilePath(const std::filesystem::path &programDirectory)
{
    return programDirectory / addressFileName;
}

std::vector<MalformedLine> loadAddressText(RangeTable &table, std::string_view text)
{
    if (text.size() > largestFile)
        throw std::length_error("an address text of 4 GiB or more");
    return RangeTableFiller::fill(table, FileBytes(text.begin(), text.end()));
}

void loadRowsContaining(
    RangeTable &table, std::string_view lines, const std::vector<std::string> &needles)
{
    const std::vector<std::string_view> holding = linesHolding(lines, needles);
    // The lines go through the loader itself, so that they give the very rows they give in the
    // whole text. The empty first line keeps a byte order mark that was not the text's first
    // from being taken for one.
    std::size_t size = 1;
    for (const std::string_view line : holding)
        size += line.size() + 1;
    FileBytes kept;
    kept.reserve(size);
    kept.push_back('\n');
    for (const std::string_view line : holding) {
        kept.insert(kept.end(), line.begin(), line.end());
        kept.push_back('\n');
    }
    RangeTableFiller::fill(table, std::move(kept));
}

RangeTable Table::rowsContainingBytes(const std::vector<std::string> &needles) const
{
    RangeTable rows;
    loadRowsContaining(rows, line_format::withoutByteOrderMark(mappedText()), needles);
    return rows;
}

namespace {

// The text after one leading byte order mark, cut into parts of about partBytes (at least 1)
// that end after an LF, so that no line is cut: at least one part, and together the whole text
// in order.
std::vector<std::string_view> textParts(std::string_view text, std::size_t partBytes)
{
    text = line_format::withoutByteOrderMark(text);
    std::vector<std::string_view> parts;
    while (text.size() > partBytes) {
        // Each cut follows an LF, which ends every line, so no line is cut. The text is searched
        // once, however long its lines.
        const std::size_t lf = text.find('\n', partBytes - 1);
        if (lf == std::string_view::npos || lf + 1 == text.size())
            break;
        parts.push_back(text.substr(0, lf + 1));
        text.remove_prefix(lf + 1);
    }
    parts.push_back(text);
    return parts;
}

} // namespace

std::vector<std::string_view> Table::textInParts(std::size_t partBytes) const
{
    return textParts(mappedText(), partBytes);
}

std::vector<Table::Lines> Table::linesInParts(std::size_t partBytes) const
{
    std::vector<Lines> parts;
    std::size_t line = 1;
    for (const std::string_view part : textParts(mappedText(), partBytes)) {
        parts.push_back({ part, line });
        line += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
    }
    return parts;
}

RangeTable Table::allRows(std::vector<MalformedLine> *malformed) const
{
    if (m_standardInput)
        return allRowsCopied(malformed);
    RangeTable rows;
    // A second view of the same descriptor's pages, which the rows keep as long as they live.
    Result<MappedFile> mapped = mapOpenFile(m_file.get(), m_mapped.text().size());
    std::vector<MalformedLine> skipped = mapped
        ? RangeTableFiller::fill(rows, std::move(*mapped))
        : RangeTableFiller::fill(rows, FileBytes(m_mapped.text().begin(), m_mapped.text().end()));
    if (malformed)
        *malformed = std::move(skipped);
    return rows;
}

namespace {

// The first size bytes of an open file, read from its start whatever its offset; fewer when the
// file was shortened meanwhile. Read rather than copied from a mapping, the pages cost the reader
// no faults, and a shortened file no SIGBUS.
Result<FileBytes> readFirst(int fd, std::size_t size)
{
    FileBytes bytes(size);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got
            = ::pread(fd, bytes.data() + filled, size - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Failure { .reason = std::strerror(errno), .systemError = errno };
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

RangeTable Table::allRowsCopied(std::vector<MalformedLine> *malformed) const
{
    const std::string_view text = mappedText();
    Result<FileBytes> read = m_standardInput
        ? Result<FileBytes>(FileBytes(text.begin(), text.end()))
        : readFirst(m_file.get(), text.size());
    RangeTable rows;
    std::vector<MalformedLine> skipped = RangeTableFiller::fill(
        rows, read ? std::move(*read) : FileBytes(text.begin(), text.end()));
    if (malformed)
        *malformed = std::move(skipped);
    return rows;
}

std::size_t visitAddressRows(std::string_view text, std::size_t firstLine,
    const std::function<void(const RangeRow &, std::size_t)> &visit)
{
    std::size_t next = firstLine;
    splitLines(text, visit, firstLine, &next);
    return next;
}

namespace {

// The bytes read at a time: enough to make the system calls cheap, few enough to stay in the
// cache while the part is split.
constexpr std::size_t partSize = std::size_t { 1 } << 19;

Failure systemFailure(const std::string &name)
{
    return Failure {
        .reason = std::strerror(errno), .systemError = errno, .place = { .name = name }
    };
}

Failure tooLarge(const std::string &name)
{
    return Failure { .reason = "is 4 GiB or larger", .place = { .name = name } };
}

} // namespace

namespace {

// Where the text's last line ends whose end is certain: after an LF, or after a CR that the
// text shows is no CR LF. 0 for none.
std::size_t lastLineEnd(std::string_view text)
{
    const std::size_t lf = text.rfind('\n');
    const std::size_t cr
        = text.size() < 2 ? std::string_view::npos : text.find_last_of('\r', text.size() - 2);
    if (cr != std::string_view::npos && (lf == std::string_view::npos || cr > lf))
        return cr + 1;
    return lf == std::string_view::npos ? 0 : lf + 1;
}

} // namespace

Table::LinesRead Table::linesReadInParts() const
{
    return LinesRead(*this);
}

Table::LinesRead::LinesRead(const Table &table)
    : m_name(table.name())
{
    if (table.isStandardInput()) {
        m_read = line_format::withoutByteOrderMark(table.mappedText());
        return;
    }
    m_fd = table.descriptor();
    for (std::string &buffer : m_buffers)
        buffer.assign(partSize, '\0');
}

Result<std::string_view> Table::LinesRead::next()
{
    if (m_ended)
        return std::string_view();
    if (m_fd < 0) {
        m_ended = true;
        return m_read;
    }
    // The part before the last is done with: its buffer takes what the last one left.
    const std::size_t rest = m_held - m_cut;
    std::string &buffer = m_buffers[1 - m_current];
    if (buffer.size() < rest)
        buffer.resize(rest);
    std::memmove(buffer.data(), m_buffers[m_current].data() + m_cut, rest);
    m_current = 1 - m_current;
    m_held = rest;
    for (;;) {
        if (m_held == buffer.size())
            buffer.resize(buffer.size() * 2); // a line longer than a part
        // At its own offset, so that a descriptor shared with other readers reads from the start.
        const ssize_t got = ::pread(
            m_fd, buffer.data() + m_held, buffer.size() - m_held, static_cast<off_t>(m_offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return systemFailure(m_name);
        m_held += static_cast<std::size_t>(got);
        m_offset += static_cast<std::size_t>(got);
        if (m_offset > largestFile) // it grew while being read
            return tooLarge(m_name);
        m_ended = got == 0;
        const std::string_view text(buffer.data(), m_held);
        m_cut = m_ended ? m_held : lastLineEnd(text);
        if (m_cut == 0 && !m_ended)
            continue;
        std::string_view part = text.substr(0, m_cut);
        if (m_first)
            part = line_format::withoutByteOrderMark(part);
        m_first = false;
        if (!part.empty() || m_ended)
            return part;
    }
}

namespace {

bool isSpace(char c)
{
    return c == ' ';
}

// The first word of text after its leading spaces, up to a space.
std::string_view firstWord(std::string_view text)
{
    text = trimmed(text, isSpace);
    return text.substr(0, text.find(' '));
}

// Whether the word is an address, a "/" and a prefix length as a CIDR block is written: hex
// digits, dots and colons, then one to three digits.
bool looksLikeCidrBlock(std::string_view word)
{
    const std::size_t slash = word.find('/');
    if (slash == 0 || slash == std::string_view::npos)
        return false;
    const std::string_view address = word.substr(0, slash);
    const std::string_view prefix = word.substr(slash + 1);
    const auto addressByte = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(address.begin(), address.end(), addressByte) && !prefix.empty()
        && prefix.size() <= 3 && std::all_of(prefix.begin(), prefix.end(), digit);
}

// The reason for a " - " that the field before it lacks: a bare "-" in the word there is a
// dash that lacks its spaces.
SkipReason missingDash(std::string_view word, SkipReason bare, SkipReason unspaced)
{
    return word.find('-') != std::string_view::npos ? unspaced : bare;
}

} // namespace

SkipReason skipReason(std::string_view line)
{
    const std::size_t hash = line.find(line_format::hash);
    const std::size_t dash = line.find(line_format::dash);
    // No " - " before the line's first " #": the first address is not followed by one.
    if (dash == std::string_view::npos || (hash != std::string_view::npos && hash < dash)) {
        const std::string_view first = firstWord(line.substr(0, hash));
        if (looksLikeCidrBlock(first))
            return SkipReason::CidrBlock;
        return missingDash(first, SkipReason::FirstDash, SkipReason::FirstDashSpaces);
    }
    if (hash == std::string_view::npos) {
        const std::string_view second = firstWord(line.substr(dash + line_format::dash.size()));
        return second.find('#') != std::string_view::npos ? SkipReason::HashSpace
                                                          : SkipReason::Hash;
    }
    return missingDash(firstWord(line.substr(hash + line_format::hash.size())),
        SkipReason::SecondDash, SkipReason::SecondDashSpaces);
}

std::string_view describe(SkipReason reason)
{
    switch (reason) {
    case SkipReason::FirstDash:
        return "no \" - \" after the first address";
    case SkipReason::FirstDashSpaces:
        return "no \" - \" after the first address: its \"-\" needs a space on each side";
    case SkipReason::CidrBlock:
        return "a CIDR block; write FIRST - LAST";
    case SkipReason::Hash:
        return "no \" #\" after the second address";
    case SkipReason::HashSpace:
        return "no \" #\" after the second address: its \"#\" needs a space before it";
    case SkipReason::SecondDash:
        return "no \" - \" after the location label";
    case SkipReason::SecondDashSpaces:
        break;
    }
    return "no \" - \" after the location label: its \"-\" needs a space on each side";
}

std::string warningText(std::string_view fileName, const MalformedLine &line)
{
    std::string text = terminalText(fileName);
    text.append(":").append(std::to_string(line.number)).append(": ");
    text.append(describe(line.reason)).append("; line skipped");
    return text;
}

std::string skippedLinesText(
    std::string_view fileName, const std::vector<MalformedLine> &lines, std::size_t shown)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < shown; ++i)
        text.append(warningText(fileName, lines[i])).append("\n");
    if (lines.size() > shown) {
        const std::size_t rest = lines.size() - shown;
        text.append(terminalText(fileName)).append(": \u2026 ").append(groupedDigits(rest));
        text.append(rest == 1 ? " more line" : " more lines");
        text.append(" skipped; run `iptxt check` for all of them\n");
    }
    return text;
}
