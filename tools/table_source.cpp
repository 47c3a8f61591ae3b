#include "table_source.h"

#include "address_file.h"
#include "terminal_text.h"
#include "whole_file.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

namespace {

constexpr std::string_view stdinName = "stdin";

std::filesystem::path programDirectory()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

} // namespace

Result<std::string> tablePath(const TableSource &source)
{
    if (!source.path.empty())
        return source.path;
    const std::vector<std::string> tried = defaultTables();
    for (const std::string &path : tried) {
        std::error_code error;
        if (std::filesystem::exists(path, error))
            return path;
    }
    std::string reason = "no table found; tried";
    for (std::size_t i = 0; i < tried.size(); ++i)
        reason.append(i == 0 ? " " : ", ").append(terminalText(tried[i]));
    return Failure { "", reason + "; name one with -f TABLE (see iptxt --help)" };
}

void report(const Failure &failure, std::ostream &err)
{
    err << "iptxt: " << failure.what << (failure.what.empty() ? "" : ": ") << failure.reason
        << '\n';
}

std::vector<std::string> defaultTables()
{
    std::vector<std::string> tables;
    const std::filesystem::path directory = programDirectory();
    if (!directory.empty()) {
        tables.push_back((directory / "../lib/plexora" / addressFileName).lexically_normal());
        tables.push_back((directory / "../app" / addressFileName).lexically_normal());
    }
    return tables;
}

namespace {

// The failure of reading the table, named as its messages name it.
Failure tableFailure(std::string name, const Failure &failure)
{
    return { std::move(name), failure.reason, failure.systemError };
}

// Standard input is always read; a file is read, or mapped when map is set.
Result<TableText> tableText(const TableSource &source, bool map)
{
    if (source.path == "-") {
        Result<FileBytes> bytes = readToEnd(STDIN_FILENO);
        if (!bytes)
            return tableFailure(std::string(stdinName), bytes.failure());
        return TableText { std::move(*bytes), {}, std::string(stdinName) };
    }
    const Result<std::string> path = tablePath(source);
    if (!path)
        return path.failure();
    std::string name = terminalText(*path);
    if (map) {
        Result<MappedFile> mapped = mapRegularFile(*path);
        if (!mapped)
            return tableFailure(std::move(name), mapped.failure());
        return TableText { {}, std::move(*mapped), std::move(name) };
    }
    Result<FileBytes> bytes = readRegularFile(*path);
    if (!bytes)
        return tableFailure(std::move(name), bytes.failure());
    return TableText { std::move(*bytes), {}, std::move(name) };
}

} // namespace

Result<TableText> readTable(const TableSource &source)
{
    return tableText(source, false);
}

Result<TableText> mapTable(const TableSource &source)
{
    return tableText(source, true);
}

Result<OpenedTable> openTable(const TableSource &source)
{
    // Mapped, a large file's bytes cost no copy and no fresh pages to hold them.
    Result<TableText> text = mapTable(source);
    if (!text)
        return text.failure();
    OpenedTable opened { {}, std::move(text->name) };
    if (text->bytes.empty())
        loadAddressMapped(opened.table, std::move(text->mapped));
    else
        loadAddressBytes(opened.table, std::move(text->bytes));
    return opened;
}
