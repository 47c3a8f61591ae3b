#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

// Between the two releases: 10.0.0.128/26 went from Germany to Austria, 10.0.1.0/24 from
// Germany to none, 192.0.2.0/25 from none to France, 2001:db8::/64's first half (2^63
// addresses, one /64 network) from Germany to Austria. The rows were also split, joined,
// reordered and relabelled where the answers stay.
const std::string before = "# old\r\n"
                           "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                           "10.0.1.0 - 10.0.1.255 #DE - Germany\r\n"
                           "2001:db8:: - 2001:db8:0:1:ffff:ffff:ffff:ffff #DE - Germany\r\n"
                           "198.51.100.0 - 198.51.100.255 #FR - France\r\n";
const std::string after = "# new\r\n"
                          "198.51.100.0 - 198.51.100.127 #FR - France\r\n"
                          "10.0.0.128 - 10.0.0.191 #AT - Austria\r\n"
                          "10.0.0.0 - 10.0.0.255 #XD - Germany\r\n"
                          "2001:db8:: - 2001:db8::7fff:ffff:ffff:ffff #AT - Austria\r\n"
                          "2001:db8:: - 2001:db8:0:1:ffff:ffff:ffff:ffff #DE - Germany\r\n"
                          "198.51.100.128 - 198.51.100.255 #FX - France\r\n"
                          "192.0.2.0 - 192.0.2.127 #FR - France\r\n";

// Germany loses 64 addresses to Austria and 256 to none, together 320. Rows are counted as
// written, both families together: Germany's old rows are two of IPv4 and one of IPv6. The
// countries stand here in order of falling change, 320, 128 and 64, and the JSON test relies on
// these positions.
const std::string summary
    = "country\tipv4_gained\tipv4_lost\tipv6_64_gained\tipv6_64_lost\trows_old\trows_new\n"
      "Germany\t0\t320\t0\t1\t3\t2\n"
      "France\t128\t0\t0\t0\t1\t3\n"
      "Austria\t64\t0\t1\t0\t0\t2\n"
      "total\t192\t320\t1\t1\t4\t7\n";

// A dash stands for no country. The total of the IPv4 column, 256 + 128 + 64 = 448, is the changed
// count that the guard test expects.
const std::string moves = "from\tto\tipv4\tipv6_64\n"
                          "Germany\t-\t256\t0\n"
                          "-\tFrance\t128\t0\n"
                          "Germany\tAustria\t64\t1\n";

const std::string ranges = "10.0.0.128 - 10.0.0.191\tGermany\tAustria\n"
                           "10.0.1.0 - 10.0.1.255\tGermany\t-\n"
                           "192.0.2.0 - 192.0.2.127\t-\tFrance\n"
                           "2001:db8:: - 2001:db8::7fff:ffff:ffff:ffff\tGermany\tAustria\n";

class Diff : public testing::Test
{
protected:
    ProgramRun run(const std::vector<std::string> &args, const std::string &input = {}) const
    {
        return runProgram(iptxt, args, input, dir.path());
    }

    // Must stay above the two paths: members are initialised in the order of their declaration,
    // and dir.write needs the directory.
    TempDir dir;
    std::string old = dir.write("old.txt", before).string();
    std::string now = dir.write("new.txt", after).string();
};

TEST_F(Diff, EveryFormAgainstAnswersWorkedOutByHand)
{
    struct Case
    {
        std::vector<std::string> options;
        std::string out;
    };
    // The same difference in each form, so the status is 1 throughout, and for --brief the status
    // is the whole answer.
    for (const Case &c : std::vector<Case> { { {}, summary }, { { "--moves" }, moves },
             { { "--ranges" }, ranges }, { { "--brief" }, "" } }) {
        std::vector<std::string> args { "diff" };
        // Options go between the command and the two paths, old before new; swapping the paths
        // would turn gains into losses.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), { old, now });
        const ProgramRun result = run(args);
        // The expected output is streamed into the message to show which case failed.
        EXPECT_EQ(result.status, 1) << c.out << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Diff, TheSameAnswersExitZero)
{
    // Reordered, split and relabelled, every address keeps its country.
    const std::string same = dir.write("same.txt",
        "2001:db8:: - 2001:db8:0:1:ffff:ffff:ffff:ffff #G - Germany\n"
        "10.0.1.0 - 10.0.1.255 #DE - Germany\n10.0.0.0 - 10.0.0.127 #DE - Germany\n"
        "10.0.0.128 - 10.0.0.255 #DE - Germany\n198.51.100.0 - 198.51.100.255 #FR - France\n");
    const ProgramRun result = run({ "diff", old, same });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
        "country\tipv4_gained\tipv4_lost\tipv6_64_gained\tipv6_64_lost\trows_old\trows_new\n"
        "total\t0\t0\t0\t0\t4\t5\n");
    // The other way round and in the form without output, so the status alone has to tell that
    // nothing changed.
    EXPECT_EQ(run({ "diff", "--brief", same, old }).status, 0);
    EXPECT_EQ(run({ "diff", "--ranges", old, old }).out, "");
}

