/*
 * Writes the index of an address table to a cache file, opens it again and checks that its answers
 * match the index in memory or a plain scan of the table. The usual path is load, linePlaces,
 * writeIndexCache and then IndexCache::open with the same TableIdentity; another identity, a wrong
 * size or a file of the wrong type, owner or mode must be refused. CachedRows joins an opened
 * cache to the table's file descriptor and is tried on caches with one bit flipped. Further tests
 * cover the removal of old files from the cache directory and the rule for tables changed very
 * recently. The tests share the constants text and identity, and those that write files do so in a
 * TempDir of their own.
 */
#include "address_file.h"
#include "index_cache.h"
#include "table_rows.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

// Small, but with the awkward cases in it: a byte order mark, all three line ends, a range nested
// in another, a line starting with a colon and one without its last separator, both passed over by
// the loader, and a country that itself contains " - ".
const std::string text = "\xEF\xBB\xBF# header\r\n"
                         "10.0.0.0 - 10.0.0.255 #DE - Germany\r"
                         "10.0.0.128 - 10.0.0.129 #AT - Austria\n"
                         "::1 - ::2 #XX - skipped\r\n"
                         "10.0.1.0 - 10.0.1.9 #missing separator\r\n"
                         "2001:db8:: - 2001:db8::ffff #DE - Germany - East\r\n";

struct Loaded
{
    RangeTable table;
    std::unique_ptr<AddressIndex> index;
};

// The index is built after the text is loaded, since it is made from the table's rows.
Loaded load(std::string_view bytes = text)
{
    Loaded loaded;
    loadAddressText(loaded.table, bytes);
    loaded.index = std::make_unique<AddressIndex>(loaded.table);
    return loaded;
}

// Made up, as no file on disk stands behind it: a cache is matched by comparing these values with
// the ones it was written with. It must stay below text, because both are initialised at run time
// in the order they stand and this one takes text's size.
const TableIdentity identity { 1, 2, text.size(), 1000, 5, 1000, 7 };

std::string readAll(const std::filesystem::path &path)
{
    // Binary mode and stream buffer iterators keep each byte as it is, line ends and spaces
    // included.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST(IndexCache, LinePlacesPointAtEachRowsLineAndCountry)
{
    const Loaded loaded = load();
    const std::vector<LinePlace> places = linePlaces(loaded.table);
    // Must hold before the loop, which uses one index for both the places and the table's rows.
    ASSERT_EQ(places.size(), loaded.table.rowCount());
    // A table loaded from one text keeps it whole, so the places are the file's offsets.
    ASSERT_EQ(loaded.table.bytes(), text);
    for (std::size_t row = 0; row < places.size(); ++row) {
        const std::string_view line
            = std::string_view(text).substr(places[row].offset, places[row].length);
        EXPECT_EQ(line, wholeLine(loaded.table, row));
        EXPECT_EQ(line.substr(places[row].country), loaded.table.location1(row));
    }
}

TEST(IndexCache, WrittenCacheAnswersAsTheIndexForItsTableOnly)
{
    const TempDir dir;
    const Loaded loaded = load();
    // The directory "sub" does not exist yet, so the writer has to create it, and with access for
    // its owner alone.
    const std::filesystem::path path = dir.path() / "sub" / "cache";
    ASSERT_TRUE(writeIndexCache(path, identity, *loaded.index, linePlaces(loaded.table)).ok());
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
        std::filesystem::perms::owner_all);
    Result<std::unique_ptr<IndexCache>> cache = IndexCache::open(path, identity);
    ASSERT_TRUE(cache.ok()) << cache.failure().reason;
    EXPECT_TRUE((*cache)->checksumHolds());
    for (const char *address : { "10.0.0.0", "10.0.0.128", "10.0.0.130", "10.0.1.0",
             "9.255.255.255", "2001:db8::1", "::1", "::ffff:10.0.0.129" }) {
        EXPECT_EQ((*cache)->arrays().rowsHolding(*parseAddress(address)),
            loaded.index->rowsHolding(*parseAddress(address)))
            << address;
    }
    const std::vector<LinePlace> places = linePlaces(loaded.table);
    for (std::size_t row = 0; row < places.size(); ++row)
        EXPECT_EQ((*cache)->place(row)->offset, places[row].offset);
    // One past the last row gives nothing instead of reading beyond the places.
    EXPECT_FALSE((*cache)->place(places.size()).has_value());
    // Copies the identity and alters one field, so that each refusal below is due to that field
    // alone and a comparison that leaves a field out is caught.
    const auto changed = [](auto change) {
        TableIdentity other = identity;
        change(other);
        return other;
    };
    for (const TableIdentity &other : { changed([](TableIdentity &i) { ++i.device; }),
             changed([](TableIdentity &i) { ++i.inode; }),
             changed([](TableIdentity &i) { ++i.size; }),
             changed([](TableIdentity &i) { ++i.mtimeSeconds; }),
             changed([](TableIdentity &i) { ++i.mtimeNanoseconds; }),
             changed([](TableIdentity &i) { ++i.ctimeSeconds; }),
             changed([](TableIdentity &i) { ++i.ctimeNanoseconds; }) }) {
        const Result<std::unique_ptr<IndexCache>> refused = IndexCache::open(path, other);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.failure().reason, "was made for another state of the table");
    }
}

