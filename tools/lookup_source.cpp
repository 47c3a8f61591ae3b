#include "lookup_source.h"

#include "address_file.h"
#include "importable.h"
#include "index_cache.h"

#include <ctime>

namespace {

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
    Status status() const override
    {
        if (cached && !cached->readable())
            return Failure { .reason = "cannot be read", .place = { .name = path } };
        return Done {};
    }

    std::string path;
    std::optional<Table> file; // the table the run opened, whose descriptor the cache reads
    const CachedRows *cached = nullptr;
    RangeTable table;
    std::unique_ptr<AddressIndex> index;
    std::unique_ptr<RowSource> rows;

    // Answers from the table, read into table; false when it holds no row but is what import
    // reads, a file given by mistake.
    bool indexTable(const Table &opened, std::ostream &err)
    {
        table = opened.allRows();
        if (const Status importable = refuseImportable(opened, table.rowCount()); !importable) {
            report(importable.failure(), err);
            return false;
        }
        index = std::make_unique<AddressIndex>(table);
        rows = std::make_unique<TableRows>(table, *index);
        m_rows = rows.get();
        return true;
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
// next run; nothing when the cache cannot serve, and the table is then indexed as it was read.
std::unique_ptr<OwnedRows> cachedRows(
    Table table, const std::string &path, bool many, std::ostream &err)
{
    auto rows = std::make_unique<OwnedRows>();
    rows->path = path;
    const std::optional<TableIdentity> identity = table.identity();
    // A system table's cache is the one root keeps for every user; the user's own comes second,
    // for when root made none yet for the table as it is now.
    const std::string caches[] = { systemIndexCachePath(path), indexCachePath(path) };
    rows->file = std::move(table);
    const Table &opened = *rows->file;
    if (opened.isStandardInput() || !identity || (caches[0].empty() && caches[1].empty()))
        return rows->indexTable(opened, err) ? std::move(rows) : nullptr;
    // A cache is only made for a table that had not changed for a while, and any change moves the
    // ctime: a cache made for the identity the table has now was made for its bytes as they are.
    for (const std::string &cachePath : caches) {
        if (cachePath.empty())
            continue;
        Result<std::unique_ptr<IndexCache>> cache = IndexCache::open(cachePath, *identity);
        if (!cache.ok())
            continue;
        auto cached = std::make_unique<CachedRows>(std::move(*cache), opened, many);
        if (cached->readable()) {
            rows->cached = cached.get();
            rows->answerFrom(std::move(cached));
            return rows;
        }
    }
    if (!rows->indexTable(opened, err))
        return nullptr;
    // A cache that cannot be written changes no answer, and is not worth a word; nor is one made
    // for a table changed a moment ago, or one of no rows, which may be a file given by mistake.
    if (changedJustNow(*identity) || rows->table.rowCount() == 0)
        return rows;
    if (const CachePlace place = cacheToWrite(path); !place.path.empty())
        static_cast<void>(writeIndexCache(
            place.path, *identity, *rows->index, linePlaces(rows->table), place.forEveryone));
    return rows;
}

} // namespace

std::unique_ptr<LookupRows> openLookupRows(const TableSource &source, bool many, std::ostream &err)
{
    const Result<std::string> path
        = source.path == "-" ? Result<std::string>(std::string("-")) : tablePath(source);
    if (!path) {
        report(path.failure(), err);
        return nullptr;
    }
    Result<Table> table = openTableSource(TableSource { *path });
    if (!table) {
        report(table.failure(), err);
        return nullptr;
    }
    return cachedRows(std::move(*table), *path, many, err);
}
