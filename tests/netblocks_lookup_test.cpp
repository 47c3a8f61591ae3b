#include "address_file.h"
#include "address_index.h"
#include "lookup.h"
#include "table_rows.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The rows that answer for the address, in the order they are given.
std::vector<std::size_t> answeringRows(
    const RowSource &source, const Address &address, Answers answers)
{
    // The buffer starts with a leftover entry, a row number beyond the tables of the lookup tests,
    // so that old contents surviving into the answer would show up as a mismatch.
    std::vector<std::size_t> room { 99 };
    std::vector<std::size_t> rows;
    // Rows are recorded in the order of the callbacks; the text handed along with each is not
    // needed here.
    eachAnswer(source, address, answers, room,
        [&rows](std::size_t row, const RowText &) { rows.push_back(row); });
    return rows;
}

// The test's own reading of an IPv4 row, straight from inet_pton's bytes.
bool scanHolds(std::string_view ip1, std::string_view ip2, std::uint32_t address)
{
    in_addr first {};
    in_addr last {};
    // A string_view need not end in a zero byte, which inet_pton requires, hence the copies. A row
    // with an end that is malformed or of the other family holds nothing.
    if (inet_pton(AF_INET, std::string(ip1).c_str(), &first) != 1
        || inet_pton(AF_INET, std::string(ip2).c_str(), &last) != 1)
        return false;
    // ntohl turns network byte order into a number, so that comparing gives address order. A
    // reversed row fails one of the two comparisons for any address.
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
        // Both ends of the IPv4 space are asked about in every round, besides the addresses around
        // each row.
        std::vector<std::uint32_t> probes { 0, 0xffffffffu };
        for (int row = 0; row < 60; ++row) {
            // Addresses from a small window, so that rows overlap, touch and nest.
            std::uint32_t a = 0x0a000000 + random() % 500;
            std::uint32_t b = a + random() % 80;
            // When a and b happen to be equal the swap changes nothing, and the row stays usable.
            if (random() % 10 == 0)
                std::swap(a, b); // reversed: skipped
            // Set after the swap, so the first row always runs upwards. An index that marks a
            // row's end at last + 1 would wrap to 0 on it.
            if (row == 0)
                b = 0xffffffffu; // a row up to the top of the space
            text += dotted(a) + " - " + dotted(b) + " #L - C" + std::to_string(random() % 4)
                + "\r\n";
            // Probes each boundary from both sides, where an off-by-one would show. For the row
            // that reaches the top, b + 1 wraps to 0, which is a valid probe as well.
            probes.insert(probes.end(), { a - 1, a, a + 1, b - 1, b, b + 1 });
        }
        // The first address does not parse, so the scan expects this row in no answer; the index
        // must skip it without disturbing the others.
        text += "10.0.0.x - 10.0.0.9 #L - Bad\r\n";
        RangeTable table;
        loadAddressText(table, text);
        const AddressIndex index(table);
        for (const std::uint32_t probe : probes) {
            std::vector<std::size_t> expected;
            // Walking upwards through the rows makes the expected list ascending, so the assertion
            // also requires file order from the index.
            for (std::size_t row = 0; row < table.rowCount(); ++row)
                if (scanHolds(table.ip1(row), table.ip2(row), probe))
                    expected.push_back(row);
            ASSERT_EQ(index.rowsHolding({ Family::Ipv4, probe }), expected) << dotted(probe);
        }
    }
}

// The test's own reading of a row of either family, by inet_pton's bytes.
bool scanHoldsAny(std::string_view ip1, std::string_view ip2, const std::string &address)
{
    // The probe's notation decides the family, and both row ends are then parsed as that family; a
    // row of the other family fails to parse and does not hold the address.
    const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    const std::size_t size = family == AF_INET ? 4 : 16;
    unsigned char first[16];
    unsigned char last[16];
    unsigned char probe[16];
    // inet_pton writes the highest byte first and memcmp compares unsigned bytes, so byte order
    // equals address order. The size limits the comparison to the 4 bytes that are filled for
    // IPv4.
    return inet_pton(family, std::string(ip1).c_str(), first) == 1
        && inet_pton(family, std::string(ip2).c_str(), last) == 1
        && inet_pton(family, address.c_str(), probe) == 1 && std::memcmp(first, probe, size) <= 0
        && std::memcmp(probe, last, size) <= 0;
}