// Fills stack and freed heap with one byte, as earlier work leaves them.
[[gnu::noinline]] void leaveInMemory(char stale)
{
    // volatile keeps the writes from being dropped as unused, and noinline on the function gives
    // the array a stack frame that later calls will reuse.
    volatile char stack[64 * 1024];
    for (std::size_t i = 0; i < sizeof stack; ++i)
        stack[i] = stale;
    // The blocks are held together until the function returns. Freed one at a time, the same
    // memory could serve several sizes and less of the heap would be filled. Sizes run from 16 to
    // 8192 in steps of 16, which makes 512 blocks.
    std::vector<std::vector<char>> heap;
    for (std::size_t size = 16; size <= 8192; size += 16)
        heap.emplace_back(size, stale);
}

std::string cacheAfter(char stale, const TempDir &dir)
{
    // Has to come before the load, so that the table, the index and the writer get memory that was
    // filled with the stale byte.
    leaveInMemory(stale);
    // The two added IPv6 rows overlap from 2001:db8:1::4 to 2001:db8:1::9, which gives the index
    // more to store than separate ranges would.
    const Loaded loaded = load(text + "2001:db8:1:: - 2001:db8:1::9 #AT - Austria\r\n"
        + "2001:db8:1::4 - 2001:db8:2:: #FR - France\r\n");
    const std::filesystem::path path = dir.path() / (stale == 0 ? "zeros" : "ones");
    // A fatal GoogleTest assertion needs a function that returns void, so a failure is thrown
    // here.
    if (!writeIndexCache(path, identity, *loaded.index, linePlaces(loaded.table)).ok())
        throw std::runtime_error("cannot write a cache");
    return readAll(path);
}

// The cache is made of the table alone: nothing that memory held before reaches the file, and
// the same table gives the same bytes.
TEST(IndexCache, HoldsNothingButTheTablesIndex)
{
    const TempDir dir;
    const std::string zeros = cacheAfter('\0', dir);
    const std::string ones = cacheAfter('\xff', dir);
    // std::mismatch below is given no end for the second text, so it would read past it if that
    // were the shorter one.
    ASSERT_EQ(zeros.size(), ones.size());
    const auto differ = std::mismatch(zeros.begin(), zeros.end(), ones.begin());
    EXPECT_EQ(differ.first, zeros.end())
        << "the files differ at byte " << differ.first - zeros.begin();
}

// The name selects what CacheFiles::make builds. An empty reason means that the cache must open.
struct OpenCase
{
    const char *name;
    std::string reason;
};

void PrintTo(const OpenCase &c, std::ostream *out)
{
    *out << c.name;
}

