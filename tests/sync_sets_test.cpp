#include "kernel_listings.h"
#include "set_contents.h"
#include "sync_state.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <random>

namespace {

// Every test here works in 10.0.0.0/22 and 127.0.0.0/30, small enough to check address by
// address against a plain bitset.
constexpr Uint128 base = 0x0a000000;
constexpr std::size_t span = 1024;

Interval v4(Uint128 first, Uint128 last)
{
    return { Family::Ipv4, first, last };
}

std::bitset<span> addressesOf(const std::vector<Interval> &intervals)
{
    std::bitset<span> bits;
    for (const Interval &interval : intervals)
        for (Uint128 a = interval.first; a <= interval.last; ++a)
            if (a >= base && a < base + span)
                bits.set(static_cast<std::size_t>(a - base));
    return bits;
}

std::vector<Interval> intervalsOf(const std::vector<Block> &blocks)
{
    std::vector<Interval> intervals;
    for (const Block &block : blocks)
        intervals.push_back(blockInterval(block));
    return intervals;
}

// The elements of a listing that was read, or the reason it was not, for a message of a test.
std::vector<Interval> elementsOf(const Result<std::vector<Interval>> &listed)
{
    EXPECT_TRUE(listed.ok()) << listed.failure().reason;
    return listed.ok() ? *listed : std::vector<Interval> {};
}

std::vector<Interval> randomIntervals(std::mt19937 &random, int count)
{
    std::vector<Interval> intervals;
    for (int i = 0; i < count; ++i) {
        const Uint128 first = base + random() % span;
        intervals.push_back(v4(first, std::min<Uint128>(base + span - 1, first + random() % 64)));
    }
    return intervals;
}

TEST(SetBlocks, HoldTheWantedAddressesLessTheExceptionsAsBitsSay)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const std::vector<Interval> wanted = randomIntervals(random, 1 + round % 20);
        const std::vector<Interval> exceptions = randomIntervals(random, round % 7);
        const std::vector<Block> blocks = setBlocks(wanted, exceptions, Family::Ipv4);
        EXPECT_EQ(addressesOf(intervalsOf(blocks)), addressesOf(wanted) & ~addressesOf(exceptions))
            << "round " << round;
        EXPECT_EQ(blocks, cidrBlocks(intervalsOf(blocks)))
            << "not the fewest blocks, round " << round;
    }
}

TEST(SetBlocks, NeverHoldLoopbackOrTheOtherFamily)
{
    const std::vector<Interval> wanted { v4(0x7e000000, 0x80000000), v4(0, 0xffffffff),
        { Family::Ipv6, 0, 5 }, { Family::Ipv6, Uint128 { 1 } << 100, Uint128 { 1 } << 101 } };
    const std::vector<Block> ipv4 = setBlocks(wanted, {}, Family::Ipv4);
    const std::vector<Block> ipv6 = setBlocks(wanted, {}, Family::Ipv6);
    for (const Block &block : ipv4) {
        const Interval interval = blockInterval(block);
        EXPECT_EQ(interval.family, Family::Ipv4);
        EXPECT_TRUE(interval.last < 0x7f000000 || interval.first > 0x7fffffff)
            << formatBlock(block);
    }
    EXPECT_EQ(mergeIntervals(intervalsOf(ipv6)),
        (std::vector<Interval> { { Family::Ipv6, 0, 0 }, { Family::Ipv6, 2, 5 },
            { Family::Ipv6, Uint128 { 1 } << 100, Uint128 { 1 } << 101 } }));
    // All of IPv4 less 127.0.0.0/8 is two intervals.
    EXPECT_EQ(mergeIntervals(intervalsOf(ipv4)),
        (std::vector<Interval> { v4(0, 0x7effffff), v4(0x80000000, 0xffffffff) }));
}

struct ChangeCase
{
    const char *name;
    std::vector<Interval> now;
    std::vector<Interval> after;
    double maxShare;
    bool over;
};

class Changes : public testing::TestWithParam<ChangeCase>
{
};

TEST_P(Changes, CountTheAddressesInOneAndNotTheOther)
{
    const ChangeCase &c = GetParam();
    const std::vector<Block> after = cidrBlocks(c.after);
    const SetChange change = compareSets(c.now, after);
    const std::bitset<span> before = addressesOf(c.now);
    const std::bitset<span> next = addressesOf(c.after);
    EXPECT_EQ(change.addressesBefore, before.count());
    EXPECT_EQ(change.addressesAfter, next.count());
    EXPECT_EQ(change.addressesChanged, (before ^ next).count());
    EXPECT_EQ(change.elementsBefore, c.now.size());
    EXPECT_EQ(change.elementsAfter, after.size());
    EXPECT_EQ(change.same(), before == next);
    EXPECT_EQ(change.over(c.maxShare), c.over);
}

