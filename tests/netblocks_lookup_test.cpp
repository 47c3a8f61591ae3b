#include "address_file.h"
#include "address_index.h"
#include "lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The test's own reading of an IPv4 row, straight from inet_pton's bytes.
bool scanHolds(std::string_view ip1, std::string_view ip2, std::uint32_t address)
{
    in_addr first {};
    in_addr last {};
    if (inet_pton(AF_INET, std::string(ip1).c_str(), &first) != 1
        || inet_pton(AF_INET, std::string(ip2).c_str(), &last) != 1)
        return false;
    return ntohl(first.s_addr) <= address && address <= ntohl(last.s_addr);
}

std::string dotted(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

TEST(AddressIndex, RandomOverlappingTablesAgreeWithAScan)
{
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        std::vector<std::uint32_t> probes { 0, 0xffffffffu };
        for (int row = 0; row < 60; ++row) {
            // Addresses from a small window, so that rows overlap, touch and nest.
            std::uint32_t a = 0x0a000000 + random() % 500;
            std::uint32_t b = a + random() % 80;
            if (random() % 10 == 0)
                std::swap(a, b); // reversed: skipped
            if (row == 0)
                b = 0xffffffffu; // a row up to the top of the space
            text += dotted(a) + " - " + dotted(b) + " #L - C" + std::to_string(random() % 4)
                + "\r\n";
            probes.insert(probes.end(), { a - 1, a, a + 1, b - 1, b, b + 1 });
        }
        text += "10.0.0.x - 10.0.0.9 #L - Bad\r\n";
        RangeTable table;
        loadAddressText(table, text);
        const AddressIndex index(table);
        for (const std::uint32_t probe : probes) {
            std::vector<std::size_t> expected;
            for (std::size_t row = 0; row < table.rowCount(); ++row)
                if (scanHolds(table.ip1(row), table.ip2(row), probe))
                    expected.push_back(row);
            ASSERT_EQ(index.rowsHolding({ Family::Ipv4, probe }), expected) << dotted(probe);
        }
    }
}

const std::string overlapping = "10.0.0.0 - 10.0.0.255 #A - Alpha\r\n"
                                "2001:db8:: - 2001:db8::ffff #B - Beta\r\n"
                                "10.0.0.128 - 10.0.0.129 #G - Gamma\r\n"
                                "10.0.0.5 - 10.0.0.1 #R - Reversed\r\n"
                                "10.0.0.0 - ::1 #M - Mixed\r\n"
                                "::1 - ::2 #S - Skipped by the viewer\r\n";

TEST(AddressIndex, OverlapsInFileOrderMissesAndMappedAddresses)
{
    RangeTable table;
    loadAddressText(table, overlapping);
    const AddressIndex index(table);
    const auto rows = [&](std::string_view text) { return index.rowsHolding(*parseAddress(text)); };
    EXPECT_EQ(rows("10.0.0.128"), (std::vector<std::size_t> { 0, 2 }));
    EXPECT_EQ(rows("10.0.0.130"), (std::vector<std::size_t> { 0 }));
    EXPECT_EQ(rows("::ffff:10.0.0.129"), (std::vector<std::size_t> { 0, 2 }));
    EXPECT_EQ(rows("2001:db8::10"), (std::vector<std::size_t> { 1 }));
    EXPECT_EQ(rows("10.0.0.3"), (std::vector<std::size_t> { 0 }));
    EXPECT_EQ(rows("10.0.1.0"), std::vector<std::size_t> {});
    EXPECT_EQ(rows("::1"), std::vector<std::size_t> {});
    EXPECT_EQ(rows("0.0.0.0"), std::vector<std::size_t> {});
}

const std::string expectedAnswers = "10.0.0.128\tAlpha\t10.0.0.0 - 10.0.0.255 #A - Alpha\n"
                                    "10.0.0.128\tGamma\t10.0.0.128 - 10.0.0.129 #G - Gamma\n"
                                    "2001:DB8::1\tBeta\t2001:db8:: - 2001:db8::ffff #B - Beta\n"
                                    "192.0.2.1\t-\n";

TEST(Lookup, LinesFromAStreamSkipBlanksAndReportBadWordsWithLineNumbers)
{
    RangeTable table;
    loadAddressText(table, overlapping);
    const AddressIndex index(table);
    std::istringstream in(
        " 10.0.0.128\t\r\n\n2001:DB8::1\nnot\x1b[31m\n \r\n192.0.2.1\n10.0.0.1 x\n");
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_FALSE(lookupLines(TableRows(table, index), in, out, err, "iptxt: ", "stdin"));
    EXPECT_EQ(out.str(), expectedAnswers);
    EXPECT_EQ(err.str(),
        "iptxt: stdin:4: not an IP address: \"not\\x1B[31m\"\n"
        "iptxt: stdin:7: not an IP address: \"10.0.0.1 x\"\n");
}

TEST(Lookup, WordsInOnePassGiveTheSameAnswersAsTheIndex)
{
    RangeTable table;
    loadAddressText(table, overlapping);
    const LookupAnswer answer
        = lookupWords(table, { "10.0.0.128", " 2001:DB8::1", "1.2.3", "192.0.2.1\r" });
    EXPECT_EQ(answer.text, expectedAnswers);
    EXPECT_EQ(answer.problems, std::vector<std::string> { "not an IP address: \"1.2.3\"" });
    std::istringstream in("10.0.0.128\n2001:DB8::1\n192.0.2.1\n");
    std::ostringstream out;
    std::ostringstream err;
    const AddressIndex index(table);
    EXPECT_TRUE(lookupLines(TableRows(table, index), in, out, err, "", "stdin"));
    EXPECT_EQ(out.str(), answer.text);
}

} // namespace