class CacheFiles : public testing::TestWithParam<OpenCase>
{
protected:
    // A cache of the kind named, in a directory others may enter.
    std::filesystem::path make(std::string_view kind)
    {
        // Each kind starts from a complete, valid cache, so the one thing done to it afterwards is
        // what the refusal must be about.
        const Loaded loaded = load();
        const std::filesystem::path cache = dir.path() / "cache";
        if (!writeIndexCache(cache, identity, *loaded.index, linePlaces(loaded.table)).ok())
            throw std::runtime_error("cannot write a cache");
        const std::filesystem::path path = dir.path() / "named";
        const std::string bytes = readAll(cache);
        if (kind == "valid")
            return cache;
        // Links, other file types and altered copies go to path, while changes of mode or owner
        // are made on the cache itself. The cuts at 128 separate the header from what follows:
        // "header_only" keeps just those bytes, and "group_hash_changed" flips the lowest bit of
        // the first byte after them. Mode 0606 lets others write but not the group, and 0620 the
        // reverse, so each bit is tested by itself.
        if (kind == "symlink")
            std::filesystem::create_symlink(cache, path);
        else if (kind == "directory")
            std::filesystem::create_directory(path);
        else if (kind == "fifo")
            ::mkfifo(path.c_str(), 0600);
        else if (kind == "device")
            return "/dev/zero";
        else if (kind == "missing")
            return dir.path() / "gone";
        else if (kind == "writable_by_others")
            ::chmod(cache.c_str(), 0606);
        else if (kind == "writable_by_group")
            ::chmod(cache.c_str(), 0620);
        else if (kind == "foreign_owner")
            // Root makes the file another user's; any other user meets one of root's.
            return ::geteuid() == 0 && ::chown(cache.c_str(), 65534, 65534) == 0
                ? cache
                : std::filesystem::path("/etc/passwd");
        else if (kind == "empty")
            dir.write("named", "");
        else if (kind == "cut")
            dir.write("named", bytes.substr(0, bytes.size() - 1));
        else if (kind == "one_byte_more")
            dir.write("named", bytes + "x");
        else if (kind == "header_only")
            dir.write("named", bytes.substr(0, 128));
        else if (kind == "old_format")
            dir.write("named", "IPPBNIX3" + bytes.substr(8));
        else if (kind == "not_a_cache")
            dir.write("named", std::string(bytes.size(), 'x'));
        else if (kind == "group_hash_changed")
            dir.write("named",
                bytes.substr(0, 128) + static_cast<char>(bytes[128] ^ 1) + bytes.substr(129));
        // The kinds "writable_by_others" and "writable_by_group" changed the cache where it lies,
        // so its own path is the one to open.
        return kind == "valid" || kind.starts_with("writable") ? cache : path;
    }

    TempDir dir;
};

TEST_P(CacheFiles, OnlyTheUsersOwnWholeCacheIsOpened)
{
    const std::filesystem::path path = make(GetParam().name);
    const Result<std::unique_ptr<IndexCache>> cache = IndexCache::open(path, identity);
    EXPECT_EQ(cache.ok(), GetParam().reason.empty());
    if (!cache.ok()) {
        // The failure must name the path as it was given, which for a link is the link and not its
        // target.
        EXPECT_EQ(cache.failure().what, path.string());
        EXPECT_EQ(cache.failure().reason, GetParam().reason);
    }
}

// Some reasons also fix the order of the checks. /dev/zero belongs to root, yet is refused for its
// type, so type comes before owner for other users. /etc/passwd is no cache, yet is refused for
// its owner, so owner comes before content. The two texts about links and missing files are the
// system's own error messages. The "fifo" case also needs an open that does not wait, because
// nothing ever writes to that pipe.
INSTANTIATE_TEST_SUITE_P(Kinds, CacheFiles,
    testing::Values(OpenCase { "valid", "" },
        OpenCase { "symlink", "Too many levels of symbolic links" },
        OpenCase { "directory", "is not a regular file" },
        OpenCase { "fifo", "is not a regular file" },
        OpenCase { "device", "is not a regular file" },
        OpenCase { "missing", "No such file or directory" },
        OpenCase { "writable_by_others", "is writable by others" },
        OpenCase { "writable_by_group", "is writable by others" },
        OpenCase { "foreign_owner", "is not owned by the user" },
        OpenCase { "empty", "is not an index cache" }, OpenCase { "cut", "is cut or damaged" },
        OpenCase { "one_byte_more", "is cut or damaged" },
        OpenCase { "header_only", "is cut or damaged" },
        OpenCase { "old_format", "is not an index cache" },
        OpenCase { "not_a_cache", "is not an index cache" },
        OpenCase { "group_hash_changed", "is cut or damaged" }),
    [](const testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.name); });

