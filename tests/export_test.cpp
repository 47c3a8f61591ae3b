#include "address_file.h"
#include "country_counts.h"
#include "export.h"
#include "table_rows.h"
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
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
    EXPECT_EQ(countryCounts(loaded, "Austria"), (CountryCounts { "Austria", 2, 256, 0, true }));
    EXPECT_EQ(countryCounts(loaded, "Nowhere"), (CountryCounts { "Nowhere", 0, 0, 0, false }));
    const TableCounts all = allCountryCounts(loaded);
    EXPECT_EQ(all.countries,
        (std::vector<CountryCounts> { { "Germany", 5, 257, 3, true },
            { "Austria", 2, 256, 0, true }, { "Atlantis", 1, 4, 0, false } }));
    EXPECT_EQ(all.total, (CountryCounts { "total", 8, 517, 3, false }));
}

std::string dotted(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// A table long enough to be counted in parts: each row holds four addresses of its own, every
// 1000th row does not parse, and a name first seen at the end still gets its line.
TEST(CountryCounts, ATableCountedInPartsGivesTheSameCountsAsItsRows)
{
    const std::size_t rows = 4 * rowsPerPart + 3;
    const std::vector<std::string> names { "Germany", "Austria", "Atlantis" };
    std::map<std::string, CountryCounts> expected;
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string name = i + 1 == rows ? "Latecomer" : names[i % 7 == 0 ? 2 : i % 2];
        const bool usable = i % 1000 != 999;
        const auto first = static_cast<std::uint32_t>(0x0a000000 + 4 * i);
        text += (usable ? dotted(first) : "10.0.0.x") + " - " + dotted(first + 3) + " #L - " + name
            + "\n";
        CountryCounts &counts = expected[name];
        counts.name = name;
        ++counts.rows;
        counts.ipv4 += usable ? 4 : 0;
    }
    const TableCounts all = allCountryCounts(load(text));
    std::vector<CountryCounts> sorted;
    for (const auto &[name, counts] : expected)
        sorted.push_back(counts);
    std::sort(sorted.begin(), sorted.end(),
        [](const CountryCounts &a, const CountryCounts &b) { return a.ipv4 > b.ipv4; });
    for (CountryCounts &counts : sorted)
        counts.button = counts.name != "Atlantis" && counts.name != "Latecomer";
    EXPECT_EQ(all.countries, sorted);
    EXPECT_EQ(all.total.rows, rows);
    EXPECT_EQ(all.total.ipv4, Uint128 { 4 } * (rows - rows / 1000));
}

TEST(CountryCounts, LargeCountsNeedAllTheirDigits)
{
    const RangeTable loaded = load("1.0.0.0 - 255.255.255.255 #A - All\r\n"
                                   "1:: - ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff #A - All\r\n");
    const CountryCounts counts = countryCounts(loaded, "All");
    EXPECT_EQ(decimalText(counts.ipv4), "4278190080");
    EXPECT_EQ(decimalText(counts.ipv6_64), "18446462598732840960");
    EXPECT_EQ(groupedDigits(Uint128 { 1 } << 64), "18,446,744,073,709,551,616");
    EXPECT_EQ(groupedDigits(0), "0");
    EXPECT_EQ(groupedDigits(999), "999");
    EXPECT_EQ(groupedDigits(1000), "1,000");
    EXPECT_EQ(decimalText(~Uint128 { 0 }), "340282366920938463463374607431768211455");
}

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
    EXPECT_EQ(exported(ExportFormat::List, ExportFamilies::Ipv6, { "DE" }).text,
        "2001:db8::/63\n2001:db8:0:2::/127\n");
    EXPECT_EQ(exported(ExportFormat::List, ExportFamilies::Ipv4, { "Austria", "DE" }).text,
        "10.0.0.0/24\n10.0.1.0/32\n192.0.2.0/24\n");
}

