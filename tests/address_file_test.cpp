#include "address_file.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<RangeRow> rowsOf(const RangeTable &table)
{
    std::vector<RangeRow> rows;
    for (std::size_t i = 0; i < table.rowCount(); ++i)
        rows.push_back(table.row(i));
    return rows;
}

struct Row
{
    std::string ip1, ip2, location2, location1;

    bool operator==(const Row &) const = default;
};

std::vector<Row> load(std::string text)
{
    RangeTable table;
    loadAddressText(table, std::move(text));
    std::vector<Row> rows;
    for (const RangeRow &r : rowsOf(table))
        rows.push_back({ std::string(r.ip1), std::string(r.ip2), std::string(r.location2),
            std::string(r.location1) });
    return rows;
}

void PrintTo(const Row &row, std::ostream *out)
{
    *out << '(' << row.ip1 << '|' << row.ip2 << '|' << row.location2 << '|' << row.location1 << ')';
}

struct LineCase
{
    const char *name;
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
        LineCase { "skipped_lines_leave_no_gap",
            "1 - a #b - c\r\nnot a range\r\n\r\n2 - d #e - f\r\n",
            { { "1", "a", "b", "c" }, { "2", "d", "e", "f" } } }),
    testing::PrintToStringParamName());

struct MalformedCase
{
    const char *name;
    std::string line;
    MissingSeparator missing;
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
    EXPECT_EQ(malformed, (std::vector<MalformedLine> { { 3, GetParam().missing } }));
    ASSERT_EQ(table.rowCount(), 2u);
    EXPECT_EQ(table.ip1(1), "2");
}

INSTANTIATE_TEST_SUITE_P(Lines, MalformedLines,
    testing::Values(
        MalformedCase { "bare_hyphen", "198.51.100.0-198.51.100.255", MissingSeparator::FirstDash },
        // The country's " - " is then the first one, and no " #" follows it.
        MalformedCase { "bare_hyphen_before_a_full_tail", "198.51.100.0-198.51.100.255 #A - Chile",
            MissingSeparator::Hash },
        MalformedCase { "only_an_address", "192.0.2.7", MissingSeparator::FirstDash },
        MalformedCase {
            "hash_without_space", "192.0.2.0 - 192.0.2.9#A - Chile", MissingSeparator::Hash },
        MalformedCase { "hash_only_before_the_first_dash", "192.0.2.0 #x - 192.0.2.9 A",
            MissingSeparator::Hash },
        MalformedCase { "no_dash_after_the_label", "192.0.2.0 - 192.0.2.9 #A-Chile",
            MissingSeparator::SecondDash }),
    testing::PrintToStringParamName());

TEST(MalformedLines, WarningNamesFileLineAndSeparator)
{
    EXPECT_EQ(warningText("ip.txt", { 17, MissingSeparator::Hash }),
        "ip.txt:17: no \" #\" after the second address; line skipped");
    EXPECT_EQ(warningText("ip.txt", { 1, MissingSeparator::FirstDash }),
        "ip.txt:1: no \" - \" after the first address; line skipped");
    EXPECT_EQ(warningText("ip.txt", { 2, MissingSeparator::SecondDash }),
        "ip.txt:2: no \" - \" after the location label; line skipped");
}

TEST(LineNumbers, CountEveryKindOfLineEnd)
{
    RangeTable table;
    const auto malformed = loadAddressText(table, "\r\n\r\r\n\n1\r\n");
    EXPECT_EQ(malformed, (std::vector<MalformedLine> { { 5, MissingSeparator::FirstDash } }));
}

TEST(RangeTable, AppendedRowsKeepTheirFieldsAndOrder)
{
    RangeTable table;
    EXPECT_EQ(table.rowCount(), 0u);
    table.appendRow({ "192.0.2.0", "192.0.2.255", "", "Japan" });
    table.appendRow({ "192.0.2.0", "192.0.2.255", "", "Japan" });
    table.appendRow({ "1", " - #", "x - y", "" });
    ASSERT_EQ(table.rowCount(), 3u);
    EXPECT_EQ(table.location2(0), "");
    EXPECT_EQ(table.location1(1), "Japan");
    EXPECT_EQ(table.ip2(2), " - #");
    EXPECT_EQ(table.location2(2), "x - y");
    EXPECT_EQ(table.location1(2), "");
}

