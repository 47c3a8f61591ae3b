#include "index_cache.h"

#include "line_format.h"
#include "table_rows.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Changes whenever the layout below does.
constexpr std::uint64_t magic = 0x3358494e42505049; // "IPPBNIX3" read as a little-endian word

constexpr std::int64_t racySeconds = 2;

// The file: a header, then the arrays one after the other, each starting at a multiple of 16.
struct Header
{
    std::uint64_t magic;
    TableIdentity identity;
    std::uint64_t rows;
    std::uint64_t ipv4Runs;
    std::uint64_t ipv6Runs;
    std::uint64_t shared;
    std::uint64_t checksum; // of everything after the header
};

std::size_t aligned(std::size_t size)
{
    return (size + 15) / 16 * 16;
}

// Where each array starts in the file, and where the file ends.
struct Layout
{
    std::size_t ipv6Starts, ipv4Starts, ipv4Slots, ipv6Slots, shared, places, end;
};

Layout layoutOf(const Header &header)
{
    Layout layout {};
    layout.ipv6Starts = aligned(sizeof(Header));
    layout.ipv4Starts = layout.ipv6Starts + aligned(header.ipv6Runs * sizeof(Uint128));
    layout.ipv4Slots = layout.ipv4Starts + aligned(header.ipv4Runs * 4);
    layout.ipv6Slots = layout.ipv4Slots + aligned(header.ipv4Runs * 4);
    layout.shared = layout.ipv6Slots + aligned(header.ipv6Runs * 4);
    layout.places = layout.shared + aligned(header.shared * 4);
    layout.end = layout.places + header.rows * sizeof(LinePlace);
    return layout;
}

template<typename Value> void put(std::string &file, std::size_t at, std::span<const Value> values)
{
    if (!values.empty())
        std::memcpy(file.data() + at, values.data(), values.size_bytes());
}

// Catches a cache damaged on disk, not one forged: a rotating sum of 64-bit words.
std::uint64_t checksumOf(const unsigned char *bytes, std::size_t size)
{
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, 8);
        sum = std::rotl(sum, 5) ^ word;
    }
    return sum;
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

} // namespace

std::optional<TableIdentity> identityOf(int fd)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return TableIdentity { static_cast<std::uint64_t>(status.st_dev),
        static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
        status.st_mtim.tv_sec, status.st_mtim.tv_nsec };
}

bool isRacy(const TableIdentity &identity, std::timespec now)
{
    return now.tv_sec - identity.mtimeSeconds < racySeconds;
}

std::filesystem::path indexCachePath(const std::filesystem::path &table)
{
    std::filesystem::path directory;
    if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        directory = cache;
    else if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        directory = std::filesystem::path(home) / ".cache";
    else
        return {};
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::weakly_canonical(table, error);
    if (error)
        absolute = std::filesystem::absolute(table, error);
    // FNV-1a: the same name in every run and every build.
    std::uint64_t hash = 0xcbf29ce484222325;
    for (const char c : absolute.string())
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    char name[32];
    std::snprintf(name, sizeof name, "iptxt-index-%016llx", static_cast<unsigned long long>(hash));
    return directory / "plexora" / name;
}

std::vector<LinePlace> linePlaces(const RangeTable &table, std::string_view text)
{
    // The table keeps the text it was loaded from whole, so a row's place in it is where the
    // row's fields lie among the table's bytes; the text is compared, never split again.
    const std::string_view bytes = table.bytes();
    std::vector<LinePlace> places;
    places.reserve(table.rowCount());
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const std::string_view line = wholeLine(table, row);
        const auto offset = static_cast<std::size_t>(line.data() - bytes.data());
        if (offset > text.size() || text.size() - offset < line.size()
            || text.substr(offset, line.size()) != line)
            return {};
        places.push_back({ offset, static_cast<std::uint32_t>(line.size()),
            static_cast<std::uint32_t>(table.location1(row).data() - line.data()) });
    }
    return places;
}

