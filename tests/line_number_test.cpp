/*
 * Checks the line number that a table row reports against the line it was written on, for CR LF,
 * lone CR, lone LF, mixtures and a leading byte order mark. A NumberCase gives a file as pieces,
 * with text and line end apart; the parameterised test joins them, loads the result and compares
 * each row's number and first address with what it noted while joining. The LineNumberAt tests
 * then try single offsets, and rows added without any text.
 */
#include "address_file.h"
#include "range_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// One line of a file and the bytes that end it.
struct Piece
{
    std::string text;
    std::string end;
};

struct NumberCase
{
    const char *name;
    std::vector<Piece> pieces;
};

// n is the number of the line on which a case places the row, so a mismatch shows the expected
// line in the address itself.
std::string rangeLine(int n)
{
    return "192.0.2." + std::to_string(n) + " - 192.0.2." + std::to_string(n) + " #L - Peru";
}

class RowLineNumbers : public testing::TestWithParam<NumberCase>
{
};

// The file is put together line by line here, so each row's line number is known without
// counting its line ends.
TEST_P(RowLineNumbers, AreTheLinesOfTheFile)
{
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> expected;
    for (std::size_t i = 0; i < GetParam().pieces.size(); ++i) {
        const Piece &piece = GetParam().pieces[i];
        // Each piece is one line: a lone CR must not meet an LF that the next piece begins with.
        ASSERT_TRUE(piece.end.size() <= 1 || piece.end == "\r\n") << i;
        ASSERT_FALSE(text.ends_with('\r') && (piece.text + piece.end).starts_with('\n')) << i;
        const std::size_t at = piece.text.find("192.0.2.");
        if (at != std::string::npos && (at == 0 || (i == 0 && at == 3)))
            expected.emplace_back(i + 1, piece.text.substr(at, piece.text.find(' ', at) - at));
        text += piece.text + piece.end;
    }
    RangeTable table;
    // The text must load without complaint, so the lines that are not rows may not be reported as
    // malformed either.
    EXPECT_EQ(loadAddressText(table, text), std::vector<MalformedLine>());
    std::vector<std::pair<std::size_t, std::string>> numbered;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        numbered.emplace_back(lineNumber(table, row), std::string(table.ip1(row)));
    EXPECT_EQ(numbered, expected);
}

const std::string bom = "\xEF\xBB\xBF";

INSTANTIATE_TEST_SUITE_P(Endings, RowLineNumbers,
    testing::Values(NumberCase { "cr_lf",
                        { { rangeLine(1), "\r\n" }, { "# note", "\r\n" }, { rangeLine(3), "\r\n" },
                            { rangeLine(4), "\r\n" } } },
        NumberCase { "lone_cr",
            { { "# head", "\r" }, { rangeLine(2), "\r" }, { "", "\r" }, { rangeLine(4), "\r" } } },
        NumberCase { "lone_lf",
            { { rangeLine(1), "\n" }, { "", "\n" }, { "", "\n" }, { rangeLine(4), "\n" },
                { rangeLine(5), "" } } },
        // LF then CR is two line ends, CR then LF is one.
        NumberCase { "mixed",
            { { rangeLine(1), "\n" }, { "# a", "\r" }, { rangeLine(3), "\r\n" }, { "", "\n" },
                { "", "\r" }, { rangeLine(6), "\r" }, { "", "\r" }, { rangeLine(8), "\n" },
                { "", "\r" }, { "", "\r\n" }, { rangeLine(11), "" } } },
        NumberCase { "byte_order_mark_on_a_range",
            { { bom + rangeLine(1), "\r\n" }, { rangeLine(2), "\r\n" } } },
        NumberCase { "byte_order_mark_on_a_comment",
            { { bom + "# 2026 list", "\r\n" }, { "# more", "\n" }, { rangeLine(3), "\r\n" },
                { "0.0.0.0 - 0.0.0.255 #Z - Nowhere", "\r" }, { rangeLine(5), "\r\n" } } },
        NumberCase { "byte_order_mark_then_line_end",
            { { bom, "\r\n" }, { "", "\r" }, { rangeLine(3), "\n" } } },
        NumberCase { "first_of_many_blank_lines",
            { { "", "\r\n" }, { "", "\r\n" }, { "", "\n" }, { "", "\r" }, { rangeLine(5), "" } } }),
    [](const testing::TestParamInfo<NumberCase> &info) { return info.param.name; });

TEST(LineNumberAt, CountsToTheLineThatHoldsTheOffset)
{
    EXPECT_EQ(lineNumberAt("", 0), 1u);
    EXPECT_EQ(lineNumberAt("ab\r\ncd", 0), 1u);
    EXPECT_EQ(lineNumberAt("ab\r\ncd", 1), 1u);
    EXPECT_EQ(lineNumberAt("ab\r\ncd", 4), 2u);
    EXPECT_EQ(lineNumberAt("ab\r\ncd", 5), 2u);
    // An offset equal to the size is allowed and lies on the line after the last line end.
    EXPECT_EQ(lineNumberAt("ab\r\n", 4), 2u);
    EXPECT_EQ(lineNumberAt("\n\r\r\n\n", 5), 5u);
}

TEST(LineNumberAt, RowsAddedOneByOneAreOneLineEach)
{
    RangeTable table;
    table.appendRow({ "192.0.2.1", "192.0.2.2", "A", "Peru" });
    table.appendRow({ "192.0.2.3", "192.0.2.4", "B", "Chile" });
    table.appendRow({ "192.0.2.5", "192.0.2.6", "D", "Chad" });
    // These rows have no file text to count in, so the number is the row's index plus one.
    EXPECT_EQ(lineNumber(table, 0), 1u);
    EXPECT_EQ(lineNumber(table, 1), 2u);
    EXPECT_EQ(lineNumber(table, 2), 3u);
}

} // namespace
