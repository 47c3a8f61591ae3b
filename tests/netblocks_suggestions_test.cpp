/*
 * Tests how a mistyped country is matched to the names and labels of a table. editDistance is
 * compared on random short words with plainDistance, which fills the whole table of distances, and
 * is then run on words far too long for that. similarCountries gets typed words against tables
 * loaded from text, and the expected lists fix the order of the suggestions as well as their
 * content.
 */
#include "address_file.h"
#include "country_suggestions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

// Found by gtest through the type's own namespace.
void PrintTo(const CountrySuggestion &s, std::ostream *out)
{
    *out << s.name << " (" << s.label << ")";
}

namespace {

// The whole table of optimal string alignment distances, case folded first: the textbook form.
std::size_t plainDistance(std::string a, std::string b)
{
    for (std::string *s : { &a, &b })
        std::transform(s->begin(), s->end(), s->begin(),
            [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    // d[i][j] is the distance between the first i characters of a and the first j of b; the extra
    // row and column stand for the empty prefixes.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({ d[i - 1][j] + 1, d[i][j - 1] + 1,
                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1) });
            // Swapped neighbours cost one edit: for "ab" and "ba" the step above gives d[2][2] =
            // 2, and d[0][0] + 1 lowers it to 1. The guards on i and j keep the indices from going
            // below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

TEST(EditDistance, AgreesWithThePlainTableWithinTheLimit)
{
    std::mt19937 random(7);
    // So few letters, in both cases, make matches, swaps and case folding frequent in words of at
    // most eight characters.
    const std::string alphabet = "abAB c";
    const auto word = [&] {
        std::string text(random() % 9, ' ');
        for (char &c : text)
            c = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string a = word();
        const std::string b = word();
        const std::size_t limit = random() % 4;
        const std::size_t plain = plainDistance(a, b);
        // Past the limit the exact distance is not reported: 5 with a limit of 2 must come back as
        // 3.
        EXPECT_EQ(editDistance(a, b, limit), std::min(plain, limit + 1))
            << '"' << a << "\" \"" << b << "\" " << limit;
    }
}

TEST(EditDistance, LongWordsAreComparedWithinTheBand)
{
    std::string a(1 << 20, 'x');
    std::string b = a;
    b[1000] = 'y';
    std::swap(b[5000], b[5001]);
    b[5000] = 'z';
    // Two replacements, 'y' at 1000 and 'z' at 5000, lie exactly at the limit. A full table for
    // these words would need about 2^40 cells.
    EXPECT_EQ(editDistance(a, b, 2), 2u);
    b.push_back('q');
    EXPECT_EQ(editDistance(a, b, 2), 3u);
    EXPECT_EQ(editDistance(a, b + "qq", 2), 3u);
}

struct SuggestionCase
{
    const char *typed;
    std::vector<CountrySuggestion> expected;
};

void PrintTo(const SuggestionCase &c, std::ostream *out)
{
    *out << '"' << c.typed << '"';
}

class Suggestions : public testing::TestWithParam<SuggestionCase>
{
};

TEST_P(Suggestions, NamesAndLabelsCloseToTheCountry)
{
    RangeTable table;
    loadAddressText(table,
        "10.0.0.0 - 10.0.0.9 #DE - Germany\r\n"
        "10.0.1.0 - 10.0.1.9 #EU - Germany\r\n"
        "10.0.2.0 - 10.0.2.9 #DE - Germany\r\n"
        "10.0.3.0 - 10.0.3.9 #NE - Niger\r\n"
        "10.0.4.0 - 10.0.4.9 #NG - Nigeria\r\n"
        "10.0.5.0 - 10.0.5.9 #BA - Bosnia and Herzegovina\r\n"
        "10.0.6.0 - 10.0.6.9 #AT - \xC3\x96sterreich\r\n"
        "10.0.7.0 - 10.0.7.9 #US - United States\r\n"
        "10.0.8.0 - 10.0.8.9 #GB - United Kingdom\r\n");
    EXPECT_EQ(similarCountries(table, GetParam().typed), GetParam().expected);
}

// "germany" gives one suggestion with the label of its first row, while "eu" reaches the same name
// by its other label. "nigera" is one edit from both Niger and Nigeria, so both come back in table
// order.
INSTANTIATE_TEST_SUITE_P(Table, Suggestions,
    testing::Values(SuggestionCase { "germany", { { "Germany", "DE" } } },
        SuggestionCase { "GERMANY", { { "Germany", "DE" } } },
        SuggestionCase { "de", { { "Germany", "DE" } } },
        SuggestionCase { "eu", { { "Germany", "EU" } } },
        SuggestionCase { "Germny", { { "Germany", "DE" } } },
        SuggestionCase { "Gremany", { { "Germany", "DE" } } },
        SuggestionCase { "nigera", { { "Niger", "NE" }, { "Nigeria", "NG" } } },
        SuggestionCase { "Nigeira", { { "Nigeria", "NG" } } },
        SuggestionCase { "Nigr", { { "Niger", "NE" } } },
        SuggestionCase { "ng", { { "Nigeria", "NG" } } },
        SuggestionCase { "Bosnia", { { "Bosnia and Herzegovina", "BA" } } },
        SuggestionCase { "united", { { "United States", "US" }, { "United Kingdom", "GB" } } },
        SuggestionCase { "\xC3\x96sterreih", { { "\xC3\x96sterreich", "AT" } } },
        SuggestionCase { "Narnia", {} }, SuggestionCase { "xy", {} }, SuggestionCase { "", {} },
        SuggestionCase { "Unite", {} }));

TEST(Suggestions, AtMostAFewAndNeverFromAHugeName)
{
    RangeTable table;
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "10.0.0." + std::to_string(i) + " - 10.0.0." + std::to_string(i) + " #X"
            + std::to_string(i) + " - Land" + std::to_string(i) + "\r\n";
    const std::string huge(100'000, 'a');
    text += "10.1.0.0 - 10.1.0.0 #H - " + huge + "\r\n";
    loadAddressText(table, text);
    EXPECT_EQ(similarCountries(table, "Land").size(), mostSuggestions);
    // One edit separates each of these words from the huge name, so only its length can keep it
    // out of the suggestions.
    EXPECT_EQ(similarCountries(table, huge + "b"), std::vector<CountrySuggestion> {});
    EXPECT_EQ(similarCountries(table, huge.substr(1)), std::vector<CountrySuggestion> {});
}

} // namespace