bool writeIndexCache(const std::filesystem::path &path, const TableIdentity &identity,
    const AddressIndex &index, const std::vector<LinePlace> &places)
{
    const IndexArrays arrays = index.arrays();
    Header header { magic, identity, places.size(), arrays.ipv4Starts.size(),
        arrays.ipv6Starts.size(), arrays.shared.size(), 0 };
    const Layout layout = layoutOf(header);
    std::string file(layout.end, '\0');
    std::memcpy(file.data(), &header, sizeof header);
    put(file, layout.ipv6Starts, arrays.ipv6Starts);
    put(file, layout.ipv4Starts, arrays.ipv4Starts);
    put(file, layout.ipv4Slots, arrays.ipv4Slots);
    put(file, layout.ipv6Slots, arrays.ipv6Slots);
    put(file, layout.shared, arrays.shared);
    put(file, layout.places, std::span(places));
    const std::size_t body = aligned(sizeof(Header));
    header.checksum = checksumOf(
        reinterpret_cast<const unsigned char *>(file.data()) + body, file.size() - body);
    std::memcpy(file.data(), &header, sizeof header);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, file);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::unique_ptr<IndexCache> IndexCache::open(
    const std::filesystem::path &path, const TableIdentity &identity)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status
    {
    };
    Header header {};
    const bool readable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
        && ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    // Counts beyond what the file could hold would overflow the layout's sums.
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    if (!readable || header.magic != magic || !(header.identity == identity)
        || header.rows > fileSize || header.ipv4Runs > fileSize || header.ipv6Runs > fileSize
        || header.shared > fileSize || layoutOf(header).end != fileSize) {
        ::close(fd);
        return nullptr;
    }
    void *map = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return nullptr;
    std::unique_ptr<IndexCache> cache(new IndexCache);
    cache->m_map = map;
    cache->m_mapSize = fileSize;
    cache->m_tableSize = identity.size;
    cache->m_checksum = header.checksum;
    const Layout layout = layoutOf(header);
    const auto *bytes = static_cast<const unsigned char *>(map);
    const auto words = [bytes](std::size_t at, std::size_t count) {
        return std::span(reinterpret_cast<const std::uint32_t *>(bytes + at), count);
    };
    cache->m_arrays = { words(layout.ipv4Starts, header.ipv4Runs),
        words(layout.ipv4Slots, header.ipv4Runs),
        std::span(reinterpret_cast<const Uint128 *>(bytes + layout.ipv6Starts), header.ipv6Runs),
        words(layout.ipv6Slots, header.ipv6Runs), words(layout.shared, header.shared), {} };
    cache->m_places
        = std::span(reinterpret_cast<const LinePlace *>(bytes + layout.places), header.rows);
    return cache;
}

bool IndexCache::checksumHolds() const
{
    const std::size_t body = aligned(sizeof(Header));
    return checksumOf(static_cast<const unsigned char *>(m_map) + body, m_mapSize - body)
        == m_checksum;
}

IndexCache::~IndexCache()
{
    if (m_map != nullptr)
        ::munmap(m_map, m_mapSize);
}

std::optional<LinePlace> IndexCache::place(std::size_t row) const
{
    if (row >= m_places.size())
        return std::nullopt;
    const LinePlace place = m_places[row];
    if (place.offset > m_tableSize || place.length > m_tableSize - place.offset
        || place.country > place.length)
        return std::nullopt;
    return place;
}

CachedRows::CachedRows(std::unique_ptr<IndexCache> cache, int fd, bool readWhole)
    : m_cache(std::move(cache))
    , m_arrays(m_cache->arrays())
    , m_fd(fd)
    , m_whole(readWhole)
{
    if (!m_whole)
        return;
    m_readable = m_cache->checksumHolds() && readExactly(fd, m_cache->tableSize(), m_bytes);
    m_buckets = ipv4Buckets(m_arrays.ipv4Starts);
    m_arrays.ipv4Buckets = m_buckets;
}

void CachedRows::rowsHolding(const Address &address, std::vector<std::size_t> &rows) const
{
    const Address plain = unmapped(address);
    m_arrays.rowsHolding(plain, rows);
    if (m_whole)
        return;
    std::erase_if(rows, [&](std::size_t row) {
        const std::optional<RowText> found = text(row);
        if (!found)
            return true;
        const line_format::Split split = line_format::split(found->line);
        const RowReading reading = readRow(split.fields.ip1, split.fields.ip2);
        return split.missing || reading.fault != RowFault::None
            || reading.interval.family != plain.family || plain.value < reading.interval.first
            || reading.interval.last < plain.value;
    });
}

std::optional<RowText> CachedRows::text(std::size_t row) const
{
    const std::optional<LinePlace> place = m_cache->place(row);
    if (!place)
        return std::nullopt;
    std::string_view line;
    if (m_whole) {
        if (place->offset + place->length > m_bytes.size())
            return std::nullopt;
        line = std::string_view(m_bytes.data() + place->offset, place->length);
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
