/*
 * Runs the iptxt program as a child process on small tables and compares its exit status, stdout
 * and stderr with exact expectations. The check tests tell three outcomes apart: 0 for a table
 * without problems, 1 for one with problems, and 2 when the command line or the file cannot be
 * used. Findings go to stdout and the closing summary to stderr, so the two are tested separately.
 * The other tests cover the JSON output, the address counts of stats, and how bytes that are not
 * plain text are shown.
 */
#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

class CheckAndStats : public testing::Test
{
protected:
    // Pointing XDG_CACHE_HOME into the temporary directory keeps a run from reading or filling the
    // cache of the user who runs the tests.
    ProgramRun run(const std::vector<std::string> &args, const std::string &input = {}) const
    {
        return runProgram(iptxt, args, input, dir.path(), { "XDG_CACHE_HOME=" + cache.string() });
    }

    TempDir dir;
    // Must stay below dir: members are initialised in the order of their declaration, and this one
    // reads dir.path().
    std::filesystem::path cache = dir.path() / "cache";
};

// The objects of JSON Lines, each line parsed on its own.
std::vector<nlohmann::json> jsonLines(const std::string &text)
{
    std::vector<nlohmann::json> objects;
    std::istringstream lines(text);
    // parse throws on a line that is not complete JSON, an empty line or invalid UTF-8 included,
    // so a malformed line fails the calling test here.
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

std::string repeated(std::string_view line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text.append(line);
    return text;
}

// Row i of a table of distinct /24 networks, labelled label and named name.
std::string rows(int count, std::string_view label, std::string_view name)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string net = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        text += net + ".0 - " + net + ".255 #" + std::string(label) + " - " + std::string(name)
            + "\r\n";
    }
    return text;
}

struct StatusCase
{
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char *name;
    std::string table;
    std::vector<std::string> options;
    int status;
    std::string summary; // after "iptxt: FILE: "
    std::size_t notes; // lines of stdout with ": note: "
    std::size_t problems; // the other lines of stdout
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusCase. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const StatusCase &c, std::ostream *out)
{
    *out << c.name;
}

// CheckAndStats already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CheckStatus : public CheckAndStats, public testing::WithParamInterface<StatusCase>
{
};

TEST_P(CheckStatus, NotesNeverChangeTheStatusUnlessStrict)
{
    const StatusCase &c = GetParam();
    dir.write("t.txt", c.table);
    std::vector<std::string> args { "check", "-f", "t.txt" };
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramRun result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, "iptxt: t.txt: " + c.summary + "\n");
    std::size_t notes = 0;
    std::size_t problems = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("t.txt:")) << line;
        // The conditional yields one of the two counters itself, not a copy, so the increment
        // reaches it.
        ++(line.find(": note: ") != std::string::npos ? notes : problems);
    }
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(problems, c.problems);
}

// Gives three notes on two lines. The EU row has one, as the 1,200 notes for 1,200 such rows show,
// and the DE row has none, which leaves two for the AP row.
const std::string pseudoAndUnlisted = "10.0.0.0 - 10.0.0.255 #AP - Asia/Pacific Region\r\n"
                                      "10.0.1.0 - 10.0.1.255 #EU - Germany\r\n"
                                      "10.0.2.0 - 10.0.2.255 #DE - Germany\r\n";

