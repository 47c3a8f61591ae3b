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

namespace {

// The names of Tor's table as iptxt import gives them, with its stray rows labelled UK.
RangeTable torLikeTable()
{
    RangeTable table;
    loadAddressText(table,
        "10.0.0.0 - 10.0.0.9 #KR - Korea\r\n"
        "10.0.1.0 - 10.0.1.9 #KP - North Korea\r\n"
        "10.0.2.0 - 10.0.2.9 #RU - Russian Federation\r\n"
        "10.0.3.0 - 10.0.3.9 #NL - Netherlands\r\n"
        "10.0.4.0 - 10.0.4.9 #PL - Poland\r\n"
        "10.0.5.0 - 10.0.5.9 #UK - UK\r\n"
        "10.0.6.0 - 10.0.6.9 #GB - United Kingdom\r\n"
        "10.0.7.0 - 10.0.7.9 #US - United States\r\n"
        "10.0.8.0 - 10.0.8.9 #CZ - Czech Republic\r\n"
        "10.0.9.0 - 10.0.9.9 #MK - North Macedonia\r\n"
        "10.0.10.0 - 10.0.10.9 #TR - Turkey\r\n"
        "10.0.11.0 - 10.0.11.9 #CI - C\xC3\xB4te d'Ivoire\r\n"
        "10.0.12.0 - 10.0.12.9 #UK - UK\r\n"
        "10.0.13.0 - 10.0.13.9 #RU - Russian Federation\r\n"
        "10.0.14.0 - 10.0.14.9 #RU - Russia\r\n");
    return table;
}

// Debian's iso-codes, which the package depends on: the names ISO itself gives are the
// reference, not a list written here.
const CountryAliases &isoAliases()
{
    static const CountryAliases aliases(readIsoCountries(isoCodesPath));
    return aliases;
}

struct MatchCase
{
    const char *typed;
    CountryMatch::Kind kind;
    const char *query;
    const char *code;
    std::optional<CountrySuggestion> country;
    std::size_t rows;
    bool elsewhere;
};

void PrintTo(const MatchCase &c, std::ostream *out)
{
    *out << '"' << c.typed << '"';
}

class Matches : public testing::TestWithParam<MatchCase>
{
};

TEST_P(Matches, ExactlyThenByAliasThenNot)
{
    const MatchCase &c = GetParam();
    const CountryMatch match = matchCountry(torLikeTable(), c.typed, isoAliases());
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.query, c.query);
    EXPECT_EQ(match.code, c.code);
    EXPECT_EQ(match.country, c.country);
    EXPECT_EQ(match.rows, c.rows);
    EXPECT_EQ(match.elsewhere, c.elsewhere);
}

using enum CountryMatch::Kind;

INSTANTIATE_TEST_SUITE_P(Table, Matches,
    testing::Values(
        // As typed, by name or by label, whatever ISO says of it.
        MatchCase { "Korea", Exact, "Korea", "", std::nullopt, 1, false },
        MatchCase { "KR", Exact, "KR", "", std::nullopt, 1, false },
        MatchCase { "North Korea", Exact, "North Korea", "KP", std::nullopt, 1, false },
        MatchCase { "Russia", Exact, "Russia", "RU", std::nullopt, 1, false },
        // A loose name that matches rows of another code is told of it.
        MatchCase {
            "UK", Exact, "UK", "GB", CountrySuggestion { "United Kingdom", "GB" }, 2, true },
        // By ISO's name, official name, common name and alpha-3 code, in any case, then by
        // the English names ISO lacks; the rows are those labelled with the code, called by
        // the name most of them carry.
        MatchCase {
            "South Korea", Alias, "KR", "KR", CountrySuggestion { "Korea", "KR" }, 1, false },
        MatchCase {
            "south KOREA", Alias, "KR", "KR", CountrySuggestion { "Korea", "KR" }, 1, false },
        MatchCase { "Korea, Republic of", Alias, "KR", "KR", CountrySuggestion { "Korea", "KR" }, 1,
            false },
        MatchCase {
            "Holland", Alias, "NL", "NL", CountrySuggestion { "Netherlands", "NL" }, 1, false },
        MatchCase { "Russian", None, "", "", std::nullopt, 0, false },
        MatchCase {
            "RUS", Alias, "RU", "RU", CountrySuggestion { "Russian Federation", "RU" }, 3, false },
        MatchCase {
            "USA", Alias, "US", "US", CountrySuggestion { "United States", "US" }, 1, false },
        MatchCase { "United States of America", Alias, "US", "US",
            CountrySuggestion { "United States", "US" }, 1, false },
        MatchCase {
            "Czechia", Alias, "CZ", "CZ", CountrySuggestion { "Czech Republic", "CZ" }, 1, false },
        MatchCase { "Macedonia", Alias, "MK", "MK", CountrySuggestion { "North Macedonia", "MK" },
            1, false },
        MatchCase {
            "T\xC3\xBCrkiye", Alias, "TR", "TR", CountrySuggestion { "Turkey", "TR" }, 1, false },
        MatchCase { "Ivory Coast", Alias, "CI", "CI",
            CountrySuggestion { "C\xC3\xB4te d'Ivoire", "CI" }, 1, false },
        MatchCase { "Great Britain", Alias, "GB", "GB",
            CountrySuggestion { "United Kingdom", "GB" }, 1, false },
        // An alias of a code that no row carries, a two-letter code in the wrong case and a
        // name of nothing match no row.
        MatchCase { "Germany", None, "", "DE", std::nullopt, 0, false },
        MatchCase { "kr", None, "", "", std::nullopt, 0, false },
        MatchCase { "Narnia", None, "", "", std::nullopt, 0, false },
        MatchCase { "", None, "", "", std::nullopt, 0, false }));

