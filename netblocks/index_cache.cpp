#include "index_cache.h"

#include "address_file.h"
#include "in_parts.h"
#include "line_format.h"
#include "table_rows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

// Compiled into this file rather than linked: a one-shot lookup loads no more libraries.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// Changes whenever the layout below does.
constexpr std::uint64_t magic = 0x3758494e42505049; // "IPPBNIX7" read as a little-endian word

constexpr std::int64_t racySeconds = 2;
// An answer of more rows than this reads the whole table rather than each line on its own.
constexpr std::size_t linesReadApart = 64;
constexpr std::size_t blockSize = 4096;
// The block hashes come in groups, each hashed on its own, so that a lookup reads the hashes of
// the few groups it touches rather than all of them: a real table's are some 90 KiB.
constexpr std::size_t groupBlocks = 512;
constexpr std::string_view cachePrefix = "iptxt-index-";
// A temporary file this old was left by a writer that died.
constexpr auto abandoned = std::chrono::minutes(10);

// The file: a header, the hash of each group of block hashes, the hash of each block of the
// body, then the body: the arrays of the index and the line places, each starting at a
// multiple of 16.
struct Header
{
    std::uint64_t magic;
    TableIdentity identity;
    std::uint64_t rows;
    std::uint64_t ipv4Nodes;
    std::uint64_t ipv6Nodes;
    std::uint64_t ipv4Runs;
    std::uint64_t ipv6Runs;
    std::uint64_t ipv4Buckets;
    std::uint64_t ipv6Buckets;
    std::uint64_t ipv4Pieces;
    std::uint64_t ipv6Pieces;
    std::uint64_t hash; // of the header with this field 0, then of the group hashes
};

std::size_t aligned(std::size_t size, std::size_t to)
{
    return (size + to - 1) / to * to;
}

// The arrays of the body in their order: how many elements each has, of what size.
std::array<std::pair<std::uint64_t, std::size_t>, 13> arraysOf(const Header &header)
{
    return { { { header.ipv6Nodes, sizeof(Ipv6Node) }, { header.ipv6Runs, sizeof(Uint128) },
        { header.ipv4Nodes, sizeof(Ipv4Node) }, { header.rows, sizeof(LinePlace) },
        { header.ipv4Runs, 4 }, { header.ipv4Runs, 4 }, { header.ipv6Runs, 4 },
        { header.ipv4Buckets, 4 }, { header.ipv6Buckets, 4 },
        { header.ipv6Pieces, sizeof(Uint128) }, { header.ipv4Pieces, 4 }, { header.ipv4Pieces, 4 },
        { header.ipv6Pieces, 4 } } };
}
enum Part {
    ipv6Nodes,
    ipv6Starts,
    ipv4Nodes,
    places,
    ipv4Starts,
    ipv4Slots,
    ipv6Slots,
    ipv4Buckets,
    ipv6Buckets,
    ipv6PieceStarts,
    ipv4PieceStarts,
    ipv4PieceSlots,
    ipv6PieceSlots
};

// Where each array starts in the body, and where the parts lie in the file.
struct Layout
{
    std::array<std::size_t, 13> at;
    std::size_t bodySize, blocks, groups, groupHashes, blockHashes, body, end;
};

// Whether the counts fit in a file of this size; larger ones would overflow the layout's sums.
bool countsFit(const Header &header, std::uint64_t fileSize)
{
    for (const auto &[count, size] : arraysOf(header))
        if (count > fileSize / size)
            return false;
    return true;
}

Layout layoutOf(const Header &header)
{
    Layout layout {};
    std::size_t end = 0;
    const auto arrays = arraysOf(header);
    for (std::size_t part = 0; part < arrays.size(); ++part) {
        layout.at[part] = end;
        end = aligned(end + arrays[part].first * arrays[part].second, 16);
    }
    layout.bodySize = end;
    layout.blocks = (layout.bodySize + blockSize - 1) / blockSize;
    layout.groups = (layout.blocks + groupBlocks - 1) / groupBlocks;
    layout.groupHashes = aligned(sizeof(Header), 64);
    layout.blockHashes = aligned(layout.groupHashes + layout.groups * sizeof(std::uint64_t), 64);
    layout.body = aligned(layout.blockHashes + layout.blocks * sizeof(std::uint64_t), 64);
    layout.end = layout.body + layout.bodySize;
    return layout;
}

