#include "address_file.h"
#include "table.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// The row's four fields, as the table hands them out one by one.
RangeRow rowOf(const RangeTable &table, std::size_t row)
{
    // The second location comes before the first because that is their order on a line: the label
    // after " #" is location2, the country name after the next " - " is location1.
    return { table.ip1(row), table.ip2(row), table.location2(row), table.location1(row) };
}

// The fields in these rows are views, so the table must outlive the result and must not be changed
// while it is in use. Callers that keep rows longer pass each one through copyOf.
std::vector<RangeRow> rowsOf(const RangeTable &table)
{
    std::vector<RangeRow> rows;
    for (std::size_t i = 0; i < table.rowCount(); ++i)
        rows.push_back(rowOf(table, i));
    return rows;
}

// A row that owns its bytes, so it can be compared after the table it came from is gone. The
// defaulted comparison goes field by field, byte for byte, NUL bytes included.
struct Row
{
    std::string ip1, ip2, location2, location1;

    bool operator==(const Row &) const = default;
};

// The string_views are turned into strings explicitly, since a string is not built from a view
// implicitly.
Row copyOf(const RangeRow &r)
{
    return { std::string(r.ip1), std::string(r.ip2), std::string(r.location2),
        std::string(r.location1) };
}

// Loads a text into a table of its own and returns owning rows, because the table dies on return.
// The list of malformed lines is dropped here: the cases that use this look at rows only, and the
// reports have tests of their own.
std::vector<Row> load(std::string text)
{
    RangeTable table;
    loadAddressText(table, std::move(text));
    std::vector<Row> rows;
    for (const RangeRow &r : rowsOf(table))
        rows.push_back(copyOf(r));
    return rows;
}

// GoogleTest finds this by the argument's type when a comparison fails. The bars show where one
// field ends and the next begins, so a space on the wrong side of a separator can be seen.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << '(' << row.ip1 << '|' << row.ip2 << '|' << row.location2 << '|' << row.location1 << ')';
}

// One text and the rows it must give, in file order. An empty list of rows means that the lines
// are skipped.
struct LineCase
{
    // Becomes the last part of the test's name through PrintTo and PrintToStringParamName, so it
    // may hold only letters, digits and underscores and must be unique within the suite.
    const char *name;
    // A std::string and not a char pointer, so that a case can hold a NUL byte; such a literal
    // needs the s suffix, or the text would end at the NUL.
    std::string text;
    std::vector<Row> rows;
};

void PrintTo(const LineCase &c, std::ostream *out)
{
    *out << c.name;
}

class LineRules : public testing::TestWithParam<LineCase>
{
};

