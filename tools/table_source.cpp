#include "table_source.h"

#include "address_file.h"
#include "terminal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <iterator>

namespace {

constexpr std::string_view stdinName = "stdin";

std::filesystem::path programDirectory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

} // namespace

std::optional<std::string> tablePath(const TableSource &source, std::ostream &err)
{
    if (!source.path.empty())
        return source.path;
    const std::vector<std::string> tried = defaultTables();
    for (const std::string &path : tried) {
        std::error_code error;
        if (std::filesystem::exists(path, error))
            return path;
    }
    err << "iptxt: no table found; tried";
    for (std::size_t i = 0; i < tried.size(); ++i)
        err << (i == 0 ? " " : ", ") << terminalText(tried[i]);
    err << "; name one with -f TABLE (see iptxt --help)\n";
    return std::nullopt;
}

namespace {

std::string readStandardInput()
{
    std::cin.sync_with_stdio(false);
    return { std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>() };
}

void reportFailure(const LoadFailure &failure, std::ostream &err)
{
    err << "iptxt: " << terminalText(failure.path) << ": " << failure.reason << "\n";
}

// Reads a file the loader has just accepted, through a descriptor that must still name a
// regular file, so that a path swapped for a FIFO in between cannot block.
std::optional<std::string> readRegularFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status
    {
    };
    std::string text;
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (ok)
        text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[1 << 16];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            break;
        ok = got > 0 || errno == EINTR;
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

} // namespace

void addTableOption(CLI::App &app, TableSource &source)
{
    app.add_option("-f,--file", source.path,
           "the table to read; - reads it from standard input (default: see iptxt --help)")
        ->type_name("TABLE");
}

std::vector<std::string> defaultTables()
{
    std::vector<std::string> tables { std::string(addressFileName) };
    const std::filesystem::path directory = programDirectory();
    if (!directory.empty()) {
        tables.push_back((directory / "../lib/plexora" / addressFileName).lexically_normal());
        tables.push_back((directory / "../app" / addressFileName).lexically_normal());
    }
    return tables;
}

std::optional<OpenedTable> openTable(const TableSource &source, std::ostream &err)
{
    if (source.path == "-") {
        OpenedTable opened { {}, std::string(stdinName) };
        loadAddressText(opened.table, readStandardInput());
        return opened;
    }
    const std::optional<std::string> path = tablePath(source, err);
    if (!path)
        return std::nullopt;
    OpenedTable opened { {}, terminalText(*path) };
    const LoadResult result = loadAddressFile(opened.table, *path);
    if (result.failure) {
        reportFailure(*result.failure, err);
        return std::nullopt;
    }
    return opened;
}

std::optional<TableText> readTable(const TableSource &source, std::ostream &err)
{
    if (source.path == "-")
        return TableText { readStandardInput(), std::string(stdinName) };
    const std::optional<std::string> path = tablePath(source, err);
    if (!path)
        return std::nullopt;
    // The loader decides what may be read and says why not; its rows are not needed here.
    RangeTable table;
    const LoadResult result = loadAddressFile(table, *path);
    if (result.failure) {
        reportFailure(*result.failure, err);
        return std::nullopt;
    }
    std::optional<std::string> text = readRegularFile(*path);
    if (!text) {
        err << "iptxt: " << terminalText(*path) << ": changed while it was read\n";
        return std::nullopt;
    }
    return TableText { std::move(*text), terminalText(*path) };
}
