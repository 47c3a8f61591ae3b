#include "address_file.h"
#include "country_counts.h"
#include "export.h"
#include "table_rows.h"
#include "terminal_text.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Germany's rows overlap and touch; Austria has one unusable row.
const std::string table = "10.0.0.0 - 10.0.0.127 #DE - Germany\r\n"
                          "10.0.0.64 - 10.0.0.255 #DE - Germany\r\n"
                          "10.0.1.0 - 10.0.1.0 #DE - Germany\r\n"
                          "2001:db8:: - 2001:db8:0:1:ffff:ffff:ffff:ffff #DE - Germany\r\n"
                          "2001:db8:0:1::5 - 2001:db8:0:2::1 #DE - Germany\r\n"
                          "192.0.2.0 - 192.0.2.255 #AT - Austria\r\n"
                          "192.0.3.9 - 192.0.3.1 #AT - Austria\r\n"
                          "198.51.100.0 - 198.51.100.3 #XX - Atlantis\r\n";

// Each call fills a new table, so tests share the source text but no parsed state.
RangeTable load(const std::string &text)
{
    RangeTable loaded;
    loadAddressText(loaded, text);
    return loaded;
}

TEST(CountryCounts, OverlapsCountOnceAndUnusableRowsCountOnlyAsRows)
{
    const RangeTable loaded = load(table);
    EXPECT_EQ(countryCounts(loaded, "Germany"), (CountryCounts { "Germany", 5, 257, 3, true }));
    // The second Austrian row runs backwards, from .9 down to .1, so it raises the row count to 2
    // but adds no addresses to the 256.
    EXPECT_EQ(countryCounts(loaded, "Austria"), (CountryCounts { "Austria", 2, 256, 0, true }));
    // A name without rows gives zeros and no button, not an error.
    EXPECT_EQ(countryCounts(loaded, "Nowhere"), (CountryCounts { "Nowhere", 0, 0, 0, false }));
    const TableCounts all = allCountryCounts(loaded);
    // Countries come with the most IPv4 addresses first: 257, 256, 4.
    EXPECT_EQ(all.countries,
        (std::vector<CountryCounts> { { "Germany", 5, 257, 3, true },
            { "Austria", 2, 256, 0, true }, { "Atlantis", 1, 4, 0, false } }));
    // The total adds the countries up: 5 + 2 + 1 rows and 257 + 256 + 4 = 517 addresses.
    EXPECT_EQ(all.total, (CountryCounts { "total", 8, 517, 3, false }));
}

// Takes the address in host byte order, highest byte first: 0x0a000104 gives 10.0.1.4.
std::string dotted(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// A table long enough to be counted in parts: each row holds four addresses of its own, every
// 1000th row does not parse, and a name first seen at the end still gets its line.
TEST(CountryCounts, ATableCountedInPartsGivesTheSameCountsAsItsRows)
{
    // The 3 extra rows leave a last part that is not full, and the name first seen in the final
    // row must survive when the parts are joined.
    const std::size_t rows = 4 * rowsPerPart + 3;
    const std::vector<std::string> names { "Germany", "Austria", "Atlantis" };
    std::map<std::string, CountryCounts> expected;
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        // Multiples of 7 go to Atlantis; of the others, even rows go to Germany and odd ones to
        // Austria, so each of those two gets 6 rows in every 14.
        const std::string name = i + 1 == rows ? "Latecomer" : names[i % 7 == 0 ? 2 : i % 2];
        // The rows that fail are 999, 1999 and so on. They are odd, so they never hit Germany,
        // which helps keep its address count apart from Austria's.
        const bool usable = i % 1000 != 999;
        const auto first = static_cast<std::uint32_t>(0x0a000000 + 4 * i);
        text += (usable ? dotted(first) : "10.0.0.x") + " - " + dotted(first + 3) + " #L - " + name
            + "\n";
        // Indexing creates a zeroed entry the first time a name turns up, so the expected counts
        // need no setup and follow the row loop exactly.
        CountryCounts &counts = expected[name];
        counts.name = name;
        ++counts.rows;
        // A row that does not parse still counted as a row just above, but brings no addresses.
        counts.ipv4 += usable ? 4 : 0;
    }
    const TableCounts all = allCountryCounts(load(text));
    std::vector<CountryCounts> sorted;
    for (const auto &[name, counts] : expected)
        sorted.push_back(counts);
    // The map yields names alphabetically, while the result is ordered by falling IPv4 count. The
    // comparison has no second key, so the test relies on the counts being different.
    std::sort(sorted.begin(), sorted.end(),
        [](const CountryCounts &a, const CountryCounts &b) { return a.ipv4 > b.ipv4; });
    for (CountryCounts &counts : sorted)
        counts.button = counts.name != "Atlantis" && counts.name != "Latecomer";
    EXPECT_EQ(all.countries, sorted);
    EXPECT_EQ(all.total.rows, rows);
    // Integer division gives the number of failed rows: with 2003 rows, 999 and 1999 fail and 2003
    // / 1000 is 2. The ranges never overlap, so each remaining row adds exactly four.
    EXPECT_EQ(all.total.ipv4, Uint128 { 4 } * (rows - rows / 1000));
}

