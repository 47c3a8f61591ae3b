#include "address_file.h"
#include "answer_pieces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The test's own reading of a row: inet_pton's bytes as a number, both ends of one family.
struct Span
{
    int family = 0;
    Uint128 first = 0;
    Uint128 last = 0;
};

std::optional<Uint128> number(const std::string &text, int family)
{
    unsigned char bytes[16] {};
    if (inet_pton(family, text.c_str(), bytes) != 1)
        return std::nullopt;
    Uint128 value = 0;
    for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i)
        value = value << 8 | bytes[i];
    return value;
}

std::optional<Span> span(std::string_view ip1, std::string_view ip2)
{
    for (const int family : { AF_INET, AF_INET6 }) {
        const std::optional<Uint128> first = number(std::string(ip1), family);
        const std::optional<Uint128> last = number(std::string(ip2), family);
        if (first && last && *first <= *last)
            return Span { family, *first, *last };
    }
    return std::nullopt;
}

// The plain answer: every row looked at, the smallest one kept, the first of equal ones.
std::optional<std::size_t> oracle(const RangeTable &table, int family, Uint128 address)
{
    std::optional<std::size_t> best;
    Uint128 bestSize = 0;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const std::optional<Span> s = span(table.ip1(row), table.ip2(row));
        if (!s || s->family != family || address < s->first || s->last < address)
            continue;
        if (!best || s->last - s->first < bestSize) {
            best = row;
            bestSize = s->last - s->first;
        }
    }
    return best;
}

std::string dotted(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

std::string ipv6Text(Uint128 value)
{
    unsigned char bytes[16];
    for (int i = 15; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value & 0xff);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    return text;
}

struct Shape
{
    const char *name;
    int family;
    Uint128 base;
};

class AnswerPieces : public testing::TestWithParam<Shape>
{
};

// Random rows in a small window, so that they overlap, nest, touch and tie in size; some at
// the very ends of the family's space. Every address of the window, and the ends, must get the
// oracle's row, and the pieces must be sorted, disjoint and maximal.
TEST_P(AnswerPieces, EveryAddressGetsTheNarrowestEarliestRow)
{
    const Shape shape = GetParam();
    const Uint128 top = shape.family == AF_INET ? Uint128 { 0xffffffffu } : ~Uint128 { 0 };
    const auto text = [&](Uint128 value) {
        return shape.family == AF_INET ? dotted(static_cast<std::uint32_t>(value))
                                       : ipv6Text(value);
    };
    std::mt19937 random(11);
    for (int round = 0; round < 30; ++round) {
        std::string table_text = "# a comment\r\n";
        std::vector<Uint128> probes { shape.base - 1, top, top - 1 };
        for (int row = 0; row < 40; ++row) {
            Uint128 a = shape.base + random() % 300;
            Uint128 b = a + random() % 60;
            if (row == 3)
                b = top;
            if (random() % 12 == 0)
                std::swap(a, b); // reversed: not usable
            table_text
                += text(a) + " - " + text(b) + " #L - C" + std::to_string(random() % 3) + "\r\n";
        }
        for (Uint128 v = shape.base - 2; v < shape.base + 400; ++v)
            probes.push_back(v);
        RangeTable table;
        loadAddressText(table, table_text);
        const std::vector<AnswerPiece> pieces = answerPieces(table);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const AnswerPiece &a = pieces[i - 1];
            const AnswerPiece &b = pieces[i];
            ASSERT_TRUE(
                a.interval.family < b.interval.family || a.interval.last < b.interval.first);
            ASSERT_FALSE(a.row == b.row && a.interval.family == b.interval.family
                && a.interval.last + 1 == b.interval.first)
                << "adjacent pieces of one row are joined";
        }
        const Family family = shape.family == AF_INET ? Family::Ipv4 : Family::Ipv6;
        for (const Uint128 probe : probes) {
            const AnswerPiece *piece = pieceHolding(pieces, { family, probe });
            const std::optional<std::size_t> expected = oracle(table, shape.family, probe);
            ASSERT_EQ(piece ? std::optional(piece->row) : std::nullopt, expected) << text(probe);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, AnswerPieces,
    testing::Values(Shape { "ipv4", AF_INET, 0x0a000000 },
        Shape { "ipv6", AF_INET6, (Uint128 { 0x20010db8 } << 96) }),
    [](const testing::TestParamInfo<Shape> &info) { return std::string(info.param.name); });

// Rows nested each in the one before, or chained each overlapping the next: shapes that make a
// list of open rows per boundary quadratic. The pieces stay at most two per row and right.
TEST(AnswerPiecesShapes, NestedAndChainedRowsGiveFewPieces)
{
    const std::size_t rows = 30000;
    std::string nested;
    std::string chained;
    for (std::uint32_t i = 0; i < rows; ++i) {
        nested += dotted(0x01000000 + i) + " - " + dotted(0x01ffffff - i) + " #L - N\n";
        chained
            += dotted(0x01000000 + 4 * i) + " - " + dotted(0x01000000 + 4 * i + 7) + " #L - C\n";
    }
    RangeTable nestedTable;
    loadAddressText(nestedTable, nested);
    const std::vector<AnswerPiece> nestedPieces = answerPieces(nestedTable);
    EXPECT_EQ(nestedPieces.size(), 2 * rows - 1);
    EXPECT_EQ(pieceHolding(nestedPieces, { Family::Ipv4, 0x01800000 })->row, rows - 1);
    EXPECT_EQ(pieceHolding(nestedPieces, { Family::Ipv4, 0x01000000 })->row, 0u);
    EXPECT_EQ(pieceHolding(nestedPieces, { Family::Ipv4, 0x01000005 })->row, 5u);

    RangeTable chainedTable;
    loadAddressText(chainedTable, chained);
    const std::vector<AnswerPiece> chainedPieces = answerPieces(chainedTable);
    EXPECT_EQ(chainedPieces.size(), rows);
    // Rows of one size: the earlier row keeps the addresses it shares with the next.
    EXPECT_EQ(pieceHolding(chainedPieces, { Family::Ipv4, 0x01000005 })->row, 0u);
}

TEST(AnswerPiecesShapes, MappedAddressesAreLookedUpAsIpv4)
{
    RangeTable table;
    loadAddressText(table, "192.0.2.0 - 192.0.2.255 #L - A\n");
    const std::vector<AnswerPiece> pieces = answerPieces(table);
    const Uint128 mapped = (Uint128 { 0xffff } << 32) | 0xc0000280;
    ASSERT_NE(pieceHolding(pieces, { Family::Ipv6, mapped }), nullptr);
    EXPECT_EQ(pieceHolding(pieces, { Family::Ipv6, 0xc0000280 }), nullptr);
    EXPECT_EQ(pieceHolding({}, { Family::Ipv4, 1 }), nullptr);
}

} // namespace