std::uint64_t headerHash(Header header, std::span<const std::uint64_t> groupHashes)
{
    header.hash = 0;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, &header, sizeof header);
    XXH3_64bits_update(&state, groupHashes.data(), groupHashes.size_bytes());
    return XXH3_64bits_digest(&state);
}

// The block hashes of one group.
std::span<const std::uint64_t> groupOf(
    std::span<const std::uint64_t> blockHashes, std::size_t group)
{
    const std::size_t first = group * groupBlocks;
    return blockHashes.subspan(first, std::min(groupBlocks, blockHashes.size() - first));
}

std::uint64_t groupHash(std::span<const std::uint64_t> blockHashes)
{
    return XXH3_64bits(blockHashes.data(), blockHashes.size_bytes());
}

// Writes a cache's body to its file in order, from the body's offset on, hashing each block as
// it passes, so that the file is never held whole in memory: a cache is as large as the index
// and the places together, which it would hold twice.
class BodyWriter final
{
public:
    BodyWriter(int fd, const Layout &layout)
        : m_fd(fd)
        , m_body(layout.body)
        , m_size(layout.bodySize)
    {
        m_buffer.reserve(bufferBytes);
        m_hashes.reserve(layout.blocks);
    }

    // Zeros up to offset at of the body, where the next array starts.
    void padTo(std::size_t at)
    {
        while (m_written + m_buffer.size() < at) {
            const std::size_t room = bufferBytes - m_buffer.size();
            m_buffer.append(std::min(room, at - m_written - m_buffer.size()), '\0');
            flushIfFull();
        }
    }

    template<typename Value> void put(std::size_t at, std::span<const Value> values)
    {
        // Copied whole, a value's padding would carry stray bytes into the file; see putNodes.
        static_assert(std::has_unique_object_representations_v<Value>);
        padTo(at);
        append(values.data(), values.size_bytes());
    }

    // A node's padding holds whatever its memory held before: only the fields go to the file,
    // so that the cache holds nothing of the process's memory and one index gives one file.
    template<typename Value> void putNodes(std::size_t at, std::span<const IndexNode<Value>> nodes)
    {
        using Node = IndexNode<Value>;
        padTo(at);
        for (const Node &node : nodes) {
            char bytes[sizeof(Node)] {};
            std::memcpy(bytes + offsetof(Node, first), &node.first, sizeof node.first);
            std::memcpy(bytes + offsetof(Node, last), &node.last, sizeof node.last);
            std::memcpy(bytes + offsetof(Node, reach), &node.reach, sizeof node.reach);
            std::memcpy(bytes + offsetof(Node, row), &node.row, sizeof node.row);
            append(bytes, sizeof bytes);
        }
    }

    // Writes what is left of the body; hashes() then holds every block's hash, in order.
    Status finish()
    {
        padTo(m_size);
        flush();
        return m_status;
    }
    const std::vector<std::uint64_t> &hashes() const { return m_hashes; }

private:
    static constexpr std::size_t bufferBytes = 64 * blockSize;

    void append(const void *bytes, std::size_t size)
    {
        const auto *from = static_cast<const char *>(bytes);
        while (size > 0) {
            const std::size_t taken = std::min(size, bufferBytes - m_buffer.size());
            m_buffer.append(from, taken);
            from += taken;
            size -= taken;
            flushIfFull();
        }
    }

    void flushIfFull()
    {
        if (m_buffer.size() == bufferBytes)
            flush();
    }

    void flush()
    {
        for (std::size_t at = 0; at < m_buffer.size(); at += blockSize)
            m_hashes.push_back(
                XXH3_64bits(m_buffer.data() + at, std::min(blockSize, m_buffer.size() - at)));
        if (m_status)
            m_status = writeAllAt(m_fd, m_buffer, m_body + m_written);
        m_written += m_buffer.size();
        m_buffer.clear();
    }

    int m_fd;
    std::size_t m_body;
    std::size_t m_size;
    std::size_t m_written = 0; // bytes of the body flushed
    std::string m_buffer;
    std::vector<std::uint64_t> m_hashes;
    Status m_status = Done {};
};

