// The country names people type, on Tor's table as the package imports it: ISO 3166's names and
// codes and the common English ones find their country, the match is said, and the suggestions
// for a name that finds nothing point to the country meant.
#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line of the table split at its separators.
struct Row
{
    std::string first;
    std::string last;
    std::string label;
    std::string name;
    std::string line;
};

std::vector<Row> rowsOf(const std::string &table)
{
    std::vector<Row> rows;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t dash = line.find(" - ");
        const std::size_t hash = line.find(" #");
        if (line.starts_with("#") || dash == std::string::npos || hash == std::string::npos)
            continue;
        const std::size_t name = line.find(" - ", hash);
        rows.push_back({ line.substr(0, dash), line.substr(dash + 3, hash - dash - 3),
            line.substr(hash + 2, name - hash - 2), line.substr(name + 3), line });
    }
    return rows;
}

class Names : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        tor = dir->path() / "tor.txt";
        const ProgramRun imported = runProgram(iptxt,
            { "import", "-o", tor.string(), "/usr/share/tor/geoip", "/usr/share/tor/geoip6" });
        ASSERT_EQ(imported.status, 0) << imported.err;
        rows = new std::vector<Row>(rowsOf(readFile(tor)));
    }
    static void TearDownTestSuite()
    {
        delete rows;
        delete dir;
    }

    static ProgramRun run(const std::vector<std::string> &args)
    {
        return runProgram(iptxt, args, {}, dir->path());
    }

    // What iprange joins of the IPv4 rows labelled code, as export writes a list: the reference.
    static std::string iprangeOf(const std::string &code)
    {
        std::string ranges;
        for (const Row &row : *rows)
            if (row.label == code && row.first.find(':') == std::string::npos)
                ranges += row.first + "-" + row.last + "\n";
        const std::filesystem::path file = dir->write("ranges-" + code + ".txt", ranges);
        const ProgramRun joined = runShell("iprange " + shellQuoted(file.string()));
        EXPECT_EQ(joined.status, 0) << joined.err;
        return joined.out;
    }

    // Tor's table without the rows labelled code.
    static std::filesystem::path without(const std::string &code)
    {
        std::string table;
        for (const Row &row : *rows)
            if (row.label != code)
                table += row.line + "\r\n";
        return dir->write("without-" + code + ".txt", table);
    }

    static std::size_t rowsLabelled(const std::string &code)
    {
        return static_cast<std::size_t>(std::count_if(
            rows->begin(), rows->end(), [&code](const Row &row) { return row.label == code; }));
    }

    static TempDir *dir;
    static std::filesystem::path tor;
    static std::vector<Row> *rows;
};

TempDir *Names::dir = nullptr;
std::filesystem::path Names::tor;
std::vector<Row> *Names::rows = nullptr;

// A single address as iprange writes it, without its /32.
std::string asIprangeWrites(std::string list)
{
    for (std::size_t at; (at = list.find("/32\n")) != std::string::npos;)
        list.erase(at, 3);
    return list;
}

struct AliasCase
{
    const char *typed;
    const char *code;
    const char *calledHere; // Tor's table's name for the code
};

void PrintTo(const AliasCase &c, std::ostream *out)
{
    *out << '"' << c.typed << '"';
}

class Aliases : public Names, public testing::WithParamInterface<AliasCase>
{
};

// Each name that Tor's table calls otherwise exports its country's rows, and says which.
TEST_P(Aliases, FindTheirCountryAndSaySo)
{
    const AliasCase &c = GetParam();
    const ProgramRun exported = run({ "export", "-f", tor.string(), c.typed, "--family", "4" });
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err,
        std::string("iptxt: \"") + c.typed + "\" is " + c.code + ", which this table calls \""
            + c.calledHere + "\"\n");
    EXPECT_FALSE(exported.out.empty());
    EXPECT_EQ(asIprangeWrites(exported.out), iprangeOf(c.code)) << c.typed;
}

INSTANTIATE_TEST_SUITE_P(TorTable, Aliases,
    testing::Values(AliasCase { "South Korea", "KR", "Korea" },
        AliasCase { "Holland", "NL", "Netherlands" },
        AliasCase { "Russia", "RU", "Russian Federation" },
        AliasCase { "USA", "US", "United States" },
        AliasCase { "United States of America", "US", "United States" },
        AliasCase { "Czechia", "CZ", "Czech Republic" },
        AliasCase { "Macedonia", "MK", "North Macedonia" },
        AliasCase { "T\xC3\xBCrkiye", "TR", "Turkey" },
        AliasCase { "Ivory Coast", "CI", "C\xC3\xB4te d'Ivoire" },
        AliasCase { "germany", "DE", "Germany" }));