// The number of addresses after the first in a row of either family, by inet_pton's bytes.
Uint128 scanWidth(std::string_view ip1, std::string_view ip2)
{
    const int family = ip1.find(':') == std::string::npos ? AF_INET : AF_INET6;
    unsigned char first[16] {};
    unsigned char last[16] {};
    inet_pton(family, std::string(ip1).c_str(), first);
    inet_pton(family, std::string(ip2).c_str(), last);
    Uint128 a = 0;
    Uint128 b = 0;
    for (std::size_t i = 0; i < (family == AF_INET ? 4u : 16u); ++i) {
        a = a << 8 | first[i];
        b = b << 8 | last[i];
    }
    return b - a;
}

// One table layout for the parameterised test: a function that makes the i-th row, with a
// generator for the layouts that need random numbers.
struct IndexShape
{
    // Also becomes the suffix of the test's name, where googletest accepts only letters, digits
    // and underscores.
    const char *name;
    // The i-th row's first and last address, and the addresses to ask about it.
    std::pair<std::string, std::string> (*row)(std::uint32_t i, std::mt19937 &random);
};

// googletest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const IndexShape &shape, std::ostream *out)
{
    *out << shape.name;
}

// Spreads the value over the last two groups: 0x12345 gives "2001:db8::1:2345". The longest result
// has 19 characters, well within the buffer.
std::string six(std::uint32_t value)
{
    char text[40];
    std::snprintf(text, sizeof text, "2001:db8::%x:%x", value >> 16, value & 0xffff);
    return text;
}

class IndexShapes : public testing::TestWithParam<IndexShape>
{
};

