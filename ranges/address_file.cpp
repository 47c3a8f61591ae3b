#include "address_file.h"

#include "special_bytes.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace {

constexpr std::string_view dash = " - ";
constexpr std::string_view hash = " #";

// The shortest range line is "1" followed by the three separators, plus one line ending.
constexpr std::size_t shortestRangeLine = 1 + 3 + 2 + 3 + 1;

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};

std::string systemText(int error)
{
    return std::generic_category().message(error);
}

std::optional<std::string> readWholeFile(
    const std::filesystem::path &path, RangeTable::Bytes &bytes)
{
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return systemText(errno);
    std::error_code ignored;
    const auto sizeHint = std::filesystem::file_size(path, ignored);
    // One byte more than the file holds, so the end shows without growing the buffer.
    bytes.resize(ignored ? 1 << 16 : static_cast<std::size_t>(sizeHint) + 1);
    std::size_t filled = 0;
    for (;;) {
        filled += std::fread(bytes.data() + filled, 1, bytes.size() - filled, file.get());
        if (std::ferror(file.get()))
            return systemText(errno != 0 ? errno : EIO);
        if (std::feof(file.get()))
            break;
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
    }
    bytes.resize(filled);
    return std::nullopt;
}

} // namespace

std::string LoadFailure::message() const
{
    return "The address file " + path + " cannot be read: " + reason + ".";
}

std::filesystem::path addressFilePath(const std::filesystem::path &programDirectory)
{
    return programDirectory / addressFileName;
}

bool isRangeLine(std::string_view line)
{
    return !line.empty() && line.front() >= '1' && line.front() <= '9';
}

namespace {

// The line being split: its bounds so far and how many separators it has shown.
struct Line
{
    RangeTable::LineBounds bounds {};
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
        (line.found == 0 ? line.bounds.ip1End : line.bounds.location2End) = pos;
        line.searchFrom = pos + dash.size();
    } else if (line.found == 1 && text[pos + 1] == '#') {
        line.bounds.ip2End = pos;
        line.searchFrom = pos + hash.size();
    } else {
        return;
    }
    ++line.found;
}

// Ends the line at pos and starts the next one.
void endLine(std::string_view text, std::size_t pos, Line &line, RangeTable &table,
    std::vector<MalformedLine> &malformed)
{
    if (line.range) {
        line.bounds.end = pos;
        if (line.found == 3)
            table.appendKeptRow(line.bounds);
        else
            malformed.push_back({ line.number, static_cast<MissingSeparator>(line.found) });
    }
    const bool crLf = pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n';
    line.bounds.begin = line.searchFrom = pos + (crLf ? 2 : 1);
    line.range = line.bounds.begin < text.size() && isRangeLine(text.substr(line.bounds.begin, 1));
    line.found = 0;
    ++line.number;
}

std::vector<MalformedLine> splitKeptText(RangeTable &table, std::string_view text)
{
    // Untouched reserved pages cost address space only, so reserving for the densest file keeps
    // the rows from ever being copied while they grow.
    table.reserveRows(text.size() / shortestRangeLine + 1);
    std::vector<MalformedLine> malformed;
    const SpecialBytes scanner(text.data(), text.size());
    Line line;
    line.range = isRangeLine(text);
    for (std::size_t block = 0; block < text.size(); block += 64) {
        for (std::uint64_t mask = scanner.mask(block); mask != 0; mask &= mask - 1) {
            const std::size_t pos = block + static_cast<std::size_t>(std::countr_zero(mask));
            if (pos < line.searchFrom)
                continue;
            if (text[pos] != ' ')
                endLine(text, pos, line, table, malformed);
            else if (line.range && line.found < 3)
                takeSeparator(text, pos, line);
        }
    }
    if (line.bounds.begin < text.size())
        endLine(text, text.size(), line, table, malformed);
    return malformed;
}

} // namespace

std::vector<MalformedLine> loadAddressText(RangeTable &table, std::string_view text)
{
    return splitKeptText(table, table.keepBytes(RangeTable::Bytes(text.begin(), text.end())));
}

LoadResult loadAddressFile(RangeTable &table, const std::filesystem::path &path)
{
    RangeTable::Bytes bytes;
    if (auto reason = readWholeFile(path, bytes))
        return { {}, LoadFailure { path.string(), std::move(*reason) } };
    return { splitKeptText(table, table.keepBytes(std::move(bytes))), std::nullopt };
}

std::string_view describe(MissingSeparator missing)
{
    switch (missing) {
    case MissingSeparator::FirstDash:
        return "no \" - \" after the first address";
    case MissingSeparator::Hash:
        return "no \" #\" after the second address";
    case MissingSeparator::SecondDash:
        return "no \" - \" after the location label";
    }
    return "malformed line";
}

std::string warningText(std::string_view fileName, const MalformedLine &line)
{
    std::string text(fileName);
    text.append(":").append(std::to_string(line.number)).append(": ");
    text.append(describe(line.missing)).append("; line skipped");
    return text;
}
