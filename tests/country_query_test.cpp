/*
 * Checks two queries on a range table: the text that lists one country's ranges, and the rows
 * whose country has no caption in the catalogue. The named cases load their table from text, so
 * they depend on the loader's parsing as well. The last test appends random rows directly and
 * compares the second query with a plain scan of all captions.
 */
#include "address_file.h"
#include "country_catalogue.h"
#include "country_query.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

RangeTable tableOf(std::string text)
{
    RangeTable table;
    loadAddressText(table, std::move(text));
    return table;
}

// One table as file text, the caption asked for, and the whole text expected back, line ends
// included.
struct QueryCase
{
    const char *name;
    std::string file;
    std::string caption;
    std::string text;
};

void PrintTo(const QueryCase &c, std::ostream *out)
{
    *out << c.name;
}

class CountryQuery : public testing::TestWithParam<QueryCase>
{
};

TEST_P(CountryQuery, ListsTheMatchingRangesInFileOrder)
{
    const RangeTable table = tableOf(GetParam().file);
    EXPECT_EQ(countryRangesText(table, GetParam().caption), GetParam().text);
}

// A line of the answer is the range as it stood in the file, the label without its #, and CR LF,
// even where the input row had no line end. The country must match to the byte, and it runs on
// past a further dash: "Korea - North" is one name and no match for "Korea".
INSTANTIATE_TEST_SUITE_P(Cases, CountryQuery,
    testing::Values(
        QueryCase { "road_of_one_query", "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n",
            "Germany", "198.51.100.0 - 198.51.100.255 Alpha\r\n" },
        QueryCase {
            "no_match_gives_empty_text", "192.0.2.0 - 192.0.2.9 #A - France\r\n", "Germany", "" },
        QueryCase { "empty_table_gives_empty_text", "", "Germany", "" },
        QueryCase { "only_matches_in_file_order",
            "192.0.2.0 - 192.0.2.9 #A - Japan\r\n203.0.113.0 - 203.0.113.9 #B - China\r\n"
            "198.51.100.0 - 198.51.100.9 #C - Japan\r\n",
            "Japan", "192.0.2.0 - 192.0.2.9 A\r\n198.51.100.0 - 198.51.100.9 C\r\n" },
        QueryCase { "identical_rows_give_identical_lines",
            "192.0.2.0 - 192.0.2.9 #A - Japan\r\n192.0.2.0 - 192.0.2.9 #A - Japan\r\n", "Japan",
            "192.0.2.0 - 192.0.2.9 A\r\n192.0.2.0 - 192.0.2.9 A\r\n" },
        QueryCase { "empty_label_leaves_a_space_before_the_line_end",
            "192.0.2.0 - 192.0.2.9 # - Iran", "Iran", "192.0.2.0 - 192.0.2.9 \r\n" },
        QueryCase {
            "other_case_does_not_match", "192.0.2.0 - 192.0.2.9 #A - germany", "Germany", "" },
        QueryCase {
            "trailing_space_does_not_match", "192.0.2.0 - 192.0.2.9 #A - Germany ", "Germany", "" },
        QueryCase { "dash_in_the_name_never_matches", "192.0.2.0 - 192.0.2.9 #A - Korea - North",
            "Korea", "" },
        QueryCase { "bytes_are_copied_unchanged", "192.0.2.0 - 192.0.2.9\t #\xE9<b> - Spain",
            "Spain", "192.0.2.0 - 192.0.2.9\t \xE9<b>\r\n" }),
    testing::PrintToStringParamName());

// The names are those of the unlisted rows, in row order and with repeats.
struct CheckCase
{
    const char *name;
    std::string file;
    std::vector<std::string> names;
};

void PrintTo(const CheckCase &c, std::ostream *out)
{
    *out << c.name;
}

class UnlistedCheck : public testing::TestWithParam<CheckCase>
{
};

TEST_P(UnlistedCheck, FindsEveryRowWithoutAButton)
{
    const RangeTable table = tableOf(GetParam().file);
    std::vector<std::string> names;
    // The query gives row numbers; they are turned into country names so that a failure can be
    // read.
    for (const std::size_t row : unlistedCountryRows(table))
        names.emplace_back(table.location1(row));
    EXPECT_EQ(names, GetParam().names);
}

// Repeated names are not merged. In the first case rows 0, 2 and 4 are Bulgaria and row 3 is Peru,
// so the answer is Bulgaria twice, Peru, then Bulgaria again.
INSTANTIATE_TEST_SUITE_P(Cases, UnlistedCheck,
    testing::Values(
        CheckCase { "name_in_three_rows_is_listed_three_times",
            "1 - 2 #a - Bulgaria\r\n1 - 2 #b - Japan\r\n1 - 2 #c - Bulgaria\r\n1 - 2 #d - Peru\r\n"
            "1 - 2 #e - Bulgaria\r\n",
            { "Bulgaria", "Bulgaria", "Peru", "Bulgaria" } },
        CheckCase { "empty_name_is_listed", "1 - 2 #a - \r\n", { "" } },
        CheckCase { "case_and_trailing_space_make_a_name_unlisted",
            "1 - 2 #a - japan\r\n1 - 2 #a - Japan \r\n1 - 2 #a - Japan\r\n",
            { "japan", "Japan " } },
        CheckCase { "name_with_a_dash_is_unlisted", "1 - 2 #a - Bosnia - Herzegovina",
            { "Bosnia - Herzegovina" } },
        CheckCase { "all_names_listed_change_nothing",
            "1 - 2 #a - Fiji\r\n1 - 2 #b - Russian Federation\r\n", {} },
        CheckCase { "empty_table_changes_nothing", "", {} }),
    testing::PrintToStringParamName());

// The check in its plainest form: every row against every caption.
std::vector<std::size_t> unlistedByFullScan(const RangeTable &table)
{
    // Serves as the reference for unlistedCountryRows: slow, but with no shortcut that could be
    // wrong. Rows are collected in ascending order, as the comparison needs.
    std::vector<std::size_t> rows;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        bool found = false;
        for (std::size_t j = 0; j < CountryCatalogue::entryCount(); ++j)
            found = found || table.location1(row) == CountryCatalogue::caption(j);
        if (!found)
            rows.push_back(row);
    }
    return rows;
}

TEST(UnlistedCheck, AgreesWithTheFullScanOnNearMisses)
{
    // Captions and their small variations: the lookup's shortcuts must not change an answer.
    std::mt19937 random(20261222);
    RangeTable table;
    // The generator's seed is fixed, so a failure comes back with the same rows on the next run.
    for (int i = 0; i < 20'000; ++i) {
        std::string name(CountryCatalogue::caption(random() % CountryCatalogue::entryCount()));
        // Draws 3 and 4 fall to the default, so about two names in five stay exact captions and
        // the rest are mostly near misses.
        switch (random() % 5) {
        case 0:
            // The new letter can equal the old one, leaving a true caption. The expected rows must
            // therefore come from the scan and not from the kind of change made.
            name[random() % name.size()] = static_cast<char>('a' + random() % 26);
            break;
        case 1:
            // The new length is below the old one and can be 0, so empty names occur too.
            name.resize(random() % name.size());
            break;
        case 2:
            // Any byte can be added, including zero and those above 127.
            name.push_back(static_cast<char>(random() % 256));
            break;
        default:
            break;
        }
        // Appending the fields directly keeps bytes such as a line feed inside the name, where
        // file text would be split into lines.
        table.appendRow({ "192.0.2.1", "192.0.2.2", "L", name });
    }
    EXPECT_EQ(unlistedCountryRows(table), unlistedByFullScan(table));
}

} // namespace