TEST_F(Diff, CountryLimitsEveryFormByNameOrLabel)
{
    const ProgramRun byName = run({ "diff", "--ranges", "--country", "Austria", old, now });
    EXPECT_EQ(byName.status, 1) << byName.err;
    EXPECT_EQ(byName.out,
        "10.0.0.128 - 10.0.0.191\tGermany\tAustria\n"
        "2001:db8:: - 2001:db8::7fff:ffff:ffff:ffff\tGermany\tAustria\n");
    // FR labels France's rows in both tables; XD labels none of the changed ones.
    const ProgramRun byLabel
        = run({ "diff", "--moves", "--country", "FR", "--country", "XD", old, now });
    EXPECT_EQ(byLabel.out, "from\tto\tipv4\tipv6_64\n-\tFrance\t128\t0\n");
    // France kept 198.51.100.0/24: only the countries asked about count, and France changed
    // nothing of its own there.
    const ProgramRun unchanged = run({ "diff", "--brief", "--country", "FX", old, now });
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
}

TEST_F(Diff, UnmatchedCountryIsTroubleNamingIt)
{
    const ProgramRun result = run({ "diff", "--country", "Germani", "--country", "DE", old, now });
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(
                  "has the country or label \"Germani\"\niptxt: did you mean \"Germany\" (DE)?\n"),
        std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("\"DE\""), std::string::npos) << result.err;
}

TEST_F(Diff, GuardOnBothSidesOfTheLimit)
{
    // Covered: 896 IPv4 addresses, 448 changed (50 %); two IPv6 /64 networks, one changed
    // (50 %). Germany's: 512 addresses, 320 changed (62.5 %), and the same two networks.
    // Austria's: 64 of 64 addresses and 1 of 1 network.
    struct Case
    {
        std::vector<std::string> options;
        int status;
        std::vector<std::string> said; // in the message, in order
        std::string unsaid;
    };
    for (const Case &c : std::vector<Case> { { { "--fail-above", "50" }, 0, {}, "" },
             { { "--fail-above", "49.9" }, 1,
                 { "IPv4: 50.00 % of the covered addresses change country (448 of 896), above "
                   "the limit of 49.90 % by 0.10 points",
                     "IPv6: 50.00 % of the covered /64 networks change country (1 of 2)" },
                 "" },
             { { "--fail-above", "55", "--country", "Germany" }, 1,
                 { "IPv4: 62.50 %", "(320 of 512)" }, "IPv6" },
             { { "--fail-above", "62.5", "--country", "Germany" }, 0, {}, "" },
             { { "--fail-above", "100", "--country", "AT" }, 0, {}, "" },
             { { "--fail-above", "99", "--country", "AT" }, 1,
                 { "IPv4: 100.00 %", "(64 of 64)", "IPv6: 100.00 %" }, "" },
             { { "--fail-above", "0", "--brief" }, 1, { "IPv4", "IPv6" }, "" },
             // A share as sync.conf and the package's default file write it.
             { { "--fail-above", "50%" }, 0, {}, "" },
             { { "--fail-above", "49.9 %" }, 1, { "above the limit of 49.90 % by 0.10 points" },
                 "" },
             { { "--fail-above", "55%", "--country", "Germany" }, 1, { "IPv4: 62.50 %" }, "IPv6" },
             { { "--fail-above", " 62.5 % ", "--country", "Germany" }, 0, {}, "" } }) {
        std::vector<std::string> args { "diff" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), { old, now });
        const ProgramRun result = run(args);
        const std::string name = c.options[1] + " " + c.options.back();
        EXPECT_EQ(result.status, c.status) << name << result.err;
        if (c.said.empty()) {
            EXPECT_EQ(result.err, "") << name;
        }
        std::size_t at = 0;
        for (const std::string &part : c.said) {
            at = result.err.find(part, at);
            EXPECT_NE(at, std::string::npos) << name << ": " << part << "\n" << result.err;
        }
        if (!c.unsaid.empty()) {
            EXPECT_EQ(result.err.find(c.unsaid), std::string::npos) << name << result.err;
        }
        // The guard changes the exit status only, not what is written.
        args.erase(args.begin() + 1, args.begin() + 3);
        EXPECT_EQ(result.out, run(args).out) << name;
    }
}