// With --strict the lines on stdout are still marked as notes, so the expected counts stay 3 and 0
// while the summary calls them problems and the status becomes 1. Of three identical rows only the
// two repeats are problems. A lone byte order mark counts as no line at all.
INSTANTIATE_TEST_SUITE_P(Table, CheckStatus,
    testing::Values(StatusCase { "clean", rows(1000, "DE", "Germany"), {}, 0,
                        "no problems in 1,000 lines", 0, 0 },
        StatusCase {
            "notes_only", pseudoAndUnlisted, {}, 0, "no problems in 3 lines; 3 notes", 3, 0 },
        StatusCase { "notes_strict", pseudoAndUnlisted, { "--strict" }, 1,
            "3 problems on 2 of 3 lines", 3, 0 },
        StatusCase { "many_notes", rows(1200, "EU", "Germany"), {}, 0,
            "no problems in 1,200 lines; 1,200 notes", 1200, 0 },
        StatusCase { "many_notes_strict", rows(1200, "EU", "Germany"), { "--strict" }, 1,
            "1,200 problems on 1,200 of 1,200 lines", 1200, 0 },
        StatusCase { "problems_and_notes",
            pseudoAndUnlisted + "10.0.0.7 - 10.0.0.9 #DE - Germany\r\n1.2.3\r\n", {}, 1,
            "2 problems on 2 of 5 lines; 3 notes", 3, 2 },
        StatusCase { "duplicate", repeated("10.0.0.0 - 10.0.0.9 #DE - Germany\n", 3), {}, 1,
            "2 problems on 2 of 3 lines", 0, 2 },
        StatusCase { "empty", "", {}, 0, "no problems in 0 lines", 0, 0 },
        StatusCase { "bom_only", "\xEF\xBB\xBF", {}, 0, "no problems in 0 lines", 0, 0 }),
    [](const testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

// /dev/null is refused although it reads as empty, whereas an empty regular file passes with
// status 0. With --json too, trouble is reported on stderr alone.
TEST_F(CheckAndStats, CheckTroubleIsTwoAndNothingOnStdout)
{
    std::filesystem::create_directory(dir.path() / "folder");
    for (const std::vector<std::string> &args :
        std::vector<std::vector<std::string>> { { "check", "-f", "missing.txt" },
            { "check", "-f", "folder" }, { "check", "-f", "/dev/null" },
            { "check", "--strict", "--json", "-f", "missing.txt" }, { "check", "--bogus" } }) {
        const ProgramRun result = run(args);
        EXPECT_EQ(result.status, 2) << args.back();
        EXPECT_EQ(result.out, "") << args.back();
        EXPECT_TRUE(result.err.starts_with("iptxt: ")) << result.err;
    }
}

TEST_F(CheckAndStats, CheckJsonParsesBackWithEveryByteKept)
{
    // Row 2 lies inside row 1 and also names a country without a button, so it yields a problem
    // and a note. Row 3 lacks the spaces around the hyphen.
    dir.write("t\xff.txt",
        "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
        "10.0.0.1 - 10.0.0.2 #AT - \xC3\x96sterreich \xff\x1b[2J\r\n"
        "1.0.0.0-1.0.0.1 #DE - Germany\r\n");
    const ProgramRun result = run({ "check", "--json", "-f", "t\xff.txt" });
    EXPECT_EQ(result.status, 1);
    const std::vector<nlohmann::json> objects = jsonLines(result.out);
    // Has to be an ASSERT, since the loop below uses the index of objects to read expected.
    ASSERT_EQ(objects.size(), 3u) << result.out;
    // JSON must be UTF-8, so the byte FF arrives as the four characters \xFF, while the valid
    // two-byte Ö is kept as it is.
    const nlohmann::json expected = nlohmann::json::parse(R"json([
        {"file": "t\\xFF.txt", "line": 2, "kind": "overlap", "note": false,
         "message": "overlaps line 1 (Germany)"},
        {"file": "t\\xFF.txt", "line": 2, "kind": "no_button", "note": true,
         "message": "no button carries the country \"Österreich \\xFF\\x1B[2J\" (1 row from this line on)"},
        {"file": "t\\xFF.txt", "line": 3, "kind": "skipped", "note": false,
         "message": "no \" - \" after the first address: \"1.0.0.0-1.0.0.1\" needs a space on each side of \"-\"; skipped by the viewer"}
    ])json");
    for (std::size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(objects[i], expected[i]) << i;
    EXPECT_EQ(result.err, "iptxt: t\\xFF.txt: 2 problems on 2 of 3 lines; 1 note\n");
}

TEST_F(CheckAndStats, StatsJsonParsesBackWithEveryByteKept)
{
    dir.write("t.txt",
        "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
        "10.0.0.0 - 10.0.1.255 #DE - Germany\r\n"
        "2001:db8:: - 2001:db8:0:1:: #DE - Germany\r\n"
        "10.1.0.0 - 10.1.0.0 #XX - A\tb\xff\x1b[2J\r\n"
        "10.1.0.0 - 10.0.0.0 #XX - A\tb\xff\x1b[2J\r\n");
    const ProgramRun result = run({ "stats", "--json", "-f", "t.txt" });
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<nlohmann::json> objects = jsonLines(result.out);
    // Overlapping rows are counted once: 256 addresses inside 512 give 512, not 768. The IPv6
    // range touches two /64 networks, the second only by its first address, and both count. The
    // reversed last row counts as a row but adds no address, so the total is 512 + 1 = 513.
    const nlohmann::json expected = nlohmann::json::parse(R"json([
        {"country": "Germany", "rows": 3, "ipv4": 512, "ipv6_64": 2, "button": true},
        {"country": "A\tb\\xFF\u001b[2J", "rows": 2, "ipv4": 1, "ipv6_64": 0, "button": false},
        {"total": true, "rows": 5, "ipv4": 513, "ipv6_64": 2}
    ])json");
    ASSERT_EQ(objects.size(), expected.size()) << result.out;
    for (std::size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(objects[i], expected[i]) << i;
}

TEST_F(CheckAndStats, StatsEscapesNamesOnATerminalAndKeepsTheColumnsInAPipe)
{
    const std::filesystem::path table
        = dir.write("t.txt", "10.1.0.0 - 10.1.0.0 #XX - A\tb\xff\x1b[2J\r\n");
    const ProgramRun piped = run({ "stats", "-f", "t.txt" });
    // A tab is escaped even in a pipe, because a raw one would add a column. The other bytes pass
    // through unchanged.
    EXPECT_EQ(piped.out,
        "country\trows\tipv4\tipv6_64\tbutton\n"
        "A\\x09b\xff\x1b[2J\t1\t1\t0\tno\n"
        "total\t1\t1\t0\t-\n");
    // script gives iptxt a terminal, whose line ends it writes as CR LF.
    const ProgramRun terminal = runShell("script -qec "
        + shellQuoted(shellQuoted(iptxt) + " stats -f " + shellQuoted(table)) + " /dev/null");
    // The -e option makes script return the status of iptxt. The command is quoted twice because
    // two shells read it, the outer one and the one script starts.
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_EQ(terminal.out,
        "country\trows\tipv4\tipv6_64\tbutton\r\n"
        "A\\x09b\\xFF\\x1B[2J\t1\t1\t0\tno\r\n"
        "total\t1\t1\t0\t-\r\n");
}

// The table that the package's postinst builds from Tor's files, the default of every
// installed system, has notes but no problems.
TEST_F(CheckAndStats, ThePackagesOwnTablePassesCheck)
{
    // Reads the geoip files installed on the machine, so the test fails here where they are
    // absent.
    const ProgramRun imported = run({ "import", "-o", "own.txt", "--source",
        "Made by the plexora package", "/usr/share/tor/geoip", "/usr/share/tor/geoip6" });
    ASSERT_EQ(imported.status, 0) << imported.err;
    const ProgramRun checked = run({ "check", "-f", "own.txt" });
    EXPECT_EQ(checked.status, 0) << checked.err;
    std::istringstream lines(checked.out);
    std::size_t notes = 0;
    for (std::string line; std::getline(lines, line); ++notes)
        ASSERT_NE(line.find(": note: "), std::string::npos) << line;
    // Also gives the strict run below its meaning: without a note it would have nothing to turn
    // into status 1.
    EXPECT_GT(notes, 0u);
    EXPECT_TRUE(checked.err.starts_with("iptxt: own.txt: no problems in ")) << checked.err;
    EXPECT_EQ(run({ "check", "--strict", "-f", "own.txt" }).status, 1);
}

} // namespace
