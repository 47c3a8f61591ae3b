#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

const std::string table = "# test table\r\n"
                          "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                          "10.0.0.128 - 10.0.0.129 #AT - Austria\r\n"
                          "2001:db8:: - 2001:db8::ffff #DE - Germany\r\n"
                          "192.0.2.0 - 192.0.2.255 #XX - Atlantis\r\n";

// Austria's row inside Germany's answers for its two addresses, so Germany's list leaves them out.
const std::string germanyIpv4 = "10.0.0.0/25\n10.0.0.130/31\n10.0.0.132/30\n10.0.0.136/29\n"
                                "10.0.0.144/28\n10.0.0.160/27\n10.0.0.192/26\n";
const std::string germanyList = germanyIpv4 + "2001:db8::/112\n";

// Base of every test here. gtest builds a new object for each test, so no table or cache is
// carried from one test to the next.
class Cli : public testing::Test
{
protected:
    // The program runs inside the temporary directory, so a bare name such as "clean.txt" in the
    // arguments means a file there. The cache variable points into the same directory, which keeps
    // the tests away from the user's own cache.
    ProgramRun run(const std::vector<std::string> &args, const std::string &input = {}) const
    {
        return runProgram(iptxt, args, input, dir.path(), { "XDG_CACHE_HOME=" + cache.string() });
    }

    // Must stay the first member: the initialisers of the two below use it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    std::filesystem::path tablePath = dir.write("table.txt", table);
    std::filesystem::path cache = dir.path() / "cache";
};

struct UsageCase
{
    // Becomes part of the gtest name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char *name;
    // A word that is exactly "TABLE" is replaced by the path of the fixture's table before the
    // run.
    std::vector<std::string> args;
    std::string message; // how the one line starts, after "iptxt: "
    std::string help; // the subcommand whose --help the line names, or ""
};

// gtest finds this by its name and the argument's type. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const UsageCase &c, std::ostream *out)
{
    *out << c.name;
}

// WithParamInterface rather than TestWithParam, because Cli already derives from testing::Test and
// the latter would bring in a second copy of that base.
class UsageErrors : public Cli, public testing::WithParamInterface<UsageCase>
{
};

TEST_P(UsageErrors, ExitTwoWithOneLineThatSaysWhatToDo)
{
    // A copy, since GetParam() returns a const reference and the words are changed below.
    std::vector<std::string> args = GetParam().args;
    // Only whole words are replaced. "--file=TABLE" in one import case is passed on as it stands,
    // which does no harm there because the option itself is what gets refused.
    for (std::string &arg : args)
        if (arg == "TABLE")
            arg = tablePath;
    const ProgramRun result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("iptxt: " + GetParam().message)) << result.err;
    // With "lookup" the message must end in "; see iptxt lookup --help", and with an empty help in
    // "; see iptxt --help". The space belongs to the name so that the empty case does not leave
    // two.
    const std::string help = GetParam().help.empty() ? "" : GetParam().help + " ";
    EXPECT_TRUE(result.err.ends_with("; see iptxt " + help + "--help\n")) << result.err;
    // The first newline must also be the last character, so the message is one line. On empty
    // output both sides would be npos and agree; the starts_with check above is what rejects that.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// In "-f lookup" the word after -f is taken as the table, which leaves no subcommand. When a wrong