// Nested rows once made the index copy every open row at every boundary; whatever the shape,
// the index answers as a scan does, long answers included.
TEST_P(IndexShapes, AgreeWithAScan)
{
    std::mt19937 random(9);
    std::string text;
    std::vector<std::string> probes { "0.0.0.0", "255.255.255.255", "::", "2001:db8::" };
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const auto [first, last] = GetParam().row(i, random);
        text += first + " - " + last + " #L - C\r\n";
        if (i % 37 == 0)
            probes.insert(probes.end(), { first, last });
    }
    for (int i = 0; i < 200; ++i)
        probes.push_back(i % 2 ? six(static_cast<std::uint32_t>(random() % 30000))
                               : dotted(0x0a000000 + static_cast<std::uint32_t>(random() % 30000)));
    RangeTable table;
    loadAddressText(table, text);
    const AddressIndex index(table);
    std::size_t longest = 0;
    for (const std::string &probe : probes) {
        std::vector<std::size_t> expected;
        for (std::size_t row = 0; row < table.rowCount(); ++row)
            if (scanHoldsAny(table.ip1(row), table.ip2(row), probe))
                expected.push_back(row);
        ASSERT_EQ(index.rowsHolding(*parseAddress(probe)), expected) << probe;
        longest = std::max(longest, expected.size());
        // The one answer: the narrowest of them, and of the narrowest the first.
        std::vector<std::size_t> one;
        for (const std::size_t row : expected)
            if (one.empty()
                || scanWidth(table.ip1(row), table.ip2(row))
                    < scanWidth(table.ip1(one[0]), table.ip2(one[0])))
                one = { row };
        std::vector<std::size_t> answered;
        index.oneRowHolding(*parseAddress(probe), answered);
        ASSERT_EQ(answered, one) << probe;
    }
    EXPECT_GT(longest, 1u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexShapes,
    testing::Values(IndexShape { "nested",
                        [](std::uint32_t i, std::mt19937 &) {
                            return std::pair { dotted(0x0a000000 + i), dotted(0x0a00ffff - i) };
                        } },
        IndexShape { "nested_written_inside_out",
            [](std::uint32_t i, std::mt19937 &) {
                return std::pair { dotted(0x0a000000 + 2000 - i), dotted(0x0a00ffff - 2000 + i) };
            } },
        IndexShape { "chained",
            [](std::uint32_t i, std::mt19937 &) {
                return std::pair { dotted(0x0a000000 + 10 * i), dotted(0x0a000000 + 10 * i + 25) };
            } },
        IndexShape { "random_both_families",
            [](std::uint32_t i, std::mt19937 &random) {
                const auto first = static_cast<std::uint32_t>(random() % 30000);
                const auto last = first + static_cast<std::uint32_t>(random() % 3000);
                return i % 2 ? std::pair { six(first), six(last) }
                             : std::pair { dotted(0x0a000000 + first), dotted(0x0a000000 + last) };
            } },
        // Every byte of the addresses differs from row to row, so that the rows are sorted
        // by each of them.
        IndexShape { "random_over_the_whole_space",
            [](std::uint32_t i, std::mt19937 &random) {
                const std::uint32_t first = static_cast<std::uint32_t>(random());
                const std::uint32_t last
                    = first + static_cast<std::uint32_t>(random() % (0xffffffffu - first + 1u));
                if (i % 2 == 0)
                    return std::pair { dotted(first), dotted(last) };
                char one[40];
                char two[40];
                const std::uint32_t high = static_cast<std::uint32_t>(random()) | 0x2000u << 16;
                std::snprintf(one, sizeof one, "%x:%x:%x:%x::%x:%x", high >> 16, high & 0xffff,
                    first >> 16, first & 0xffff, static_cast<unsigned>(random() & 0xffff),
                    static_cast<unsigned>(random() & 0xffff));
                std::snprintf(two, sizeof two, "%x:%x:%x:%x::%x:%x", high >> 16, high & 0xffff,
                    last >> 16, last & 0xffff, 0xffffu, 0xffffu);
                return std::pair<std::string, std::string> { one, two };
            } },
        IndexShape { "same_first_address",
            [](std::uint32_t i, std::mt19937 &) {
                return std::pair { dotted(0x0a000000), dotted(0x0a000000 + i * 7 % 3000) };
            } },
        IndexShape { "disjoint_among_one_wide_row",
            [](std::uint32_t i, std::mt19937 &) {
                if (i == 1000)
                    return std::pair { dotted(0x01000000), dotted(0xffffffffu) };
                return std::pair { dotted(0x0a000000 + 15 * i), dotted(0x0a000000 + 15 * i + 9) };
            } }),
    [](const testing::TestParamInfo<IndexShape> &info) { return std::string(info.param.name); });