TEST(CountryCounts, LargeCountsNeedAllTheirDigits)
{
    // The IPv4 row holds 2^32 - 2^24 addresses, which no longer fits a signed 32-bit integer. The
    // IPv6 row holds 2^64 - 2^48 networks of size /64, too many for a signed 64-bit one.
    const RangeTable loaded = load("1.0.0.0 - 255.255.255.255 #A - All\r\n"
                                   "1:: - ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff #A - All\r\n");
    const CountryCounts counts = countryCounts(loaded, "All");
    EXPECT_EQ(decimalText(counts.ipv4), "4278190080");
    EXPECT_EQ(decimalText(counts.ipv6_64), "18446462598732840960");
    // 2^64 is the first value that needs more than 64 bits, so a narrowing conversion on the way
    // to text would print 0. The next three lines check both sides of the first comma.
    EXPECT_EQ(groupedDigits(Uint128 { 1 } << 64), "18,446,744,073,709,551,616");
    EXPECT_EQ(groupedDigits(0), "0");
    EXPECT_EQ(groupedDigits(999), "999");
    EXPECT_EQ(groupedDigits(1000), "1,000");
    EXPECT_EQ(decimalText(~Uint128 { 0 }), "340282366920938463463374607431768211455");
}

// Runs an export on the shared table. With the name left empty, the set is named after the
// country, as the nftables and ipset tests below expect.
ExportResult exported(ExportFormat format, ExportFamilies families,
    std::vector<std::string> countries, std::string name = {})
{
    return exportCountries(
        load(table), { std::move(countries), format, families, std::move(name) });
}

TEST(Export, ListIsTheFewestSortedBlocksIpvFourFirst)
{
    EXPECT_EQ(exported(ExportFormat::List, ExportFamilies::Both, { "Germany" }).text,
        "10.0.0.0/24\n10.0.1.0/32\n2001:db8::/63\n2001:db8:0:2::/127\n");
    // The label DE selects the same rows as the name Germany.
    EXPECT_EQ(exported(ExportFormat::List, ExportFamilies::Ipv6, { "DE" }).text,
        "2001:db8::/63\n2001:db8:0:2::/127\n");
    // Blocks are sorted by address across countries, so Germany's come first although Austria was
    // asked for first.
    EXPECT_EQ(exported(ExportFormat::List, ExportFamilies::Ipv4, { "Austria", "DE" }).text,
        "10.0.0.0/24\n10.0.1.0/32\n192.0.2.0/24\n");
}

TEST(Export, UnmatchedCountriesAreNamedAndNothingIsWritten)
{
    // Matching respects case, so "germany" finds nothing. One unmatched name is enough to hold
    // back the whole text, even though Germany matched, and the misses are reported in the order
    // asked.
    const ExportResult result
        = exported(ExportFormat::List, ExportFamilies::Both, { "Germany", "germany", "Nowhere" });
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.unmatched, (std::vector<std::string> { "germany", "Nowhere" }));
}