// word stands before a real subcommand, the message quotes the wrong word but points to the real
// one's help. Control characters from the command line must come back as text such as \x1B. For
// import, -f is refused wherever it stands, even where it could be meant as a short form of
// --force.
INSTANTIATE_TEST_SUITE_P(Table, UsageErrors,
    testing::Values(
        UsageCase { "no_subcommand", {}, "a subcommand is needed: lookup, export, ", "" },
        UsageCase { "subcommand_name_as_the_table", { "-f", "lookup" },
            "a subcommand is needed: lookup, export, ", "" },
        UsageCase { "unknown_subcommand", { "find", "1.2.3.4" },
            "unknown subcommand \"find\"; the subcommands are lookup, export, ", "" },
        UsageCase { "unknown_subcommand_near_one", { "expor", "Germany" },
            "unknown subcommand \"expor\"; did you mean \"export\"?", "" },
        UsageCase { "unknown_subcommand_escaped", { "exp\x1b[2J" },
            "unknown subcommand \"exp\\x1B[2J\"; the subcommands are ", "" },
        UsageCase { "unknown_option_alone", { "-x" }, "unknown option -x;", "" },
        UsageCase { "unknown_word_before_subcommand", { "x", "lookup", "-f", "TABLE", "1.2.3.4" },
            "unknown subcommand \"x\"; the subcommands are ", "lookup" },
        UsageCase {
            "dash_before_subcommand", { "-", "stats" }, "unknown subcommand \"-\";", "stats" },
        UsageCase { "option_after_table_before_subcommand",
            { "-f", "TABLE", "lookup", "--bogus", "1.2.3.4" }, "unknown option --bogus;",
            "lookup" },
        UsageCase { "table_named_as_another_subcommand", { "-f", "stats", "export", "--family" },
            "--family needs a value: 4, 6, both;", "export" },
        UsageCase {
            "unknown_option", { "stats", "--bogus=\x1b[2J" }, "unknown option --bogus;", "stats" },
        UsageCase { "unexpected_argument", { "stats", "\x1b]0;x" },
            "unexpected argument \"\\x1B]0;x\";", "stats" },
        UsageCase { "lookup_without_address", { "lookup", "-f", "TABLE" }, "ADDRESS is required",
            "lookup" },
        UsageCase { "export_without_country", { "export", "-f", "TABLE" }, "export needs a COUNTRY",
            "export" },
        UsageCase { "format_without_value", { "export", "Germany", "-f", "TABLE", "--format" },
            "--format needs a value: list, nftables, ipset, mmdb, nginx, haproxy, csv, ranges;",
            "export" },
        UsageCase { "family_without_value", { "export", "Germany", "--family" },
            "--family needs a value: 4, 6, both;", "export" },
        UsageCase { "bad_format", { "export", "Germany", "--format", "j\x1bson", "-f", "TABLE" },
            "--format: \"j\\x1Bson\" is not one of list, nftables, ipset, mmdb, nginx, haproxy, "
            "csv "
            "or ranges;",
            "export" },
        UsageCase { "bad_family", { "export", "Germany", "--family=5", "-f", "TABLE" },
            "--family: \"5\" is not one of 4, 6 or both;", "export" },
        UsageCase { "bad_set_name", { "export", "Germany", "--name", "a;b", "-f", "TABLE" },
            "--name: a set name is a letter", "export" },
        UsageCase { "file_without_value", { "stats", "-f" }, "-f, --file needs a value;", "stats" },
        UsageCase { "table_and_addresses_both_on_stdin", { "lookup", "-", "-f", "-" },
            "standard input cannot hold both", "lookup" },
        UsageCase { "import_with_table_before", { "-f", "TABLE", "import", "x.csv" },
            "import reads no table: -f, --file does not apply;", "import" },
        UsageCase { "import_with_table_after", { "import", "-f", "TABLE", "x.csv" },
            "import reads no table: -f, --file does not apply;", "import" },
        UsageCase { "import_with_table_joined", { "import", "--file=TABLE", "x.csv" },
            "import reads no table: -f, --file does not apply;", "import" },
        UsageCase { "import_short_force", { "import", "-o", "out.txt", "-f", "x.csv" },
            "import reads no table: -f, --file does not apply;", "import" },
        UsageCase { "import_short_force_last", { "import", "x.csv", "-f" },
            "import reads no table: -f, --file does not apply;", "import" },
        UsageCase {
            "import_without_input", { "import", "-o", "out.txt" }, "INPUT is required", "import" }),
    [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

TEST_F(Cli, HelpAndVersion)
{
    const ProgramRun version = run({ "--version" });
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "iptxt 1.0\n");
    const ProgramRun help = run({ "--help" });
    EXPECT_EQ(help.status, 0);
    // The default table, whose upkeep stops once it is replaced, and the way back to it.
    for (const char *words :
        { "/var/lib/plexora/ip.txt", "no longer rebuilt", "dpkg-reconfigure plexora", "iptxt -f " })
        EXPECT_NE(help.out.find(words), std::string::npos) << words;
    // A new subcommand has to be added by hand here to have its help checked for an example and
    // for its length of at most 40 lines.
    for (const char *sub : { "lookup", "export", "stats", "check", "import" }) {
        const ProgramRun subHelp = run({ sub, "--help" });
        EXPECT_EQ(subHelp.status, 0) << sub;
        EXPECT_NE(subHelp.out.find("Example"), std::string::npos) << sub;
        EXPECT_LE(std::count(subHelp.out.begin(), subHelp.out.end(), '\n'), 40) << sub;
    }
}

TEST_F(Cli, TableOptionBeforeOrAfterTheSubcommandInEitherForm)
{
    // Taken as a string because "--file=" + path below would not compile with a
    // std::filesystem::path.
    const std::string path = tablePath;
    // Every spelling must give the same list. The last one names a format and a family explicitly
    // and still expects the same output as the four that leave them out.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
             { "-f", path, "export", "Germany" }, { "export", "Germany", "-f", path },
             { "--file=" + path, "export", "Germany" }, { "export", "--file", path, "Germany" },
             { "export", "Germany", "--format=list", "--family", "both", "-f", path } }) {
        const ProgramRun result = run(args);
        EXPECT_EQ(result.status, 0) << args.front() << result.err;
        EXPECT_EQ(result.out, germanyList) << args.front();
    }
}

