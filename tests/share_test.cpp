#include "share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ShareCase
{
    std::string text;
    double percent;
};

TEST(Shares, AreNumbersFromNoneToAllWithOrWithoutTheirSign)
{
    for (const ShareCase &c :
        std::vector<ShareCase> { { "10", 10 }, { "10%", 10 }, { "10 %", 10 }, { "10\t%", 10 },
            { " 10 ", 10 }, { "0.5%", 0.5 }, { ".5", 0.5 }, { "5.", 5 }, { "0", 0 }, { "0%", 0 },
            { "100", 100 }, { "100%", 100 }, { "1e1%", 10 }, { "007", 7 }, { "100.0", 100 } }) {
        const Result<double> percent = percentOf(c.text);
        ASSERT_TRUE(percent.ok()) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(*percent, c.percent) << c.text;
    }
}

// strtod takes most of these, or their start; a guard must take none of them for a limit.
TEST(Shares, RefuseWhatIsNoNumberFromNoneToAll)
{
    for (const std::string &text :
        std::vector<std::string> { "", "%", " ", "ten", "nan", "nan%", "inf", "infinity", "-inf",
            "1e999", "-1", "-0", "+10", "100.001", "200", "101%", "0x10", "10%%", "%10", "10x",
            "10 5", "10,5", "1e", ".", "10\n", std::string("10\0", 3) }) {
        const Result<double> percent = percentOf(text);
        ASSERT_FALSE(percent.ok()) << '"' << text << '"';
        EXPECT_EQ(percent.failure().place.word, text);
        EXPECT_EQ(percent.failure().reason, "is not a share from 0% to 100%, such as 10%");
    }
}

} // namespace