// Writes the whole cache file to fd, which is empty: the body first, then the hashes of its
// blocks and the header that covers them.
Status writeCache(int fd, const TableIdentity &identity, const AddressIndex &index,
    const std::vector<LinePlace> &places)
{
    const IndexArrays arrays = index.arrays();
    Header header { magic, identity, places.size(), arrays.ipv4.size(), arrays.ipv6.size(),
        arrays.ipv4Starts.size(), arrays.ipv6Starts.size(), arrays.ipv4Buckets.size(),
        arrays.ipv6Buckets.size(), arrays.ipv4PieceStarts.size(), arrays.ipv6PieceStarts.size(),
        0 };
    const Layout layout = layoutOf(header);
    // The gaps between the parts read as zeros.
    if (::ftruncate(fd, static_cast<off_t>(layout.end)) != 0)
        return Failure { .reason = std::strerror(errno), .systemError = errno };
    BodyWriter body(fd, layout);
    body.putNodes(layout.at[Part::ipv6Nodes], arrays.ipv6);
    body.put(layout.at[Part::ipv6Starts], arrays.ipv6Starts);
    body.putNodes(layout.at[Part::ipv4Nodes], arrays.ipv4);
    body.put(layout.at[Part::places], std::span(places));
    body.put(layout.at[Part::ipv4Starts], arrays.ipv4Starts);
    body.put(layout.at[Part::ipv4Slots], arrays.ipv4Slots);
    body.put(layout.at[Part::ipv6Slots], arrays.ipv6Slots);
    body.put(layout.at[Part::ipv4Buckets], arrays.ipv4Buckets);
    body.put(layout.at[Part::ipv6Buckets], arrays.ipv6Buckets);
    body.put(layout.at[Part::ipv6PieceStarts], arrays.ipv6PieceStarts);
    body.put(layout.at[Part::ipv4PieceStarts], arrays.ipv4PieceStarts);
    body.put(layout.at[Part::ipv4PieceSlots], arrays.ipv4PieceSlots);
    body.put(layout.at[Part::ipv6PieceSlots], arrays.ipv6PieceSlots);
    if (Status written = body.finish(); !written)
        return written;
    const std::vector<std::uint64_t> &hashes = body.hashes();
    std::vector<std::uint64_t> groups(layout.groups);
    for (std::size_t group = 0; group < layout.groups; ++group)
        groups[group] = groupHash(groupOf(hashes, group));
    header.hash = headerHash(header, groups);
    const auto bytesOf = [](const std::vector<std::uint64_t> &values) {
        return std::string_view(
            reinterpret_cast<const char *>(values.data()), values.size() * sizeof values[0]);
    };
    if (Status written = writeAllAt(fd, bytesOf(groups), layout.groupHashes); !written)
        return written;
    if (Status written = writeAllAt(fd, bytesOf(hashes), layout.blockHashes); !written)
        return written;
    return writeAllAt(
        fd, std::string_view(reinterpret_cast<const char *>(&header), sizeof header), 0);
}

// The file's first size bytes into one buffer of that size: growing a buffer while reading
// would hold two copies of a large table at once.
bool readExactly(int fd, std::uint64_t size, FileBytes &bytes)
{
    bytes.resize(size);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got
            = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (got <= 0)
            return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// The file's first size bytes mapped: the pages that answers read come from the page cache, with
// no copy and no fresh memory to hold them. False when the file is shorter now.
bool mapExactly(int fd, std::uint64_t size, MappedFile &mapped)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < size)
        return false;
    Result<MappedFile> map = mapOpenFile(fd, static_cast<std::size_t>(size));
    if (!map)
        return false;
    mapped = std::move(*map);
    return true;
}

// The directory that holds the caches, made with mode when it is missing: for the user alone, or
// for every user to enter whatever the umask is.
Status makeDirectory(const std::filesystem::path &directory, mode_t mode)
{
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (::mkdir(directory.c_str(), mode) == 0) {
        ::chmod(directory.c_str(), mode);
        return Done {};
    }
    if (errno == EEXIST)
        return Done {};
    const int mkdirError = errno;
    return Failure { .reason = std::strerror(mkdirError),
        .systemError = mkdirError,
        .place = { .name = directory.string() } };
}