// A table long enough to be read in several parts, written in falling address order: the k-th
// row from the end holds base + 4k to base + 4k + 5, so each address lies in one or two rows.
// Every 1000th row does not parse, and a few IPv6 rows lie among them.
TEST(AddressIndex, ATableReadInPartsGivesEveryRowInFileOrder)
{
    // Five full parts' worth of rows and a few more, so the count of ranges is not a multiple of
    // the part size.
    const std::size_t ranges = 5 * rowsPerPart + 7;
    const std::uint32_t base = 0x0a000000;
    std::string text;
    std::vector<std::size_t> rowOf(ranges); // table row of the k-th range from the end
    std::vector<bool> usable(ranges);
    std::size_t row = 0;
    for (std::size_t i = 0; i < ranges; ++i, ++row) {
        // k counts down while i counts up, so the first row written has the highest addresses and
        // sorting by address reverses file order.
        const std::size_t k = ranges - 1 - i;
        const auto first = static_cast<std::uint32_t>(base + 4 * k);
        // Row numbers run ahead of i because of the IPv6 rows added below, so the position is
        // recorded rather than computed.
        rowOf[k] = row;
        usable[k] = i % 1000 != 999;
        text += (usable[k] ? dotted(first) : "1.2.3.x") + " - " + dotted(first + 5) + " #L - C\n";
        // These rows hold one address each, 2001:db8::1 for i = 0, ::2 for i = 20000 and so on.
        // The extra increment keeps row equal to the table's numbering.
        if (i % 20000 == 0) {
            const std::string v6 = "2001:db8::" + std::to_string(i / 20000 + 1);
            text += v6 + " - " + v6 + " #M - V6\n";
            ++row;
        }
    }
    RangeTable table;
    loadAddressText(table, text);
    // Rows that do not parse are counted in row as well, so this requires the table to keep their
    // numbers instead of closing up.
    ASSERT_EQ(table.rowCount(), row);
    const AddressIndex index(table);
    std::mt19937 random(7);
    for (int probe = 0; probe < 20000; ++probe) {
        // The first eight probes cover the bottom of the ranges; the random ones reach offset 4 *
        // ranges + 7, past the last held offset, 4 * ranges + 1.
        const std::uint32_t offset = probe < 8 ? probe : random() % (4 * ranges + 8);
        std::vector<std::size_t> expected;
        // Starts at the highest range that can hold the offset and goes down while the range still
        // reaches it. Offset 9 takes k = 2 (8 to 13) and k = 1 (4 to 9), and stops at k = 0 (0 to
        // 5). Falling k means rising row numbers, so the list is in file order. The check against
        // ranges skips a k past the top.
        for (std::size_t k = offset / 4 + 1; k-- > 0 && 4 * k + 5 >= offset;)
            if (k < ranges && usable[k])
                expected.push_back(rowOf[k]);
        ASSERT_EQ(index.rowsHolding({ Family::Ipv4, base + offset }), expected) << offset;
    }
    // The IPv6 row after the range written 40000th.
    EXPECT_EQ(index.rowsHolding({ Family::Ipv6, (Uint128 { 0x20010db8 } << 96) + 3 }),
        std::vector<std::size_t> { rowOf[ranges - 1 - 40000] + 1 });
    // An address inside the same prefix that no row holds must give an empty answer.
    EXPECT_EQ(index.rowsHolding({ Family::Ipv6, (Uint128 { 0x20010db8 } << 96) + 0x99 }),
        std::vector<std::size_t> {});
}

// The tests below refer to these rows by position, 0 to 5, so a new row belongs at the end. Row 2
// lies inside row 0, row 3 runs backwards and row 4 has ends of different families; rows 3, 4 and
// 5 are expected to answer for nothing.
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
    // An IPv4 address in its mapped IPv6 form must find the IPv4 rows.
    EXPECT_EQ(rows("::ffff:10.0.0.129"), (std::vector<std::size_t> { 0, 2 }));
    EXPECT_EQ(rows("2001:db8::10"), (std::vector<std::size_t> { 1 }));
    // Lies between the swapped ends of row 3 and above the start of row 4, yet row 0 alone
    // answers.
    EXPECT_EQ(rows("10.0.0.3"), (std::vector<std::size_t> { 0 }));
    EXPECT_EQ(rows("10.0.1.0"), std::vector<std::size_t> {});
    EXPECT_EQ(rows("::1"), std::vector<std::size_t> {});
    EXPECT_EQ(rows("0.0.0.0"), std::vector<std::size_t> {});
}