// Compares the whole list of rows, so an extra row, a missing one or a changed order fails as well
// as a wrong field.
TEST_P(LineRules, GiveTheseRows)
{
    EXPECT_EQ(load(GetParam().text), GetParam().rows);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(Lines, LineRules,
    testing::Values(LineCase { "plain_range", "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n",
                        { { "198.51.100.0", "198.51.100.255", "Alpha", "Germany" } } },
        LineCase {
            "starting_with_zero_is_skipped", "0.0.0.0 - 0.255.255.255 #Alpha - Germany\r\n", {} },
        LineCase { "starting_with_space_is_skipped", " 192.0.2.0 - 192.0.2.255 #A - Germany", {} },
        LineCase { "letter_and_comment_starts_are_skipped",
            "# 192.0.2.0 - 192.0.2.9 #A - B\r\nx - y #z - w", {} },
        LineCase { "empty_lines_are_skipped", "\r\n\r\n\n\r", {} },
        LineCase { "every_digit_from_one_to_nine_starts_a_range",
            "1 - a #b - c\n9 - a #b - c\n5 - a #b - c",
            { { "1", "a", "b", "c" }, { "9", "a", "b", "c" }, { "5", "a", "b", "c" } } },
        LineCase { "country_name_keeps_further_dashes",
            "203.0.113.0 - 203.0.113.7 #Alpha - Bosnia - Herzegovina",
            { { "203.0.113.0", "203.0.113.7", "Alpha", "Bosnia - Herzegovina" } } },
        LineCase { "label_may_hold_a_hash", "192.0.2.1 - 192.0.2.2 #Lab #2 - Spain",
            { { "192.0.2.1", "192.0.2.2", "Lab #2", "Spain" } } },
        LineCase { "second_address_may_hold_a_dash", "192.0.2.1 - 192.0.2.2 - x #L - Spain",
            { { "192.0.2.1", "192.0.2.2 - x", "L", "Spain" } } },
        LineCase { "all_fields_but_the_first_empty", "1 - 2 # - ", { { "1", "2", "", "" } } },
        LineCase { "shortest_range_line", "1 -  # - ", { { "1", "", "", "" } } },
        LineCase { "spaces_around_fields_stay", "192.0.2.0  - 192.0.2.9 #  L  -  Chile ",
            { { "192.0.2.0 ", "192.0.2.9", "  L ", " Chile " } } },
        LineCase { "separators_compare_exactly", "192.0.2.0 – 192.0.2.9 #L - Chile", {} },
        LineCase { "crlf_lone_cr_and_lone_lf_each_end_a_line",
            "1 - a #b - c\r\n2 - a #b - c\r3 - a #b - c\n4 - a #b - c",
            { { "1", "a", "b", "c" }, { "2", "a", "b", "c" }, { "3", "a", "b", "c" },
                { "4", "a", "b", "c" } } },
        LineCase { "lf_cr_is_two_line_ends", "1 - a #b - c\n\r2 - a #b - c",
            { { "1", "a", "b", "c" }, { "2", "a", "b", "c" } } },
        LineCase { "identical_lines_give_identical_rows", "1 - a #b - c\r\n1 - a #b - c\r\n",
            { { "1", "a", "b", "c" }, { "1", "a", "b", "c" } } },
        LineCase { "nul_and_high_bytes_are_data", "1 - a\0b #\xE9t\xE9 - C\xF4te\xFF"s,
            { { "1", "a\0b"s, "\xE9t\xE9", "C\xF4te\xFF" } } },
        LineCase { "byte_order_mark_before_the_first_line_is_skipped",
            "\xEF\xBB\xBF"
            "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n",
            { { "198.51.100.0", "198.51.100.255", "Alpha", "Germany" } } },
        LineCase { "only_one_byte_order_mark_is_skipped",
            "\xEF\xBB\xBF\xEF\xBB\xBF"
            "1 - a #b - c",
            {} },
        LineCase { "byte_order_mark_on_a_later_line_is_data",
            "1 - a #b - c\r\n\xEF\xBB\xBF"
            "2 - d #e - f\r\n3 - \xEF\xBB\xBF #g - h",
            { { "1", "a", "b", "c" }, { "3", "\xEF\xBB\xBF", "g", "h" } } },
        LineCase { "skipped_lines_leave_no_gap",
            "1 - a #b - c\r\nnot a range\r\n\r\n2 - d #e - f\r\n",
            { { "1", "a", "b", "c" }, { "2", "d", "e", "f" } } }),
    testing::PrintToStringParamName());

struct MalformedCase
{
    const char *name;
    std::string line;
    SkipReason reason;
};

void PrintTo(const MalformedCase &c, std::ostream *out)
{
    *out << c.name;
}

class MalformedLines : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(MalformedLines, AreReportedWithTheirNumberAndSkipped)
{
    RangeTable table;
    const std::string text = "# header\r\n1 - a #b - c\r\n" + GetParam().line + "\r\n2 - d #e - f";
    const auto malformed = loadAddressText(table, text);
    EXPECT_EQ(malformed, (std::vector<MalformedLine> { { 3, GetParam().reason } }));
    ASSERT_EQ(table.rowCount(), 2u);
    EXPECT_EQ(table.ip1(1), "2");
}

INSTANTIATE_TEST_SUITE_P(Lines, MalformedLines,
    testing::Values(
        MalformedCase { "bare_hyphen", "198.51.100.0-198.51.100.255", SkipReason::FirstDashSpaces },
        // The country's " - " is the first one the split meets, but the " #" before it shows
        // that the dash between the addresses is the one that lacks its spaces.
        MalformedCase { "bare_hyphen_before_a_full_tail", "198.51.100.0-198.51.100.255 #A - Chile",
            SkipReason::FirstDashSpaces },
        MalformedCase { "no_dash_between_the_addresses", "1.2.5.0 1.2.5.255 #FR - France",
            SkipReason::FirstDash },
        MalformedCase { "only_an_address", "192.0.2.7", SkipReason::FirstDash },
        MalformedCase { "cidr_block", "1.2.12.0/24 #FR - France", SkipReason::CidrBlock },
        MalformedCase {
            "ipv6_cidr_block", "2001:db8::/32 #NL - Netherlands", SkipReason::CidrBlock },
        MalformedCase { "cidr_block_alone", "1.2.12.0/24", SkipReason::CidrBlock },
        MalformedCase {
            "cidr_block_and_two_spaces", "1.2.12.0/24  #FR - France", SkipReason::CidrBlock },
        MalformedCase { "slash_without_a_prefix", "1.2.12.0/ #FR - France", SkipReason::FirstDash },
        MalformedCase { "slash_in_a_name", "1.2.12.0 #FR - France/Monaco", SkipReason::FirstDash },
        MalformedCase {
            "hash_without_space", "192.0.2.0 - 192.0.2.9#A - Chile", SkipReason::HashSpace },
        MalformedCase { "no_hash", "192.0.2.0 - 192.0.2.9 A - Chile", SkipReason::Hash },
        MalformedCase { "hash_only_before_the_first_dash", "192.0.2.0 #x - 192.0.2.9 A",
            SkipReason::FirstDash },
        MalformedCase { "no_dash_after_the_label", "192.0.2.0 - 192.0.2.9 #A-Chile",
            SkipReason::SecondDashSpaces },
        MalformedCase {
            "no_country", "192.0.2.0 - 192.0.2.9 #GW Guinea-Bissau", SkipReason::SecondDash },
        MalformedCase { "empty_label", "192.0.2.0 - 192.0.2.9 #", SkipReason::SecondDash }),
    testing::PrintToStringParamName());

TEST(MalformedLines, WarningNamesFileLineAndSeparator)
{
    EXPECT_EQ(warningText("ip.txt", { 17, SkipReason::Hash }),
        "ip.txt:17: no \" #\" after the second address; line skipped");
    EXPECT_EQ(warningText("ip.txt", { 1, SkipReason::FirstDash }),
        "ip.txt:1: no \" - \" after the first address; line skipped");
    EXPECT_EQ(warningText("ip.txt", { 2, SkipReason::SecondDash }),
        "ip.txt:2: no \" - \" after the location label; line skipped");
    EXPECT_EQ(warningText("ip.txt", { 3, SkipReason::CidrBlock }),
        "ip.txt:3: a CIDR block; write FIRST - LAST; line skipped");
}

TEST(MalformedLines, WarningQuotesTheFileNameSafely)
{
    EXPECT_EQ(warningText("ip\x1B[2J.txt", { 3, SkipReason::Hash }),
        "ip\\x1B[2J.txt:3: no \" #\" after the second address; line skipped");
}

std::vector<MalformedLine> badLines(std::size_t count)
{
    std::vector<MalformedLine> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back({ 2 * i + 1, SkipReason::SecondDash });
    return lines;
}

// Splits a text at its LFs, without keeping them, and checks on the way that the last line is
// ended too.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // The search result is assigned in the condition and the step moves past the LF found, so
    // begin stands at the start of a line whenever the condition is tested.
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    // After the last LF, begin equals the size only if nothing follows it. An empty text passes
    // with 0 and 0 and gives no lines.
    EXPECT_EQ(begin, text.size()) << "the text does not end in a line end";
    return lines;
}