// Tor's 39 stray rows "#UK - UK" are still what UK matches, but the user is told that the
// United Kingdom is GB.
TEST_F(Names, UkMatchesItsStrayRowsAndPointsToGb)
{
    ASSERT_EQ(rowsLabelled("UK"), 39u);
    for (const std::string format : { "list", "csv" }) {
        const ProgramRun exported
            = run({ "export", "-f", tor.string(), "UK", "--family", "4", "--format", format });
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.err,
            "iptxt: \"UK\" matched the 39 rows labelled UK; the United Kingdom is GB: did you "
            "mean \"United Kingdom\" (GB)?\n")
            << format;
        if (format == "list")
            EXPECT_EQ(asIprangeWrites(exported.out), iprangeOf("UK"));
        else
            EXPECT_NE(exported.out.find(",UK,UK\r\n"), std::string::npos) << exported.out;
    }
    // GB itself is what it always was, and said nothing of.
    const ProgramRun gb = run({ "export", "-f", tor.string(), "GB", "--family", "4" });
    EXPECT_EQ(gb.status, 0);
    EXPECT_EQ(gb.err, "");
    EXPECT_EQ(asIprangeWrites(gb.out), iprangeOf("GB"));
}

// A name that is an alias stands for its own country only: without South Korea's rows, "South
// Korea" is not offered North Korea, nor "Holland" Poland without the Netherlands'. A name near
// an alias is offered the alias's country.
TEST_F(Names, SuggestionsAreRankedByAliasToo)
{
    for (const auto &[typed, code] : std::vector<std::pair<std::string, std::string>> {
             { "South Korea", "KR" }, { "Holland", "NL" } }) {
        const std::filesystem::path table = without(code);
        const ProgramRun refused = run({ "export", "-f", table.string(), typed });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err,
            "iptxt: " + table.string() + ": no row has the country or label \"" + typed + "\"\n");
    }
    for (const auto &[typed, meant] :
        std::vector<std::pair<std::string, std::string>> { { "Hollnd", "\"Netherlands\" (NL)" },
            { "Sotuh Korea", "\"Korea\" (KR)" }, { "Rusia", "\"Russian Federation\" (RU)" } }) {
        const ProgramRun hinted = run({ "export", "-f", tor.string(), typed });
        EXPECT_EQ(hinted.status, 1) << typed;
        EXPECT_EQ(hinted.err,
            "iptxt: " + tor.string() + ": no row has the country or label \"" + typed
                + "\"\niptxt: did you mean " + meant + "?\n");
    }
}

// The server formats and diff take the same names; diff says the match for each table.
TEST_F(Names, ServerFormatsAndDiffTakeTheAliases)
{
    const ProgramRun csv = run({ "export", "-f", tor.string(), "--format", "csv", "Russia" });
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "iptxt: \"Russia\" is RU, which this table calls \"Russian Federation\"\n");
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "network,code,country\r");
    std::size_t blocks = 0;
    for (; std::getline(lines, line); ++blocks)
        ASSERT_TRUE(line.ends_with(",RU,Russian Federation\r")) << line;
    EXPECT_GT(blocks, 0u);

    // A copy without Russia's first row: the diff of Russia is that row's addresses lost.
    std::string after;
    const Row *removed = nullptr;
    for (const Row &row : *rows)
        if (!removed && row.label == "RU" && row.first.find(':') == std::string::npos)
            removed = &row;
        else
            after += row.line + "\r\n";
    ASSERT_NE(removed, nullptr);
    const std::filesystem::path now = dir->write("after.txt", after);
    const auto number = [](const std::string &address) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        return (std::uint64_t(a) << 24) | (b << 16) | (c << 8) | d;
    };
    const std::uint64_t lost = number(removed->last) - number(removed->first) + 1;
    const ProgramRun diff = run({ "diff", "--country", "Russia", tor.string(), now.string() });
    EXPECT_EQ(diff.status, 1) << diff.err;
    EXPECT_EQ(diff.err,
        "iptxt: \"Russia\" is RU, which " + tor.string() + " calls \"Russian Federation\"\n"
            + "iptxt: \"Russia\" is RU, which " + now.string() + " calls \"Russian Federation\"\n");
    EXPECT_NE(diff.out.find("\nRussian Federation\t0\t" + std::to_string(lost) + "\t0\t0\t"),
        std::string::npos)
        << diff.out;
}

} // namespace
