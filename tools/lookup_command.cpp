#include "commands.h"

#include "address_file.h"
#include "index_cache.h"
#include "lookup.h"
#include "terminal_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

constexpr std::string_view footer = R"(
Prints ADDRESS<TAB>COUNTRY<TAB>LINE for every row that holds the address, in file order,
and ADDRESS<TAB>- when no row does. With -, addresses are read from standard input, one a
line. An IPv4-mapped address (::ffff:192.0.2.1) is looked up as IPv4. The table's index is
kept under $XDG_CACHE_HOME/plexora (or ~/.cache/plexora) for the next lookup.
Exit status: 0 every word answered, 1 a word was not an IP address or the table is unreadable.

Examples:
  iptxt lookup 194.25.0.1 2001:db8::1
  cut -d' ' -f1 access.log | iptxt lookup - -f ip.txt)";

// More words than this are answered through an index rather than one pass over the table each.
constexpr std::size_t scanWords = 16;

bool hasStdin(const std::vector<std::string> &words)
{
    return std::find(words.begin(), words.end(), "-") != words.end();
}

int answerAll(const RowSource &rows, const std::vector<std::string> &words)
{
    bool allAddresses = true;
    std::string text;
    for (const std::string &word : words) {
        if (word == "-") {
            allAddresses &= lookupLines(rows, std::cin, std::cout, std::cerr, "iptxt: ", "stdin");
        } else if (!lookupWord(rows, word, text)) {
            std::cout << text << std::flush;
            text.clear();
            std::cerr << "iptxt: " << notAnAddressText(trimmedWord(word)) << '\n';
            allAddresses = false;
        }
        std::cout << text;
        text.clear();
    }
    std::cout.flush();
    return allAddresses ? 0 : 1;
}

// A table file open for reading, closed at the end of the run.
struct OpenFile
{
    explicit OpenFile(const std::string &path)
        : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    { }
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int fd;
};

std::timespec now()
{
    std::timespec time {};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

// The identity of a regular table file that a cache may stand for.
std::optional<TableIdentity> cacheableIdentity(int fd)
{
    const std::optional<TableIdentity> identity = identityOf(fd);
    if (!identity || isRacy(*identity, now()))
        return std::nullopt;
    return identity;
}

// Answers from the table and makes its cache for the next run.
std::optional<int> answerAndCache(int fd, const TableIdentity &identity,
    const std::filesystem::path &cachePath, const std::vector<std::string> &words)
{
    RangeTable table;
    if (loadAddressStream(table, fd, cachePath.string()).failure || identityOf(fd) != identity)
        return std::nullopt;
    const AddressIndex index(table);
    // A cache that cannot be written changes no answer, and is not worth a word.
    static_cast<void>(writeIndexCache(cachePath, identity, index, linePlaces(table)));
    return answerAll(TableRows(table, index), words);
}

std::optional<int> answerFromFile(const std::string &path, const std::vector<std::string> &words)
{
    const OpenFile file(path);
    if (file.fd < 0)
        return std::nullopt;
    const std::optional<TableIdentity> identity = cacheableIdentity(file.fd);
    const std::filesystem::path cachePath = indexCachePath(path);
    if (!identity || cachePath.empty())
        return std::nullopt;
    if (Result<std::unique_ptr<IndexCache>> cache = IndexCache::open(cachePath, *identity);
        cache.ok()) {
        const CachedRows rows(std::move(*cache), file.fd, hasStdin(words));
        if (rows.readable()) {
            const int status = answerAll(rows, words);
            if (rows.readable())
                return status;
            // The cache failed and the table could not be read again.
            std::cerr << "iptxt: " << terminalText(path) << ": cannot be read\n";
            return 1;
        }
    }
    return answerAndCache(file.fd, *identity, cachePath, words);
}

int answerFromTable(const RangeTable &table, const std::vector<std::string> &words)
{
    if (hasStdin(words) || words.size() > scanWords) {
        const AddressIndex index(table);
        return answerAll(TableRows(table, index), words);
    }
    const LookupAnswer answer = lookupWords(table, words);
    std::cout << answer.text << std::flush;
    for (const std::string &problem : answer.problems)
        std::cerr << "iptxt: " << problem << '\n';
    return answer.problems.empty() ? 0 : 1;
}

int run(const TableSource &source, const std::vector<std::string> &words)
{
    if (source.path == "-" && hasStdin(words)) {
        std::cerr << "iptxt: standard input cannot hold both the table (-f -) and the addresses "
                     "(-); see iptxt lookup --help\n";
        return 2;
    }
    std::ios::sync_with_stdio(false);
    // Reading a line would otherwise flush the answers so far.
    std::cin.tie(nullptr);
    if (source.path != "-") {
        const std::optional<std::string> path = tablePath(source, std::cerr);
        if (!path)
            return 1;
        if (const std::optional<int> status = answerFromFile(*path, words))
            return *status;
    }
    // A table on stdin, a file changed a moment ago, or no cache directory: the loader's way,
    // which also says why a file cannot be read.
    const std::optional<OpenedTable> opened = openTable(source, std::cerr);
    if (!opened)
        return 1;
    return answerFromTable(opened->table, words);
}

} // namespace

Command addLookupCommand(CLI::App &parent, TableSource &table)
{
    auto words = std::make_shared<std::vector<std::string>>();
    CLI::App *app = parent.add_subcommand("lookup", "which rows hold each address");
    addTableOption(*app, table);
    app->add_option("ADDRESS", *words, "IPv4 or IPv6 addresses; - reads them from standard input")
        ->required();
    app->footer(std::string(footer));
    return { app, [&table, words] { return run(table, *words); } };
}