// The test's own one-answer rule, read straight off the text: of the rows that hold the
// address, the one with the fewest addresses, and of those the first.
std::optional<std::size_t> narrowestRow(const RangeTable &table, std::uint32_t address)
{
    // Tracks the best row so far; it stays empty when no row holds the address.
    std::optional<std::size_t> best;
    std::uint64_t bestSize = 0;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        in_addr first {};
        in_addr last {};
        if (!scanHolds(table.ip1(row), table.ip2(row), address))
            continue;
        // The results need no check: scanHolds has just parsed both ends and found first <=
        // address <= last, so the subtraction below cannot go negative either.
        inet_pton(AF_INET, std::string(table.ip1(row)).c_str(), &first);
        inet_pton(AF_INET, std::string(table.ip2(row)).c_str(), &last);
        const std::uint64_t size = std::uint64_t { ntohl(last.s_addr) } - ntohl(first.s_addr);
        // Strictly less, so a later row of equal size does not replace an earlier one.
        if (!best || size < bestSize) {
            best = row;
            bestSize = size;
        }
    }
    return best;
}

TEST(Lookup, EveryHoldingRowOrTheNarrowestFirstOneOfThem)
{
    RangeTable table;
    loadAddressText(table, overlapping);
    const AddressIndex index(table);
    const TableRows rows(table, index);
    // Each address is asked twice, with its expected rows for Answers::Every and for Answers::One;
    // an address nobody holds gives an empty list for both.
    struct Case
    {
        const char *address;
        std::vector<std::size_t> every;
        std::vector<std::size_t> one;
    };
    for (const Case &c :
        { Case { "10.0.0.128", { 0, 2 }, { 2 } }, Case { "::ffff:10.0.0.129", { 0, 2 }, { 2 } },
            Case { "10.0.0.130", { 0 }, { 0 } }, Case { "2001:db8::10", { 1 }, { 1 } },
            Case { "10.0.1.0", {}, {} }, Case { "::1", {}, {} } }) {
        std::vector<std::size_t> answering { 99 };
        answering = answeringRows(rows, *parseAddress(c.address), Answers::Every);
        EXPECT_EQ(answering, c.every) << c.address;
        answering = answeringRows(rows, *parseAddress(c.address), Answers::One);
        EXPECT_EQ(answering, c.one) << c.address;
    }
}

// Rows nested, chained and of equal sizes, against the test's own rule.
TEST(Lookup, TheOneAnswerIsTheNarrowestThenTheFirstRow)
{
    std::mt19937 random(11);
    for (int round = 0; round < 30; ++round) {
        std::string text;
        std::vector<std::uint32_t> probes;
        for (int row = 0; row < 40; ++row) {
            // 40 rows start among 200 addresses with at most 32 addresses each, so they overlap
            // often and ties in size occur.
            const std::uint32_t a = 0x0a000000 + random() % 200;
            // Few sizes, so that rows of the same size hold the same addresses.
            const std::uint32_t b = a + (std::uint32_t { 1 } << (random() % 6)) - 1;
            text += dotted(a) + " - " + dotted(b) + " #L - C" + std::to_string(row) + "\n";
            probes.insert(probes.end(), { a - 1, a, b, b + 1 });
        }
        RangeTable table;
        loadAddressText(table, text);
        const AddressIndex index(table);
        const TableRows rows(table, index);
        std::vector<std::size_t> answering;
        for (const std::uint32_t probe : probes) {
            answering = answeringRows(rows, { Family::Ipv4, probe }, Answers::One);
            const std::optional<std::size_t> expected = narrowestRow(table, probe);
            // No holding row means an empty list, not a default row. The whole table is printed on
            // failure, since it exists only in this round.
            ASSERT_EQ(answering,
                expected ? std::vector<std::size_t> { *expected } : std::vector<std::size_t> {})
                << dotted(probe) << "\n"
                << text;
        }
    }
}

// A source whose rows cannot all be read, as a cache whose table changed under it.
class SomeUnreadable final : public RowSource
{
public:
    SomeUnreadable(const RowSource &rows, std::vector<std::size_t> unreadable)
        : m_rows(rows)
        , m_unreadable(std::move(unreadable))
    { }
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override
    {
        m_rows.rowsHolding(address, rows);
    }
    std::optional<RowText> text(std::size_t row) const override
    {
        if (std::find(m_unreadable.begin(), m_unreadable.end(), row) != m_unreadable.end())
            return std::nullopt;
        return m_rows.text(row);
    }

private:
    const RowSource &m_rows;
    std::vector<std::size_t> m_unreadable;
};

