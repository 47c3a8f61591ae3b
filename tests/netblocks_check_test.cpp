#include "address_file.h"
#include "check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Found by gtest through the type's own namespace.
void PrintTo(const Problem &problem, std::ostream *out)
{
    *out << problem.line << ": " << kindName(problem.kind) << ": " << problem.message;
}

namespace {

TEST(Check, FindsEachKindOfProblemAtItsLine)
{
    const std::string text = "\xEF\xBB\xBF# a comment\r\n"
                             "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                             "\r\n"
                             "   \t\r\n"
                             "::1 - ::2 #US - United States\r\n"
                             "10.1.0.0 - 10.1.0.255 #DE\r\n"
                             "10.2.0.01 - 10.2.0.9 #DE - Germany\r\n"
                             "10.3.0.0 - 10.3.0.\x1b[2J #DE - Germany\r\n"
                             "10.4.0.9 - 10.4.0.1 #DE - Germany\r\n"
                             "10.5.0.0 - ::5 #DE - Germany\r\n"
                             "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                             "10.0.0.128 - 10.0.1.0 #AT - Austria\r\n"
                             "10.0.0.200 - 10.0.0.201 #FR - France\n"
                             "192.0.2.0 - 192.0.2.255 #EU - Europe\r"
                             "198.51.100.0 - 198.51.100.3 #ZZ - Europe\r\n"
                             "10.0.0.0 - 10.0.0.1 #DE - Germany\r\n";
    const CheckReport report = checkAddressText(text);
    using enum FindingKind;
    EXPECT_EQ(report.problems,
        (std::vector<Problem> {
            { 5, Skipped, "skipped by the viewer: a range line starts with a digit 1 to 9" },
            { 6, Skipped, "no \" - \" after the location label; skipped by the viewer" },
            { 7, BadAddress,
                "first address \"10.2.0.01\" is not an IPv4 address: each part is 0 to 255, "
                "without leading zeros" },
            { 8, BadAddress,
                "second address \"10.3.0.\\x1B[2J\" is not an IPv4 address: each part is 0 to "
                "255, without leading zeros" },
            { 9, Reversed, "reversed range: \"10.4.0.9\" is after \"10.4.0.1\"" },
            { 10, MixedFamilies, "mixed families: \"10.5.0.0\" is IPv4, \"::5\" is IPv6" },
            { 11, Duplicate, "duplicate of line 2" },
            { 12, Overlap, "overlaps line 2 (Germany)" },
            { 13, Overlap, "overlaps line 2 (Germany)" },
            { 14, PseudoCode, "1 row has the pseudo-code label \"EU\" (not a country)" },
            { 14, NoButton, "no button carries the country \"Europe\" (2 rows from this line on)",
                2 },
            { 15, PseudoCode, "1 row has the pseudo-code label \"ZZ\" (not a country)" },
        }));
    EXPECT_EQ(report.lines, 16u);
    EXPECT_EQ(report.rows, 11u);
}

struct SeparatorCase
{
    const char *line;
    const char *reason; // before "; skipped by the viewer" and before "; line skipped"
};

class SeparatorWording : public testing::TestWithParam<SeparatorCase>
{
};

// The loader's own reading of each line is the oracle for whether it is skipped at all; check
// and the viewer's warning give the same reason for it.
TEST_P(SeparatorWording, SaysWhichSeparatorIsMissingWhereAsTheViewerDoes)
{
    const CheckReport report = checkAddressText(GetParam().line);
    ASSERT_EQ(report.problems.size(), 1u) << GetParam().line;
    EXPECT_EQ(report.problems.front().kind, FindingKind::Skipped);
    EXPECT_EQ(report.problems.front().message,
        std::string(GetParam().reason) + "; skipped by the viewer");
    RangeTable table;
    const std::vector<MalformedLine> malformed = loadAddressText(table, GetParam().line);
    EXPECT_EQ(table.rowCount(), 0u);
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(warningText("ip.txt", malformed.front()),
        "ip.txt:1: " + std::string(GetParam().reason) + "; line skipped");
}

INSTANTIATE_TEST_SUITE_P(Table, SeparatorWording,
    testing::Values(
        SeparatorCase { "1.0.0.0-1.0.0.1 #DE - Germany",
            "no \" - \" after the first address: its \"-\" needs a space on each side" },
        // The split takes the country's " - " for the first one; the " #" before it shows that
        // the dash between the addresses is what the line lacks.
        SeparatorCase { "1.2.5.0 1.2.5.255 #FR - France", "no \" - \" after the first address" },
        SeparatorCase { "1.0.0.0 1.0.0.1 #DE - Germany", "no \" - \" after the first address" },
        SeparatorCase { "1.2.3", "no \" - \" after the first address" },
        SeparatorCase { "1.0.0.0-1.0.0.1 DE Germany",
            "no \" - \" after the first address: its \"-\" needs a space on each side" },
        SeparatorCase { "1.2.12.0/24 #FR - France", "a CIDR block; write FIRST - LAST" },
        SeparatorCase { "2001:db8::/32 #NL - Netherlands", "a CIDR block; write FIRST - LAST" },
        SeparatorCase { "1.2.12.0/24", "a CIDR block; write FIRST - LAST" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1#DE - Germany",
            "no \" #\" after the second address: its \"#\" needs a space before it" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1 DE - Germany", "no \" #\" after the second address" },
        SeparatorCase { "1.0.0.0 #DE - 1.0.0.1 Germany", "no \" - \" after the first address" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1 #DE-Germany",
            "no \" - \" after the location label: its \"-\" needs a space on each side" },
        SeparatorCase {
            "1.0.0.0 - 1.0.0.1 #GW Guinea-Bissau", "no \" - \" after the location label" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1 #", "no \" - \" after the location label" },
        SeparatorCase { "1.0.0.0 - 1.0.0.\x1b[2J #DE", "no \" - \" after the location label" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1\x1b[2J#DE - Germany",
            "no \" #\" after the second address: its \"#\" needs a space before it" }));

TEST(Check, OverlapNamesTheEarliestLineOfAnotherCountryWhateverTheAddressOrder)
{
    const CheckReport report = checkAddressText("10.0.0.50 - 10.0.0.60 #A - Alpha\n"
                                                "10.0.0.0 - 10.0.0.10 #A - Alpha\n"
                                                "10.0.0.0 - 10.0.0.255 #B - Beta\n"
                                                "10.0.0.55 - 10.0.0.55 #C - Gamma\n"
                                                "2001:db8:: - 2001:db8::1 #C - Gamma\n");
    std::vector<Problem> overlaps;
    for (const Problem &problem : report.problems)
        if (problem.message.starts_with("overlaps"))
            overlaps.push_back(problem);
    EXPECT_EQ(overlaps,
        (std::vector<Problem> { { 3, FindingKind::Overlap, "overlaps line 1 (Alpha)" },
            { 4, FindingKind::Overlap, "overlaps line 1 (Alpha)" } }));
}

// One way to lay out many ranges. The row functions capture nothing, so they can be kept as plain
// function pointers, and they get their randomness from the caller's generator.
struct OverlapShape
{
    const char *name;
    // The i-th of count rows, as first and last address, both families mixed in by the shape.
    std::pair<std::string, std::string> (*row)(
        std::uint32_t i, std::uint32_t count, std::mt19937 &random);
    // How many country names the rows draw from. The fewer there are, the more often ranges that
    // meet share a country and must not be reported.
    std::uint32_t countries;
};

void PrintTo(const OverlapShape &shape, std::ostream *out)
{
    *out << shape.name;
}

std::string dotted(std::uint32_t value)
{
    // The highest byte is the first part: 0x01000102 gives 1.0.1.2.
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

std::string six(std::uint32_t value)
{
    char text[40];
    // The value fills the last two groups: 0x00012345 gives 2001:db8::1:2345. The longest result
    // has 19 characters, well within the buffer.
    std::snprintf(text, sizeof text, "2001:db8::%x:%x", value >> 16, value & 0xffff);
    return text;
}

// The address text as a number of 128 bits, read by inet_pton; nothing when it is not one.
std::optional<std::pair<int, std::array<unsigned char, 16>>> number(const std::string &text)
{
    // An IPv4 address fills the first four bytes and leaves the rest zero, so two arrays of one
    // family can be compared whole. Callers must compare the family number first.
    std::array<unsigned char, 16> bytes {};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::pair { 4, bytes };
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::pair { 6, bytes };
    return std::nullopt;
}

// Every pair of rows compared: for each row, the earliest earlier line of another country
// whose range meets its range.
std::vector<Problem> pairwiseOverlaps(const std::vector<std::array<std::string, 3>> &rows)
{
    std::vector<Problem> problems;
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const auto a = number(rows[j][0]);
        const auto b = number(rows[j][1]);
        // Rows with an unreadable address, two families or a reversed range take part in no
        // overlap. The same test is made for the earlier row below.
        if (!a || !b || a->first != b->first || b->second < a->second)
            continue;
        // Goes upwards and stops at the first hit, which makes it the earliest line.
        for (std::size_t i = 0; i < j; ++i) {
            const auto c = number(rows[i][0]);
            const auto d = number(rows[i][1]);
            // Two ranges miss each other when one ends before the other begins. Both ends belong
            // to a range, so a.b.c.0 - a.b.c.4 and a.b.c.4 - a.b.c.8 do meet, in one address.
            if (!c || !d || c->first != d->first || d->second < c->second || c->first != a->first
                || rows[i][2] == rows[j][2] || d->second < a->second || b->second < c->second)
                continue;
            // Lines are counted from 1 and rows from 0, hence the added 1.
            problems.push_back({ j + 1, FindingKind::Overlap,
                "overlaps line " + std::to_string(i + 1) + " (" + rows[i][2] + ")" });
            break;
        }
    }
    return problems;
}

class Overlaps : public testing::TestWithParam<OverlapShape>
{
};

TEST_P(Overlaps, AgreeWithEveryPairCompared)
{
    const OverlapShape &shape = GetParam();
    // One generator serves both the shape and the choice of country, so the order of the calls in
    // the loop decides the table a shape gets.
    std::mt19937 random(3);
    std::vector<std::array<std::string, 3>> rows;
    std::string text;
    // Enough for deep nesting, while comparing all pairs, about 245000, stays quick.
    constexpr std::uint32_t count = 700;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto [first, last] = shape.row(i, count, random);
        rows.push_back({ first, last, "C" + std::to_string(random() % shape.countries) });
        text += first + " - " + last + " #L - " + rows.back()[2] + "\r\n";
    }
    std::vector<Problem> overlaps;
    // Filtered because these tables also give findings of other kinds, such as duplicates and
    // countries without a button, which pairwiseOverlaps does not work out.
    for (const Problem &problem : checkAddressText(text).problems)
        if (problem.message.starts_with("overlaps"))
            overlaps.push_back(problem);
    const std::vector<Problem> expected = pairwiseOverlaps(rows);
    EXPECT_EQ(overlaps, expected);
    // Two empty lists would be equal as well, so each shape has to produce at least one overlap.
    EXPECT_GT(expected.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Overlaps,
    testing::Values(OverlapShape { "nested",
                        [](std::uint32_t i, std::uint32_t, std::mt19937 &) {
                            return std::pair { dotted(0x01000000 + i), dotted(0x01ffffff - i) };
                        },
                        3 },
        OverlapShape { "nested_inside_out",
            [](std::uint32_t i, std::uint32_t count, std::mt19937 &) {
                // The reverse of the shape above: each row starts one address lower and ends one
                // higher than the row before, so later rows hold the earlier ones.
                return std::pair { dotted(0x01000000 + count - i), dotted(0x01ffffff - count + i) };
            },
            2 },
        OverlapShape { "chained",
            [](std::uint32_t i, std::uint32_t, std::mt19937 &) {
                // Starts are 10 apart and ranges are 15 long, so neighbours share 5 addresses and
                // rows two apart share none.
                return std::pair { dotted(0x01000000 + 10 * i), dotted(0x01000000 + 10 * i + 14) };
            },
            2 },
        OverlapShape { "random_both_families",
            [](std::uint32_t i, std::uint32_t, std::mt19937 &random) {
                const auto first = static_cast<std::uint32_t>(random() % 5000);
                const auto last = first + static_cast<std::uint32_t>(random() % 400);
                // Every third row is IPv6 with the same low numbers as an IPv4 row could have, so
                // confusing the families would give overlaps that pairwiseOverlaps does not find.
                if (i % 3 == 0)
                    return std::pair { six(first), six(last) };
                return std::pair { dotted(0x0a000000 + first), dotted(0x0a000000 + last) };
            },
            5 },
        OverlapShape { "random_one_country_each",
            [](std::uint32_t, std::uint32_t, std::mt19937 &random) {
                const auto first = static_cast<std::uint32_t>(random() % 20000);
                return std::pair { dotted(0x0a000000 + first),
                    dotted(0x0a000000 + first + static_cast<std::uint32_t>(random() % 100)) };
            },
            1000 },
        OverlapShape { "same_first_address",
            [](std::uint32_t i, std::uint32_t, std::mt19937 &random) {
                // With one shared start, sorting by first address decides nothing. The last
                // address takes just 51 values, so many rows have equal ranges.
                return std::pair { dotted(0x0a000000),
                    dotted(0x0a000000 + static_cast<std::uint32_t>(random() % 50) + i % 2) };
            },
            4 },
        OverlapShape { "touching_and_unusable",
            [](std::uint32_t i, std::uint32_t, std::mt19937 &random) {
                // About one row in nine ends one address before it starts. It is unusable and must
                // neither report an overlap nor be named in one.
                if (random() % 9 == 0)
                    return std::pair { dotted(0x0a000000 + 4 * i), dotted(0x0a000000 + 4 * i - 1) };
                // The last address of a row is the first of the next, so the smallest possible
                // overlap, one address, has to be found.
                return std::pair { dotted(0x0a000000 + 4 * i), dotted(0x0a000000 + 4 * i + 4) };
            },
            3 }),
    [](const testing::TestParamInfo<OverlapShape> &info) { return std::string(info.param.name); });

TEST(Check, EachDuplicateNamesTheFirstLineItRepeatsWhateverTheAddressOrder)
{
    const CheckReport report = checkAddressText("10.0.0.0 - 10.0.0.9 #A - Alpha\n"
                                                "2001:db8:: - 2001:db8::1 #A - Alpha\n"
                                                "9.0.0.0 - 9.0.0.9 #A - Alpha\n"
                                                "10.0.0.0 - 10.0.0.9 #A - Alpha\r\n"
                                                "10.0.0.0 - 10.0.0.8 #A - Alpha\n"
                                                "10.0.0.0 - 10.0.0.9 #A - Alpha \n"
                                                "9.0.0.0 - 9.0.0.9 #A - Alpha\n"
                                                "10.0.0.9 - 10.0.0.1 #A - Alpha\n"
                                                "2001:db8:: - 2001:db8::1 #A - Alpha\n"
                                                "10.0.0.0 - 10.0.0.9 #A - Alpha\n"
                                                "10.0.0.9 - 10.0.0.1 #A - Alpha\n"
                                                "no range\n"
                                                "no range\n");
    std::vector<Problem> duplicates;
    for (const Problem &problem : report.problems)
        if (problem.message.starts_with("duplicate"))
            duplicates.push_back(problem);
    // Line 4 repeats line 1: the loader takes the CR off a line's end.
    EXPECT_EQ(duplicates,
        (std::vector<Problem> { { 4, FindingKind::Duplicate, "duplicate of line 1" },
            { 7, FindingKind::Duplicate, "duplicate of line 3" },
            { 9, FindingKind::Duplicate, "duplicate of line 2" },
            { 10, FindingKind::Duplicate, "duplicate of line 1" },
            { 11, FindingKind::Duplicate, "duplicate of line 8" },
            { 13, FindingKind::Duplicate, "duplicate of line 12" } }));
}

TEST(Check, CleanTextHasNoProblems)
{
    // The last line has no line end and must still be read as a row.
    const CheckReport report = checkAddressText("# header\r\n"
                                                "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                                                "2001:db8:: - 2001:db8::ffff #AT - Austria");
    EXPECT_EQ(report.problems, std::vector<Problem> {});
    // An empty text is no problem either.
    EXPECT_EQ(checkAddressText("").problems, std::vector<Problem> {});
}

} // namespace

namespace {

// Over 4 MiB, so that several parts are read at once, with all three kinds of line end, and
// findings that span the parts: a name first seen in one part and again in another, a
// duplicate and an overlap of a line far before them.
TEST(Check, ALargeTextReadInPartsGivesWhatEachLineShows)
{
    const std::vector<std::string> ends { "\r\n", "\n", "\r" };
    std::string text;
    std::vector<Problem> expected;
    std::size_t line = 0;
    const auto row = [](int i, std::string_view country) {
        const std::string net
            = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        return net + ".0 - " + net + ".255 #" + std::string(country.substr(0, 2)) + " - "
            + std::string(country);
    };
    for (int i = 0; i < 65000; ++i) {
        const std::string &end = ends[static_cast<std::size_t>(i) % ends.size()];
        ++line;
        if (i % 9973 == 5) {
            text += "1.2.3" + end;
            expected.push_back({ line, FindingKind::Skipped,
                "no \" - \" after the first address; skipped by the viewer" });
            if (i != 5)
                expected.push_back({ line, FindingKind::Duplicate, "duplicate of line 6" });
        } else if (i == 30000 || i == 60001) {
            text += row(i, "Atlantis") + end;
            if (i == 30000)
                expected.push_back({ line, FindingKind::NoButton,
                    "no button carries the country \"Atlantis\" (2 rows from this line on)", 2 });
        } else {
            text += row(i, "Germany") + end;
        }
    }
    text += row(1, "Germany") + "\r\n" + "10.0.0.7 - 10.0.0.9 #AT - Austria\n";
    expected.push_back({ line + 1, FindingKind::Duplicate, "duplicate of line 2" });
    expected.push_back({ line + 2, FindingKind::Overlap, "overlaps line 1 (Germany)" });
    ASSERT_GT(text.size(), std::size_t { 2 } << 20);
    const CheckReport report = checkAddressText("\xEF\xBB\xBF" + text);
    EXPECT_EQ(report.problems, expected);
    EXPECT_EQ(report.lines, line + 2);
    EXPECT_EQ(report.rows, line + 2 - 7);
}

} // namespace

namespace {

// A line of megabytes is one finding, a field of it cut in the message that quotes it, and the
// lines after it are still read in their own parts.
TEST(Check, AHugeLineIsOneFindingWithItsFieldCut)
{
    const std::string huge = "1" + std::string(5 << 20, 'x');
    const std::string shown = "\"1" + std::string(99, 'x') + "...\"";
    const CheckReport report = checkAddressText("10.0.0.0 - 10.0.0.9 #DE - Germany\n" + huge
        + "\r\n10.0.0.5 - 10.0.0.6 #AT - Austria\n" + huge + " - 2 #\xff\n" + huge
        + " - 10.0.0.1 #DE - Germany");
    EXPECT_EQ(report.problems,
        (std::vector<Problem> {
            { 2, FindingKind::Skipped,
                "no \" - \" after the first address; skipped by the viewer" },
            { 3, FindingKind::Overlap, "overlaps line 1 (Germany)" },
            { 4, FindingKind::Skipped,
                "no \" - \" after the location label; skipped by the viewer" },
            { 5, FindingKind::BadAddress,
                "first address " + shown + " is too long for an IP address" },
        }));
    EXPECT_EQ(report.lines, 5u);
}

} // namespace

namespace {

struct NoteRowsCase
{
    const char *name;
    bool eachRow;
    std::size_t partBytes;
};

void PrintTo(const NoteRowsCase &c, std::ostream *out)
{
    *out << c.name;
}

class GroupedNotes : public testing::TestWithParam<NoteRowsCase>
{
};

std::string withCommas(std::size_t number)
{
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// Against a plain reading, line by line, of a table whose rows have their own networks: each
// pseudo-code label and each name no button carries is one note at its first row, with its
// count, whichever part of the text its rows are read in; each row follows on request.
TEST_P(GroupedNotes, AreOneAPseudoCodeOrNameWithEachRowOnRequest)
{
    const std::array<const char *, 5> labels { "DE", "EU", "AP", "ZZ", "FR" };
    const std::array<const char *, 4> names { "Germany", "Atlantis", "France", "Lemuria " };
    const std::array<const char *, 3> ends { "\r\n", "\n", "\r" };
    std::mt19937 random(7);
    std::string text;
    struct Row
    {
        std::size_t line;
        std::string label, name;
    };
    std::vector<Row> rows;
    for (std::size_t line = 1; line <= 4000; ++line) {
        const char *end = ends[random() % ends.size()];
        if (random() % 10 == 0) {
            text += std::string("# comment") + end;
            continue;
        }
        const std::string label = labels[random() % labels.size()];
        // Some names only late, so that their first row lies in a later part.
        const std::string name = names[line > 3000 ? 3 : random() % 3];
        const std::string net
            = "10." + std::to_string(line / 256) + "." + std::to_string(line % 256);
        text += net + ".0 - " + net + ".255 #" + label + " - " + name + end;
        rows.push_back({ line, label, name });
    }
    const auto pseudo = [](const std::string &label) { return label != "DE" && label != "FR"; };
    const auto unlisted
        = [](const std::string &name) { return name != "Germany" && name != "France"; };
    std::map<std::string, std::size_t> count;
    for (const Row &row : rows) {
        ++count["label " + row.label];
        ++count["name " + row.name];
    }
    std::set<std::string> seen;
    std::vector<Problem> expected;
    std::map<std::string, std::size_t> firstLine;
    for (const Row &row : rows) {
        const std::string label = "\"" + row.label + "\"";
        const std::string name = "\"" + row.name + "\"";
        const std::size_t labelRows = count["label " + row.label];
        const std::size_t nameRows = count["name " + row.name];
        if (pseudo(row.label) && seen.insert("label " + row.label).second) {
            firstLine["label " + row.label] = row.line;
            expected.push_back({ row.line, FindingKind::PseudoCode,
                withCommas(labelRows) + " rows have the pseudo-code label " + label
                    + " (not a country)",
                labelRows });
        }
        if (unlisted(row.name) && seen.insert("name " + row.name).second) {
            firstLine["name " + row.name] = row.line;
            expected.push_back({ row.line, FindingKind::NoButton,
                "no button carries the country " + name + " (" + withCommas(nameRows)
                    + " rows from this line on)",
                nameRows });
        }
        if (!GetParam().eachRow)
            continue;
        if (pseudo(row.label))
            expected.push_back({ row.line, FindingKind::PseudoCode,
                "location label " + label + " is a pseudo-code, not a country", 1,
                firstLine["label " + row.label] });
        if (unlisted(row.name))
            expected.push_back({ row.line, FindingKind::NoButton,
                "no button carries the country " + name, 1, firstLine["name " + row.name] });
    }
    const CheckReport report = checkAddressText(text, GetParam().partBytes, GetParam().eachRow);
    ASSERT_EQ(report.problems.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(report.problems[i], expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Notes, GroupedNotes,
    testing::Values(NoteRowsCase { "notes", false, checkPartBytes },
        NoteRowsCase { "each_row", true, checkPartBytes },
        NoteRowsCase { "notes_in_parts", false, 1000 },
        NoteRowsCase { "each_row_in_parts", true, 1000 }),
    testing::PrintToStringParamName());

} // namespace