TEST(SkippedLines, AFloodShowsTwentyAndCountsTheRest)
{
    // Twenty warnings and one summary line make 21; the summary counts 100,000 - 20 = 99,980.
    const auto lines = linesOf(skippedLinesText("ip.txt", badLines(100'000)));
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines.front(), "ip.txt:1: no \" - \" after the location label; line skipped");
    // The twentieth entry has index 19 and therefore line number 2 * 19 + 1 = 39.
    EXPECT_EQ(lines[19], "ip.txt:39: no \" - \" after the location label; line skipped");
    EXPECT_EQ(lines.back(),
        "ip.txt: \u2026 99,980 more lines skipped; run `iptxt check` for all of them");
}

TEST(SkippedLines, FewAreShownInFull)
{
    // Without malformed lines the text is empty, with no summary saying that zero were skipped.
    EXPECT_EQ(skippedLinesText("ip.txt", {}), "");
    // Exactly twenty lines still need no summary. With twenty-one, one is left over, and the
    // summary uses the singular.
    EXPECT_EQ(linesOf(skippedLinesText("ip.txt", badLines(20))).size(), 20u);
    EXPECT_EQ(linesOf(skippedLinesText("ip.txt", badLines(21))).back(),
        "ip.txt: \u2026 1 more line skipped; run `iptxt check` for all of them");
    // A limit of 0 shows no single warning, so the summary counts the full number; seven digits
    // also check that two commas are set.
    EXPECT_EQ(linesOf(skippedLinesText("ip.txt", badLines(1'234'567), 0)).back(),
        "ip.txt: \u2026 1,234,567 more lines skipped; run `iptxt check` for all of them");
}

TEST(LineNumbers, CountEveryKindOfLineEnd)
{
    RangeTable table;
    const auto malformed = loadAddressText(table, "\r\n\r\r\n\n1\r\n");
    EXPECT_EQ(malformed, (std::vector<MalformedLine> { { 5, SkipReason::FirstDash } }));
}

// Appended fields are taken as they are and not parsed, so they may be empty or hold separators,
// and a row equal to an earlier one is kept as a second row.
TEST(RangeTable, AppendedRowsKeepTheirFieldsAndOrder)
{
    RangeTable table;
    EXPECT_EQ(table.rowCount(), 0u);
    table.appendRow({ "192.0.2.0", "192.0.2.255", "", "Japan" });
    table.appendRow({ "192.0.2.0", "192.0.2.255", "", "Japan" });
    // The second address here would split a line in the wrong place if the row were written out as
    // text and read again.
    table.appendRow({ "1", " - #", "x - y", "" });
    ASSERT_EQ(table.rowCount(), 3u);
    EXPECT_EQ(table.location2(0), "");
    EXPECT_EQ(table.location1(1), "Japan");
    EXPECT_EQ(table.ip2(2), " - #");
    EXPECT_EQ(table.location2(2), "x - y");
    EXPECT_EQ(table.location1(2), "");
}

// Field lengths above 65,535 must survive both ways into the table, by loading and by appending.
TEST(RangeTable, FieldsLongerThanSixteenBitsKeepTheirBytes)
{
    const std::string label(100'000, 'x');
    RangeTable table;
    // The long label stands in the second row, with a short row before it and an appended one
    // after it, so a cut length or offset would show in the neighbours too. The final "3" has no
    // separator and gives no row, which leaves three with the appended one.
    loadAddressText(table, "1 - 2 #a - b\r\n192.0.2.0 - 192.0.2.255 #" + label + " - Germany\r\n3");
    table.appendRow({ "198.51.100.0", std::string(70'000, 'y'), "Beta", "Austria" });
    ASSERT_EQ(table.rowCount(), 3u);
    EXPECT_EQ(rowOf(table, 0).location1, "b");
    EXPECT_EQ(rowOf(table, 1).ip2, "192.0.2.255");
    EXPECT_EQ(rowOf(table, 1).location2, label);
    EXPECT_EQ(rowOf(table, 1).location1, "Germany");
    EXPECT_EQ(rowOf(table, 2).ip2, std::string(70'000, 'y'));
    EXPECT_EQ(rowOf(table, 2).location2, "Beta");
}

// A load adds to what the table holds and does not replace it; the rows already there keep their
// fields.
TEST(RangeTable, FileRowsFollowRowsAppendedBefore)
{
    RangeTable table;
    table.appendRow({ "1", "2", "3", "4" });
    loadAddressText(table, "5 - 6 #7 - 8");
    ASSERT_EQ(table.rowCount(), 2u);
    EXPECT_EQ(table.location1(0), "4");
    EXPECT_EQ(table.location1(1), "8");
}

TEST(LoadAddressFile, ManyMoreRowsThanASixteenBitNumberHolds)
{
    std::string text;
    constexpr std::size_t lines = 100'000;
    for (std::size_t i = 0; i < lines; ++i) {
        text.append("198.51.100.").append(std::to_string(i % 256)).append(" - 198.51.100.255 #L");
        text.append(std::to_string(i)).append(" - Germany\r\n");
    }
    TempDir dir;
    const auto path = dir.write("ip.txt", text);
    const Result<Table> opened = Table::open(path.string(), "ip.txt");
    ASSERT_TRUE(opened.ok());
    const RangeTable table = opened->allRows();
    ASSERT_EQ(table.rowCount(), lines);
    EXPECT_EQ(table.location2(32'767), "L32767");
    EXPECT_EQ(table.location2(lines - 1), std::string("L").append(std::to_string(lines - 1)));
    EXPECT_EQ(table.ip1(lines - 1), "198.51.100." + std::to_string((lines - 1) % 256));
}

// The plain reference for rowsContainingBytes: the whole text loaded, then the rows whose line,
// from the first address to the end of the country name, holds a needle.
std::vector<Row> rowsHolding(const std::string &text, const std::vector<std::string> &needles)
{
    RangeTable table;
    loadAddressText(table, text);
    std::vector<Row> rows;
    for (const RangeRow &r : rowsOf(table)) {
        // Rebuilds the line from the views: it runs from the first byte of the first address to
        // the last byte of the country name. This needs the four fields to lie in one text in that
        // order, as those of a loaded line do. The separators are inside the view, the line end is
        // not, so a needle can match across " #" but not across a line end.
        const std::string_view line(r.ip1.data(),
            static_cast<std::size_t>(r.location1.data() + r.location1.size() - r.ip1.data()));
        // Asks whether one of the needles is there, so a line holding several of them is still
        // added once. An empty needle is found in every line, and an empty list of needles would
        // select none.
        if (std::any_of(needles.begin(), needles.end(),
                [line](const std::string &needle) { return line.find(needle) != line.npos; }))
            rows.push_back(copyOf(r));
    }
    return rows;
}

std::vector<Row> loadHolding(const std::string &text, const std::vector<std::string> &needles)
{
    const RangeTable table = tableOf(text).rowsContainingBytes(needles);
    std::vector<Row> rows;
    for (const RangeRow &r : rowsOf(table))
        rows.push_back(copyOf(r));
    return rows;
}

// The same rows read part by part, in parts of about partBytes.
std::vector<Row> loadHoldingInParts(
    const std::string &text, const std::vector<std::string> &needles, std::size_t partBytes)
{
    const std::vector<std::vector<Row>> parts
        = tableOf(text).rowsContainingBytesInParts<std::vector<Row>>(
            needles,
            [](const RangeTable &table) {
                std::vector<Row> rows;
                for (const RangeRow &r : rowsOf(table))
                    rows.push_back(copyOf(r));
                return rows;
            },
            partBytes);
    std::vector<Row> rows;
    for (const std::vector<Row> &part : parts)
        rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

// A text, the needles of which a line must hold at least one, and the number of rows expected.
struct HoldingCase
{
    const char *name;
    std::string text;
    std::vector<std::string> needles;
    std::size_t rows; // how many the reference finds, so that a case cannot pass empty by mistake
};

void PrintTo(const HoldingCase &c, std::ostream *out)
{
    *out << c.name;
}

class RowsContaining : public testing::TestWithParam<HoldingCase>
{
};

// Checks the reference, then the filtered load in one piece, then the same load in parts, all
// against one list.
TEST_P(RowsContaining, AreTheWholeLoadsRowsWhoseLineHoldsANeedle)
{
    const HoldingCase &c = GetParam();
    const std::vector<Row> expected = rowsHolding(c.text, c.needles);
    EXPECT_EQ(expected.size(), c.rows);
    EXPECT_EQ(loadHolding(c.text, c.needles), expected);
    // A part size of 1 cuts at the first LF each time and so gives the most seams; 1 << 20 is more
    // than the short texts hold, which leaves them in one part.
    for (const std::size_t partBytes : { 1, 2, 7, 64, 1 << 20 })
        EXPECT_EQ(loadHoldingInParts(c.text, c.needles, partBytes), expected) << partBytes;
}

// A filler as long as the largest part size tried, made of a byte that does not occur in the
// needle, so that the needle can stand far from the start or the end of its line.
const std::string huge(1 << 20, 'x');

// In the first case three of six lines count: "East Germany" holds the needle as part of the
// country name, the next line in its label, and the last one twice but as one row. The comment
// line and the one starting with a letter hold it too, but are no rows. In the case with needles
// across separators only "9 #DE - G" can match, since the other two contain line end bytes.
INSTANTIATE_TEST_SUITE_P(Lines, RowsContaining,
    testing::Values(
        HoldingCase { "NameInOtherFieldsAndLines",
            "# Germany, from Germany's registry\r\n1.0.0.0 - 1.0.0.9 #DE - East Germany\r\n"
            "2.0.0.0 - 2.0.0.9 #Germany - DE\r\nGermany 3.0.0.0 - 3.0.0.9 #DE - Germany\r\n"
            "4.0.0.0 - 4.0.0.9 #AT - Austria\r\n5.0.0.0 - 5.0.0.9 #DE - Germany - Germany\r\n",
            { "Germany" }, 3 },
        HoldingCase { "EveryLineEnd",
            "1.0.0.0 - 1.0.0.9 #DE - Germany\r2.0.0.0 - 2.0.0.9 #DE - Germany\n"
            "3.0.0.0 - 3.0.0.9 #DE - Germany\r\n\r\n\n\r4.0.0.0 - 4.0.0.9 #DE - Germany",
            { "Germany" }, 4 },
        HoldingCase { "ByteOrderMarks",
            "\xEF\xBB\xBF"
            "1.0.0.0 - 1.0.0.9 #DE - Germany\n\xEF\xBB\xBF"
            "2.0.0.0 - 2.0.0.9 #DE - Germany\n",
            { "Germany" }, 1 },
        HoldingCase { "OnlyTheFirstByteOrderMark",
            "\xEF\xBB\xBF\xEF\xBB\xBF"
            "1.0.0.0 - 1.0.0.9 #DE - Germany\n2.0.0.0 - 2.0.0.9 #DE - Germany\n",
            { "Germany" }, 1 },
        HoldingCase { "MalformedLinesGiveNoRow",
            "1.0.0.0 Germany\r\n1.0.0.0 - 1.0.0.9 Germany\r\n1.0.0.0 - 1.0.0.9 #DE Germany\r\n"
            "1.0.0.0 - 1.0.0.9 #DE - Germany\r\n0.0.0.0 - 0.0.0.9 #DE - Germany\r\n",
            { "Germany" }, 1 },
        HoldingCase { "HugeLines",
            "1.0.0.0 - 1.0.0.9 #DE - Germany" + huge + "\n2.0.0.0 - 2.0.0.9 #DE - " + huge
                + "Germany\n3.0.0.0 - 3.0.0.9 #DE - " + huge + "\n",
            { "Germany" }, 2 },
        HoldingCase { "ALineWithSeveralNeedlesIsOneRow",
            "1.0.0.0 - 1.0.0.9 #DE - Germany\n2.0.0.0 - 2.0.0.9 #AT - Austria\n"
            "3.0.0.0 - 3.0.0.9 #DE - Germany\n",
            { "Germany", "DE", "e", "Austria" }, 3 },
        HoldingCase { "NeedlesAcrossSeparatorsAndLineEnds",
            "1.0.0.0 - 1.0.0.9 #DE - Germany\r\n2.0.0.0 - 2.0.0.9 #DE - Germany\r\n",
            { "9 #DE - G", "Germany\r\n2", "\n" }, 2 },
        HoldingCase { "EmptyNeedleHoldsEveryLine",
            "1.0.0.0 - 1.0.0.9 # - \n\n2.0.0.0 - 2.0.0.9 #DE - Germany", { "" }, 2 },
        HoldingCase { "NothingHolds", "1.0.0.0 - 1.0.0.9 #DE - Germany\n", { "Austria" }, 0 }),
    [](const testing::TestParamInfo<HoldingCase> &info) { return std::string(info.param.name); });

// Texts dense in line ends, separators and the needles' bytes, at every offset from the 16- and
// 64-byte seams of the scanners.
TEST(RowsContaining, RandomTextsGiveTheReferencesRows)
{
    // Whole lines, loose separators, broken line ends and the start of a needle, "Ge", are mixed,
    // so that pieces join into rows, near misses and malformed lines. The byte order mark can land
    // at the start of the text, where it is skipped, or later, where it is data.
    const std::vector<std::string> pieces { "1.0.0.0 - 1.0.0.9 #DE - Germany", "1.0.0.0", " - ",
        " #", "DE", "Germany", "Ge", "\r", "\n", "\r\n", "2", "y", "\xEF\xBB\xBF" };
    // "Germany\n" can never match, as the line end is no part of a row's line; the empty needle
    // takes every row.
    const std::vector<std::vector<std::string>> needleSets { { "Germany" }, { "DE" },
        { "y", "Germany" }, { "Germany\n" }, { "e" }, { "" } };
    // The fixed seed makes each run see the same texts. The standard fixes this generator's
    // output, and the remainders below avoid the distributions, whose results may differ between
    // libraries.
    std::mt19937 random(11);
    std::size_t found = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // Between 0 and 59 pieces, so the empty text can occur as well.
        const std::size_t count = random() % 60;
        for (std::size_t i = 0; i < count; ++i)
            text += pieces[random() % pieces.size()];
        for (const std::vector<std::string> &needles : needleSets) {
            const std::vector<Row> expected = rowsHolding(text, needles);
            found += expected.size();
            // An assertion that ends the test, so the first text that differs is printed alone and
            // is not buried under those after it.
            ASSERT_EQ(loadHolding(text, needles), expected) << testing::PrintToString(text);
            // From 1 to 40 bytes, about the length of a line, so that seams fall near most line
            // ends.
            const std::size_t partBytes = random() % 40 + 1;
            ASSERT_EQ(loadHoldingInParts(text, needles, partBytes), expected)
                << testing::PrintToString(text) << " in parts of " << partBytes;
        }
    }
    // Guards the test itself: if the random texts hardly ever gave a row, the comparisons above
    // would pass while comparing empty lists.
    EXPECT_GT(found, 1000u);
}

// The parts are the text after its byte order mark, in order; each but the last ends with an LF
// and holds at least partBytes bytes, so that no line is cut and a text without LFs stays whole.
TEST(TextParts, CutTheTextAfterLineFeedsOnly)
{
    const std::string lines = "1.0.0.0 - 1.0.0.9 #DE - Germany\r\n2.0.0.0 - 2.0.0.9 #AT - Austria\n"
                              "\n\n\r3.0.0.0 - 3.0.0.9 #DE - Germany\r\r\n";
    const std::vector<std::string> texts { "", "\n", lines, "\xEF\xBB\xBF" + lines,
        std::string(200, '\r'), std::string(100, '\n') };
    for (const std::string &text : texts) {
        const Table table = tableOf(text);
        const std::string_view rest = line_format::withoutByteOrderMark(table.mappedText());
        ASSERT_EQ(rest, line_format::withoutByteOrderMark(text));
        for (std::size_t partBytes = 1; partBytes < 80; ++partBytes) {
            const std::vector<std::string_view> parts = table.textInParts(partBytes);
            ASSERT_FALSE(parts.empty());
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i + 1 < parts.size()) {
                    EXPECT_TRUE(parts[i].ends_with('\n')) << testing::PrintToString(text);
                    EXPECT_GE(parts[i].size(), partBytes) << testing::PrintToString(text);
                }
                EXPECT_EQ(parts[i].data(), rest.data() + joined.size());
                joined.append(parts[i]);
            }
            EXPECT_EQ(joined, rest);
            // The numbered parts are the same parts.
            const std::vector<Table::Lines> numbered = table.linesInParts(partBytes);
            ASSERT_EQ(numbered.size(), parts.size());
            for (std::size_t i = 0; i < parts.size(); ++i)
                EXPECT_EQ(numbered[i].text.data(), parts[i].data());
        }
    }
    EXPECT_EQ(tableOf(std::string(200, '\r')).textInParts(1).size(), 1u);
    EXPECT_EQ(tableOf(std::string(100, '\n')).textInParts(1).size(), 100u);
    EXPECT_EQ(tableOf(lines).textInParts(30).size(), 3u);
}

// A mapped file's rows stay as they were when rows are added after them, and when the table is
// moved.
TEST(RangeTable, MappedRowsMixWithRowsFromEverySource)
{
    TempDir dir;
    const std::string text = "1.0.0.0 - 1.0.0.9 #DE - Germany\r\n# comment\r\n"
                             "2.0.0.0 - 2.0.0.9 #AT - Austria\r\n";
    const std::filesystem::path path = dir.write("ip.txt", text);
    const RangeRow added { "3.0.0.0", "3.0.0.9", "FR", "France" };
    std::vector<Row> expected = load(text);
    expected.push_back(copyOf(added));

    const Result<Table> opened = Table::open(path.string(), "ip.txt");
    ASSERT_TRUE(opened.ok());
    std::vector<MalformedLine> malformed;
    RangeTable first = opened->allRows(&malformed);
    EXPECT_TRUE(malformed.empty());
    EXPECT_EQ(first.bytes(), text);
    first.appendRow(added);
    RangeTable moved = std::move(first);
    std::vector<Row> rows;
    for (const RangeRow &r : rowsOf(moved))
        rows.push_back(copyOf(r));
    EXPECT_EQ(rows, expected);
}

TEST(LoadAddressFile, EmptyFileGivesNoRows)
{
    TempDir dir;
    const Result<Table> opened = Table::open(dir.write("ip.txt", "").string(), "ip.txt");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->allRows().rowCount(), 0u);
}

// What a load gives: rows, or the failure's reason and whether the file was refused unread.
struct LoadOutcome
{
    std::size_t rows = 0;
    std::string reason;
    // Told from the failure's systemError: 0 means that the file was turned down for what it is,
    // while an errno means that a system call failed.
    bool refused = false;

    bool operator==(const LoadOutcome &) const = default;
};

void PrintTo(const LoadOutcome &o, std::ostream *out)
{
    *out << o.rows << " rows, reason \"" << o.reason << "\"" << (o.refused ? ", refused" : "");
}

LoadOutcome outcomeOf(const std::filesystem::path &path)
{
    const Result<Table> opened = Table::open(path.string(), path.string());
    if (opened.ok())
        return { opened->allRows().rowCount(), "", false };
    EXPECT_EQ(opened.failure().place.name, path.string());
    return { 0, opened.failure().reason, opened.failure().systemError == 0 };
}

// The same for the file mapped instead of read: the same files taken, the same refused.
LoadOutcome mappedOutcomeOf(const std::filesystem::path &path)
{
    RangeTable table;
    Result<MappedFile> mapped = mapRegularFile(path);
    if (!mapped.ok()) {
        EXPECT_EQ(mapped.failure().place.name, path.string());
        return { 0, mapped.failure().reason, mapped.failure().systemError == 0 };
    }
    loadAddressText(table, mapped->text());
    return { table.rowCount(), "", false };
}

constexpr std::string_view oneRange = "1 - 2 #3 - 4\r\n";

struct PathCase
{
    const char *name;
    // Makes what the case is about in dir and returns the path to load.
    std::filesystem::path (*prepare)(const TempDir &dir);
    // Holds for reading and for mapping alike; both outcomes are compared with this one value.
    LoadOutcome expected;
    // Needed where permissions decide the outcome, as root can read a file whatever its mode says.
    bool unprivileged = false; // loaded by a user that is not root
};

void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

class KindsOfPath : public testing::TestWithParam<PathCase>
{
};

// Prepares the path, then loads it both ways, as the user running the tests or as one without
// root's rights.
TEST_P(KindsOfPath, LoadOnlyRegularFiles)
{
    TempDir dir;
    const std::filesystem::path path = GetParam().prepare(dir);
    if (!GetParam().unprivileged) {
        EXPECT_EQ(outcomeOf(path), GetParam().expected);
        EXPECT_EQ(mappedOutcomeOf(path), GetParam().expected);
        return;
    }
    const LoadOutcome expected = GetParam().expected;
    // The function given here answers only true or false, so the comparison is made inside it and
    // the expected outcome is printed beside a failure.
    EXPECT_TRUE(asUnprivileged([&path, &expected] {
        return outcomeOf(path) == expected && mappedOutcomeOf(path) == expected;
    })) << "expected "
        << testing::PrintToString(expected);
}

// Makes the link under the name of the address file in dir. The target need not exist, which the
// dangling case relies on.
std::filesystem::path linkTo(const TempDir &dir, const std::filesystem::path &target)
{
    const auto link = addressFilePath(dir.path());
    std::filesystem::create_symlink(target, link);
    return link;
}

// The last member of an expected outcome separates two kinds of failure. A missing or unreadable
// file fails in open, with an errno and the system's text for it. A directory, FIFO or device can
// be opened, and is refused once fstat has shown its type.
INSTANTIATE_TEST_SUITE_P(Files, KindsOfPath,
    testing::Values(
        PathCase { "regular_file", [](const TempDir &d) { return d.write("ip.txt", oneRange); },
            { 1, "", false } },
        PathCase { "symlink_to_a_regular_file",
            [](const TempDir &d) { return linkTo(d, d.write("table.txt", oneRange)); },
            { 1, "", false } },
        PathCase { "dangling_symlink",
            [](const TempDir &d) { return linkTo(d, d.path() / "gone.txt"); },
            { 0, "No such file or directory", false } },
        PathCase { "missing", [](const TempDir &d) { return addressFilePath(d.path()); },
            { 0, "No such file or directory", false } },
        PathCase { "directory",
            [](const TempDir &d) {
                std::filesystem::create_directory(addressFilePath(d.path()));
                return addressFilePath(d.path());
            },
            { 0, "is a directory", true } },
        PathCase { "symlink_to_a_directory", [](const TempDir &d) { return linkTo(d, d.path()); },
            { 0, "is a directory", true } },
        // Opened for reading, a FIFO without a writer would wait for one for ever.
        PathCase { "fifo",
            [](const TempDir &d) {
                const auto path = addressFilePath(d.path());
                if (mkfifo(path.c_str(), 0644) != 0)
                    throw std::runtime_error("cannot make a FIFO");
                return path;
            },
            { 0, "is not a regular file", true } },
        PathCase { "character_device",
            [](const TempDir &) { return std::filesystem::path("/dev/null"); },
            { 0, "is not a regular file", true } },
        // Read as a file, it would never end.
        PathCase { "symlink_to_an_endless_device",
            [](const TempDir &d) { return linkTo(d, "/dev/zero"); },
            { 0, "is not a regular file", true } },
        PathCase { "unreadable",
            [](const TempDir &d) { return d.writeUnreadable("ip.txt", oneRange); },
            { 0, "Permission denied", false }, true }),
    testing::PrintToStringParamName());

// The same paths, read a part at a time: only what the whole load reads is opened.
TEST_P(KindsOfPath, OpenInPartsOnlyRegularFiles)
{
    TempDir dir;
    const std::filesystem::path path = GetParam().prepare(dir);
    const bool readable = GetParam().expected.reason.empty();
    const auto opens = [&path] {
        const Result<Table> opened = Table::open(path.string(), path.string());
        return opened.ok() && opened->linesReadInParts().next().ok();
    };
    if (!GetParam().unprivileged)
        EXPECT_EQ(opens(), readable);
    else
        EXPECT_TRUE(asUnprivileged([&] { return opens() == readable; }));
}

// Lines of every ending, long enough that the text takes several parts, a part boundary falling
// in every kind of line end sooner or later.
std::string manyLines(std::size_t bytes)
{
    // Taken in turn by line number: CR LF, LF, lone CR.
    const char *const ends[] = { "\r\n", "\n", "\r" };
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += std::to_string(i % 250 + 1) + ".0.0.0 - " + std::to_string(i % 250 + 1)
            + ".0.0.9 #L" + std::to_string(i % 7) + " - Name " + std::to_string(i) + ends[i % 3];
    return text;
}

struct PartsCase
{
    const char *name;
    std::string text;
};

void PrintTo(const PartsCase &c, std::ostream *out)
{
    *out << c.name;
}

class Parts : public testing::TestWithParam<PartsCase>
{
};

// The parts are whole lines that make up the file; their rows, numbered on from part to part,
// are the rows and line numbers of the whole file loaded at once.
TEST_P(Parts, AreWholeLinesWithTheRowsOfTheWholeFile)
{
    TempDir dir;
    const std::string &text = GetParam().text;
    const Result<Table> opened = Table::open(dir.write("ip.txt", text).string(), "ip.txt");
    ASSERT_TRUE(opened.ok());
    Table::LinesRead parts = opened->linesReadInParts();
    std::vector<std::string> texts;
    std::vector<std::pair<Row, std::size_t>> rows;
    std::size_t line = 1;
    for (;;) {
        const Result<std::string_view> part = parts.next();
        ASSERT_TRUE(part.ok());
        if (part->empty())
            break;
        texts.emplace_back(*part);
        line = visitAddressRows(*part, line, [&](const RangeRow &r, std::size_t number) {
            rows.push_back({ { std::string(r.ip1), std::string(r.ip2), std::string(r.location2),
                                 std::string(r.location1) },
                number });
        });
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A part ends after an LF, or after a CR that starts no CR LF.
        if (i + 1 < texts.size()) {
            const bool lf = texts[i].back() == '\n';
            const bool cr = texts[i].back() == '\r' && texts[i + 1].front() != '\n';
            EXPECT_TRUE(lf || cr) << "part " << i << " ends inside a line";
        }
        joined += texts[i];
    }
    EXPECT_EQ(joined, std::string(line_format::withoutByteOrderMark(text)));
    RangeTable table;
    loadAddressText(table, text);
    // Where each line of the whole text starts, and its number: a row starts its line.
    std::map<const char *, std::size_t> numbers;
    line_format::Lines lines(line_format::withoutByteOrderMark(table.bytes()));
    while (const std::optional<std::string_view> next = lines.next())
        numbers[next->data()] = lines.number();
    ASSERT_EQ(rows.size(), table.rowCount());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RangeRow r = rowOf(table, i);
        ASSERT_EQ(rows[i].first,
            (Row { std::string(r.ip1), std::string(r.ip2), std::string(r.location2),
                std::string(r.location1) }));
        ASSERT_EQ(rows[i].second, numbers[r.ip1.data()]) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Parts,
    testing::Values(PartsCase { "empty", "" }, PartsCase { "byte_order_mark_only", "\xEF\xBB\xBF" },
        PartsCase { "byte_order_mark_then_rows", "\xEF\xBB\xBF" + manyLines(100) },
        PartsCase { "no_line_end_at_the_end", "1 - 2 #3 - 4\n5 - 6 #7 - 8" },
        PartsCase { "every_line_end_over_many_parts", manyLines(3 << 20) },
        // One line longer than two parts, between shorter ones.
        PartsCase { "a_line_longer_than_a_part",
            manyLines(1000) + "9.0.0.0 - 9.0.0.1 #L - " + std::string(3 << 20, 'x') + "\n"
                + manyLines(1000) },
        // Without a single LF, the parts end at CRs.
        PartsCase { "lone_carriage_returns_only",
            [] {
                // Built in a function called on the spot, as the text needs a loop; it ends up at
                // least 100 bytes longer than 1 << 20.
                std::string text;
                while (text.size() < (1 << 20) + 100)
                    text += "1.0.0.0 - 1.0.0.9 #A - B\r";
                return text;
            }() }),
    testing::PrintToStringParamName());

TEST(LoadAddressFile, FileOf4GiBOrMoreIsRefusedUnread)
{
    // Sparse: it takes no room on the disk, and the refusal comes before any byte is read.
    TempDir dir;
    const auto path = dir.write("ip.txt", oneRange);
    std::filesystem::resize_file(path, std::uintmax_t(4) << 30);
    EXPECT_EQ(outcomeOf(path), (LoadOutcome { 0, "is 4 GiB or larger", true }));
}

TEST(LoadFailureMessage, NamesThePathAndTheReason)
{
    EXPECT_EQ(loadFailureMessage(Failure { .reason = "No such file or directory",
                  .systemError = ENOENT,
                  .place = { .name = "/opt/ip.txt" } }),
        "The address file /opt/ip.txt cannot be read: No such file or directory.");
    EXPECT_EQ(loadFailureMessage(
                  Failure { .reason = "is a directory", .place = { .name = "/opt/ip.txt" } }),
        "The address file /opt/ip.txt is a directory.");
    // A path can hold any byte but NUL; none of them may reach a terminal as it stands.
    EXPECT_EQ(loadFailureMessage(Failure { .reason = "is a directory",
                  .place = { .name = "/tmp/\x1B]0;owned\x07\n\xFF/ip.txt" } }),
        "The address file /tmp/\\x1B]0;owned\\x07\\x0A\\xFF/ip.txt is a directory.");
}

// The reading end of a pipe that a child process fills with text and closes.
int pipeWith(std::string_view text, bool nonBlocking)
{
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("cannot make a pipe");
    // The text is written by another process because a pipe holds only so much: one process that
    // wrote it all before reading would wait for itself for ever.
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        for (std::size_t done = 0; done < text.size();) {
            // A write may take only part of the text, so done advances by what was really written.
            const ssize_t wrote = write(ends[1], text.data() + done, text.size() - done);
            if (wrote <= 0)
                _exit(1);
            done += static_cast<std::size_t>(wrote);
        }
        // Leaves without running the exit handlers or flushing the output buffers copied from the
        // parent, and without going on with the tests a second time.
        _exit(0);
    }
    // The parent's copy of the writing end must go, or the pipe would never reach its end, even
    // after the child has exited.
    close(ends[1]);
    // Affects the reading end alone; the child's writes still block while the pipe is full.
    if (nonBlocking)
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    // The caller has to close this descriptor and wait for the child.
    return ends[0];
}

// The table of standard input while fd stands in for it: Table::open("-") with fd as its
// descriptor 0, which is given back after.
Result<Table> tableOnStandardInput(int fd, std::string name)
{
    const int saved = ::dup(STDIN_FILENO);
    if (fd < 0)
        ::close(STDIN_FILENO);
    else
        ::dup2(fd, STDIN_FILENO);
    Result<Table> table = Table::open("-", std::move(name));
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return table;
}

TEST(LoadAddressStream, ReadsAPipeToItsEnd)
{
    // More than a pipe holds at once, so the reader waits for the writer in between.
    std::string text;
    for (int i = 0; i < 50'000; ++i)
        text.append("198.51.100.1 - 198.51.100.2 #L - Peru\r\n");
    text.append("1 - 2\r\n3 - 4 #5 - 6");
    for (const bool nonBlocking : { false, true }) {
        const int fd = pipeWith(text, nonBlocking);
        const Result<Table> opened = tableOnStandardInput(fd, "stdin");
        close(fd);
        wait(nullptr);
        ASSERT_TRUE(opened.ok()) << loadFailureMessage(opened.failure());
        std::vector<MalformedLine> malformed;
        const RangeTable table = opened->allRows(&malformed);
        EXPECT_EQ(table.rowCount(), 50'001u) << nonBlocking;
        EXPECT_EQ(table.location1(50'000), "6");
        EXPECT_EQ(malformed, (std::vector<MalformedLine> { { 50'001, SkipReason::Hash } }));
    }
}

// Standard input, read whole as the table is opened, is read in parts as one part: its text after
// the byte order mark, then the end.
TEST(LinesReadInParts, StandardInputIsOnePart)
{
    const std::string text = "\xEF\xBB\xBF" + manyLines(3 << 20);
    const int fd = pipeWith(text, false);
    const Result<Table> opened = tableOnStandardInput(fd, "stdin");
    close(fd);
    wait(nullptr);
    ASSERT_TRUE(opened.ok());
    Table::LinesRead parts = opened->linesReadInParts();
    const Result<std::string_view> part = parts.next();
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(*part, std::string_view(text).substr(3));
    const Result<std::string_view> end = parts.next();
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->empty());
}

TEST(LoadAddressStream, FailureNamesTheStream)
{
    const Result<Table> result = tableOnStandardInput(-1, "standard input");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(loadFailureMessage(result.failure()),
        "The address file standard input cannot be read: Bad file descriptor.");
}

TEST(AddressFilePath, IsIpTxtInTheProgramsDirectory)
{
    EXPECT_EQ(addressFilePath("/opt/plexora"), std::filesystem::path("/opt/plexora/ip.txt"));
    // The root directory already ends in a slash, and no second one may be added.
    EXPECT_EQ(addressFilePath("/"), std::filesystem::path("/ip.txt"));
}

} // namespace