TEST(Lookup, RowsThatCannotBeReadNeverAnswer)
{
    RangeTable table;
    loadAddressText(table, overlapping);
    const AddressIndex index(table);
    const TableRows rows(table, index);
    const Address address = *parseAddress("10.0.0.128");
    std::vector<std::size_t> answering;
    // Row 2 is the narrowest but has no text, so the one answer falls back to row 0 instead of
    // being lost.
    answering = answeringRows(SomeUnreadable(rows, { 2 }), address, Answers::One);
    EXPECT_EQ(answering, std::vector<std::size_t> { 0 });
    answering = answeringRows(SomeUnreadable(rows, { 2 }), address, Answers::Every);
    EXPECT_EQ(answering, std::vector<std::size_t> { 0 });
    answering = answeringRows(SomeUnreadable(rows, { 0, 2 }), address, Answers::One);
    EXPECT_EQ(answering, std::vector<std::size_t> {});
    answering = answeringRows(SomeUnreadable(rows, { 0 }), *parseAddress("10.0.0.1"), Answers::One);
    EXPECT_EQ(answering, std::vector<std::size_t> {});
}

// A source that counts the texts read, as each read of a cached row costs a read of the file.
class CountingReads final : public RowSource
{
public:
    explicit CountingReads(const RowSource &rows)
        : m_rows(rows)
    { }
    void rowsHolding(const Address &address, std::vector<std::size_t> &rows) const override
    {
        m_rows.rowsHolding(address, rows);
    }
    std::optional<RowText> text(std::size_t row) const override
    {
        ++reads;
        return m_rows.text(row);
    }

    // Mutable because text() is const in the interface, and because the test resets the count
    // through a const object.
    mutable std::size_t reads = 0;

private:
    const RowSource &m_rows;
};

TEST(Lookup, EachAnswerReadsItsRowOnce)
{
    RangeTable table;
    loadAddressText(table, overlapping);
    const AddressIndex index(table);
    const TableRows tableRows(table, index);
    const CountingReads rows(tableRows);
    // With a single holding row there is nothing to compare, so Answers::One is expected to read
    // just that row, once.
    struct Case
    {
        const char *address;
        Answers answers;
        std::size_t reads;
    };
    // Two rows hold 10.0.0.128: picking the one answer reads both, then the one picked.
    for (const Case &c :
        { Case { "10.0.0.128", Answers::Every, 2 }, Case { "10.0.0.128", Answers::One, 3 },
            Case { "10.0.0.130", Answers::Every, 1 }, Case { "10.0.0.130", Answers::One, 1 } }) {
        // The same source serves all the cases, so the count has to start again for each.
        rows.reads = 0;
        // The rows themselves are checked in other tests; here the call matters only for the reads
        // it causes.
        answeringRows(rows, *parseAddress(c.address), c.answers);
        EXPECT_EQ(rows.reads, c.reads) << c.address;
    }
}

TEST(Lookup, TheLabelIsTheFieldAfterTheHash)
{
    RangeTable table;
    // The country itself contains " - ", so just the first separator after the hash may split the
    // label from it; the line ending must not end up in the country.
    loadAddressText(table, "10.0.0.0 - 10.0.0.9 #DE - Germany - East\r\n");
    const AddressIndex index(table);
    const TableRows rows(table, index);
    const std::optional<RowText> text = rows.text(0);
    // Ends the test if the row gave no text, since the lines below dereference it.
    ASSERT_TRUE(text);
    EXPECT_EQ(rowLabel(*text), "DE");
    EXPECT_EQ(text->country, "Germany - East");
}

} // namespace
