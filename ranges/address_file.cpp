#include "address_file.h"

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

std::optional<std::string> readWholeFile(const std::filesystem::path &path, std::string &bytes)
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

std::variant<RangeRow, MissingSeparator> splitRangeLine(std::string_view line)
{
    const std::size_t firstDash = line.find(dash);
    if (firstDash == std::string_view::npos)
        return MissingSeparator::FirstDash;
    const std::size_t ip2Begin = firstDash + dash.size();
    const std::size_t hashAt = line.find(hash, ip2Begin);
    if (hashAt == std::string_view::npos)
        return MissingSeparator::Hash;
    const std::size_t labelBegin = hashAt + hash.size();
    const std::size_t secondDash = line.find(dash, labelBegin);
    if (secondDash == std::string_view::npos)
        return MissingSeparator::SecondDash;
    return RangeRow { line.substr(0, firstDash), line.substr(ip2Begin, hashAt - ip2Begin),
        line.substr(labelBegin, secondDash - labelBegin), line.substr(secondDash + dash.size()) };
}

std::vector<MalformedLine> loadAddressText(RangeTable &table, std::string text)
{
    const std::string_view kept = table.keepBytes(std::move(text));
    // Untouched reserved pages cost address space only, so reserving for the densest file keeps
    // the rows from ever being copied while they grow.
    table.reserveRows(kept.size() / shortestRangeLine + 1);
    std::vector<MalformedLine> malformed;
    std::size_t number = 0;
    forEachLine(kept, [&](std::string_view line) {
        ++number;
        if (!isRangeLine(line))
            return;
        const auto split = splitRangeLine(line);
        if (const auto *row = std::get_if<RangeRow>(&split))
            table.appendKeptRow(*row);
        else
            malformed.push_back({ number, std::get<MissingSeparator>(split) });
    });
    return malformed;
}

LoadResult loadAddressFile(RangeTable &table, const std::filesystem::path &path)
{
    std::string bytes;
    if (auto reason = readWholeFile(path, bytes))
        return { {}, LoadFailure { path.string(), std::move(*reason) } };
    return { loadAddressText(table, std::move(bytes)), std::nullopt };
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