// Every format and family from the text gives what the whole table gives, on a table where the
// names stand inside other fields and lines; and the addresses are those of the rows, counted
// one by one.
TEST(Export, ATextGivesWhatItsWholeTableGives)
{
    const std::string text = "\xEF\xBB\xBF# Germany and Austria\r\n" + table
        + "10.9.0.0 - 10.9.0.3 #AT - East Germany\r\n10.9.1.0 - 10.9.1.3 #Germany - AT\n"
          "10.9.2.0 Germany\r10.9.3.0 - 10.9.3.3 #DE - Germany - DE\r\n";
    const RangeTable whole = load(text);
    for (const ExportFormat format :
        { ExportFormat::List, ExportFormat::Nftables, ExportFormat::Ipset }) {
        for (const ExportFamilies families :
            { ExportFamilies::Ipv4, ExportFamilies::Ipv6, ExportFamilies::Both }) {
            for (const std::vector<std::string> &countries : std::vector<std::vector<std::string>> {
                     { "Germany" }, { "AT", "Germany" }, { "Nowhere", "DE" }, { "" } }) {
                const ExportOptions options { countries, format, families, "n" };
                const ExportResult fromText = exportCountries(tableOf(text), options);
                const ExportResult fromTable = exportCountries(whole, options);
                EXPECT_EQ(fromText.text, fromTable.text);
                EXPECT_EQ(fromText.unmatched, fromTable.unmatched);
            }
        }
    }
    // 10.0.0.0 to 10.0.1.0 from the table's three rows, and the Germany label's four addresses.
    std::set<std::uint32_t> addresses;
    const ExportResult list = exportCountries(
        tableOf(text), { { "Germany" }, ExportFormat::List, ExportFamilies::Ipv4, {} });
    std::istringstream blocks(list.text);
    for (std::string block; std::getline(blocks, block);) {
        in_addr first {};
        ASSERT_EQ(inet_pton(AF_INET, block.substr(0, block.find('/')).c_str(), &first), 1);
        const unsigned prefix = std::stoul(block.substr(block.find('/') + 1));
        for (std::uint32_t i = 0; i < (std::uint32_t { 1 } << (32 - prefix)); ++i)
            EXPECT_TRUE(addresses.insert(ntohl(first.s_addr) + i).second);
    }
    std::set<std::uint32_t> expected;
    for (std::uint32_t a = 0x0a000000; a <= 0x0a000100; ++a)
        expected.insert(a);
    for (std::uint32_t a = 0x0a090100; a <= 0x0a090103; ++a)
        expected.insert(a);
    EXPECT_EQ(addresses, expected);
}

// Texts of several parts: in address order, in the reverse order, and with a last row that spans
// all the others. Each list is the plain one of its rows, from the text as from the whole table.
TEST(Export, ATextOfSeveralPartsGivesItsRowsList)
{
    // Rows of two addresses, four apart so that none touch; every third is Germany's.
    const std::size_t rows = 3 * textPartBytes / 40;
    std::vector<std::string> lines;
    std::string germany;
    for (std::size_t i = 0; i < rows; ++i) {
        const auto first = static_cast<std::uint32_t>(0x0a000000 + 4 * i);
        lines.push_back(dotted(first) + " - " + dotted(first + 1)
            + (i % 3 == 0 ? " #DE - Germany\n" : " #AT - Austria\n"));
        if (i % 3 == 0)
            germany += dotted(first) + "/31\n";
    }
    lines.push_back("2001:db8:: - 2001:db8::ffff #DE - Germany\n");
    lines.push_back("2001:db8:1:: - 2001:db8:1::1 #XX - Latecomer\n");
    const auto text = [&lines] {
        std::string joined;
        for (const std::string &line : lines)
            joined += line;
        return joined;
    };
    const std::string inOrder = text();
    std::reverse(lines.begin(), lines.end());
    const std::string reversed = text();
    const std::string spanned = inOrder + "10.0.0.0 - 10.255.255.255 #DE - Germany\n";
    const std::string ipv6 = "2001:db8::/112\n";
    const ExportOptions list { { "Germany" }, ExportFormat::List, ExportFamilies::Both, {}, true };
    const ExportOptions nft { { "Germany" }, ExportFormat::Nftables, ExportFamilies::Ipv4, {},
        true };
    for (const auto &[table, expected] :
        std::vector<std::pair<std::string, std::string>> { { inOrder, germany + ipv6 },
            { reversed, germany + ipv6 }, { spanned, "10.0.0.0/8\n" + ipv6 } }) {
        ASSERT_GE(tableOf(table).textInParts().size(), 3u);
        const RangeTable whole = load(table);
        EXPECT_EQ(exportCountries(tableOf(table), list).text, expected);
        EXPECT_EQ(exportCountries(whole, list).text, expected);
        EXPECT_EQ(exportCountries(tableOf(table), nft).text, exportCountries(whole, nft).text);
    }
    const ExportResult late = exportCountries(tableOf(inOrder),
        { { "Latecomer", "Nowhere", "Austria" }, ExportFormat::List, ExportFamilies::Both, {} });
    EXPECT_EQ(late.text, "");
    EXPECT_EQ(late.unmatched, std::vector<std::string> { "Nowhere" });
    EXPECT_EQ(exportCountries(tableOf(inOrder),
                  { { "Latecomer" }, ExportFormat::List, ExportFamilies::Ipv6, {} })
                  .text,
        "2001:db8:1::/127\n");
}