// Removes the user's caches in directory beyond the keptCaches newest, never kept itself, and
// temporary files that a writer left behind.
void removeOldCaches(const std::filesystem::path &directory, const std::filesystem::path &kept)
{
    std::vector<std::pair<std::timespec, std::filesystem::path>> caches;
    const auto now = std::chrono::system_clock::now();
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        struct stat status
        {
        };
        if (!name.starts_with(cachePrefix) || entry.path() == kept
            || ::lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid())
            continue;
        if (name.find('.') == std::string::npos) {
            caches.emplace_back(status.st_mtim, entry.path());
            continue;
        }
        const auto changed
            = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec));
        if (now - changed > abandoned)
            ::unlink(entry.path().c_str());
    }
    if (caches.size() < keptCaches)
        return;
    // The newest first; kept itself is one of the keptCaches.
    std::sort(caches.begin(), caches.end(), [](const auto &a, const auto &b) {
        return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec > b.first.tv_sec
                                                : a.first.tv_nsec > b.first.tv_nsec;
    });
    for (std::size_t i = keptCaches - 1; i < caches.size(); ++i)
        ::unlink(caches[i].second.c_str());
}

// The array of count values at offset at of the mapped body, which keeps each at a multiple of 16.
template<typename Value>
std::span<const Value> arrayAt(const unsigned char *body, std::size_t at, std::uint64_t count)
{
    return std::span(reinterpret_cast<const Value *>(body + at), count);
}

Failure notACache(const std::string &path, std::string reason)
{
    return { .reason = std::move(reason), .place = { .name = path } };
}

} // namespace

bool isRacy(const TableIdentity &identity, std::timespec now)
{
    const std::int64_t changed = std::max(identity.mtimeSeconds, identity.ctimeSeconds);
    return now.tv_sec - changed < racySeconds;
}

namespace {

// The table's path as it was named, made absolute: resolving its links would ask the file system
// once for each part of the path, in a one-shot lookup that is mostly its start.
std::string absoluteName(const std::string &table)
{
    if (table.starts_with('/'))
        return table;
    std::error_code error;
    return std::filesystem::absolute(table, error).lexically_normal().string();
}

// The cache's name in directory, from the table's absolute path.
std::string cacheName(std::string_view directory, const std::string &absolute)
{
    // FNV-1a: the same name in every run and every build.
    std::uint64_t hash = 0xcbf29ce484222325;
    for (const char c : absolute)
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    // The hash's 16 hex digits one by one: snprintf's first call would bring in printf's code.
    std::string name = std::string(directory) + "/" + std::string(cachePrefix);
    for (int shift = 60; shift >= 0; shift -= 4)
        name.push_back("0123456789abcdef"[(hash >> shift) & 0xf]);
    return name;
}

} // namespace

std::string indexCachePath(const std::string &table)
{
    std::string directory;
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        directory = cache;
    else if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        directory = std::string(home) + "/.cache";
    else
        return {};
    return cacheName(directory + "/plexora", absoluteName(table));
}

std::string systemIndexCachePath(const std::string &table)
{
    // Lexically normal, so that /var/lib/plexora/../x is no system table; a link under the
    // directory is root's own, as is everything there. Only a name that starts with the directory
    // is made normal: std::filesystem's first use costs a one-shot lookup of any other table
    // some twentieth of its time.
    std::string absolute = absoluteName(table);
    if (!absolute.starts_with(systemTables))
        return {};
    absolute = std::filesystem::path(absolute).lexically_normal().string();
    if (!absolute.starts_with(systemTables) || absolute.size() == systemTables.size())
        return {};
    return cacheName(systemCaches, absolute);
}

CachePlace cacheToWrite(const std::string &table)
{
    if (::geteuid() == 0)
        if (std::string system = systemIndexCachePath(table); !system.empty())
            return { std::move(system), true };
    return { indexCachePath(table), false };
}

std::vector<LinePlace> linePlaces(const RangeTable &table)
{
    const char *begin = table.bytes().data();
    std::vector<LinePlace> places;
    places.reserve(table.rowCount());
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const std::string_view line = wholeLine(table, row);
        places.push_back({ static_cast<std::uint64_t>(line.data() - begin),
            static_cast<std::uint32_t>(line.size()),
            static_cast<std::uint32_t>(table.location1(row).data() - line.data()) });
    }
    return places;
}

namespace {

// What one part of a table gives the index and its cache.
struct IndexedPart
{
    AddressIndex::Builder::Part nodes;
    std::vector<LinePlace> places;
};

// The part's nodes and its rows' places, offsets counted from begin.
IndexedPart indexedPart(std::string_view text, const char *begin)
{
    RangeTable rows;
    static_cast<void>(loadAddressText(rows, text));
    IndexedPart part { AddressIndex::Builder::partOf(rows), linePlaces(rows) };
    const auto offset = static_cast<std::uint64_t>(text.data() - begin);
    for (LinePlace &place : part.places)
        place.offset += offset;
    return part;
}

} // namespace

