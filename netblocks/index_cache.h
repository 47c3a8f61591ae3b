#pragma once

#include "address_index.h"
#include "failure.h"
#include "lookup.h"
#include "range_table.h"
#include "table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A table's address index kept on disk between runs, so that a lookup of a few addresses
// needs neither to read nor to parse the whole table. The cache is trusted only for the very
// file it was made from, only when the user or root owns it and nobody else may write it, and
// only as far as the bytes an answer reads are checked; a cache that cannot be written or read
// changes no answer.

// What tells one state of a table file from another.
using TableIdentity = FileIdentity;

// A file changed in the last two seconds may change again without its times moving on a
// coarse clock, so no cache is made for it (git's "racy" rule). A cache made earlier needs no
// such test: any later change gives the file a later ctime. The later of the mtime and the ctime
// counts.
bool isRacy(const TableIdentity &identity, std::timespec now);

// Where the cache of a table lives: $XDG_CACHE_HOME/plexora, else ~/.cache/plexora, in a file
// named from the table's absolute path as given (links are not followed), so that a table
// replaced by a new file replaces its cache too. Empty when neither directory is set.
std::string indexCachePath(const std::string &table);

// The system's tables, those under /var/lib/plexora, have their caches in /var/cache/plexora:
// written by root (iptxt update, the package's trigger, a root's lookup) and read by every
// user's lookup, so that a user without a cache of their own, or without a writable home, reads
// no more of the table than a lookup with a cache does.
inline constexpr std::string_view systemTables = "/var/lib/plexora/";
inline constexpr std::string_view systemCaches = "/var/cache/plexora";

// The system-wide cache of a table under systemTables (its absolute path as given, links not
// followed), named as indexCachePath names it; empty for any other table.
std::string systemIndexCachePath(const std::string &table);

// Where this process keeps a cache it makes of table: the system-wide one when it runs as root
// and the table is a system table, else the user's. Empty when there is neither.
struct CachePlace
{
    std::string path;
    bool forEveryone = false; // readable by every user, in a directory every user may enter
};
CachePlace cacheToWrite(const std::string &table);

// Caches kept in one directory at most; writing one more removes the oldest.
inline constexpr std::size_t keptCaches = 8;

// Where a row's whole line lies in the file; 16 bytes, so that one read of memory finds it.
struct LinePlace
{
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t country = 0; // where the country name starts in the line
};

// The places of the rows in table.bytes(), which are the file's bytes when the table was loaded
// from one file.
std::vector<LinePlace> linePlaces(const RangeTable &table);

// The bytes of a table that writeIndexCacheInParts reads as one part, and how many parts it
// reads at once, each on a thread of its own.
inline constexpr std::size_t indexPartBytes = std::size_t(256) << 10;
inline constexpr std::size_t indexPartsTogether = 8;

// Writes the cache of table to place as its whole rows would give it, while reading it in parts
// of about partBytes, a few at a time, and letting each part's pages go once read, so that what
// is held is the index and a few parts, never the whole table: for a process that does not need the
// table's rows, such as the update that has just installed it. A table of no rows gets none.
Status writeIndexCacheInParts(
    const Table &table, const CachePlace &place, std::size_t partBytes = indexPartBytes);

// Writes the cache through a temporary file renamed into place, then removes the oldest caches
// beyond keptCaches in its directory. With forEveryone, the file and the directory it makes
// are readable by all (0644, 0755); else by the user alone.
Status writeIndexCache(const std::filesystem::path &path, const TableIdentity &identity,
    const AddressIndex &index, const std::vector<LinePlace> &places, bool forEveryone = false);

// What is known of each of count parts of a file: not yet hashed, as written, or damaged. Two
// bits a part rather than a byte: a one-shot lookup of a real table's cache clears 3 KiB instead
// of 11, two pages fewer to fault in. Several threads may ask at once; one that finds a part not
// yet hashed hashes it itself.
class PartStates
{
public:
    explicit PartStates(std::size_t count = 0);
    template<typename Hash> bool holds(std::size_t part, const Hash &hash) const;

private:
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_words;
};