// The texts are commands, so that a second load replaces the sets' contents: add makes what is
// missing and leaves what exists, flush empties the set, and nft applies the whole file at once.
TEST(Export, NftablesMakesAndReplacesOneIntervalSetPerFamily)
{
    // Austria has no IPv6 rows, yet its v6 set is still created and flushed. That clears what an
    // earlier load left there, and the add element command is dropped as there is nothing to list.
    EXPECT_EQ(exported(ExportFormat::Nftables, ExportFamilies::Both, { "Austria" }).text,
        "add table inet austria\n"
        "add set inet austria austria_v4 { type ipv4_addr; flags interval; }\n"
        "flush set inet austria austria_v4\n"
        "add element inet austria austria_v4 {\n\t192.0.2.0/24,\n}\n"
        "add table inet austria\n"
        "add set inet austria austria_v6 { type ipv6_addr; flags interval; }\n"
        "flush set inet austria austria_v6\n");
    // A given name replaces the derived one for both table and set, and asking for one family
    // leaves the other's set untouched.
    EXPECT_EQ(exported(ExportFormat::Nftables, ExportFamilies::Ipv6, { "DE" }, "de6").text,
        "add table inet de6\n"
        "add set inet de6 de6_v6 { type ipv6_addr; flags interval; }\n"
        "flush set inet de6 de6_v6\n"
        "add element inet de6 de6_v6 {\n\t2001:db8::/63,\n\t2001:db8:0:2::/127,\n}\n");
}

// The first word of the maxelem option in an ipset text's first line.
std::size_t firstMaxElements(const std::string &text)
{
    // The 9 skips " maxelem " with both its spaces, and stoul stops at the first non-digit. A
    // missing option gives 0, which fails the size checks rather than throwing.
    const std::size_t at = text.find(" maxelem ");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 9));
}

TEST(Export, IpsetFillsATemporarySetAndSwapsItWithTheLiveOne)
{
    // swap needs both sets to exist, so the live one is created first, with -exist to tolerate a
    // repeat. The early destroy removes a temporary set left from before, which would make the
    // plain create fail. After the swap the -new name holds the old contents, and the last destroy
    // drops them.
    EXPECT_EQ(exported(ExportFormat::Ipset, ExportFamilies::Both, { "Germany" }).text,
        "create germany_v4 hash:net family inet maxelem 131072 -exist\n"
        "destroy germany_v4-new -exist\n"
        "create germany_v4-new hash:net family inet maxelem 131072\n"
        "add germany_v4-new 10.0.0.0/24\nadd germany_v4-new 10.0.1.0/32\n"
        "swap germany_v4-new germany_v4\ndestroy germany_v4-new\n"
        "create germany_v6 hash:net family inet6 maxelem 131072 -exist\n"
        "destroy germany_v6-new -exist\n"
        "create germany_v6-new hash:net family inet6 maxelem 131072\n"
        "add germany_v6-new 2001:db8::/63\nadd germany_v6-new 2001:db8:0:2::/127\n"
        "swap germany_v6-new germany_v6\ndestroy germany_v6-new\n");
    // 70,000 separate addresses exceed 65,536, ipset's default maxelem, so the option has to grow
    // with the set.
    std::string many;
    for (int i = 0; i < 70000; ++i) {
        // Every other address, so that no two rows join.
        const std::string address = "10." + std::to_string(i >> 15) + "."
            + std::to_string((i >> 7) & 255) + "." + std::to_string((i & 127) * 2);
        many += address + " - " + address + " #M - Many\r\n";
    }
    const std::string text = exportCountries(load(many),
        { { "Many" }, ExportFormat::Ipset, ExportFamilies::Ipv4,
            {} }).text;
    EXPECT_TRUE(text.starts_with("create many_v4 hash:net family inet maxelem "))
        << text.substr(0, 80);
    // Room to grow: a quarter more, and at least 65,536 more.
    EXPECT_GE(firstMaxElements(text), 70000u + 70000u / 4);
    // For this size the fixed margin decides: 135,536 against 87,500 from the quarter.
    EXPECT_GE(firstMaxElements(text), 70000u + 65536u);
    const RangeTable whole
        = load("1.0.0.0 - 255.255.255.255 #W - W\r\n1.0.0.0 - 1.0.0.0 #W - W\r\n");
    EXPECT_EQ(
        exportCountries(whole, { { "W" }, ExportFormat::Ipset, ExportFamilies::Ipv4, {} }).text,
        "create w_v4 hash:net family inet maxelem 131072 -exist\ndestroy w_v4-new -exist\n"
        "create w_v4-new hash:net family inet maxelem 131072\n"
        "add w_v4-new 1.0.0.0/8\nadd w_v4-new 2.0.0.0/7\n"
        "add w_v4-new 4.0.0.0/6\nadd w_v4-new 8.0.0.0/5\nadd w_v4-new 16.0.0.0/4\n"
        "add w_v4-new 32.0.0.0/3\nadd w_v4-new 64.0.0.0/2\nadd w_v4-new 128.0.0.0/1\n"
        "swap w_v4-new w_v4\ndestroy w_v4-new\n");
}

