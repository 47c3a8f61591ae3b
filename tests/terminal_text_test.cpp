/*
 * Checks how raw bytes are turned into text that is fit to show: terminalText spells out control
 * bytes and malformed UTF-8, while wellFormedUtf8 spells out only the malformed bytes. Both suites
 * run tables of EscapeCase values through one comparison each. A last test covers quoting, cutting
 * and the writing of large numbers.
 */
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The texts are std::string, so they can hold NUL bytes. The name becomes part of the test's name,
// so it must be unique within its suite and use only letters, digits and underscores.
struct EscapeCase
{
    const char *name;
    std::string bytes;
    std::string shown;
};

// GoogleTest finds this through the argument's type, and PrintToStringParamName builds the test
// names from it.
void PrintTo(const EscapeCase &c, std::ostream *out)
{
    *out << c.name;
}

class TerminalText : public testing::TestWithParam<EscapeCase>
{
};

TEST_P(TerminalText, EscapesWhatATerminalWouldObey)
{
    EXPECT_EQ(terminalText(GetParam().bytes), GetParam().shown);
}

// Each escaped byte becomes \x and two uppercase digits. The C1 case splits its literal because
// "\x9B31" would be read as one long hex escape, and the NUL case needs the s suffix to keep what
// follows the NUL. ED A0 80 would be U+D800, a surrogate, and F4 90 80 80 would be U+110000, one
// past the last code point.
INSTANTIATE_TEST_SUITE_P(Bytes, TerminalText,
    testing::Values(EscapeCase { "empty", "", "" },
        EscapeCase {
            "printable_ascii_stays", "ip.txt:17: \"a - b #c\" ~", "ip.txt:17: \"a - b #c\" ~" },
        EscapeCase { "utf8_of_every_length_stays", "Gen\xC3\xA8ve \xE2\x80\xA6 \xF0\x9F\x87\xA9",
            "Gen\xC3\xA8ve \xE2\x80\xA6 \xF0\x9F\x87\xA9" },
        EscapeCase { "escape_sequence", "\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07" },
        EscapeCase { "line_ends_and_tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c" },
        EscapeCase { "nul_and_delete", "a\0b\x7F"s, "a\\x00b\\x7F" },
        EscapeCase { "c1_controls_in_utf8",
            "\xC2\x9B"
            "31m\xC2\x85",
            "\\xC2\\x9B31m\\xC2\\x85" },
        EscapeCase { "no_break_space_after_the_c1_range_stays", "\xC2\xA0", "\xC2\xA0" },
        EscapeCase { "lone_high_bytes", "C\xF4te \xFF\xFE", "C\\xF4te \\xFF\\xFE" },
        EscapeCase { "overlong_form", "\xC0\xAF", "\\xC0\\xAF" },
        EscapeCase { "surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80" },
        EscapeCase { "beyond_the_last_code_point", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80" },
        EscapeCase { "sequence_cut_at_the_end", "ok\xE2\x80", "ok\\xE2\\x80" },
        EscapeCase { "sequence_cut_by_ascii", "\xE2\x80x", "\\xE2\\x80x" }),
    testing::PrintToStringParamName());

class WellFormedUtf8 : public testing::TestWithParam<EscapeCase>
{
};

// Controls stay (a JSON writer escapes them itself); only what is not UTF-8 is spelled out.
TEST_P(WellFormedUtf8, SpellsOutOnlyWhatIsNotUtf8)
{
    EXPECT_EQ(wellFormedUtf8(GetParam().bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Bytes, WellFormedUtf8,
    testing::Values(EscapeCase { "empty", "", "" },
        EscapeCase { "utf8_and_controls_stay", "Gen\xC3\xA8ve\t\x1B\0"s, "Gen\xC3\xA8ve\t\x1B\0"s },
        EscapeCase { "lone_and_cut_bytes", "C\xF4te \xE2\x80", "C\\xF4te \\xE2\\x80" },
        EscapeCase { "surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80" }),
    testing::PrintToStringParamName());

TEST(MessageText, QuotesCutsAndGroups)
{
    EXPECT_EQ(quoted("a\nb"), "\"a\\x0Ab\"");
    // The limit applies only to longer text: six bytes are cut to three and marked with dots,
    // while exactly three stay whole.
    EXPECT_EQ(quoted("abcdef", 3), "\"abc...\"");
    EXPECT_EQ(quoted("abc", 3), "\"abc\"");
    EXPECT_EQ(groupedDigits(0), "0");
    EXPECT_EQ(groupedDigits(999), "999");
    EXPECT_EQ(groupedDigits(1000), "1,000");
    // 2^64 is the first value that 64 bits cannot hold, and the next line takes the largest
    // 128-bit one.
    EXPECT_EQ(groupedDigits(Uint128 { 1 } << 64), "18,446,744,073,709,551,616");
    EXPECT_EQ(decimalText(~Uint128 { 0 }), "340282366920938463463374607431768211455");
}

} // namespace
