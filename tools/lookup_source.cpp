#include "lookup_source.h"

#include "address_file.h"
#include "index_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace {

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

// The answers of a run and everything they are read from, which lives as long as they do.
class OwnedRows final : public LookupRows
{
public:
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override
    {
        m_rows->rowsHolding(address, rows);
    }
    void oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const override
    {
        m_rows->oneRowHolding(address, rows);
    }
    std::optional<RowText> text(std::size_t row) const override { return m_rows->text(row); }
    std::optional<Failure> failure() const override
    {
        if (cached && !cached->readable())
            return Failure { path, "cannot be read" };
        return std::nullopt;
    }

    std::string path;
    std::unique_ptr<OpenFile> file;
    const CachedRows *cached = nullptr;
    RangeTable table;
    std::unique_ptr<AddressIndex> index;
    std::unique_ptr<RowSource> rows;

    // Answers from the table, once it is read into table.
    void indexTable()
    {
        index = std::make_unique<AddressIndex>(table);
        rows = std::make_unique<TableRows>(table, *index);
        m_rows = rows.get();
    }
    void answerFrom(std::unique_ptr<RowSource> source)
    {
        rows = std::move(source);
        m_rows = rows.get();
    }

private:
    const RowSource *m_rows = nullptr;
};

bool changedJustNow(const TableIdentity &identity)
{
    std::timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return isRacy(identity, now);
}

// The rows from the cache of the table at path, or from the table read once and cached for the
// next run; nothing when neither can be had, and the loader's way is left to say why.
std::unique_ptr<OwnedRows> cachedRows(const std::string &path, bool many)
{
    auto rows = std::make_unique<OwnedRows>();
    rows->path = path;
    rows->file = std::make_unique<OpenFile>(path);
    const int fd = rows->file->fd;
    if (fd < 0)
        return nullptr;
    const std::optional<TableIdentity> identity = identityOf(fd);
    // A system table's cache is the one root keeps for every user; the user's own comes second,
    // for when root made none yet for the table as it is now.
    const std::string caches[] = { systemIndexCachePath(path), indexCachePath(path) };
    if (!identity || (caches[0].empty() && caches[1].empty()))
        return nullptr;
    // A cache is only made for a table that had not changed for a while, and any change moves the
    // ctime: a cache made for the identity the table has now was made for its bytes as they are.
    for (const std::string &cachePath : caches) {
        if (cachePath.empty())
            continue;
        Result<std::unique_ptr<IndexCache>> cache = IndexCache::open(cachePath, *identity);
        if (!cache.ok())
            continue;
        auto cached = std::make_unique<CachedRows>(std::move(*cache), fd, many);
        if (cached->readable()) {
            rows->cached = cached.get();
            rows->answerFrom(std::move(cached));
            return rows;
        }
    }
    if (changedJustNow(*identity) || !loadAddressStream(rows->table, fd, path).ok()
        || identityOf(fd) != identity)
        return nullptr;
    // A table of no rows may be a file given by mistake: the loader's way says what it is.
    if (rows->table.rowCount() == 0)
        return nullptr;
    rows->indexTable();
    // A cache that cannot be written changes no answer, and is not worth a word.
    if (const CachePlace place = cacheToWrite(path); !place.path.empty())
        static_cast<void>(writeIndexCache(
            place.path, *identity, *rows->index, linePlaces(rows->table), place.forEveryone));
    return rows;
}

} // namespace

std::unique_ptr<LookupRows> openLookupRows(const TableSource &source, bool many, std::ostream &err)
{
    if (source.path != "-") {
        const Result<std::string> path = tablePath(source);
        if (!path) {
            report(path.failure(), err);
            return nullptr;
        }
        if (std::unique_ptr<OwnedRows> rows = cachedRows(*path, many))
            return rows;
    }
    // A table on stdin, a file changed a moment ago, or no cache directory: the loader's way,
    // which also says why a file cannot be read.
    Result<OpenedTable> opened = openTable(source);
    if (!opened) {
        report(opened.failure(), err);
        return nullptr;
    }
    auto rows = std::make_unique<OwnedRows>();
    rows->table = std::move(opened->table);
    rows->indexTable();
    return rows;
}