template<typename Hash> bool PartStates::holds(std::size_t part, const Hash &hash) const
{
    std::atomic<std::uint64_t> &word = m_words[part / 32];
    const unsigned shift = 2 * (part % 32);
    constexpr std::uint64_t hashed = 1;
    constexpr std::uint64_t intact = 2;
    if (const std::uint64_t seen = word.load(std::memory_order_acquire) >> shift; seen & hashed)
        return (seen & intact) != 0;
    const bool result = hash();
    word.fetch_or((hashed | (result ? intact : 0)) << shift, std::memory_order_release);
    return result;
}

// A cache file mapped into memory. Every 4 KiB block of its body has its own hash, and the
// header holds a hash of itself and of those hashes. A block is hashed the first time an
// answer reads from it, so a lookup of one address checks the few blocks it reads rather than
// the whole file, and no byte that a damaged block holds ever reaches an answer.
class IndexCache final : public NodeCheck
{
public:
    // The cache at path when it was made for exactly this identity, is whole, is owned by the
    // user or by root and is not writable by others; else why not.
    static Result<std::unique_ptr<IndexCache>> open(
        const std::string &path, const TableIdentity &identity);
    ~IndexCache();
    IndexCache(const IndexCache &) = delete;
    IndexCache &operator=(const IndexCache &) = delete;

    const IndexArrays &arrays() const { return m_arrays; }
    // Whether the bytes lie in the body and every block they touch is as written.
    bool readable(const void *bytes, std::size_t size) const override;
    // Whether every block of the body is as written.
    bool checksumHolds() const;
    // Gives back the memory of the pages read so far. A page read again is mapped again from
    // the file as it was before: the same bytes, as long as nobody rewrites the cache in place,
    // which the mapping would show as well.
    void releasePages() const;
    // The size of the table it was made for.
    std::uint64_t tableSize() const { return m_tableSize; }
    // The row's line, checked to be as written and to lie inside the file.
    std::optional<LinePlace> place(std::size_t row) const;

private:
    IndexCache() = default;
    bool groupHolds(std::size_t group) const;
    bool blockHolds(std::size_t block) const;

    void *m_map = nullptr;
    std::size_t m_mapSize = 0;
    const unsigned char *m_body = nullptr;
    std::size_t m_bodySize = 0;
    std::span<const std::uint64_t> m_groupHashes;
    std::span<const std::uint64_t> m_blockHashes;
    // What is known of each group of block hashes and of each block: whether it was hashed, and
    // whether it is as written.
    PartStates m_groupStates;
    PartStates m_blockStates;
    std::uint64_t m_tableSize = 0;
    IndexArrays m_arrays;
    std::span<const LinePlace> m_places;
};

// Lookup answers from a cache, the lines read from the table's open descriptor: each line on
// its own, or, with readWhole, from the whole file mapped at once for many lookups, after every
// block of the cache is checked. A table mapped that another program shortens can end the run
// with SIGBUS, as with any mapping: tables are replaced by a rename, not rewritten in place. When a
// block an answer needs turns out damaged, every row of the table is read and indexed, and that
// index answers from then on. The table outlives the rows.
class CachedRows final : public RowSource
{
public:
    CachedRows(std::unique_ptr<IndexCache> cache, const Table &table, bool readWhole);
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override;
    // From the cache's one-answer pieces, the row's line checked as rowsHolding checks each.
    void oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const override;
    std::optional<RowText> text(std::size_t row) const override;
    // Whether the table could be read and, with readWhole, the whole cache is as written.
    bool readable() const { return m_readable; }

private:
    // The table read again, for when the cache fails.
    struct Rebuilt
    {
        RangeTable table;
        std::unique_ptr<AddressIndex> index;
    };
    const Rebuilt *rebuilt() const;
    bool linesHold(const Address &plain, const std::vector<std::size_t> &rows) const;
    // The whole table, read once when an answer holds so many rows that reading each line on
    // its own would take longer; null when it cannot be read.
    const FileBytes *wholeTable() const;

    std::unique_ptr<IndexCache> m_cache;
    const Table &m_table;
    int m_fd; // the table's
    MappedFile m_mapped; // the whole table, with readWhole
    bool m_whole = false;
    bool m_readable = true;
    mutable std::once_flag m_rebuilding;
    mutable std::unique_ptr<Rebuilt> m_rebuilt;
    mutable std::atomic<bool> m_useRebuilt { false };
    mutable std::once_flag m_reading;
    mutable FileBytes m_readBytes;
    mutable std::atomic<bool> m_haveBytes { false };
};