INSTANTIATE_TEST_SUITE_P(Table, Changes,
    testing::Values(
        ChangeCase { "same", { v4(base, base + 99) }, { v4(base, base + 99) }, 0, false },
        // The kernel may hold the same addresses in other pieces.
        ChangeCase { "same_in_pieces", { v4(base + 50, base + 99), v4(base, base + 60) },
            { v4(base, base + 99) }, 0, false },
        ChangeCase { "ten_percent_is_the_limit", { v4(base, base + 99) }, { v4(base, base + 89) },
            0.1, false },
        ChangeCase { "eleven_percent_is_over", { v4(base, base + 99) },
            { v4(base + 11, base + 99) }, 0.1, true },
        ChangeCase { "moved_counts_twice", { v4(base, base + 99) }, { v4(base + 5, base + 104) },
            0.09, true },
        ChangeCase { "new_set_is_never_over", {}, { v4(base, base + 999) }, 0, false },
        ChangeCase { "emptied_is_always_over", { v4(base, base) }, {}, 1, true },
        // Growth to three times the set is a share of 200 %: over any limit but that of all.
        ChangeCase { "tripled_is_over_most", { v4(base, base + 99) }, { v4(base, base + 299) },
            0.999, true },
        ChangeCase {
            "tripled_is_within_all", { v4(base, base + 99) }, { v4(base, base + 299) }, 1, false },
        ChangeCase { "moved_away_is_within_all", { v4(base, base + 99) },
            { v4(base + 100, base + 199) }, 1, false },
        ChangeCase { "empty_stays_empty", {}, {}, 0, false }),
    [](const testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

TEST(Changes, CountAWholeIpv6SetWithoutOverflow)
{
    const Interval all { Family::Ipv6, 0, ~Uint128 { 0 } };
    const SetChange change
        = compareSets({ all }, cidrBlocks({ { Family::Ipv6, 0, ~Uint128 { 0 } >> 1 } }));
    EXPECT_DOUBLE_EQ(change.share(), 0.5);
    EXPECT_TRUE(change.over(0.4));
    EXPECT_FALSE(change.over(0.5));
}

TEST(KernelListings, NftJsonGivesPrefixesRangesAndSingleAddresses)
{
    const std::string json = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
        {"set": {"family": "inet", "name": "s_v4", "table": "t", "type": "ipv4_addr",
        "flags": ["interval"], "elem": [{"prefix": {"addr": "10.0.0.0", "len": 23}},
        {"range": ["10.0.3.1", "10.0.3.5"]}, "10.0.4.9",
        {"elem": {"val": {"prefix": {"addr": "10.0.8.0", "len": 30}}, "counter": {}}}]}}]})";
    EXPECT_EQ(elementsOf(nftSetElements(json, Family::Ipv4)),
        (std::vector<Interval> { v4(base, base + 511), v4(base + 769, base + 773),
            v4(base + 1033, base + 1033), v4(base + 2048, base + 2051) }));
    const std::string empty
        = R"({"nftables": [{"set": {"family": "inet", "name": "s", "table": "t", "type": "ipv4_addr"}}]})";
    EXPECT_TRUE(nftSetElements(empty, Family::Ipv4).ok());
    EXPECT_EQ(elementsOf(nftSetElements(empty, Family::Ipv4)), std::vector<Interval> {});
    for (const char *bad : { "not json", R"({"nftables": []})",
             R"({"nftables": [{"set": {"elem": ["2001:db8::1"]}}]})",
             R"({"nftables": [{"set": {"elem": [{"prefix": {"addr": "10.0.0.0", "len": 33}}]}}]})",
             R"({"nftables": [{"set": {"elem": [{"range": ["10.0.0.9", "10.0.0.1"]}]}}]})" }) {
        const Result<std::vector<Interval>> listed = nftSetElements(bad, Family::Ipv4);
        ASSERT_FALSE(listed.ok()) << bad;
        EXPECT_EQ(listed.failure().reason,
            "the set's listing by nft -j is not one of addresses of its family")
            << bad;
    }
}

TEST(KernelListings, IpsetListGivesItsMembers)
{
    const std::string listing = "Name: s_v6\nType: hash:net\nHeader: family inet6 hashsize 1024\n"
                                "Members:\n2001:db8::/32\n2001:db8:1::1\n2001:db9::/48 nomatch\n";
    EXPECT_EQ(elementsOf(ipsetMembers(listing, Family::Ipv6)),
        (std::vector<Interval> { blockInterval({ *parseAddress("2001:db8::"), 32 }),
            blockInterval({ *parseAddress("2001:db8:1::1"), 128 }),
            blockInterval({ *parseAddress("2001:db9::"), 48 }) }));
    EXPECT_TRUE(ipsetMembers("Name: s\nMembers:\n", Family::Ipv4).ok());
    EXPECT_EQ(
        elementsOf(ipsetMembers("Name: s\nMembers:\n", Family::Ipv4)), std::vector<Interval> {});
    for (const auto &[listing, family] :
        { std::pair { "Name: s\nMembers:\n10.0.0.0/24\n", Family::Ipv6 },
            std::pair {
                "ipset v7.17: The set with the given name does not exist\n", Family::Ipv4 } }) {
        const Result<std::vector<Interval>> members = ipsetMembers(listing, family);
        ASSERT_FALSE(members.ok()) << listing;
        EXPECT_EQ(members.failure().reason,
            "the set's listing by ipset is not one of addresses of its family")
            << listing;
    }
}

