#include "address_file.h"
#include "index_cache.h"
#include "table_rows.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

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

Loaded load()
{
    Loaded loaded;
    loadAddressText(loaded.table, text);
    loaded.index = std::make_unique<AddressIndex>(loaded.table);
    return loaded;
}

const TableIdentity identity { 1, 2, text.size(), 1000, 5 };

TEST(IndexCache, LinePlacesPointAtEachRowsLineAndCountry)
{
    const Loaded loaded = load();
    const std::vector<LinePlace> places = linePlaces(loaded.table, text);
    ASSERT_EQ(places.size(), loaded.table.rowCount());
    for (std::size_t row = 0; row < places.size(); ++row) {
        const std::string_view line
            = std::string_view(text).substr(places[row].offset, places[row].length);
        EXPECT_EQ(line, wholeLine(loaded.table, row));
        EXPECT_EQ(line.substr(places[row].country), loaded.table.location1(row));
    }
    EXPECT_EQ(linePlaces(loaded.table, text.substr(0, 40)).size(), 0u);
}

TEST(IndexCache, WrittenCacheAnswersAsTheIndexForItsTableOnly)
{
    const TempDir dir;
    const Loaded loaded = load();
    const std::filesystem::path path = dir.path() / "sub" / "cache";
    ASSERT_TRUE(writeIndexCache(path, identity, *loaded.index, linePlaces(loaded.table, text)));
    const std::unique_ptr<IndexCache> cache = IndexCache::open(path, identity);
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(cache->checksumHolds());
    EXPECT_EQ(cache->rowCount(), loaded.table.rowCount());
    for (const char *address : { "10.0.0.0", "10.0.0.128", "10.0.0.130", "10.0.1.0",
             "9.255.255.255", "2001:db8::1", "::1", "::ffff:10.0.0.129" }) {
        EXPECT_EQ(cache->arrays().rowsHolding(*parseAddress(address)),
            loaded.index->rowsHolding(*parseAddress(address)))
            << address;
    }
    const auto changed = [](auto change) {
        TableIdentity other = identity;
        change(other);
        return other;
    };
    for (const TableIdentity &other : { changed([](TableIdentity &i) { ++i.device; }),
             changed([](TableIdentity &i) { ++i.inode; }),
             changed([](TableIdentity &i) { ++i.size; }),
             changed([](TableIdentity &i) { ++i.mtimeSeconds; }),
             changed([](TableIdentity &i) { ++i.mtimeNanoseconds; }) })
        EXPECT_EQ(IndexCache::open(path, other), nullptr);
}

TEST(IndexCache, DamagedMissingOrForeignFilesAreNotCaches)
{
    const TempDir dir;
    const Loaded loaded = load();
    const std::filesystem::path path = dir.path() / "cache";
    ASSERT_TRUE(writeIndexCache(path, identity, *loaded.index, linePlaces(loaded.table, text)));
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string flipped = bytes;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x10);
    dir.write("flipped", flipped);
    const std::unique_ptr<IndexCache> damaged = IndexCache::open(dir.path() / "flipped", identity);
    ASSERT_NE(damaged, nullptr);
    EXPECT_FALSE(damaged->checksumHolds());
    dir.write("cut", bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(IndexCache::open(dir.path() / "cut", identity), nullptr);
    dir.write("empty", "");
    EXPECT_EQ(IndexCache::open(dir.path() / "empty", identity), nullptr);
    EXPECT_EQ(IndexCache::open(dir.path() / "missing", identity), nullptr);
    EXPECT_EQ(IndexCache::open(dir.path(), identity), nullptr);
    // A directory cannot be made under a regular file.
    EXPECT_FALSE(writeIndexCache(
        dir.path() / "cut" / "cache", identity, *loaded.index, linePlaces(loaded.table, text)));
}

TEST(IndexCache, RecentlyChangedTablesAreRacy)
{
    EXPECT_TRUE(isRacy(identity, { 1001, 0 }));
    EXPECT_FALSE(isRacy(identity, { 1002, 0 }));
    EXPECT_TRUE(isRacy(identity, { 900, 0 })); // a clock set back
}

} // namespace