TEST_F(Diff, UsageErrorsExitTwo)
{
    // One table or three, two output forms at once, a limit over 100 or not a number, --country
    // taking the only path as its value, -f in either place, and standard input for both sides.
    for (const std::vector<std::string> &args :
        std::vector<std::vector<std::string>> { { "diff", old },
            { "diff", "--moves", "--ranges", old, now }, { "diff", "--brief", "--moves", old, now },
            { "diff", "--fail-above", "101", old, now },
            { "diff", "--fail-above", "ten", old, now }, { "diff", "--country", old },
            { "-f", old, "diff", old, now }, { "diff", "-f", old, old, now }, { "diff", "-", "-" },
            { "diff", old, now, now } }) {
        const ProgramRun result = run(args);
        // Several cases share their second argument, so the argument count is added to tell them
        // apart.
        EXPECT_EQ(result.status, 2) << args[1] << args.size();
        EXPECT_EQ(result.out, "") << args[1] << args.size();
        // A usage error names the program and points to the help; trouble with a table, tested
        // further down, names the path instead.
        EXPECT_TRUE(result.err.starts_with("iptxt: ")) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    }
}

// A limit that is no share is bad usage, told before any table is read, with what a share is.
TEST_F(Diff, ALimitThatIsNoShareIsRefused)
{
    for (const std::string limit : { "ten", "", " ", "nan", "inf", "-inf", "200", "100.5%", "-1",
             "-0", "+10", "10%%", "%", "0x10", "10 percent", "1e3" }) {
        const ProgramRun result
            = run({ "diff", "--brief", "--fail-above", limit, "missing.txt", "missing.txt" });
        EXPECT_EQ(result.status, 2) << limit;
        EXPECT_EQ(result.err,
            "iptxt: --fail-above: \"" + limit
                + "\" is not a share from 0% to 100%, such as 10%; see iptxt diff --help\n")
            << limit;
    }
}

TEST_F(Diff, EitherTableFromStandardInput)
{
    // The piped table takes the place of the file on its side, so the output has to equal the one
    // for two files. Both sides are tried, each with a different form.
    EXPECT_EQ(run({ "diff", "-", now }, before).out, summary);
    EXPECT_EQ(run({ "diff", "--ranges", old, "-" }, after).out, ranges);
}