TEST_F(Cli, TableFromStandardInput)
{
    const ProgramRun result = run({ "export", "-f", "-", "Germany" }, table);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, germanyList);
    const ProgramRun check
        = run({ "check", "-f", "-" }, "10.0.0.0 - 10.0.0.1 #DE - Germany\n1.2.3\n");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "stdin:2: no \" - \" after the first address; skipped by the viewer\n");
    EXPECT_EQ(check.err, "iptxt: stdin: 1 problem on 1 of 2 lines\n");
}

TEST_F(Cli, LookupAnswersEveryAddressAndReportsBadWords)
{
    // Answers keep the order of the words, with one line for each row that holds the address, in
    // table order. An IPv4-mapped address is matched against the IPv4 rows but printed as it was
    // typed. An address in no row gets "-". The bad word is left out of the output, reported with
    // its control character escaped, and turns the status to 1 without stopping the words after
    // it.
    const ProgramRun result = run({ "lookup", "-f", tablePath, "10.0.0.128", "bad\x1b]0;x",
        "::ffff:10.0.0.1", "203.0.113.1" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
        "10.0.0.128\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n"
        "10.0.0.128\tAustria\t10.0.0.128 - 10.0.0.129 #AT - Austria\n"
        "::ffff:10.0.0.1\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n"
        "203.0.113.1\t-\n");
    EXPECT_EQ(result.err, "iptxt: not an IP address: \"bad\\x1B]0;x\"\n");
    const ProgramRun fine = run({ "lookup", "2001:db8::1", "-f", tablePath });
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.out, "2001:db8::1\tGermany\t2001:db8:: - 2001:db8::ffff #DE - Germany\n");
}

TEST_F(Cli, ManyAddressesGiveTheSameAnswersAsFew)
{
    // More than a handful of words take the index rather than one pass over the rows.
    std::vector<std::string> many { "lookup", "-f", tablePath };
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        many.insert(many.end(), { "10.0.0.128", "192.0.2.1" });
        expected += run({ "lookup", "-f", tablePath, "10.0.0.128", "192.0.2.1" }).out;
    }
    // One bad word at the end, so that the error path is tried on a long command line as well.
    many.push_back("x");
    const ProgramRun result = run(many);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "iptxt: not an IP address: \"x\"\n");
}

TEST_F(Cli, LookupFromStandardInputNamesTheLine)
{
    const ProgramRun result
        = run({ "lookup", "-", "-f", tablePath }, "192.0.2.7\r\n\n  \nfe80::1%eth0\n10.0.0.200\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
        "192.0.2.7\tAtlantis\t192.0.2.0 - 192.0.2.255 #XX - Atlantis\n"
        "10.0.0.200\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n");
    EXPECT_EQ(result.err, "iptxt: stdin:4: not an IP address: \"fe80::1%eth0\"\n");
}

TEST_F(Cli, ExportNamesEachUnmatchedCountry)
{
    const ProgramRun result = run({ "export", "-f", tablePath, "Germany", "Narnia", "Germani" });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::string name = tablePath.string();
    EXPECT_EQ(result.err,
        "iptxt: " + name
            + ": no row has the country or label \"Narnia\"\n"
              "iptxt: "
            + name
            + ": no row has the country or label \"Germani\"\n"
              "iptxt: did you mean \"Germany\" (DE)?\n");
    // A label in the wrong case, a name one letter off and the first word of a name: each is
    // only suggested, never taken.
    for (const auto &[typed, meant] :
        std::vector<std::pair<std::string, std::string>> { { "de", "\"Germany\" (DE)" },
            { "Austira", "\"Austria\" (AT)" }, { "ATLANTIS", "\"Atlantis\" (XX)" } }) {
        const ProgramRun hinted = run({ "export", "-f", tablePath, typed });
        EXPECT_EQ(hinted.status, 1) << typed;
        EXPECT_EQ(hinted.out, "") << typed;
        EXPECT_TRUE(hinted.err.ends_with("\"\niptxt: did you mean " + meant + "?\n")) << hinted.err;
    }
    const ProgramRun byLabel = run({ "export", "-f", tablePath, "DE", "--family", "4" });
    EXPECT_EQ(byLabel.out, germanyIpv4);
}

TEST_F(Cli, StatsIsTabSeparatedLargestFirst)
{
    const ProgramRun result = run({ "stats", "-f", tablePath });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
        "country\trows\tipv4\tipv6_64\tbutton\n"
        "Atlantis\t1\t256\t0\tno\n"
        "Germany\t2\t254\t1\tyes\n"
        "Austria\t1\t2\t0\tyes\n"
        "total\t4\t512\t1\t-\n");
}