Status writeIndexCacheInParts(const Table &table, const CachePlace &place, std::size_t partBytes)
{
    if (!table.identity())
        return Failure { .reason = "is not a regular file", .place = { .name = table.name() } };
    const std::string_view text = table.mappedText();
    // Only the cuts are found ahead; each part's pages are read when its turn comes, a few parts
    // at once, one to a thread.
    const std::vector<std::string_view> parts = table.textInParts(partBytes);
    const std::size_t together = std::min<std::size_t>(
        indexPartsTogether, std::max(1U, std::thread::hardware_concurrency()));
    AddressIndex::Builder builder;
    std::vector<LinePlace> places;
    for (std::size_t first = 0; first < parts.size(); first += together) {
        const std::size_t count = std::min(together, parts.size() - first);
        std::vector<IndexedPart> indexed = readInParts<IndexedPart>(
            count,
            [&](std::size_t from, std::size_t) {
                return indexedPart(parts[first + from], text.data());
            },
            1);
        // Room for as many rows again as the first parts promise, so that the places are not
        // held twice while their vector grows.
        if (first == 0)
            places.reserve(indexed[0].places.size() * (parts.size() + 1));
        for (IndexedPart &part : indexed) {
            builder.add(std::move(part.nodes));
            places.insert(places.end(), part.places.begin(), part.places.end());
        }
        const std::string_view &last = parts[first + count - 1];
        table.forget(std::string_view(parts[first].data(),
            static_cast<std::size_t>(last.data() + last.size() - parts[first].data())));
    }
    if (places.empty())
        return Done {};
    // No cache is made for a state of the file that it was not read in.
    if (const Result<FileIdentity> now = fileIdentity(table.descriptor());
        !now || *now != *table.identity())
        return Failure { .reason = "changed while it was read", .place = { .name = table.name() } };
    const AddressIndex index = std::move(builder).finish();
    return writeIndexCache(place.path, *table.identity(), index, places, place.forEveryone);
}

Status writeIndexCache(const std::filesystem::path &path, const TableIdentity &identity,
    const AddressIndex &index, const std::vector<LinePlace> &places, bool forEveryone)
{
    if (Status made = makeDirectory(path.parent_path(), forEveryone ? 0755 : 0700); !made)
        return made;
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return Failure { .reason = std::strerror(errno), .place = { .name = path.string() } };
    // mkstemp makes the file the user's alone; one for every user is made readable before it
    // is renamed into place, so that no lookup finds it unreadable.
    if (forEveryone && ::fchmod(fd, 0644) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return Failure {
            .reason = std::strerror(error), .systemError = error, .place = { .name = path.string() }
        };
    }
    const Status written = writeCache(fd, identity, index, places);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = written ? std::strerror(errno) : written.failure().reason;
        ::unlink(temporary.c_str());
        return Failure { .reason = reason, .place = { .name = path.string() } };
    }
    removeOldCaches(path.parent_path(), path);
    return Done {};
}

