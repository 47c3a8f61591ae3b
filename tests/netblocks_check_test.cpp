#include "address_file.h"
#include "check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
            { 6, Skipped, "no \" - \" after the location label \"DE\"; skipped by the viewer" },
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
            { 14, PseudoCode, "location label \"EU\" is a pseudo-code, not a country" },
            { 14, NoButton, "no button carries the country \"Europe\" (2 rows from this line on)" },
            { 15, PseudoCode, "location label \"ZZ\" is a pseudo-code, not a country" },
        }));
    EXPECT_EQ(report.lines, 16u);
    EXPECT_EQ(report.rows, 11u);
}

struct SeparatorCase
{
    const char *line;
    const char *message; // before "; skipped by the viewer"
};

class MissingSeparator : public testing::TestWithParam<SeparatorCase>
{
};

// The loader's own reading of each line is the oracle for whether it is skipped at all.
TEST_P(MissingSeparator, SaysWhichSeparatorIsMissingWhere)
{
    const CheckReport report = checkAddressText(GetParam().line);
    ASSERT_EQ(report.problems.size(), 1u) << GetParam().line;
    EXPECT_EQ(report.problems.front().kind, FindingKind::Skipped);
    EXPECT_EQ(report.problems.front().message,
        std::string(GetParam().message) + "; skipped by the viewer");
    RangeTable table;
    EXPECT_EQ(loadAddressText(table, GetParam().line).size(), 1u);
    EXPECT_EQ(table.rowCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, MissingSeparator,
    testing::Values(
        SeparatorCase { "1.0.0.0-1.0.0.1 #DE - Germany",
            "no \" - \" after the first address: \"1.0.0.0-1.0.0.1\" needs a space on each side "
            "of \"-\"" },
        SeparatorCase {
            "1.0.0.0 1.0.0.1 #DE - Germany", "no \" - \" after the first address \"1.0.0.0\"" },
        SeparatorCase { "1.2.3", "no \" - \" after the first address \"1.2.3\"" },
        SeparatorCase { "1.0.0.0-1.0.0.1 DE Germany",
            "no \" - \" after the first address: \"1.0.0.0-1.0.0.1\" needs a space on each side "
            "of \"-\"" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1#DE - Germany",
            "no \" #\" after the second address: \"1.0.0.1#DE\" needs a space before \"#\"" },
        SeparatorCase {
            "1.0.0.0 - 1.0.0.1 DE - Germany", "no \" #\" after the second address \"1.0.0.1\"" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1 #DE-Germany",
            "no \" - \" after the location label: \"DE-Germany\" needs a space on each side of "
            "\"-\"" },
        SeparatorCase {
            "1.0.0.0 - 1.0.0.1 #GW Guinea-Bissau", "no \" - \" after the location label \"GW\"" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1 #", "no \" - \" after the location label \"\"" },
        SeparatorCase {
            "1.0.0.0 - 1.0.0.\x1b[2J #DE", "no \" - \" after the location label \"DE\"" },
        SeparatorCase { "1.0.0.0 - 1.0.0.1\x1b[2J#DE - Germany",
            "no \" #\" after the second address: \"1.0.0.1\\x1B[2J#DE\" needs a space before "
            "\"#\"" }));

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
    const CheckReport report = checkAddressText("# header\r\n"
                                                "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                                                "2001:db8:: - 2001:db8::ffff #AT - Austria");
    EXPECT_EQ(report.problems, std::vector<Problem> {});
    EXPECT_EQ(checkAddressText("").problems, std::vector<Problem> {});
}

} // namespace