std::string dotted(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// The test's own answer: every line of the text that holds the address, read with inet_pton.
std::vector<std::string> scan(std::string_view table, const std::string &address)
{
    const auto number = [](const std::string &text, int family, unsigned char *out) {
        return inet_pton(family, text.c_str(), out) == 1;
    };
    // A colon marks IPv6. Lines of the other family then drop out by themselves, because inet_pton
    // refuses their addresses.
    const bool v4 = address.find(':') == std::string::npos;
    const int family = v4 ? AF_INET : AF_INET6;
    unsigned char probe[16];
    number(address, family, probe);
    const std::size_t size = v4 ? 4 : 16;
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < table.size()) {
        // The table must end each line with CR LF, the last one too, since the next line begins
        // two bytes after the position found here.
        const std::size_t end = table.find("\r\n", begin);
        const std::string line(table.substr(begin, end - begin));
        begin = end + 2;
        const std::size_t dash = line.find(" - ");
        const std::size_t hash = line.find(" #");
        unsigned char first[16];
        unsigned char last[16];
        // inet_pton stores the highest byte first, so memcmp orders the addresses as numbers.
        if (number(line.substr(0, dash), family, first)
            && number(line.substr(dash + 3, hash - dash - 3), family, last)
            && std::memcmp(first, probe, size) <= 0 && std::memcmp(probe, last, size) <= 0)
            lines.push_back(line);
    }
    return lines;
}

// Rows that nest, chain and overlap at random in both families, and many that hold nothing.
std::string hostileTable()
{
    std::mt19937 random(11);
    std::string table;
    for (std::uint32_t i = 0; i < 120; ++i) {
        table += dotted(0x0a000000 + i) + " - " + dotted(0x0affffff - i) + " #N - Nest\r\n";
        const std::uint32_t a = 0x0b000000 + static_cast<std::uint32_t>(random() % 4000);
        table += dotted(a) + " - " + dotted(a + random() % 300) + " #R - Random\r\n";
        table += dotted(0x0c000000 + 10 * i) + " - " + dotted(0x0c000000 + 10 * i + 15)
            + " #C - Chain\r\n";
        // The decimal digits are read as hex, which keeps their order, so these rows nest as well.
        table += "2001:db8::" + std::to_string(i) + " - 2001:db8::" + std::to_string(1000 - i)
            + " #V - Six\r\n";
    }
    return table;
}

std::vector<std::string> answers(const RowSource &rows, const std::string &address)
{
    // The lines are returned in the order in which the rows are found. Compared with scan, this
    // also requires rows to come in table order.
    std::vector<std::size_t> found;
    rows.rowsHolding(*parseAddress(address), found);
    std::vector<std::string> lines;
    for (const std::size_t row : found)
        lines.emplace_back(rows.text(row)->line);
    return lines;
}

// Whatever byte of the cache is damaged, an answer is the table's: the cache is refused, or a
// damaged block is found before it is used and the table answers instead.
TEST(IndexCache, NoFlippedByteChangesAnAnswer)
{
    const TempDir dir;
    const std::string table = hostileTable();
    const std::filesystem::path tablePath = dir.write("table.txt", table);
    // Stays open to the end of the test: CachedRows is given this descriptor for the table, and
    // the identity must be that of the same open file.
    const int fd = ::open(tablePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const TableIdentity real = *identityOf(fd);
    const Loaded loaded = load(table);
    const std::filesystem::path cache = dir.path() / "cache";
    ASSERT_TRUE(writeIndexCache(cache, real, *loaded.index, linePlaces(loaded.table)).ok());
    const std::string bytes = readAll(cache);
    std::vector<std::string> probes { "10.0.0.5", "10.128.0.0", "10.255.255.200", "11.0.3.7",
        "11.0.0.150", "12.0.0.13", "12.0.4.175", "2001:db8::500", "2001:db8::3", "9.0.0.1" };
    std::vector<std::vector<std::string>> expected;
    for (const std::string &probe : probes)
        expected.push_back(scan(table, probe));
    ASSERT_EQ(expected[1].size(), 120u);
    std::size_t opened = 0;
    // Tries each of the first 256 bytes and then takes growing steps, 2 from byte 256 and 5 from
    // byte 1024, to keep the test short. The bit flipped changes with the position.
    for (std::size_t at = 0; at < bytes.size(); at += 1 + at / 256) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
        // The temporary stream is closed at the end of this statement, so the damaged bytes are in
        // the file before it is opened below.
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << damaged;
        for (const bool whole : { false, true }) {
            // Opened anew for each mode, because CachedRows takes the cache over.
            Result<std::unique_ptr<IndexCache>> open = IndexCache::open(cache, real);
            if (!open.ok())
                continue;
            ++opened;
            const CachedRows rows(std::move(*open), fd, whole);
            if (whole && !rows.readable())
                continue; // refused at the start, as lookup - does
            for (std::size_t i = 0; i < probes.size(); ++i)
                ASSERT_EQ(answers(rows, probes[i]), expected[i])
                    << probes[i] << " with byte " << at << " flipped, whole " << whole;
        }
    }
    EXPECT_GT(opened, 100u) << "damage in the body must be met while answering";
    ::close(fd);
}

