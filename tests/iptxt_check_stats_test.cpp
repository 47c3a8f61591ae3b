#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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

// count names no button carries, each on two rows.
std::string unlistedNames(int count)
{
    std::string text;
    for (int i = 0; i < 2 * count; ++i)
        text += "10.1." + std::to_string(i) + ".0 - 10.1." + std::to_string(i) + ".255 #XX - Land "
            + std::to_string(i % count) + "\r\n";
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

INSTANTIATE_TEST_SUITE_P(Table, CheckStatus,
    testing::Values(StatusCase { "clean", rows(1000, "DE", "Germany"), {}, 0,
                        "no problems in 1,000 lines", 0, 0 },
        StatusCase {
            "notes_only", pseudoAndUnlisted, {}, 0, "no problems in 3 lines; 3 notes", 3, 0 },
        StatusCase { "notes_strict", pseudoAndUnlisted, { "--strict" }, 1,
            "3 problems on 2 of 3 lines", 3, 0 },
        // One note for all the rows of a pseudo-code label; --verbose lists each row after it.
        StatusCase { "many_notes", rows(1200, "EU", "Germany"), {}, 0,
            "no problems in 1,200 lines; 1 note", 1, 0 },
        StatusCase { "many_notes_strict", rows(1200, "EU", "Germany"), { "--strict" }, 1,
            "1 problem on 1 of 1,200 lines", 1, 0 },
        StatusCase { "many_notes_verbose", rows(1200, "EU", "Germany"), { "--verbose" }, 0,
            "no problems in 1,200 lines; 1 note", 1201, 0 },
        StatusCase { "notes_verbose", pseudoAndUnlisted, { "--verbose" }, 0,
            "no problems in 3 lines; 3 notes", 6, 0 },
        // Twenty names no button carries are shown, then one note counts the rest.
        StatusCase { "unlisted_names", unlistedNames(20), {}, 0,
            "no problems in 40 lines; 20 notes", 20, 0 },
        StatusCase { "more_unlisted_names", unlistedNames(25), {}, 0,
            "no problems in 50 lines; 25 notes", 21, 0 },
        StatusCase { "more_unlisted_names_verbose", unlistedNames(25), { "--verbose" }, 0,
            "no problems in 50 lines; 25 notes", 75, 0 },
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
    dir.write("t\xff.txt",
        "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
        "10.0.0.1 - 10.0.0.2 #AT - \xC3\x96sterreich \xff\x1b[2J\r\n"
        "1.0.0.0-1.0.0.1 #DE - Germany\r\n");
    const ProgramRun result = run({ "check", "--json", "-f", "t\xff.txt" });
    EXPECT_EQ(result.status, 1);
    const std::vector<nlohmann::json> objects = jsonLines(result.out);
    ASSERT_EQ(objects.size(), 3u) << result.out;
    const nlohmann::json expected = nlohmann::json::parse(R"json([
        {"file": "t\\xFF.txt", "line": 2, "kind": "overlap", "note": false,
         "message": "overlaps line 1 (Germany)", "count": 1},
        {"file": "t\\xFF.txt", "line": 2, "kind": "no_button", "note": true,
         "message": "no button carries the country \"Österreich \\xFF\\x1B[2J\" (1 row from this line on)", "count": 1},
        {"file": "t\\xFF.txt", "line": 3, "kind": "skipped", "note": false,
         "message": "no \" - \" after the first address: its \"-\" needs a space on each side; skipped by the viewer", "count": 1}
    ])json");
    for (std::size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(objects[i], expected[i]) << i;
    EXPECT_EQ(result.err, "iptxt: t\\xFF.txt: 2 problems on 2 of 3 lines; 1 note\n");
}

// A note stands for all the rows of its label or name, and says how many; --verbose adds an
// object per row that names its note's line.
TEST_F(CheckAndStats, CheckJsonCountsTheRowsOfANoteAndListsThemWhenVerbose)
{
    dir.write("t.txt",
        "10.0.0.0 - 10.0.0.255 #EU - Germany\r\n"
        "10.0.1.0 - 10.0.1.255 #DE - Atlantis\r\n"
        "10.0.2.0 - 10.0.2.255 #EU - Atlantis\r\n");
    const auto objects = [this](const std::vector<std::string> &args) {
        const ProgramRun result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "iptxt: t.txt: no problems in 3 lines; 2 notes\n");
        return jsonLines(result.out);
    };
    const nlohmann::json label = nlohmann::json::parse(R"json(
        {"file": "t.txt", "line": 1, "kind": "pseudo_code", "note": true, "count": 2,
         "message": "2 rows have the pseudo-code label \"EU\" (not a country)"})json");
    const nlohmann::json name = nlohmann::json::parse(R"json(
        {"file": "t.txt", "line": 2, "kind": "no_button", "note": true, "count": 2,
         "message": "no button carries the country \"Atlantis\" (2 rows from this line on)"})json");
    const auto labelRow = [](int line) {
        return nlohmann::json { { "file", "t.txt" }, { "line", line }, { "kind", "pseudo_code" },
            { "note", true }, { "count", 1 }, { "note_line", 1 },
            { "message", "location label \"EU\" is a pseudo-code, not a country" } };
    };
    const auto nameRow = [](int line) {
        return nlohmann::json { { "file", "t.txt" }, { "line", line }, { "kind", "no_button" },
            { "note", true }, { "count", 1 }, { "note_line", 2 },
            { "message", "no button carries the country \"Atlantis\"" } };
    };
    EXPECT_EQ(objects({ "check", "--json", "-f", "t.txt" }),
        (std::vector<nlohmann::json> { label, name }));
    EXPECT_EQ(objects({ "check", "--json", "--verbose", "-f", "t.txt" }),
        (std::vector<nlohmann::json> {
            label, labelRow(1), name, nameRow(2), labelRow(3), nameRow(3) }));
}

// The names past the twentieth are counted in one note at the first line of the first of them;
// --verbose and --json give every name.
TEST_F(CheckAndStats, CheckCountsTheNamesNoButtonCarriesPastTheTwentieth)
{
    dir.write("t.txt", unlistedNames(25));
    const ProgramRun text = run({ "check", "-f", "t.txt" });
    EXPECT_EQ(text.status, 0) << text.err;
    std::vector<std::string> lines;
    std::istringstream out(text.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 21u) << text.out;
    EXPECT_EQ(lines[19],
        "t.txt:20: note: no button carries the country \"Land 19\" (2 rows from this line on)");
    EXPECT_EQ(lines[20],
        "t.txt:21: note: no button carries 5 more countries (10 rows from this line on); "
        "--verbose lists them");
    const ProgramRun verbose = run({ "check", "--verbose", "-f", "t.txt" });
    EXPECT_NE(verbose.out.find("t.txt:25: note: no button carries the country \"Land 24\" (2 rows "
                               "from this line on)\n"
                               "t.txt:25: note: no button carries the country \"Land 24\"\n"),
        std::string::npos)
        << verbose.out;
    EXPECT_EQ(jsonLines(run({ "check", "--json", "-f", "t.txt" }).out).size(), 25u);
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
    const ProgramRun imported = run({ "import", "-o", "own.txt", "--source",
        "Made by the plexora package", "/usr/share/tor/geoip", "/usr/share/tor/geoip6" });
    ASSERT_EQ(imported.status, 0) << imported.err;
    const ProgramRun checked = run({ "check", "-f", "own.txt" });
    EXPECT_EQ(checked.status, 0) << checked.err;
    std::istringstream lines(checked.out);
    std::size_t notes = 0;
    for (std::string line; std::getline(lines, line); ++notes)
        ASSERT_NE(line.find(": note: "), std::string::npos) << line;
    EXPECT_GT(notes, 0u);
    // Some two hundred names and tens of thousands of EU and AP rows, in a screenful of notes.
    EXPECT_LE(notes, 30u) << checked.out;
    EXPECT_TRUE(checked.err.starts_with("iptxt: own.txt: no problems in ")) << checked.err;
    EXPECT_EQ(run({ "check", "--strict", "-f", "own.txt" }).status, 1);

    // Each pseudo-code label's note counts the rows that hold it, as a plain reading of the
    // table's lines counts them, and stands at the first of them.
    for (const std::string label : { "EU", "AP" }) {
        std::size_t rows = 0;
        std::size_t first = 0;
        std::ifstream text(dir.path() / "own.txt", std::ios::binary);
        std::size_t number = 0;
        for (std::string line; std::getline(text, line);) {
            ++number;
            if (line.find(" #" + label + " - ") != std::string::npos && rows++ == 0)
                first = number;
        }
        ASSERT_GT(rows, 0u) << label;
        std::string count = std::to_string(rows);
        for (std::size_t at = count.size(); at > 3; at -= 3)
            count.insert(at - 3, ",");
        EXPECT_NE(checked.out.find("own.txt:" + std::to_string(first) + ": note: " + count
                      + " rows have the pseudo-code label \"" + label + "\" (not a country)\n"),
            std::string::npos)
            << label << "\n"
            << checked.out;
    }
}

} // namespace
