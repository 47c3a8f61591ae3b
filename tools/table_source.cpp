#include "table_source.h"

#include "address_file.h"
#include "terminal_text.h"
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

CLI::Option *addTableOption(CLI::App &app, TableSource &source)
{
    return app
        .add_option("-f,--file", source.path,
            "the table; - reads it from standard input (default: see iptxt --help)")
        ->type_name("TABLE");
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

std::optional<TableText> readTable(const TableSource &source, std::ostream &err)
{
    TableText table;
    std::optional<ReadFailure> failure;
    if (source.path == "-") {
        table.name = stdinName;
        failure = readToEnd(STDIN_FILENO, table.bytes);
    } else {
        const std::optional<std::string> path = tablePath(source, err);
        if (!path)
            return std::nullopt;
        table.name = terminalText(*path);
        failure = readRegularFile(*path, table.bytes);
    }
    if (failure) {
        err << "iptxt: " << table.name << ": " << failure->reason << "\n";
        return std::nullopt;
    }
    return table;
}

std::optional<OpenedTable> openTable(const TableSource &source, std::ostream &err)
{
    std::optional<TableText> text = readTable(source, err);
    if (!text)
        return std::nullopt;
    OpenedTable opened { {}, std::move(text->name) };
    loadAddressBytes(opened.table, std::move(text->bytes));
    return opened;
}