TEST_F(Cli, CheckListsProblemsWithTheFileName)
{
    // The overlap counts as the problem. The missing button is only a note, which the summary
    // counts apart from the problems.
    const ProgramRun result = run({ "check", "-f", tablePath });
    EXPECT_EQ(result.status, 1);
    const std::string name = tablePath.string();
    EXPECT_EQ(result.out,
        name + ":3: overlaps line 2 (Germany)\n" + name
            + ":5: note: no button carries the country \"Atlantis\" (1 row from this line on)\n");
    EXPECT_EQ(result.err, "iptxt: " + name + ": 1 problem on 1 of 5 lines; 1 note\n");
    // The name is given relative to the working directory of the run, and the summary must repeat
    // it as typed, not as a full path.
    dir.write("clean.txt", "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n");
    const ProgramRun clean = run({ "-f", "clean.txt", "check" });
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "iptxt: clean.txt: no problems in 1 line\n");
}

TEST_F(Cli, UnreadableTablesExitOneNamingThePath)
{
    std::filesystem::create_directory(dir.path() / "folder");
    // A file name can hold control characters too, so the name in the message is escaped like any
    // other word.
    const ProgramRun missing = run({ "stats", "-f", "missing\x1b[2J.txt" });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "iptxt: missing\\x1B[2J.txt: No such file or directory\n");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
             { "lookup", "10.0.0.1" }, { "export", "DE" }, { "stats" }, { "check" } }) {
        std::vector<std::string> withTable = args;
        withTable.insert(withTable.end(), { "-f", "folder" });
        // Kept apart because the expected status below depends on the subcommand, and it labels a
        // failure.
        const std::string sub = args.front();
        const ProgramRun folder = run(withTable);
        // check tells trouble (2) from problems found (1), as grep and diff do.
        EXPECT_EQ(folder.status, sub == "check" ? 2 : 1) << sub;
        EXPECT_EQ(folder.out, "") << sub;
        EXPECT_TRUE(folder.err.starts_with("iptxt: folder: ")) << folder.err;
    }
}

TEST_F(Cli, DefaultTableIsTheViewersNeverOneInTheCurrentDirectory)
{
    // An installed layout: bin/iptxt with lib/plexora/ip.txt, and a build tree: tools/iptxt
    // with app/ip.txt. An ip.txt where iptxt runs, as in a /tmp that anyone can write to, is
    // never read unless -f names it.
    const std::filesystem::path root = dir.path() / "root";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "lib/plexora");
    std::filesystem::create_directories(root / "app");
    std::filesystem::create_directories(root / "work");
    // A real copy, because the places searched follow from where the program stands: from root/bin
    // they are root/lib/plexora/ip.txt and then root/app/ip.txt.
    std::filesystem::copy_file(iptxt, root / "bin/iptxt");
    // The temporary stream is closed at the end of the statement, so the whole row is in the file
    // before the program starts. The same holds for the tables written this way further down.
    std::ofstream(root / "work/ip.txt") << "10.0.0.0 - 10.0.0.9 #H - Here\r\n";
    const auto runFrom = [&](const std::filesystem::path &cwd, std::vector<std::string> args) {
        args.insert(args.begin(), { "lookup", "10.0.0.1" });
        return runProgram(
            root / "bin/iptxt", args, {}, cwd, { "XDG_CACHE_HOME=" + cache.string() });
    };
    // Run before either default table exists. The only ip.txt is in the working directory, and the
    // message must list the two places tried and not that one.
    const ProgramRun none = runFrom(root / "work", {});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err,
        "iptxt: no table found; tried " + (root / "lib/plexora/ip.txt").string() + ", "
            + (root / "app/ip.txt").string() + "; name one with -f TABLE (see iptxt --help)\n");
    // The tables are added in reverse order of preference: first the build tree's, which is then
    // found, and next the installed one, which must win while the other still exists.
    std::ofstream(root / "app/ip.txt") << "10.0.0.0 - 10.0.0.9 #B - Build\r\n";
    EXPECT_EQ(runFrom(root / "work", {}).out, "10.0.0.1\tBuild\t10.0.0.0 - 10.0.0.9 #B - Build\n");
    std::ofstream(root / "lib/plexora/ip.txt") << "10.0.0.0 - 10.0.0.9 #I - Installed\r\n";
    EXPECT_EQ(runFrom(root / "work", {}).out,
        "10.0.0.1\tInstalled\t10.0.0.0 - 10.0.0.9 #I - Installed\n");
    // The same file in the working directory is read once it is named.
    EXPECT_EQ(runFrom(root / "work", { "-f", "ip.txt" }).out,
        "10.0.0.1\tHere\t10.0.0.0 - 10.0.0.9 #H - Here\n");
}