TEST(Export, UnmatchedCountriesAreNamedAndNothingIsWritten)
{
    const ExportResult result
        = exported(ExportFormat::List, ExportFamilies::Both, { "Germany", "germany", "Nowhere" });
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.unmatched, (std::vector<std::string> { "germany", "Nowhere" }));
}

TEST(Export, NftablesHasOneIntervalSetPerFamily)
{
    EXPECT_EQ(exported(ExportFormat::Nftables, ExportFamilies::Both, { "Austria" }).text,
        "table inet austria {\n"
        "\tset austria_v4 {\n\t\ttype ipv4_addr\n\t\tflags interval\n"
        "\t\telements = {\n\t\t\t192.0.2.0/24,\n\t\t}\n\t}\n"
        "\tset austria_v6 {\n\t\ttype ipv6_addr\n\t\tflags interval\n\t}\n"
        "}\n");
    EXPECT_EQ(exported(ExportFormat::Nftables, ExportFamilies::Ipv6, { "DE" }, "de6").text,
        "table inet de6 {\n"
        "\tset de6_v6 {\n\t\ttype ipv6_addr\n\t\tflags interval\n"
        "\t\telements = {\n\t\t\t2001:db8::/63,\n\t\t\t2001:db8:0:2::/127,\n\t\t}\n\t}\n"
        "}\n");
}

TEST(Export, IpsetCreatesHashNetSetsLargeEnough)
{
    EXPECT_EQ(exported(ExportFormat::Ipset, ExportFamilies::Both, { "Germany" }).text,
        "create germany_v4 hash:net family inet maxelem 65536\n"
        "add germany_v4 10.0.0.0/24\nadd germany_v4 10.0.1.0/32\n"
        "create germany_v6 hash:net family inet6 maxelem 65536\n"
        "add germany_v6 2001:db8::/63\nadd germany_v6 2001:db8:0:2::/127\n");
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
    EXPECT_EQ(text.substr(0, text.find('\n')), "create many_v4 hash:net family inet maxelem 70000");
    const RangeTable whole
        = load("1.0.0.0 - 255.255.255.255 #W - W\r\n1.0.0.0 - 1.0.0.0 #W - W\r\n");
    EXPECT_EQ(
        exportCountries(whole, { { "W" }, ExportFormat::Ipset, ExportFamilies::Ipv4, {} }).text,
        "create w_v4 hash:net family inet maxelem 65536\nadd w_v4 1.0.0.0/8\nadd w_v4 2.0.0.0/7\n"
        "add w_v4 4.0.0.0/6\nadd w_v4 8.0.0.0/5\nadd w_v4 16.0.0.0/4\nadd w_v4 32.0.0.0/3\n"
        "add w_v4 64.0.0.0/2\nadd w_v4 128.0.0.0/1\n");
}

struct NameCase
{
    const char *name;
    std::string country;
    std::string setName;
};

class SetNames : public testing::TestWithParam<NameCase>
{
};

TEST_P(SetNames, AreWhatNftAndIpsetAccept)
{
    EXPECT_EQ(setNameFor(GetParam().country), GetParam().setName);
    EXPECT_TRUE(isSetName(GetParam().setName));
}

INSTANTIATE_TEST_SUITE_P(Table, SetNames,
    testing::Values(NameCase { "plain", "Germany", "germany" },
        NameCase { "spaces", "United States", "united_states" },
        NameCase { "punctuation", "Korea, Republic of", "korea_republic_of" },
        NameCase { "digit_first", "1st", "c_1st" },
        NameCase { "no_letters", "\xD7\xA2\xD7\x91", "c_" },
        NameCase { "long", "The United Kingdom of Great Britain", "the_united_kingdom_of_gr" }),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

TEST(SetNames, RefusesWhatWouldBreakTheFile)
{
    EXPECT_FALSE(isSetName(""));
    EXPECT_FALSE(isSetName("a b"));
    EXPECT_FALSE(isSetName("x;flush ruleset"));
    EXPECT_FALSE(isSetName("9lives"));
    EXPECT_FALSE(isSetName(std::string(25, 'a')));
}

} // namespace