// What a table can be besides a regular file; each is trouble for either side, named on stderr,
// with nothing on stdout.
TEST_F(Diff, EveryKindOfPathOnEitherSide)
{
    // The kinds of path are set up next to the real tables: a link to a regular file, a link to
    // nothing, a directory and a named pipe. Opening a pipe without a writer would block, so it
    // has to be refused by its type.
    const std::filesystem::path base = dir.path();
    std::filesystem::create_symlink(old, base / "link");
    std::filesystem::create_symlink(base / "gone", base / "dangling");
    std::filesystem::create_directory(base / "directory");
    ::mkfifo((base / "fifo").c_str(), 0644);
    const std::string unreadable = dir.writeUnreadable("unreadable.txt", before).string();
    struct Case
    {
        std::string path;
        std::string reason; // empty: read
    };
    for (const Case &c : std::vector<Case> { { base / "link", "" },
             { base / "dangling", "No such file or directory" },
             { base / "missing", "No such file or directory" },
             { base / "directory", "is a directory" }, { base / "fifo", "is not a regular file" },
             { "/dev/null", "is not a regular file" }, { unreadable, "Permission denied" } }) {
        // The path under test takes each side in turn, with a good table on the other, so that
        // neither side is read with weaker checks.
        for (const bool first : { true, false }) {
            const std::vector<std::string> args { "diff", first ? c.path : old,
                first ? now : c.path };
            ProgramRun result;
            // Root may read a file whatever its permission bits say, so this case runs as nobody
            // to meet the refusal when the tests run as root. The timeout ends a run that hangs.
            if (c.path == unreadable) {
                std::string line = "timeout -s KILL 30 setpriv --reuid=nobody --regid=nogroup "
                                   "--clear-groups "
                    + shellQuoted(iptxt);
                for (const std::string &arg : args)
                    line += " " + shellQuoted(arg);
                result = runShell(line);
            } else {
                result = run(args);
            }
            if (c.reason.empty()) {
                // The link leads to the old table. As the first table it is compared with the new
                // one and differs; as the second it is compared with the old table, which is
                // itself.
                EXPECT_EQ(result.status, first ? 1 : 0) << c.path << result.err;
                continue;
            }
            EXPECT_EQ(result.status, 2) << c.path;
            EXPECT_EQ(result.out, "") << c.path;
            // The whole message is compared: the path as it was given on the command line, then
            // the reason, and nothing after it.
            EXPECT_EQ(result.err, "iptxt: " + c.path + ": " + c.reason + "\n") << c.path;
        }
    }
}

// A table of no usable row on either side is trouble: comparing it would report the other
// table's every address as changed. --allow-empty compares it, and two such tables are the same.
TEST_F(Diff, ATableOfNoUsableRowIsTroubleUnlessAllowed)
{
    for (const std::string &text : { std::string(), std::string("# nothing yet\r\n"),
             std::string("10.0.0.9 - 10.0.0.1 #DE - Germany\r\nx.y - 1.2.3.4 #FR - France\r\n") }) {
        const std::string nothing = dir.write("nothing.txt", text).string();
        for (const bool first : { true, false }) {
            std::vector<std::string> args { "diff", "--brief", first ? nothing : old,
                first ? old : nothing };
            const ProgramRun refused = run(args);
            EXPECT_EQ(refused.status, 2) << text;
            EXPECT_EQ(refused.err,
                "iptxt: " + nothing
                    + ": holds no usable row, so every address of the other table would count "
                      "as changed; --allow-empty compares it anyway\n");
            args.insert(args.begin() + 1, "--allow-empty");
            EXPECT_EQ(run(args).status, 1) << text;
        }
        EXPECT_EQ(run({ "diff", "--allow-empty", nothing, nothing }).status, 0) << text;
    }
}

// Names are the tables' bytes: kept as they are in a pipe, made safe on a terminal.
TEST_F(Diff, HostileNamesAreEscapedOnATerminalOnly)
{
    // An escape sequence that sets a terminal's title, its closing bell, and the byte 0xff, which
    // is never valid in UTF-8.
    const std::string hostile = "Evil\x1b]0;owned\x07\xff";
    const std::string a = dir.write("a.txt", "10.0.0.0 - 10.0.0.255 #\x1b[2J - " + hostile + "\n");
    // The byte order mark stands in a literal of its own, because a hexadecimal escape takes in
    // all the hex digits that follow: "\xbf10" would be read as one escape.
    const std::string b = dir.write("b.txt",
        "\xef\xbb\xbf"
        "10.0.0.0 - 10.0.0.255 #X - Plain\n");
    const ProgramRun piped = run({ "diff", "--moves", a, b });
    EXPECT_EQ(piped.out, "from\tto\tipv4\tipv6_64\n" + hostile + "\tPlain\t256\t0\n");
    // script runs the command on a pseudo-terminal, so iptxt sees a terminal as its output. The
    // command is quoted twice, once for the shell that script starts and once for the one that
    // starts script.
    const ProgramRun terminal = runShell("script -qec "
        + shellQuoted(shellQuoted(iptxt) + " diff --moves " + shellQuoted(a) + " " + shellQuoted(b))
        + " /dev/null");
    EXPECT_NE(terminal.out.find("Evil\\x1B]0;owned\\x07\\xFF\tPlain\t256\t0"), std::string::npos)
        << terminal.out;
    // Not one escape byte may reach the terminal, neither from the name nor from the label, which
    // carries a sequence that clears the screen.
    EXPECT_EQ(terminal.out.find('\x1b'), std::string::npos);
}

} // namespace