// Listings as nft 1.0.6 and ipset 7.17 print them for sets that an admin declared.
TEST(KernelListings, DeclarationsThatSyncCannotFillAreNamed)
{
    const auto nft = [](const std::string &set) {
        return R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"set": {"family": "inet", )"
               R"("name": "s", "table": "filter", "handle": 1, )"
            + set + "}}]}";
    };
    const std::vector<std::pair<std::string, std::string>> nftCases {
        { R"("type": "ipv4_addr", "flags": ["interval"])", "" },
        { R"("type": "ipv4_addr", "size": 100000, "policy": "memory", "comment": "x", )"
          R"("flags": ["interval"], "elem": ["10.0.0.1"])",
            "" },
        { R"("type": "ipv4_addr", "flags": "interval")", "" },
        { R"("type": "ipv4_addr", "flags": ["interval"], "stmt": [{"counter": null}])",
            "the set is declared with \"counter\"" },
        { R"("type": "ipv4_addr", "flags": ["interval", "timeout"], "timeout": 3600)",
            "the set is declared with \"timeout\"" },
        { R"("type": "ipv4_addr", "flags": ["constant", "interval"])",
            "the set is declared with \"constant\"" },
        { R"("type": "ipv4_addr")", "the set is declared without flags interval" },
        { R"("type": "ipv6_addr", "flags": ["interval"])", "the set is of type ipv6_addr" },
        { R"("type": ["ipv4_addr", "inet_service"], "flags": ["interval"])",
            "the set is of type ipv4_addr . inet_service" },
    };
    for (const auto &[set, problem] : nftCases)
        EXPECT_EQ(nftSetMismatch(nft(set), Family::Ipv4), problem) << set;
    // nft refuses the element past a declared size, and with it the whole transaction.
    const std::string sized = nft(R"("type": "ipv4_addr", "size": 3, "flags": ["interval"])");
    EXPECT_EQ(nftSetMismatch(sized, Family::Ipv4, 3), "");
    EXPECT_EQ(nftSetMismatch(sized, Family::Ipv4, 4),
        "the set is declared with size 3, fewer than the 4 elements it is to hold");
    EXPECT_EQ(nftSetDeclaration("blocked_v6", Family::Ipv6),
        "set blocked_v6 { type ipv6_addr; flags interval; }");

    const auto ipset = [](const std::string &type, const std::string &header) {
        return "Name: s\nType: " + type + "\nRevision: 7\nHeader: " + header
            + "\nSize in memory: 256\nReferences: 0\nNumber of entries: 0\nMembers:\n";
    };
    const std::string own = "family inet hashsize 1024 maxelem 65536 bucketsize 12 initval 0x1";
    const std::vector<std::pair<std::string, std::string>> ipsetCases {
        { ipset("hash:net", own), "" },
        { ipset("hash:net",
              "family inet hashsize 1024 maxelem 65536 timeout 300 counters comment "
              "skbinfo bucketsize 12 initval 0x480be0ed"),
            "the set is declared with \"timeout\"" },
        { ipset("hash:net", "family inet hashsize 1024 maxelem 65536 counters bucketsize 12"),
            "the set is declared with \"counters\"" },
        { ipset("hash:ip", own), "the set is of type hash:ip" },
        { ipset("hash:net", "family inet6 hashsize 1024 maxelem 100 bucketsize 12"),
            "the set is of family inet6" },
        { ipset("bitmap:ip", "range 10.0.0.0-10.0.255.255"), "the set is of type bitmap:ip" },
    };
    for (const auto &[listing, problem] : ipsetCases)
        EXPECT_EQ(ipsetSetMismatch(listing, Family::Ipv4), problem) << listing;
    EXPECT_EQ(ipsetSetCreation("blocked_v4", Family::Ipv4),
        "ipset create blocked_v4 hash:net family inet");
}

struct ExceptCase
{
    const char *name;
    std::string text;
    std::optional<Interval> interval;
};

class Exceptions : public testing::TestWithParam<ExceptCase>
{
};