struct AliasSuggestionCase
{
    const char *typed;
    std::vector<CountrySuggestion> expected;
};

void PrintTo(const AliasSuggestionCase &c, std::ostream *out)
{
    *out << '"' << c.typed << '"';
}

class AliasSuggestions : public testing::TestWithParam<AliasSuggestionCase>
{
};

// Tor's table without South Korea's and the Netherlands' rows, where today's plain edit distance
// offered North Korea for "South Korea" and Poland for "Holland".
TEST_P(AliasSuggestions, RankByNameAndByAlias)
{
    RangeTable table;
    loadAddressText(table,
        "10.0.1.0 - 10.0.1.9 #KP - North Korea\r\n"
        "10.0.4.0 - 10.0.4.9 #PL - Poland\r\n"
        "10.0.6.0 - 10.0.6.9 #GB - United Kingdom\r\n"
        "10.0.7.0 - 10.0.7.9 #DE - Germany\r\n"
        "10.0.8.0 - 10.0.8.9 #BA - Bosnia and Herzegovina\r\n"
        "10.0.9.0 - 10.0.9.9 #NL - Nederland\r\n");
    EXPECT_EQ(similarCountries(table, GetParam().typed, isoAliases()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, AliasSuggestions,
    testing::Values(AliasSuggestionCase { "South Korea", {} },
        AliasSuggestionCase { "Sotuh Korea", {} },
        AliasSuggestionCase { "Nrth Korea", { { "North Korea", "KP" } } },
        AliasSuggestionCase { "Hollnd", { { "Nederland", "NL" } } },
        AliasSuggestionCase { "Netherland", { { "Nederland", "NL" } } },
        AliasSuggestionCase { "Untied Kingdom", { { "United Kingdom", "GB" } } },
        AliasSuggestionCase { "Deutschland", {} },
        AliasSuggestionCase { "Germani", { { "Germany", "DE" } } },
        AliasSuggestionCase { "Bosnia", { { "Bosnia and Herzegovina", "BA" } } },
        AliasSuggestionCase { "germany", { { "Germany", "DE" } } },
        AliasSuggestionCase { "poland", { { "Poland", "PL" } } }));

TEST(CountryAliases, ReadFromIsoCodesWithTheEnglishNamesAfter)
{
    const CountryAliases &aliases = isoAliases();
    const auto codeOf = [&aliases](std::string_view typed) {
        const CountryAliases::Alias *alias = aliases.find(typed);
        return alias ? alias->code : std::string("none");
    };
    EXPECT_EQ(codeOf("Viet Nam"), "VN");
    EXPECT_EQ(codeOf("vietnam"), "VN");
    EXPECT_EQ(codeOf("Socialist Republic of Viet Nam"), "VN");
    EXPECT_EQ(codeOf("vnm"), "VN");
    EXPECT_EQ(codeOf("VN"), "none");
    EXPECT_EQ(codeOf("UK"), "GB");
    EXPECT_EQ(codeOf("holland"), "NL");
    EXPECT_EQ(codeOf("Viet"), "none");
    EXPECT_EQ(CountryAliases::looseCountry("uk"), "the United Kingdom");
    EXPECT_EQ(CountryAliases::looseCountry("United Kingdom"), "");
    // Without the ISO list the English names still work.
    const CountryAliases english { std::vector<IsoCountry> {} };
    EXPECT_EQ(english.find("Russia")->code, "RU");
    EXPECT_EQ(english.find("Russian Federation"), nullptr);
    EXPECT_THROW(
        isoCountriesFromText("{ \"3166-1\": [ { \"alpha_2\": \"XX\" } ] }"), std::runtime_error);
    EXPECT_THROW(readIsoCountries("/nonexistent/iso_3166-1.json"), std::runtime_error);
}

} // namespace