TEST(IndexCache, OneCacheFileForEachTableAndNoMoreThanKeptInAll)
{
    // The cache directory is found through an environment variable, which belongs to the whole
    // process. It is therefore set to the test's own directory before indexCachePath is called and
    // cleared at the end.
    const TempDir dir;
    const Loaded loaded = load();
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    const std::filesystem::path caches = dir.path() / "plexora";
    const std::filesystem::path stray = dir.write("stray", "");
    std::filesystem::create_directory(caches);
    // Lies among the caches but lacks their name prefix, so the removal of old caches must leave
    // it alone. The stray file is one directory higher.
    const std::filesystem::path other = caches / "notes.txt";
    std::ofstream(other) << "kept";
    std::vector<std::filesystem::path> paths;
    // The tables themselves are not created: the path of a cache is made from the table's name.
    // There have to be more of them than keptCaches, or nothing would be removed.
    for (int i = 0; i < 20; ++i) {
        const std::filesystem::path table = dir.path() / ("table" + std::to_string(i));
        paths.push_back(indexCachePath(table.string()));
        ASSERT_EQ(indexCachePath(table.string()), paths.back());
        ASSERT_TRUE(
            writeIndexCache(paths.back(), identity, *loaded.index, linePlaces(loaded.table)).ok());
        // Written again for the same table, it replaces its own file.
        ASSERT_TRUE(
            writeIndexCache(paths.back(), identity, *loaded.index, linePlaces(loaded.table)).ok());
    }
    std::size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(caches))
        count += entry.path().filename().string().starts_with("iptxt-index-");
    EXPECT_EQ(count, keptCaches);
    EXPECT_TRUE(std::filesystem::exists(paths.back()));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(stray));
    // A temporary file left by a writer that died long ago goes; a fresh one may be in use.
    const std::filesystem::path left = paths.front().string() + ".abcdef";
    const std::filesystem::path fresh = paths.front().string() + ".ghijkl";
    std::ofstream(left) << "x";
    std::ofstream(fresh) << "x";
    std::filesystem::last_write_time(
        left, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(writeIndexCache(paths[3], identity, *loaded.index, linePlaces(loaded.table)).ok());
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    ::unsetenv("XDG_CACHE_HOME");
}

TEST(IndexCache, RecentlyChangedTablesAreRacy)
{
    // The table's times are at second 1000. One second later still counts as recent, two do not.
    // Within that span another change might leave the same times behind, so the identity could not
    // tell the two states apart.
    EXPECT_TRUE(isRacy(identity, { 1001, 0 }));
    EXPECT_FALSE(isRacy(identity, { 1002, 0 }));
    EXPECT_TRUE(isRacy(identity, { 900, 0 })); // a clock set back
    // An old mtime given back to a file just written: its ctime still tells.
    TableIdentity restored = identity;
    // By its mtime alone this table would be old in both checks below. Against the ctime, 2001 is
    // one second later and 2002 is two.
    restored.mtimeSeconds = 10;
    restored.ctimeSeconds = 2000;
    EXPECT_TRUE(isRacy(restored, { 2001, 0 }));
    EXPECT_FALSE(isRacy(restored, { 2002, 0 }));
}

} // namespace