// An import that writes an ip.txt which is not the default table says how to use it, since
// the tools and the viewer never read one in the current directory; one into the default table,
// or under another name, says nothing of it.
TEST_F(Cli, AnImportIntoAnotherIpTxtSaysHowToUseIt)
{
    const std::filesystem::path root = dir.path() / "root";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "lib/plexora");
    std::filesystem::create_directories(root / "work");
    std::filesystem::copy_file(iptxt, root / "bin/iptxt");
    std::ofstream(root / "lib/plexora/ip.txt") << "10.0.0.0 - 10.0.0.9 #I - Installed\r\n";
    std::ofstream(root / "work/list.csv") << "1.0.0.0,1.0.0.255,AU\n";
    const auto import = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "import");
        args.push_back("list.csv");
        return runProgram(
            root / "bin/iptxt", args, {}, root / "work", { "XDG_CACHE_HOME=" + cache.string() });
    };
    const std::string hint = "iptxt: iptxt and the viewer read "
        + (root / "lib/plexora/ip.txt").string()
        + " unless told otherwise; to use this table: iptxt -f ip.txt lookup ADDRESS, or plexora "
          "ip.txt\n";
    for (const std::vector<std::string> &args :
        std::vector<std::vector<std::string>> { {}, { "-o", "ip.txt", "--force" } }) {
        const ProgramRun run = import(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.ends_with(hint)) << run.err;
    }
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
             { "-o", "table.txt" }, { "-o", "../lib/plexora/ip.txt", "--force" }, { "-o", "-" } }) {
        const ProgramRun run = import(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("unless told otherwise"), std::string::npos) << run.err;
    }
}

TEST_F(Cli, ACommandLineWithoutOptionsIsParsedAsItWouldBeWithThem)
{
    // With no word that starts with '-', lookup is parsed without its options; -f naming the
    // same default table gives a parser with every option, which must answer alike.
    const std::filesystem::path root = dir.path() / "root";
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "app");
    std::filesystem::copy_file(iptxt, root / "bin/iptxt");
    // Hides the table text of the same name at the top; in this test the name means a path.
    const std::filesystem::path table = root / "app/ip.txt";
    std::ofstream(table)
        << "10.0.0.0 - 10.0.0.9 #B - Build\r\n2001:db8:: - 2001:db8::ff #C - V6\r\n";
    struct Case
    {
        std::vector<std::string> args;
        std::string input;
    };
    // Good addresses, one just past the end of a row, words that are no address, input from a
    // pipe, no address at all, a misspelt subcommand, and an empty command line. Errors have to
    // agree between the two parsers just as answers do.
    const std::vector<Case> cases = {
        { { "lookup", "10.0.0.1", "2001:db8::1", "10.0.0.10" }, "" },
        { { "lookup", "10.0.0.1", "not-an-address", "\x1b[2J" }, "" },
        { { "lookup", "-" }, "10.0.0.2\n\n2001:db8::f\nx\n" },
        { { "lookup" }, "" },
        { { "lookp", "10.0.0.1" }, "" },
        { { "lookup", "10.0.0.1", "export" }, "" },
        { {}, "" },
    };
    for (const Case &c : cases) {
        std::vector<std::string> named = c.args;
        // Put first, so the rest of the command line is the same in both runs.
        named.insert(named.begin(), { "-f", table.string() });
        const std::vector<std::string> environment = { "XDG_CACHE_HOME=" + cache.string() };
        const ProgramRun bare = runProgram(root / "bin/iptxt", c.args, c.input, ".", environment);
        const ProgramRun whole = runProgram(root / "bin/iptxt", named, c.input, ".", environment);
        // front() on an empty vector is undefined, and the last case has no words.
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(bare.status, whole.status) << shown;
        EXPECT_EQ(bare.out, whole.out) << shown;
        EXPECT_EQ(bare.err, whole.err) << shown;
        // Two runs that both printed nothing would agree in everything above, so this asks for
        // some output as well.
        EXPECT_FALSE(bare.out.empty() && bare.err.empty()) << shown;
    }
}

TEST_F(Cli, ImportWritesATableThatTheOtherSubcommandsRead)
{
    dir.write("in.csv", "10.0.0.0,10.0.0.255,DE\n2001:db8::,2001:db8::ff,AT\n");
    const ProgramRun imported = run({ "import", "--output=made.txt", "in.csv" });
    EXPECT_EQ(imported.status, 0) << imported.err;
    // Shows that the written table can be read back and that its labels work: 2001:db8:: to
    // 2001:db8::ff leaves 8 bits free, hence /120.
    const ProgramRun exported = run({ "export", "-f", "made.txt", "DE", "AT" });
    EXPECT_EQ(exported.out, "10.0.0.0/24\n2001:db8::/120\n");
    // made.txt now exists, so the same import must fail. Only --force in the next run lets it be
    // replaced.
    const ProgramRun again = run({ "import", "-o", "made.txt", "in.csv" });
    EXPECT_EQ(again.status, 1);
    const ProgramRun forced
        = run({ "import", "-o", "made.txt", "--force", "--format", "csv", "in.csv" });
    EXPECT_EQ(forced.status, 0) << forced.err;
}