TEST(RangeTable, LongLinesKeepTheirFieldsInTheRoomierForm)
{
    // Lines too long for the compact form are rare (4 GiB); a low limit shows both forms mixed.
    RangeTable table(16);
    loadAddressText(
        table, "1 - 2 #a - b\r\n192.0.2.0 - 192.0.2.255 #Alpha - Germany\r\n3 - 4 #c - d");
    table.appendRow({ "198.51.100.0", "198.51.100.255", "Beta", "Austria" });
    table.appendRow({ "5", "6", "e", "f" });
    ASSERT_EQ(table.rowCount(), 5u);
    EXPECT_EQ(table.row(0).location1, "b");
    EXPECT_EQ(table.row(1).ip2, "192.0.2.255");
    EXPECT_EQ(table.row(1).location1, "Germany");
    EXPECT_EQ(table.row(2).location2, "c");
    EXPECT_EQ(table.row(3).ip1, "198.51.100.0");
    EXPECT_EQ(table.row(3).location2, "Beta");
    EXPECT_EQ(table.row(4).location1, "f");
}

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
    RangeTable table;
    const LoadResult result = loadAddressFile(table, path);
    ASSERT_FALSE(result.failure);
    ASSERT_EQ(table.rowCount(), lines);
    EXPECT_EQ(table.location2(32'767), "L32767");
    EXPECT_EQ(table.location2(lines - 1), std::string("L").append(std::to_string(lines - 1)));
    EXPECT_EQ(table.ip1(lines - 1), "198.51.100." + std::to_string((lines - 1) % 256));
}

TEST(LoadAddressFile, EmptyFileGivesNoRows)
{
    TempDir dir;
    RangeTable table;
    const LoadResult result = loadAddressFile(table, dir.write("ip.txt", ""));
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(table.rowCount(), 0u);
}

struct FailureCase
{
    const char *name;
    void (*prepare)(const std::filesystem::path &path);
    const char *reason;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class UnreadableFiles : public testing::TestWithParam<FailureCase>
{
};

TEST_P(UnreadableFiles, FailWithThePathAndTheSystemsText)
{
    TempDir dir;
    const auto path = addressFilePath(dir.path());
    GetParam().prepare(path);
    RangeTable table;
    const LoadResult result = loadAddressFile(table, path);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->path, path.string());
    EXPECT_EQ(result.failure->reason, GetParam().reason);
    EXPECT_EQ(result.failure->message(),
        "The address file " + path.string() + " cannot be read: " + GetParam().reason + ".");
    EXPECT_EQ(table.rowCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFiles,
    testing::Values(FailureCase { "missing", [](const std::filesystem::path &) {},
                        "No such file or directory" },
        FailureCase { "directory",
            [](const std::filesystem::path &p) { std::filesystem::create_directory(p); },
            "Is a directory" },
        FailureCase { "dangling_link",
            [](const std::filesystem::path &p) {
                std::filesystem::create_symlink(p.parent_path() / "gone.txt", p);
            },
            "No such file or directory" }),
    testing::PrintToStringParamName());

TEST(AddressFilePath, IsIpTxtInTheProgramsDirectory)
{
    EXPECT_EQ(addressFilePath("/opt/plexora"), std::filesystem::path("/opt/plexora/ip.txt"));
    EXPECT_EQ(addressFilePath("/"), std::filesystem::path("/ip.txt"));
}

} // namespace

namespace {

// Root reads every file, so as root the check runs in a child that has become "nobody".
TEST(LoadAddressFile, UnreadableFileFailsWithPermissionDenied)
{
    TempDir dir;
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    const auto path = dir.write("ip.txt", "1 - 2 #3 - 4\r\n");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    const auto expectDenied = [&path] {
        RangeTable table;
        const LoadResult result = loadAddressFile(table, path);
        return result.failure && result.failure->reason == "Permission denied"
            && table.rowCount() == 0;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(expectDenied());
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
        _exit(dropped ? (expectDenied() ? 0 : 1) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: the load did not fail as it should; 2: cannot become nobody";
}

} // namespace
