#pragma once

#include "address_index.h"
#include "lookup.h"
#include "range_table.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A table's address index kept on disk between runs, so that a lookup of a few addresses
// needs neither to read nor to parse the whole table. The cache is trusted only for the very
// file it was made from; a cache that cannot be written or read changes no answer.

// What tells one state of a table file from another.
struct TableIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;

    bool operator==(const TableIdentity &) const = default;
};

// The identity of an open regular file; nothing for anything else.
std::optional<TableIdentity> identityOf(int fd);

// A file changed in the last two seconds may change again without its mtime moving on a
// coarse clock, so no cache is made or trusted for it (git's "racy" rule).
bool isRacy(const TableIdentity &identity, std::timespec now);

// Where the cache of a table lives: $XDG_CACHE_HOME/plexora, else ~/.cache/plexora, in a file
// named from the table's absolute path, so that a table replaced by a new file replaces its
// cache too. Empty when neither directory is set.
std::filesystem::path indexCachePath(const std::filesystem::path &table);

// Where a row's whole line lies in the file; 16 bytes, so that one read of memory finds it.
struct LinePlace
{
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t country = 0; // where the country name starts in the line
};

// The places in text of the rows of a table loaded from it; empty when text does not hold them.
std::vector<LinePlace> linePlaces(const RangeTable &table, std::string_view text);

// Writes the cache through a temporary file renamed into place. Returns whether it was written.
bool writeIndexCache(const std::filesystem::path &path, const TableIdentity &identity,
    const AddressIndex &index, const std::vector<LinePlace> &places);

class IndexCache final
{
public:
    // The cache at path when it was made for exactly this identity and is whole; else nothing.
    static std::unique_ptr<IndexCache> open(
        const std::filesystem::path &path, const TableIdentity &identity);
    ~IndexCache();
    IndexCache(const IndexCache &) = delete;
    IndexCache &operator=(const IndexCache &) = delete;

    const IndexArrays &arrays() const { return m_arrays; }
    // Whether the arrays are those the cache was written with.
    bool checksumHolds() const;
    std::size_t rowCount() const { return m_places.size(); }
    // The size of the table it was made for.
    std::uint64_t tableSize() const { return m_tableSize; }
    // The row's line, checked to lie inside the file.
    std::optional<LinePlace> place(std::size_t row) const;

private:
    IndexCache() = default;

    void *m_map = nullptr;
    std::size_t m_mapSize = 0;
    std::uint64_t m_tableSize = 0;
    std::uint64_t m_checksum = 0;
    IndexArrays m_arrays;
    std::span<const LinePlace> m_places;
};

// Lookup answers from a cache, the lines read from the table's open descriptor: each line on
// its own, or, with readWhole, the whole file at once for many lookups. Each line read on its
// own is checked to hold the address; with readWhole the cache's checksum is checked once
// instead, which costs less than checking a million answers.
class CachedRows final : public RowSource
{
public:
    CachedRows(std::unique_ptr<IndexCache> cache, int fd, bool readWhole);
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override;
    std::optional<RowText> text(std::size_t row) const override;
    // Whether the whole file could be read and the cache's checksum holds, when asked to.
    bool readable() const { return m_readable; }

private:
    std::unique_ptr<IndexCache> m_cache;
    IndexArrays m_arrays;
    std::vector<std::uint32_t> m_buckets;
    int m_fd;
    FileBytes m_bytes;
    bool m_whole = false;
    bool m_readable = true;
};