// An import into a directory its user may not write is refused before the inputs are read, and
// told to run as root; a directory that is not there has nothing to gain from root, and is
// found when the table is written, as before.
TEST_F(Cli, ImportIntoADirectoryOnlyRootWritesSaysToUseSudo)
{
    // Root makes a directory and becomes nobody; another user has / for one.
    const bool root = geteuid() == 0;
    const TempDir open;
    std::filesystem::permissions(open.path(), std::filesystem::perms(0755));
    const std::filesystem::path input = open.write("in.csv", "10.0.0.0,10.0.0.255,DE\n");
    std::filesystem::permissions(input, std::filesystem::perms(0644));
    const std::filesystem::path rootOnly = root ? open.path() / "lib" : "/";
    if (root) {
        std::filesystem::create_directory(rootOnly);
        std::filesystem::permissions(rootOnly, std::filesystem::perms(0755));
    }
    struct Case
    {
        std::filesystem::path output;
        std::string message;
    };
    for (const Case &c :
        { Case { rootOnly / "ip.txt",
              "iptxt: cannot write " + (rootOnly / "ip.txt").string()
                  + ": Permission denied; run it as root (sudo iptxt import ...)\n" },
            Case { open.path() / "none" / "ip.txt",
                "iptxt: cannot create a file in " + (open.path() / "none").string()
                    + ": No such file or directory\n" } }) {
        const ProgramRun run = runShell(std::string("cd / && ")
            + (root ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "")
            + shellQuoted(iptxt) + " import -o " + shellQuoted(c.output) + " "
            + shellQuoted(input));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, "");
    }
    if (!root)
        return;
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
    // Root itself writes it.
    const ProgramRun asRoot
        = run({ "import", "-o", (rootOnly / "ip.txt").string(), input.string() });
    EXPECT_EQ(asRoot.status, 0) << asRoot.err;
}

// Waits until the file's last change, its ctime, lies two seconds back: a cache is neither made
// nor trusted for a file that changed more recently.
void waitUntilSettled(const std::filesystem::path &path)
{
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat status
    {
    };
    // A failed ASSERT only leaves this function; the calling test goes on with its next line.
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const auto changed
        = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_ctim.tv_sec)
            + std::chrono::nanoseconds(status.st_ctim.tv_nsec));
    // The 100 ms over two seconds are a margin. If the change is already older than that, the call
    // returns at once.
    std::this_thread::sleep_until(changed + std::chrono::milliseconds(2100));
}

// A table last changed long enough ago for its index to be kept.
void makeOld(const std::filesystem::path &path)
{
    // Setting the modification time is itself a change that moves the ctime to now, so the wait
    // has to come after it. Each call therefore takes about two seconds.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    waitUntilSettled(path);
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path &directory)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error argument a directory that does not exist gives an empty range instead of an
    // exception, so the result is an empty list before any cache has been made.
    for (const auto &entry : std::filesystem::directory_iterator(directory / "plexora", error))
        files.push_back(entry.path());
    return files;
}

const std::string answers = "10.0.0.128\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                            "10.0.0.128\tAustria\t10.0.0.128 - 10.0.0.129 #AT - Austria\n"
                            "2001:db8::2\tGermany\t2001:db8:: - 2001:db8::ffff #DE - Germany\n"
                            "8.8.8.8\t-\n";

TEST_F(Cli, IndexCacheIsMadeThenUsedAndNeverChangesAnAnswer)
{
    const std::vector<std::string> args { "lookup", "-f", tablePath, "10.0.0.128", "2001:db8::2",
        "8.8.8.8" };
    // The fixture has only just written the table, so this run must answer without leaving a cache
    // behind.
    EXPECT_EQ(run(args).out, answers);
    EXPECT_EQ(filesIn(cache), std::vector<std::filesystem::path> {})
        << "a table changed a moment ago";
    makeOld(tablePath);
    // This run makes the cache and the next one finds it. The run after that takes the addresses
    // from standard input, which must give the same answers.
    EXPECT_EQ(run(args).out, answers);
    ASSERT_EQ(filesIn(cache).size(), 1u);
    EXPECT_EQ(run(args).out, answers);
    EXPECT_EQ(
        run({ "lookup", "-f", tablePath, "-" }, "10.0.0.128\n2001:db8::2\n8.8.8.8\n").out, answers);

    // A changed table is never answered from the old cache.
    std::ofstream(tablePath, std::ios::binary) << "10.0.0.0 - 10.0.0.255 #FR - France\r\n";
    makeOld(tablePath);
    EXPECT_EQ(run({ "lookup", "-f", tablePath, "10.0.0.128" }).out,
        "10.0.0.128\tFrance\t10.0.0.0 - 10.0.0.255 #FR - France\n");
    EXPECT_EQ(run({ "lookup", "-f", tablePath, "-" }, "10.0.0.128\n").out,
        "10.0.0.128\tFrance\t10.0.0.0 - 10.0.0.255 #FR - France\n");
    // A table replaced by a new file, as import does, keeps one cache.
    const std::filesystem::path next
        = dir.write("next.txt", "10.0.0.0 - 10.0.0.255 #IT - Italy\r\n");
    // The rename puts a different file under the same path. After three different tables there is
    // still one cache file, so caches do not pile up for one path.
    std::filesystem::rename(next, tablePath);
    makeOld(tablePath);
    EXPECT_EQ(run({ "lookup", "-f", tablePath, "10.0.0.128" }).out,
        "10.0.0.128\tItaly\t10.0.0.0 - 10.0.0.255 #IT - Italy\n");
    EXPECT_EQ(filesIn(cache).size(), 1u);
}

