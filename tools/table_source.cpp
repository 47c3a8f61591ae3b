#include "table_source.h"

#include "address_file.h"
#include "terminal_text.h"
#include "whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <iostream>
#include <optional>

namespace {

constexpr std::string_view stdinName = "stdin";

// The directory that holds the running program, "" for "/"; nothing when the kernel cannot say.
// Plain text rather than std::filesystem, whose first use here cost a one-shot lookup a twenty-
// fifth of its time: its code and its allocations are all pages touched for the first time.
std::optional<std::string> programDirectory()
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof self)
        return std::nullopt;
    const std::string_view path(self, static_cast<std::size_t>(length));
    return std::string(path.substr(0, path.rfind('/')));
}

// The directory that "directory/.." names. The kernel gives the program's path whole, without
// "." or ".." parts or doubled slashes, so that is the directory with its last part taken off.
std::string parentOf(const std::string &directory)
{
    return directory.substr(0, directory.rfind('/'));
}

bool exists(const std::string &path)
{
    struct stat status
    {
    };
    return ::stat(path.c_str(), &status) == 0;
}

} // namespace

Result<std::string> tablePath(const TableSource &source)
{
    if (!source.path.empty())
        return source.path;
    const std::vector<std::string> tried = defaultTables();
    for (const std::string &path : tried) {
        if (exists(path))
            return path;
    }
    std::string reason = "no table found; tried";
    for (std::size_t i = 0; i < tried.size(); ++i)
        reason.append(i == 0 ? " " : ", ").append(terminalText(tried[i]));
    return Failure { .reason = reason + "; name one with -f TABLE (see iptxt --help)" };
}

void report(const Failure &failure, std::ostream &err)
{
    err << failureMessage("iptxt", failure) << '\n';
}

std::vector<std::string> defaultTables()
{
    std::vector<std::string> tables;
    if (const std::optional<std::string> directory = programDirectory()) {
        const std::string parent = parentOf(*directory);
        const std::string name(addressFileName);
        tables.push_back(parent + "/lib/plexora/" + name);
        tables.push_back(parent + "/app/" + name);
    }
    return tables;
}

Result<Table> openTableSource(const TableSource &source)
{
    if (source.path == "-")
        return Table::open("-", std::string(stdinName));
    const Result<std::string> path = tablePath(source);
    if (!path)
        return path.failure();
    return Table::open(*path, terminalText(*path));
}
