/*
 * Compares the country catalogue and its caption lookup with values written out by hand. Sample
 * entries are read by index and checked for caption, group and grid position, and codes are looked
 * up in mixed case. The caption set is then tried with each caption and with small changes to it,
 * because only an exact match may count.
 */
#include "country_catalogue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The catalogue's own static_asserts hold that it has sixty entries in Index order, with unique
// captions and codes.
TEST(CountryCatalogue, HasNoCaptionPastTheLastIndex)
{
    // Valid indexes run from 0 to 59, so 60 is the first that must throw.
    EXPECT_THROW(CountryCatalogue::caption(60), std::out_of_range);
}

struct Placement
{
    std::size_t index;
    const char *caption;
    CountryGroup group;
    int left, top;
};

class Placements : public testing::TestWithParam<Placement>
{
};

TEST_P(Placements, MatchTheDrawnGrid)
{
    const Placement &p = GetParam();
    const CountryEntry &entry = CountryCatalogue::entries()[p.index];
    EXPECT_EQ(entry.caption, p.caption);
    // Both ways to a caption, through the entry and directly by index, must give the same text.
    EXPECT_EQ(CountryCatalogue::caption(p.index), p.caption);
    EXPECT_EQ(entry.group, p.group);
    EXPECT_EQ(entry.left, p.left);
    EXPECT_EQ(entry.top, p.top);
}

// Positions are counted within a group: Virgin Islands in America and Indonesia in Asia both stand
// at 120, 3600.
INSTANTIATE_TEST_SUITE_P(Grid, Placements,
    testing::Values(Placement { 1, "United States", CountryGroup::America, 120, 240 },
        Placement { 59, "Virgin Islands", CountryGroup::America, 120, 3600 },
        Placement { 55, "Guatemala", CountryGroup::America, 1680, 3120 },
        Placement { 38, "Indonesia", CountryGroup::Asia, 120, 3600 },
        Placement { 50, "Iran", CountryGroup::Asia, 1680, 3120 },
        Placement { 0, "Austria", CountryGroup::Europe, 1680, 720 },
        Placement { 56, "Romania", CountryGroup::Europe, 6360, 2160 },
        Placement { 43, "Serbia Montenegro", CountryGroup::Europe, 3240, 2160 },
        Placement { 57, "Mauritius", CountryGroup::Africa, 120, 720 },
        Placement { 58, "Fiji", CountryGroup::Australia, 120, 1200 }));

TEST(CountryCatalogue, FindsEntriesByCodeInAnyCase)
{
    // Fatal on failure, because the next line follows the pointer.
    ASSERT_NE(CountryCatalogue::findByCode("KR"), nullptr);
    EXPECT_EQ(CountryCatalogue::findByCode("KR")->caption, "Korea");
    EXPECT_EQ(CountryCatalogue::findByCode("vi")->caption, "Virgin Islands");
    EXPECT_EQ(CountryCatalogue::findByCode("Cs")->caption, "Serbia Montenegro");
    EXPECT_EQ(CountryCatalogue::findByCode("GB")->caption, "United Kingdom");
    EXPECT_EQ(CountryCatalogue::findByCode("BG"), nullptr);
    EXPECT_EQ(CountryCatalogue::findByCode("??"), nullptr);
    EXPECT_EQ(CountryCatalogue::findByCode(""), nullptr);
}

TEST(CaptionSet, KnowsEveryCaptionAndOnlyThemExactly)
{
    const CaptionSet set;
    for (const CountryEntry &entry : CountryCatalogue::entries()) {
        const std::string caption(entry.caption);
        EXPECT_TRUE(set.contains(caption)) << caption;
        EXPECT_FALSE(set.contains(caption + " ")) << caption;
        EXPECT_FALSE(set.contains(" " + caption)) << caption;
        EXPECT_FALSE(set.contains(caption.substr(0, caption.size() - 1))) << caption;
        std::string lower = caption;
        // Works because captions begin with a capital ASCII letter: "Iran" becomes "iran".
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        EXPECT_FALSE(set.contains(lower)) << caption;
    }
    EXPECT_FALSE(set.contains(""));
    EXPECT_FALSE(set.contains("Bosnia - Herzegovina"));
    // The explicit length keeps the zero byte in the view. Without it the view would end at
    // "Iran", which is a caption.
    EXPECT_FALSE(set.contains(std::string_view("Iran\0", 5)));
}

} // namespace