// An edit in place that keeps the size and gives the old mtime back (touch -d) still moves the
// ctime, so the cache made before it answers nothing, on either path.
TEST_F(Cli, TableEditedInPlaceWithItsMtimeRestoredIsNotAnsweredFromTheOldCache)
{
    makeOld(tablePath);
    // The edit below moves Austria's row from .128 to .130, so each of the two addresses changes
    // its answer and a stale cache would show in both.
    const std::vector<std::string> args { "lookup", "-f", tablePath, "10.0.0.128", "10.0.0.130" };
    const std::string before = "10.0.0.128\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                               "10.0.0.128\tAustria\t10.0.0.128 - 10.0.0.129 #AT - Austria\n"
                               "10.0.0.130\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n";
    ASSERT_EQ(run(args).out, before);
    ASSERT_EQ(filesIn(cache).size(), 1u);
    struct stat old
    {
    };
    ASSERT_EQ(::stat(tablePath.c_str(), &old), 0);
    std::string edited = table;
    const std::size_t at = edited.find("10.0.0.128 - 10.0.0.129");
    // Old and new text are both 23 characters (10 + 3 + 10), so the file keeps its size and every
    // later row its position.
    edited.replace(at, 23, "10.0.0.130 - 10.0.0.131");
    {
        // Opening for both reading and writing does not truncate or replace the file, so the inode
        // stays. The block closes the stream before touch runs; a later flush would move the
        // modification time again.
        std::fstream file(tablePath, std::ios::in | std::ios::out | std::ios::binary);
        file.write(edited.data(), static_cast<std::streamsize>(edited.size()));
    }
    // Builds "@seconds.nanoseconds" for touch. Adding 1000000000 and dropping the first digit
    // keeps the leading zeros: 5000000 becomes 1005000000 and then "005000000".
    const std::string stamp = "@" + std::to_string(old.st_mtim.tv_sec) + "."
        + std::to_string(1000000000 + old.st_mtim.tv_nsec).substr(1);
    ASSERT_EQ(runShell("touch -d " + stamp + " " + shellQuoted(tablePath)).status, 0);
    struct stat now
    {
    };
    ASSERT_EQ(::stat(tablePath.c_str(), &now), 0);
    // These checks prove that inode, size and modification time are all as before. Without them
    // the test could pass because of some other difference than the ctime.
    ASSERT_EQ(now.st_ino, old.st_ino);
    ASSERT_EQ(now.st_size, old.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    // The edit and touch have just moved the ctime, and no new cache would be kept without this
    // wait.
    waitUntilSettled(tablePath);
    const std::string after = "10.0.0.128\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                              "10.0.0.130\tGermany\t10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                              "10.0.0.130\tAustria\t10.0.0.130 - 10.0.0.131 #AT - Austria\n";
    EXPECT_EQ(run(args).out, after);
    EXPECT_EQ(run({ "lookup", "-f", tablePath, "-" }, "10.0.0.128\n10.0.0.130\n").out, after);
    // The next run made the cache again, for the edited table, and answers from it the same.
    EXPECT_EQ(filesIn(cache).size(), 1u);
    EXPECT_EQ(run(args).out, after);
}

TEST_F(Cli, DamagedOrUnwritableCacheStillAnswers)
{
    makeOld(tablePath);
    const std::vector<std::string> args { "lookup", "-f", tablePath, "10.0.0.128", "2001:db8::2",
        "8.8.8.8" };
    ASSERT_EQ(run(args).out, answers);
    ASSERT_EQ(filesIn(cache).size(), 1u);
    const std::filesystem::path file = filesIn(cache).front();
    // Damage after the header: a lookup of many addresses checks the whole cache first.
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Flipping one bit in each byte guarantees that every byte from here on differs, while the
    // size of the file stays right.
    for (std::size_t at = 256; at < bytes.size(); ++at)
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(
        run({ "lookup", "-f", tablePath, "-" }, "10.0.0.128\n2001:db8::2\n8.8.8.8\n").out, answers);
    // A cache of the right size that is not one, and a cut one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(bytes.size(), 'x');
    EXPECT_EQ(run(args).out, answers);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_EQ(run(args).out, answers);

    // A plain file where the cache directory should be, so nothing can be created below it. The
    // run must still succeed and print no complaint.
    const std::filesystem::path notADirectory = dir.write("plain", "x");
    const ProgramRun unwritable
        = runProgram(iptxt, args, {}, dir.path(), { "XDG_CACHE_HOME=" + notADirectory.string() });
    EXPECT_EQ(unwritable.status, 0);
    EXPECT_EQ(unwritable.out, answers);
    EXPECT_EQ(unwritable.err, "");
    const ProgramRun homeless
        = runProgram(iptxt, args, {}, dir.path(), { "XDG_CACHE_HOME=", "HOME=" });
    EXPECT_EQ(homeless.out, answers);
}

struct PathCase
{
    // Serves both as the test's name and as the kind that make() is asked for, so a new case needs
    // a matching branch there.
    const char *name;
    std::string reason; // empty: the table is read
};

void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name;
}