struct NameCase
{
    const char *name;
    std::string country;
    std::string setName; // the whole name, or with hashed its start before _ and 8 hex digits
    bool hashed = false;
};

class SetNames : public testing::TestWithParam<NameCase>
{
};

TEST_P(SetNames, AreWhatNftAndIpsetAccept)
{
    // The derived name has to pass the same check that names are held to in the last test.
    const std::string name = setNameFor(GetParam().country);
    EXPECT_TRUE(isSetName(name)) << name;
    if (!GetParam().hashed) {
        EXPECT_EQ(name, GetParam().setName);
        return;
    }
    const std::string start = GetParam().setName + "_";
    // The size is asserted first, so the hex check below covers exactly the 8 digits.
    ASSERT_EQ(name.size(), start.size() + 8) << name;
    EXPECT_EQ(name.substr(0, start.size()), start);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", start.size()), std::string::npos) << name;
}

// Letters become lower case, and a run of spaces or punctuation becomes one underscore. A hash is
// added where more is lost or changed: other bytes, a leading digit, a keyword or a cut. The long
// case keeps 15 characters, and with _ and 8 digits makes 24; the suffix _v4-new brings that to
// 31, the longest name ipset takes.
INSTANTIATE_TEST_SUITE_P(Table, SetNames,
    testing::Values(NameCase { "plain", "Germany", "germany" },
        NameCase { "spaces", "United States", "united_states" },
        NameCase { "punctuation", "Korea, Republic of", "korea_republic_of" },
        NameCase { "digit_first", "1st", "c_1st", true },
        NameCase { "no_letters", "\xD7\xA2\xD7\x91", "c", true },
        NameCase { "accented", "C\xC3\xB4te d'Ivoire", "c_te_d_ivoire", true },
        NameCase { "long", "The United Kingdom of Great Britain", "the_united_king", true },
        NameCase { "keyword_label", "TH", "th", true },
        NameCase { "keyword_word", "ip", "ip", true },
        NameCase { "keyword_operator", "AND", "and", true },
        NameCase { "control", "Bad\x1b[2J", "bad_2j", true }),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST(SetNames, NamesThatFoldAlikeStayApart)
{
    // The groups collide in different ways: no ASCII letters, difference in case alone, a shared
    // beginning longer than what is kept, and the c_ put before a digit. Telling TH, th and Th
    // apart means the hash must depend on the spelling before folding.
    const std::vector<std::string> countries { "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xE4\xB8\xAD\xE5\x9B\xBD", "\xD0\xA0\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F",
        "\xD7\xA2\xD7\x91", "TH", "th", "Th", "South Georgia and the South Sandwich Islands",
        "South Georgia and the South Sandwich Isles", "United States Minor Outlying Islands",
        "United States Minor Outlying Isles", "1st", "C 1st" };
    std::map<std::string, std::string> seen;
    for (const std::string &country : countries) {
        const std::string name = setNameFor(country);
        // emplace keeps the first entry when the name is taken, so a failure can show both
        // countries.
        const auto [at, added] = seen.emplace(name, country);
        EXPECT_TRUE(added) << quoted(country) << " and " << quoted(at->second) << " give " << name;
    }
}

// The name that an nftables export gives its table and sets, from its first line.
std::string exportedSetName(const ExportResult &result)
{
    const std::string start = "add table inet ";
    if (!result.text.starts_with(start))
        return {};
    return result.text.substr(start.size(), result.text.find('\n') - start.size());
}

// Names and labels that fold to one set name in one table, each with a row of its own: every
// country gets sets of its own, from the loaded table and from its text alike, while a name that
// nothing else in its table folds to keeps its plain name.
TEST(SetNames, CountriesOfOneTableNeverShareASet)
{
    const std::vector<std::string> alike { "United States", "united states", "United-States",
        "United States.", "Semi; colon", "Semi colon", "SEMI COLON", "semi_colon" };
    std::string text;
    for (std::size_t i = 0; i < alike.size(); ++i)
        text += "10.0." + std::to_string(i) + ".0 - 10.0." + std::to_string(i) + ".255 #L"
            + std::to_string(i) + " - " + alike[i] + "\r\n";
    text += "10.1.0.0 - 10.1.0.255 #DE - Germany\r\n"
            "10.2.0.0 - 10.2.0.255 #germany_ - Elsewhere\r\n"
            "10.3.0.0 - 10.3.0.255 #FR - France\r\n";
    const RangeTable whole = load(text);
    std::map<std::string, std::string> seen;
    std::vector<std::string> countries = alike;
    countries.insert(countries.end(), { "Germany", "germany_", "France", "FR" });
    for (const std::string &country : countries) {
        const ExportOptions options { { country }, ExportFormat::Nftables, ExportFamilies::Both,
            {} };
        const std::string name = exportedSetName(exportCountries(whole, options));
        EXPECT_EQ(exportedSetName(exportCountries(tableOf(text), options)), name) << country;
        EXPECT_TRUE(isSetName(name)) << name;
        const auto [at, added] = seen.emplace(name, country);
        EXPECT_TRUE(added) << quoted(country) << " and " << quoted(at->second) << " give " << name;
    }
    EXPECT_NE(seen["france"], "") << "a name alone in its table keeps its plain name";
    EXPECT_NE(seen["fr"], "");
    EXPECT_EQ(seen.count("germany"), 0u) << "Germany shares its name with the label germany_";

    const std::string single = "10.0.0.0 - 10.0.0.255 #US - United States\r\n"
                               "10.0.1.0 - 10.0.1.255 #US - United States\r\n"
                               "10.0.2.0 - 10.0.2.255 #UM - United States Minor Outlying "
                               "Islands\r\n";
    const ExportOptions us { { "United States" }, ExportFormat::Ipset, ExportFamilies::Ipv4, {} };
    EXPECT_TRUE(exportCountries(load(single), us).text.starts_with("create united_states_v4 "));
    EXPECT_TRUE(exportCountries(tableOf(single), us).text.starts_with("create united_states_v4 "));
}

TEST(SetNames, RefusesWhatWouldBreakTheFile)
{
    EXPECT_FALSE(isSetName(""));
    EXPECT_FALSE(isSetName("a b"));
    // In an nft file a semicolon ends a command, so this name would smuggle in a second one.
    EXPECT_FALSE(isSetName("x;flush ruleset"));
    EXPECT_FALSE(isSetName("9lives"));
    // One character more than the 24 a hashed name can reach.
    EXPECT_FALSE(isSetName(std::string(25, 'a')));
    // Keywords are refused in upper case too, as TH shows.
    for (const char *keyword :
        { "abort", "ip", "ct", "rt", "sctp", "th", "TH", "ge", "mh", "and", "table", "zone" })
        EXPECT_FALSE(isSetName(keyword)) << keyword;
    EXPECT_TRUE(isSetName("dach"));
}

} // namespace