namespace {

// Each line has to be a complete JSON value by itself, so an object spread over several lines
// would throw here and fail the test.
std::vector<nlohmann::json> jsonLines(const std::string &text)
{
    std::vector<nlohmann::json> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line)); // throws on anything but valid JSON
    return objects;
}

TEST_F(Diff, JsonLinesHoldWhatTheTablesHold)
{
    // This local variable hides the expected text of the same name at the top of the file, as
    // moves and ranges do further down.
    const ProgramRun summary = run({ "diff", "--json", old, now });
    EXPECT_EQ(summary.status, 1) << summary.err;
    const std::vector<nlohmann::json> countries = jsonLines(summary.out);
    // Three countries and the total, in the order of the tab-separated form.
    ASSERT_EQ(countries.size(), 4u);
    EXPECT_EQ(countries[0],
        nlohmann::json({ { "country", "Germany" }, { "ipv4_gained", 0 }, { "ipv4_lost", 320 },
            { "ipv6_64_gained", 0 }, { "ipv6_64_lost", 1 }, { "rows_old", 3 },
            { "rows_new", 2 } }));
    // The total is marked by its own key and not by a country called "total", so it cannot be
    // mixed up with a table's country name.
    EXPECT_EQ(countries[3],
        nlohmann::json({ { "total", true }, { "ipv4_gained", 192 }, { "ipv4_lost", 320 },
            { "ipv6_64_gained", 1 }, { "ipv6_64_lost", 1 }, { "rows_old", 4 },
            { "rows_new", 7 } }));
    const std::vector<nlohmann::json> moves
        = jsonLines(run({ "diff", "--json", "--moves", old, now }).out);
    ASSERT_EQ(moves.size(), 3u);
    // No country is null here and not the dash of the tab-separated form, so a country really
    // named "-" would stay distinct.
    EXPECT_EQ(moves[1],
        nlohmann::json(
            { { "from", nullptr }, { "to", "France" }, { "ipv4", 128 }, { "ipv6_64", 0 } }));
    const std::vector<nlohmann::json> ranges
        = jsonLines(run({ "diff", "--json", "--ranges", old, now }).out);
    ASSERT_EQ(ranges.size(), 4u);
    // The last of the four changes in address order is the IPv6 one. The range form names the
    // sides old and new, where the flows use from and to.
    EXPECT_EQ(ranges[3],
        nlohmann::json({ { "first", "2001:db8::" }, { "last", "2001:db8::7fff:ffff:ffff:ffff" },
            { "old", "Germany" }, { "new", "Austria" } }));
    // A name that is not UTF-8, with control characters and a tab: valid JSON, no byte lost.
    const std::string a = dir.write("a.txt", "10.0.0.0 - 10.0.0.255 #X - Bad\xff\x01\tname\n");
    const std::string b = dir.write("b.txt", "10.0.0.0 - 10.0.0.255 #X - M\xc3\xbcnchen\n");
    const std::vector<nlohmann::json> odd
        = jsonLines(run({ "diff", "--json", "--moves", a, b }).out);
    ASSERT_EQ(odd.size(), 1u);
    // 0xff cannot stand in JSON text and arrives as the four characters \xFF. The control
    // character and the tab are escaped by JSON's own rules and come back from the parser as they
    // were, and valid UTF-8 such as in München is kept.
    EXPECT_EQ(odd[0]["from"], "Bad\\xFF\x01\tname");
    EXPECT_EQ(odd[0]["to"], "M\xc3\xbcnchen");
    // The same names in the tab-separated form: a tab inside a name cannot split its field.
    EXPECT_EQ(run({ "diff", "--moves", a, b }).out,
        "from\tto\tipv4\tipv6_64\nBad\xff\x01\\x09name\tM\xc3\xbcnchen\t256\t0\n");
}

} // namespace