class PathKinds : public Cli, public testing::WithParamInterface<PathCase>
{
protected:
    // The path of the kind named, made in the test's directory.
    std::string make(std::string_view kind)
    {
        // Written for every kind, since three of them need it: the regular file, the target of the
        // good symlink, and the file that loses its permissions.
        const std::filesystem::path clean
            = dir.write("clean.txt", "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n");
        const std::filesystem::path path = dir.path() / "table";
        if (kind == "regular")
            return clean;
        if (kind == "symlink")
            std::filesystem::create_symlink(clean, path);
        else if (kind == "dangling_symlink")
            std::filesystem::create_symlink(dir.path() / "gone", path);
        else if (kind == "directory")
            std::filesystem::create_directory(path);
        else if (kind == "fifo")
            ::mkfifo(path.c_str(), 0644);
        else if (kind == "character_device")
            return "/dev/null";
        else if (kind == "symlink_to_device")
            std::filesystem::create_symlink("/dev/zero", path);
        else if (kind == "unreadable")
            std::filesystem::permissions(clean, std::filesystem::perms::none);
        // The unreadable kind changes the mode of the clean file itself and creates nothing at the
        // other path.
        return kind == "unreadable" ? clean.string() : path.string();
    }
};

TEST_P(PathKinds, EverySubcommandReadsARegularFileAndRefusesTheRest)
{
    const std::string path = make(GetParam().name);
    // The unreadable file is tried by an unprivileged user, since root reads anything.
    std::filesystem::permissions(dir.path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_exec
            | std::filesystem::perms::others_exec);
    // The permissions set just above let other users pass through the directory, so the refusal
    // this case sees comes from the mode of the table and not of its directory.
    const bool asNobody = std::string_view(GetParam().name) == "unreadable";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
             { "lookup", "10.0.0.1" }, { "export", "DE" }, { "stats" }, { "check" } }) {
        std::vector<std::string> all = args;
        all.insert(all.end(), { "-f", path });
        // setpriv needs the right to change user ids, so the unreadable case has to be run as
        // root, and nobody must be able to execute the binary. The timeout kills a run that hangs
        // after 30 seconds.
        const ProgramRun result = asNobody
            ? runShell(
                "cd / && XDG_CACHE_HOME=/nonexistent timeout -s KILL 30 setpriv --reuid=nobody "
                "--regid=nogroup --clear-groups "
                + shellQuoted(iptxt) + " " +
                [&] {
                    std::string joined;
                    // Quoted one by one, so that the shell hands over the same separate words that
                    // run() would pass.
                    for (const std::string &arg : all)
                        joined += shellQuoted(arg) + " ";
                    return joined;
                }())
            : run(all);
        if (GetParam().reason.empty()) {
            EXPECT_EQ(result.status, 0) << args.front() << result.err;
            // On a good table check prints nothing to standard output, only its summary to
            // standard error, so it cannot share the test for non-empty output.
            if (args.front() == "check")
                EXPECT_EQ(result.err, "iptxt: " + path + ": no problems in 1 line\n");
            else
                EXPECT_NE(result.out, "") << args.front();
        } else {
            EXPECT_EQ(result.status, args.front() == "check" ? 2 : 1) << args.front();
            EXPECT_EQ(result.out, "") << args.front();
            // The whole of standard error is compared, so a refusal is one line with the path as
            // given, even when the path is a symlink.
            EXPECT_EQ(result.err, "iptxt: " + path + ": " + GetParam().reason + "\n")
                << args.front();
        }
    }
}

// Symlinks are judged by what they lead to: one to a regular file is read, one to a device is
// refused. A fifo without a writer would block a plain open, and /dev/zero never ends, so these
// cases also show that the program refuses without waiting or reading on.
INSTANTIATE_TEST_SUITE_P(Table, PathKinds,
    testing::Values(PathCase { "regular", "" }, PathCase { "symlink", "" },
        PathCase { "dangling_symlink", "No such file or directory" },
        PathCase { "directory", "is a directory" }, PathCase { "fifo", "is not a regular file" },
        PathCase { "character_device", "is not a regular file" },
        PathCase { "symlink_to_device", "is not a regular file" },
        PathCase { "unreadable", "Permission denied" }),
    [](const testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

} // namespace