Result<std::unique_ptr<IndexCache>> IndexCache::open(
    const std::string &path, const TableIdentity &identity)
{
    // A symbolic link is not followed: whoever could plant one could name any file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return notACache(path, std::strerror(errno));
    struct stat status
    {
    };
    Header header {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const bool read
        = regular && ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const char *refusal = !regular                           ? "is not a regular file"
        : status.st_uid != ::geteuid() && status.st_uid != 0 ? "is not owned by the user or root"
        : (status.st_mode & (S_IWGRP | S_IWOTH)) != 0        ? "is writable by others"
        : !read || header.magic != magic                     ? "is not an index cache"
        : !(header.identity == identity) ? "was made for another state of the table"
        : !countsFit(header, fileSize) || layoutOf(header).end != fileSize ? "is cut or damaged"
                                                                           : nullptr;
    if (refusal != nullptr) {
        ::close(fd);
        return notACache(path, refusal);
    }
    void *map = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return notACache(path, std::strerror(errno));
    std::unique_ptr<IndexCache> cache(new IndexCache);
    cache->m_map = map;
    cache->m_mapSize = fileSize;
    const Layout layout = layoutOf(header);
    const auto *bytes = static_cast<const unsigned char *>(map);
    cache->m_groupHashes = std::span(
        reinterpret_cast<const std::uint64_t *>(bytes + layout.groupHashes), layout.groups);
    cache->m_blockHashes = std::span(
        reinterpret_cast<const std::uint64_t *>(bytes + layout.blockHashes), layout.blocks);
    if (headerHash(header, cache->m_groupHashes) != header.hash)
        return notACache(path, "is cut or damaged");
    cache->m_groupStates = PartStates(layout.groups);
    cache->m_body = bytes + layout.body;
    cache->m_bodySize = layout.bodySize;
    cache->m_blockStates = PartStates(layout.blocks);
    cache->m_tableSize = identity.size;
    const unsigned char *body = cache->m_body;
    const auto &at = layout.at;
    cache->m_arrays = { arrayAt<Ipv4Node>(body, at[ipv4Nodes], header.ipv4Nodes),
        arrayAt<Ipv6Node>(body, at[ipv6Nodes], header.ipv6Nodes),
        arrayAt<std::uint32_t>(body, at[ipv4Starts], header.ipv4Runs),
        arrayAt<std::uint32_t>(body, at[ipv4Slots], header.ipv4Runs),
        arrayAt<std::uint32_t>(body, at[ipv4Buckets], header.ipv4Buckets),
        arrayAt<Uint128>(body, at[ipv6Starts], header.ipv6Runs),
        arrayAt<std::uint32_t>(body, at[ipv6Slots], header.ipv6Runs),
        arrayAt<std::uint32_t>(body, at[ipv6Buckets], header.ipv6Buckets),
        arrayAt<std::uint32_t>(body, at[ipv4PieceStarts], header.ipv4Pieces),
        arrayAt<std::uint32_t>(body, at[ipv4PieceSlots], header.ipv4Pieces),
        arrayAt<Uint128>(body, at[ipv6PieceStarts], header.ipv6Pieces),
        arrayAt<std::uint32_t>(body, at[ipv6PieceSlots], header.ipv6Pieces) };
    cache->m_places = arrayAt<LinePlace>(body, at[places], header.rows);
    return cache;
}

IndexCache::~IndexCache()
{
    if (m_map != nullptr)
        ::munmap(m_map, m_mapSize);
}

PartStates::PartStates(std::size_t count)
    : m_words(std::make_unique<std::atomic<std::uint64_t>[]>((count + 31) / 32))
{ }

bool IndexCache::groupHolds(std::size_t group) const
{
    return m_groupStates.holds(
        group, [&] { return groupHash(groupOf(m_blockHashes, group)) == m_groupHashes[group]; });
}

bool IndexCache::blockHolds(std::size_t block) const
{
    return m_blockStates.holds(block, [&] {
        const std::size_t at = block * blockSize;
        return groupHolds(block / groupBlocks)
            && XXH3_64bits(m_body + at, std::min(blockSize, m_bodySize - at))
            == m_blockHashes[block];
    });
}

bool IndexCache::readable(const void *bytes, std::size_t size) const
{
    const auto *begin = static_cast<const unsigned char *>(bytes);
    if (size == 0 || begin < m_body || static_cast<std::size_t>(begin - m_body) > m_bodySize
        || size > m_bodySize - static_cast<std::size_t>(begin - m_body))
        return false;
    const auto offset = static_cast<std::size_t>(begin - m_body);
    for (std::size_t block = offset / blockSize; block <= (offset + size - 1) / blockSize; ++block)
        if (!blockHolds(block))
            return false;
    return true;
}

bool IndexCache::checksumHolds() const
{
    bool holds = true;
    for (std::size_t block = 0; block < m_blockHashes.size(); ++block)
        holds &= blockHolds(block);
    return holds;
}

void IndexCache::releasePages() const
{
    ::madvise(m_map, m_mapSize, MADV_DONTNEED); // only advice: failing changes nothing
}

std::optional<LinePlace> IndexCache::place(std::size_t row) const
{
    if (row >= m_places.size() || !readable(&m_places[row], sizeof(LinePlace)))
        return std::nullopt;
    const LinePlace place = m_places[row];
    if (place.offset > m_tableSize || place.length > m_tableSize - place.offset
        || place.country > place.length)
        return std::nullopt;
    return place;
}

CachedRows::CachedRows(std::unique_ptr<IndexCache> cache, const Table &table, bool readWhole)
    : m_cache(std::move(cache))
    , m_table(table)
    , m_fd(table.descriptor())
    , m_whole(readWhole)
{
    if (!m_whole)
        return;
    m_readable = m_cache->checksumHolds();
    // Many lookups read only the runs and the places of the rows they answer with, not the
    // tree's nodes: the checked pages are given back before the table is read, and those read
    // again come back one by one.
    m_cache->releasePages();
    m_readable = m_readable && mapExactly(m_fd, m_cache->tableSize(), m_mapped);
}

const CachedRows::Rebuilt *CachedRows::rebuilt() const
{
    std::call_once(m_rebuilding, [this] {
        auto again = std::make_unique<Rebuilt>();
        again->table = m_table.allRows();
        again->index = std::make_unique<AddressIndex>(again->table);
        m_rebuilt = std::move(again);
    });
    m_useRebuilt.store(true, std::memory_order_release);
    return m_rebuilt.get();
}

const FileBytes *CachedRows::wholeTable() const
{
    std::call_once(m_reading, [this] {
        if (readExactly(m_fd, m_cache->tableSize(), m_readBytes))
            m_haveBytes.store(true, std::memory_order_release);
    });
    return m_haveBytes.load(std::memory_order_acquire) ? &m_readBytes : nullptr;
}

// Whether each row's line, read on its own, holds the address: else the table is not the one
// the cache was made for.
bool CachedRows::linesHold(const Address &plain, const std::vector<std::size_t> &rows) const
{
    return std::all_of(rows.begin(), rows.end(), [&](std::size_t row) {
        const std::optional<RowText> found = text(row);
        if (!found)
            return false;
        const line_format::Split split = line_format::split(found->line);
        const RowReading reading = readRow(split.fields.ip1, split.fields.ip2);
        return !split.missing && reading.fault == RowFault::None
            && reading.interval.family == plain.family && reading.interval.first <= plain.value
            && plain.value <= reading.interval.last;
    });
}

void CachedRows::oneRowHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    const Address plain = unmapped(address);
    const auto fromCache = [&] {
        if (m_useRebuilt.load(std::memory_order_acquire))
            return false;
        if (m_whole && m_readable) {
            m_cache->arrays().oneRowHolding(plain, rows);
            return true;
        }
        if (!m_cache->arrays().oneRowHolding(plain, rows, *m_cache))
            return false;
        return m_whole || linesHold(plain, rows);
    };
    if (fromCache())
        return;
    rows.clear();
    if (const Rebuilt *again = rebuilt())
        again->index->oneRowHolding(plain, rows);
}