TEST_P(Exceptions, AreAddressesOrBlocksWithoutHostBits)
{
    const Result<Interval> result = exceptionInterval(GetParam().text);
    ASSERT_EQ(result.ok(), GetParam().interval.has_value())
        << (result.ok() ? "" : result.failure().reason);
    if (result.ok())
        EXPECT_EQ(*result, *GetParam().interval);
    else {
        EXPECT_FALSE(result.failure().reason.empty());
        // The text is the word at fault, for the caller to quote before the reason.
        EXPECT_EQ(result.failure().place, (Place { .word = GetParam().text }));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Exceptions,
    testing::Values(ExceptCase { "block", "192.0.2.0/24", v4(0xc0000200, 0xc00002ff) },
        ExceptCase { "address", "192.0.2.7", v4(0xc0000207, 0xc0000207) },
        ExceptCase { "everything", "0.0.0.0/0", v4(0, 0xffffffff) },
        ExceptCase { "ipv6", "2001:db8::/32", blockInterval({ *parseAddress("2001:db8::"), 32 }) },
        ExceptCase { "host_bits", "192.0.2.1/24", std::nullopt },
        ExceptCase { "long_prefix", "192.0.2.0/33", std::nullopt },
        ExceptCase { "empty_prefix", "192.0.2.0/", std::nullopt },
        ExceptCase { "signed_prefix", "192.0.2.0/+24", std::nullopt },
        ExceptCase { "word", "lan", std::nullopt },
        ExceptCase { "spaces", "192.0.2.0 /24", std::nullopt },
        ExceptCase { "empty", "", std::nullopt },
        // An IPv4-mapped block stands for the IPv4 block, as lookup takes such an address.
        ExceptCase { "mapped_block", "::ffff:10.0.0.0/104", v4(0x0a000000, 0x0affffff) },
        ExceptCase { "mapped_address", "::ffff:192.0.2.7", v4(0xc0000207, 0xc0000207) },
        ExceptCase { "mapped_hex", "::ffff:c000:200/120", v4(0xc0000200, 0xc00002ff) },
        ExceptCase { "mapped_all", "::ffff:0.0.0.0/96", v4(0, 0xffffffff) },
        ExceptCase { "mapped_host_bits", "::ffff:10.0.0.1/104", std::nullopt },
        ExceptCase { "beside_mapped", "::fffe:10.0.0.0/104",
            blockInterval({ *parseAddress("::fffe:a00:0"), 104 }) }),
    [](const testing::TestParamInfo<ExceptCase> &info) { return std::string(info.param.name); });

TEST(NftNames, TablesAreCheckedAgainstTheKeywords)
{
    for (const char *name : { "filter", "f2b-table", "my.table", "plexora", "Filter_2" })
        EXPECT_TRUE(isNftTableName(name)) << name;
    for (const char *name : { "", "ip", "th", "TH", "and", "1table", "a b", "a;b", "a\"b", "_x" })
        EXPECT_FALSE(isNftTableName(name)) << name;
    EXPECT_FALSE(isNftTableName(std::string(65, 'a')));
}

// The state a sync left is used only when it is one this program wrote; any other says why it
// is not, and the sets are then read back.
TEST(SyncState, IsReadOnlyWhenItIsOneThisProgramWrote)
{
    const TempDir dir;
    const std::string path = (dir.path() / "sync.state").string();
    const Result<SyncState> none = readSyncState(dir.path().string());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().place.name, path);
    EXPECT_EQ(none.failure().systemError, ENOENT);

    dir.write("sync.state", "plexora sync state 1\n7 9\ninet filter s_v4 00000000000000ff\n");
    const Result<SyncState> state = readSyncState(dir.path().string());
    ASSERT_TRUE(state.ok()) << state.failure().reason;
    EXPECT_EQ(state->mark, (NftablesMark { 7, 9 }));
    EXPECT_EQ(state->fingerprints,
        (std::map<std::string, std::uint64_t> { { "inet filter s_v4", 255 } }));

    for (const char *damaged :
        { "", "plexora sync state 2\n7 9\n", "plexora sync state 1\nseven 9\n",
            "plexora sync state 1\n7 9\ninet filter s_v4 not-hex\n" }) {
        dir.write("sync.state", damaged);
        const Result<SyncState> read = readSyncState(dir.path().string());
        ASSERT_FALSE(read.ok()) << damaged;
        EXPECT_EQ(read.failure(),
            (Failure {
                .reason = "is not a sync state this program wrote", .place = { .name = path } }))
            << damaged;
    }
}

// A process that may not administer the network is told why the kernel gives it no mark.
TEST(SyncState, TheMarkOfAProcessThatMayNotAdministerTheNetworkSaysWhyItIsNone)
{
    EXPECT_TRUE(asUnprivileged([] {
        const Result<NftablesMark> mark = nftablesMark();
        return !mark.ok() && mark.failure().systemError == EPERM
            && mark.failure().reason.ends_with(std::strerror(EPERM));
    }));
}

} // namespace