void CachedRows::rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    const Address plain = unmapped(address);
    const auto fromCache = [&] {
        if (m_useRebuilt.load(std::memory_order_acquire))
            return false;
        // With every block checked at the start, the search need not ask for each it reads.
        if (m_whole && m_readable) {
            m_cache->arrays().rowsHolding(plain, rows);
            return true;
        }
        if (!m_cache->arrays().rowsHolding(plain, rows, *m_cache))
            return false;
        if (m_whole)
            return true; // the table and the whole cache were checked at the start
        if (rows.size() > linesReadApart)
            wholeTable();
        return linesHold(plain, rows);
    };
    if (fromCache())
        return;
    rows.clear();
    if (const Rebuilt *again = rebuilt())
        again->index->rowsHolding(plain, rows);
}

std::optional<RowText> CachedRows::text(std::size_t row) const
{
    if (m_useRebuilt.load(std::memory_order_acquire)) {
        const Rebuilt *again = rebuilt();
        if (again == nullptr || row >= again->table.rowCount())
            return std::nullopt;
        return RowText { wholeLine(again->table, row), again->table.location1(row) };
    }
    const std::optional<LinePlace> place = m_cache->place(row);
    if (!place)
        return std::nullopt;
    std::string_view line;
    if (m_whole || m_haveBytes.load(std::memory_order_acquire)) {
        const std::string_view bytes
            = m_whole ? m_mapped.text() : std::string_view(m_readBytes.data(), m_readBytes.size());
        if (place->offset + place->length > bytes.size())
            return std::nullopt;
        line = bytes.substr(place->offset, place->length);
    } else {
        // One buffer for each thread that asks, valid until its next call.
        thread_local std::string read;
        read.resize(place->length);
        const ssize_t got
            = ::pread(m_fd, read.data(), read.size(), static_cast<off_t>(place->offset));
        if (got != static_cast<ssize_t>(read.size()))
            return std::nullopt;
        line = read;
    }
    return RowText { line, line.substr(place->country) };
}
