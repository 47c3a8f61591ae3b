// iptxt export's command line: the formats' choices, the output file and the refusals.
#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

// Austria's two addresses lie inside Germany's 256, so an export has to cut Germany's range in
// two. The comment line is used as well: the MMDB test expects its text in the description.
const std::string table = "# test table\r\n"
                          "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                          "10.0.0.128 - 10.0.0.129 #AT - Austria\r\n"
                          "2001:db8:: - 2001:db8::ffff #DE - Germany\r\n";

// Germany keeps 0 to 127 as one /25. After Austria's 128 and 129, the rest from 130 to 255 needs
// six networks of 2, 4, 8, 16, 32 and 64 addresses, since a network must start at a multiple of
// its size. The IPv6 row spans 65536 addresses, a /112.
const std::string csv = "network,code,country\r\n10.0.0.0/25,DE,Germany\r\n"
                        "10.0.0.128/31,AT,Austria\r\n10.0.0.130/31,DE,Germany\r\n"
                        "10.0.0.132/30,DE,Germany\r\n10.0.0.136/29,DE,Germany\r\n"
                        "10.0.0.144/28,DE,Germany\r\n10.0.0.160/27,DE,Germany\r\n"
                        "10.0.0.192/26,DE,Germany\r\n2001:db8::/112,DE,Germany\r\n";

// Binary mode keeps the CR LF ends as they are. A file that cannot be opened gives an empty text,
// not an error.
std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// its own table.
class ExportCli : public testing::Test
{
protected:
    ProgramRun run(std::vector<std::string> args, const std::string &input = {}) const
    {
        args.insert(args.begin(), "export");
        return runProgram(iptxt, args, input, dir.path());
    }

    // Must stay above tablePath: members are initialised in order of declaration, and tablePath
    // writes its file through dir.
    TempDir dir;
    std::filesystem::path tablePath = dir.write("table.txt", table);
};

TEST_F(ExportCli, EveryCountryWithoutArgumentsOnlyForTheOneAnswerFormats)
{
    const ProgramRun all = run({ "-f", tablePath, "--format", "csv" });
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, csv);
    // These formats give a bare set of addresses with no column for the country, so a run without
    // a COUNTRY is a usage error.
    for (const char *format : { "list", "nftables", "ipset" }) {
        const ProgramRun none = run({ "-f", tablePath, "--format", format });
        EXPECT_EQ(none.status, 2) << format;
        EXPECT_EQ(none.out, "");
        EXPECT_NE(none.err.find("needs a COUNTRY"), std::string::npos) << none.err;
    }
    // AT selects the row by its label, while --value=name changes what is printed to the country's
    // name. Both options are given here in their form with an equals sign.
    const ProgramRun austria = run({ "-f", tablePath, "--format=haproxy", "--value=name", "AT" });
    EXPECT_EQ(austria.out, "10.0.0.128/31 Austria\n");
    // Only the IPv6 row is left, and without --value the code is printed.
    const ProgramRun v6 = run({ "-f", tablePath, "--format", "nginx", "--family", "6" });
    EXPECT_EQ(v6.out, "2001:db8::/112 DE;\n");
}

// A table where Germany's name stands in comments, in other countries' names and labels, on
// malformed and on huge lines, with every line end and a byte order mark; beside it, the IPv4
// ranges of the rows whose name or label is Germany, picked by hand, for iprange.
struct GermanyFixture
{
    std::string table;
    // One "first-last" pair to a line, the form in which iprange reads ranges.
    std::string germanRanges;
};

GermanyFixture germanyFixture()
{
    // 1 << 20 is 1048576 bytes, which puts the word Germany on that row more than a million bytes
    // into its line.
    const std::string huge(1 << 20, 'x');
    GermanyFixture fixture;
    // Keeps each line beside the range it must yield; an empty second text means that the row must
    // add nothing. Lines bring their own ends because the ends differ.
    const auto add = [&fixture](const std::string &line, const std::string &german) {
        fixture.table += line;
        if (!german.empty())
            fixture.germanRanges += german + "\n";
    };
    add("\xEF\xBB\xBF"
        "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n",
        "10.0.0.0-10.0.0.255");
    add("# Germany's rows, from 10.1.0.0 - 10.1.0.255 #DE - Germany\r\n", "");
    add("10.1.0.0 - 10.1.0.255 #DE - East Germany\r\n", "");
    // Here Germany is the label and DE the country, and the row still counts. It ends in a bare
    // line feed.
    add("10.2.0.0 - 10.2.0.127 #Germany - DE\n", "10.2.0.0-10.2.0.127");
    // The space before the carriage return belongs to the name, so this is not Germany.
    add("10.2.0.128 - 10.2.0.255 #DE - Germany \r", "");
    add("10.3.0.0 - 10.3.0.9 Germany\r\n", "");
    add("10.3.0.0 - 10.3.0.9 #DE Germany\r\n", "");
    add("0.3.0.0 - 10.3.0.9 #DE - Germany\r\n", "");
    add("10.4.0.0 - 10.4.3.255 #DE - Germany\r\n", "10.4.0.0-10.4.3.255");
    add("10.4.2.0 - 10.4.7.255 #DE - Germany\r\n", "10.4.2.0-10.4.7.255");
    add("10.5.0.0 - 10.5.0.255 #AT - Austria " + huge + " Germany\r\n", "");
    // The country is the whole of "Germany - Germany" and the label is DE, so neither equals the
    // name asked for.
    add("10.6.0.0 - 10.6.0.0 #DE - Germany - Germany\r\n", "");
    add("10.7.0.1 - 10.7.0.0 #DE - Germany\r\n", "");
    // A true row of Germany, but the reference list is IPv4 only. The runs compared with iprange
    // therefore ask for family 4.
    add("2001:db8:: - 2001:db8::ff #DE - Germany\r\n", "");
    // The last row has no line end and must still be read.
    add("10.8.0.0 - 10.8.255.255 #DE - Germany", "10.8.0.0-10.8.255.255");
    return fixture;
}

// iprange is the reference for the joined list, from a file, a symlink and standard input.
TEST_F(ExportCli, GermanyIsExactlyWhatIprangeJoinsOfItsRows)
{
    const GermanyFixture fixture = germanyFixture();
    const std::filesystem::path path = dir.write("germany.txt", fixture.table);
    const std::filesystem::path link = dir.path() / "link.txt";
    std::filesystem::create_symlink(path, link);
    const std::filesystem::path ranges = dir.write("ranges.txt", fixture.germanRanges);
    const ProgramRun iprange = runShell("iprange " + shellQuoted(ranges.string()));
    // Fatal, since without iprange's answer there is nothing to compare with.
    ASSERT_EQ(iprange.status, 0) << iprange.err;
    const std::vector<ProgramRun> runs { run({ "-f", path, "Germany", "--family", "4" }),
        run({ "-f", link, "Germany", "--family", "4" }),
        run({ "-f", "-", "Germany", "--family", "4" }, fixture.table) };
    for (const ProgramRun &exported : runs) {
        ASSERT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.err, "");
        std::string list = exported.out;
        // iprange prints a single address without a prefix length, so "/32" is taken off before
        // comparing. Erasing three characters leaves the line feed, and each round removes one
        // match, so the loop ends.
        for (std::size_t at; (at = list.find("/32\n")) != std::string::npos;)
            list.erase(at, 3);
        EXPECT_EQ(list, iprange.out);
    }
    // Without --family both families are exported. The IPv6 row runs from :: to ::ff, 256
    // addresses, and so becomes a /120.
    const ProgramRun both = run({ "-f", path, "DE", "--format", "nftables" });
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("2001:db8::/120"), std::string::npos) << both.out;
    EXPECT_EQ(both.out, run({ "-f", "-", "DE", "--format", "nftables" }, fixture.table).out);
}

TEST_F(ExportCli, ACountryOfNoRowIsNamedWithASuggestionFromEverySource)
{
    const GermanyFixture fixture = germanyFixture();
    const std::filesystem::path path = dir.write("germany.txt", fixture.table);
    for (const std::string &source : { path.string(), std::string("-") }) {
        // Germany has rows and Germani has none: one unknown name refuses the whole export, so not
        // even Germany's part is printed.
        const ProgramRun refused = run({ "-f", source, "Germany", "Germani" }, fixture.table);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        // Messages name standard input as "stdin", not by the dash that was given.
        const std::string name = source == "-" ? "stdin" : path.string();
        EXPECT_EQ(refused.err,
            "iptxt: " + name + ": no row has the country or label \"Germani\"\n"
                + "iptxt: did you mean \"Germany\" (DE)?\n");
    }
    const ProgramRun directory = run({ "-f", dir.path().string(), "Germany" });
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "iptxt: " + dir.path().string() + ": is a directory\n");
    const ProgramRun missing = run({ "-f", (dir.path() / "none").string(), "Germany" });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(
        missing.err, "iptxt: " + (dir.path() / "none").string() + ": No such file or directory\n");
    // An empty table can be read without error; the refusal comes from the country having no row
    // in it.
    const ProgramRun empty = run({ "-f", dir.write("empty.txt", "").string(), "Germany" });
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("no row has the country or label \"Germany\""), std::string::npos);
}

TEST_F(ExportCli, RefusalsWriteNothing)
{
    struct Case
    {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string out = (dir.path() / "out").string();
    // The label holds a raw escape byte, which the message must show as \x1B.
    const std::filesystem::path hostile
        = dir.write("hostile.txt", "1.0.0.0 - 1.0.0.9 #A\x1b - B\n");
    // Status 1 is for a table or country that cannot give the export, 2 for options that are wrong
    // in themselves.
    const std::vector<Case> cases {
        { { "--format", "csv", "Narnia", "Germany", "-o", out }, 1,
            "table.txt: no row has the country or label \"Narnia\"\n" },
        { { "--format", "nginx", "-o", out, "-f", hostile.string() }, 1,
            "hostile.txt:1: the location label \"A\\x1B\" holds a control character" },
        { { "--format", "csv", "--value", "both", "-o", out }, 2, "--value" },
        { { "--format", "mmdb", "--database-type", "a\nb", "-o", out }, 2, "\"a\\x0Ab\"" },
        { { "--format", "sqlite", "-o", out }, 2, "sqlite" },
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // Only a case that brings no table of its own gets the fixture's.
        if (std::find(args.begin(), args.end(), "-f") == args.end())
            args.insert(args.end(), { "-f", tablePath.string() });
        const ProgramRun refused = run(args);
        EXPECT_EQ(refused.status, c.status) << c.message;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        // All cases share this output path, so a file left by one of them would be noticed at
        // once.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
    }
}

// A Latin-1 "Café" goes to no export whose readers take UTF-8, whether the table is read a part
// at a time, whole, or from standard input: the row is named and nothing is written. nginx and
// HAProxy write the label beside it.
TEST_F(ExportCli, ANameThatIsNotUtf8IsRefusedWithItsLine)
{
    const std::string cafe = "# Latin-1\n10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                             "10.0.1.0 - 10.0.1.255 #FR - Caf\xe9\n";
    const std::filesystem::path sorted = dir.write("cafe.txt", cafe);
    const std::filesystem::path unsorted
        = dir.write("unsorted.txt", cafe + "1.0.0.0 - 1.0.0.255 #DE - Germany\n");
    const std::string out = (dir.path() / "out").string();
    const std::vector<std::vector<std::string>> formats { { "--format", "csv" },
        { "--format", "ranges" }, { "--format", "nginx", "--value", "name" },
        { "--format", "haproxy", "--value", "name" }, { "--format", "mmdb" } };
    for (const std::string &table : { sorted.string(), unsorted.string(), std::string("-") }) {
        for (std::vector<std::string> args : formats) {
            args.insert(args.end(), { "-f", table, "-o", out });
            const ProgramRun refused = run(args, table == "-" ? cafe : "");
            EXPECT_EQ(refused.status, 1) << table << " " << args[1];
            EXPECT_NE(
                refused.err.find(":3: the country name \"Caf\\xE9\" holds "), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find("not UTF-8"), std::string::npos) << refused.err;
            EXPECT_FALSE(std::filesystem::exists(out)) << table << " " << args[1];
        }
    }
    const ProgramRun nginx = run({ "-f", sorted, "--format", "nginx" });
    EXPECT_EQ(nginx.status, 0) << nginx.err;
    EXPECT_EQ(nginx.out, "10.0.0.0/24 DE;\n10.0.1.0/24 FR;\n");
    const ProgramRun haproxy = run({ "-f", unsorted, "--format", "haproxy" });
    EXPECT_EQ(haproxy.status, 0) << haproxy.err;
    EXPECT_EQ(haproxy.out, "1.0.0.0/24 DE\n10.0.0.0/24 DE\n10.0.1.0/24 FR\n");
}

// The same for a label, in every format that writes it: nginx and HAProxy write it as the value
// unless --value name, and it goes into headers and logs as a name does. With --value name the
// label is not written, and the export is made.
TEST_F(ExportCli, ALabelThatIsNotUtf8IsRefusedWhereverItIsWritten)
{
    const std::string cafe = "# Latin-1\n10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                             "10.0.1.0 - 10.0.1.255 #Caf\xe9 - France\n";
    const std::filesystem::path sorted = dir.write("cafe.txt", cafe);
    const std::filesystem::path unsorted
        = dir.write("unsorted.txt", cafe + "1.0.0.0 - 1.0.0.255 #DE - Germany\n");
    const std::string out = (dir.path() / "out").string();
    const std::vector<std::vector<std::string>> formats { { "--format", "csv" },
        { "--format", "ranges" }, { "--format", "nginx" }, { "--format", "haproxy" },
        { "--format", "nginx", "--value", "code" }, { "--format", "mmdb" } };
    for (const std::string &table : { sorted.string(), unsorted.string(), std::string("-") }) {
        for (std::vector<std::string> args : formats) {
            args.insert(args.end(), { "-f", table, "-o", out });
            const ProgramRun refused = run(args, table == "-" ? cafe : "");
            EXPECT_EQ(refused.status, 1) << table << " " << args[1];
            EXPECT_NE(
                refused.err.find(":3: the location label \"Caf\\xE9\" holds "), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find("not UTF-8"), std::string::npos) << refused.err;
            EXPECT_FALSE(std::filesystem::exists(out)) << table << " " << args[1];
        }
    }
    const ProgramRun nginx = run({ "-f", sorted, "--format", "nginx", "--value", "name" });
    EXPECT_EQ(nginx.status, 0) << nginx.err;
    EXPECT_EQ(nginx.out, "10.0.0.0/24 Germany;\n10.0.1.0/24 France;\n");
    const ProgramRun haproxy = run({ "-f", unsorted, "--format", "haproxy", "--value", "name" });
    EXPECT_EQ(haproxy.status, 0) << haproxy.err;
    EXPECT_EQ(haproxy.out, "1.0.0.0/24 Germany\n10.0.0.0/24 Germany\n10.0.1.0/24 France\n");
}

// Exports that would hold no address: Beta's one row is unusable, Gamma's usable row lies wholly
// under narrower rows of other countries, Austria has no IPv6 row, and the other tables have no
// usable row at all. Each is refused and writes nothing, from a file and from standard input;
// with --allow-empty each is written.
TEST_F(ExportCli, AnExportOfNoAddressIsRefusedUnlessAllowed)
{
    const std::filesystem::path mixed = dir.write("mixed.txt",
        "10.9.0.9 - 10.9.0.1 #BE - Beta\r\n"
        "10.1.0.0 - 10.1.0.255 #GA - Gamma\r\n"
        "10.1.0.0 - 10.1.0.127 #DE - Germany\r\n"
        "10.1.0.128 - 10.1.0.255 #AT - Austria\r\n"
        "2001:db8:: - 2001:db8::ff #DE - Germany\r\n");
    const std::filesystem::path garbage
        = dir.write("garbage.txt", "\xEF\xBB\xBFgarbage\r\n\xFF\xFE\r\n1.2.3.4 - x #A - B\r\n");
    const std::filesystem::path empty = dir.write("empty.txt", "");
    const std::filesystem::path comments = dir.write("comments.txt", "# nothing yet\n");
    struct Case
    {
        std::filesystem::path table;
        std::vector<std::string> args;
        std::string why; // empty: the export holds addresses
    };
    const std::string of = "no row of \"Beta\" is usable";
    const std::string gamma = "no address has \"Gamma\" as its one answer";
    const std::vector<Case> cases {
        { mixed, { "Beta" }, of },
        { mixed, { "Beta", "--format", "nftables" }, of },
        { mixed, { "Beta", "--format", "ipset" }, of },
        { mixed, { "BE", "--format", "ipset", "--family", "4" },
            "no usable row of \"BE\" holds IPv4" },
        { mixed, { "Austria", "--format", "nftables", "--family", "6" },
            "no usable row of \"Austria\" holds IPv6 addresses" },
        { mixed, { "Beta", "--format", "csv" }, "no address has \"Beta\" as its one answer" },
        { mixed, { "Gamma", "--format", "csv" }, gamma },
        { mixed, { "Gamma", "--format", "ranges" }, gamma },
        { mixed, { "Gamma", "--format", "nginx" }, gamma },
        { mixed, { "Gamma", "Beta", "--format", "haproxy", "--value", "name" },
            "no address has \"Gamma\" or \"Beta\" as its one answer" },
        { mixed, { "Gamma", "--format", "mmdb" }, gamma },
        { mixed, { "Austria", "--format", "mmdb", "--family", "6" },
            "no IPv6 address has \"Austria\" as its one answer" },
        { garbage, { "--format", "mmdb" }, "no row is usable" },
        { empty, { "--format", "mmdb" }, "no row is usable" },
        { comments, { "--format", "csv" }, "no row is usable" },
        { mixed, { "--format", "nginx", "--family", "6", "Austria", "Beta" },
            "no IPv6 address has \"Austria\" or \"Beta\"" },
        { garbage, { "--format", "ranges", "--family", "4" },
            "no usable row holds IPv4 addresses" },
        // Gamma's row lies wholly under Germany's and Austria's narrower rows: the list and the
        // sets refuse it as the one-answer formats do, and hold the row with --all-rows.
        { mixed, { "Gamma" }, gamma },
        { mixed, { "Gamma", "Beta", "--format", "nftables" },
            "no address has \"Gamma\" or \"Beta\" as its one answer" },
        { mixed, { "Gamma", "--all-rows" }, "" },
        { mixed, { "Gamma", "Beta", "--format", "nftables", "--all-rows" }, "" },
        { mixed, { "Germany", "--format", "ipset", "--family", "6" }, "" },
        { mixed, { "Austria", "--format", "mmdb" }, "" },
        { mixed, { "--format", "csv", "--family", "6" }, "" },
    };
    const std::filesystem::path out = dir.path() / "out";
    for (const Case &c : cases) {
        std::string label = c.table.filename().string();
        for (const std::string &arg : c.args)
            label += " " + arg;
        for (const bool fromStdin : { false, true }) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), { "-o", out.string(), "-f" });
            args.push_back(fromStdin ? "-" : c.table.string());
            const std::string input = fromStdin ? readFile(c.table) : std::string();
            const std::string name = fromStdin ? "stdin" : c.table.string();
            const ProgramRun refused = run(args, input);
            EXPECT_EQ(refused.out, "") << label;
            if (c.why.empty()) {
                EXPECT_EQ(refused.status, 0) << label << ": " << refused.err;
                EXPECT_TRUE(std::filesystem::exists(out)) << label;
                std::filesystem::remove(out);
                continue;
            }
            EXPECT_EQ(refused.status, 1) << label;
            EXPECT_TRUE(refused.err.starts_with("iptxt: " + name + ": " + c.why)) << refused.err;
            EXPECT_TRUE(refused.err.ends_with(
                ", so the export would hold no address; --allow-empty writes it anyway\n"))
                << refused.err;
            EXPECT_FALSE(std::filesystem::exists(out)) << label;
            args.push_back("--allow-empty");
            const ProgramRun allowed = run(args, input);
            EXPECT_EQ(allowed.status, 0) << label << ": " << allowed.err;
            EXPECT_EQ(allowed.err, "") << label;
            EXPECT_TRUE(std::filesystem::exists(out)) << label;
            std::filesystem::remove(out);
        }
    }
}

// The script in a network namespace of its own, so that the host's firewall is never touched;
// without root a user namespace gives the rights inside it.
ProgramRun isolated(const std::string &script)
{
    return runShell(std::string(geteuid() == 0 ? "unshare -n" : "unshare -rn") + " sh -c "
        + shellQuoted(script));
}

// An allowed empty export is what its reader takes for one that holds no address: nft and ipset
// load sets with no element, the list is empty, and libmaxminddb finds no address in the
// database.
TEST_F(ExportCli, AnAllowedEmptyExportIsEmptyForItsReader)
{
    const std::filesystem::path beta = dir.write("beta.txt", "10.9.0.9 - 10.9.0.1 #BE - Beta\n");
    const auto exported = [&](std::vector<std::string> args) {
        args.insert(args.end(), { "-f", beta.string(), "--allow-empty" });
        const ProgramRun result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    };
    EXPECT_EQ(exported({ "Beta" }), "");
    const std::filesystem::path nft
        = dir.write("beta.nft", exported({ "Beta", "--format", "nftables" }));
    const ProgramRun listed
        = isolated("nft -f " + shellQuoted(nft.string()) + " && nft list ruleset");
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("set beta_v4 {"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("elements"), std::string::npos) << listed.out;
    const std::filesystem::path ipset
        = dir.write("beta.ipset", exported({ "Beta", "--format", "ipset" }));
    const ProgramRun saved
        = isolated("ipset restore -f " + shellQuoted(ipset.string()) + " && ipset save");
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_NE(saved.out.find("create beta_v4 hash:net"), std::string::npos) << saved.out;
    EXPECT_EQ(saved.out.find("\nadd "), std::string::npos) << saved.out;
    const std::string mmdb = (dir.path() / "beta.mmdb").string();
    exported({ "--format", "mmdb", "-o", mmdb });
    const ProgramRun looked = runShell("mmdblookup --file " + shellQuoted(mmdb) + " --ip 10.9.0.5");
    EXPECT_NE(looked.err.find("Could not find an entry for this IP address (10.9.0.5)"),
        std::string::npos)
        << looked.out << looked.err;
    EXPECT_EQ(looked.err.find("Error"), std::string::npos) << looked.err;
}

// What -o is given: each kind of path either takes the export or is refused, and nothing that
// was there is lost.
TEST_F(ExportCli, OutputFileIsWrittenWholeOrNotAtAll)
{
    const std::filesystem::path existing = dir.write("existing", "keep me\n");
    const std::filesystem::path directory = dir.path() / "directory";
    std::filesystem::create_directory(directory);
    const std::filesystem::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path link = dir.path() / "link";
    std::filesystem::create_symlink(existing, link);
    const std::filesystem::path tableLink = dir.path() / "table-link";
    std::filesystem::create_symlink(tablePath, tableLink);
    const std::filesystem::path loop = dir.path() / "loop";
    std::filesystem::create_symlink("loop", loop);
    const std::string underFile = (existing / "x").string();
    struct Case
    {
        std::string path;
        bool force;
        std::string message; // empty: written
    };
    const std::vector<Case> cases {
        { (dir.path() / "new.csv").string(), false, "" },
        { existing.string(), false, "exists already; give --force" },
        { link.string(), false, "exists already; give --force" },
        { directory.string(), true, "is a directory" },
        { fifo.string(), true, "is a FIFO" },
        { "/dev/null", true, "is a character device" },
        { (dir.path() / "no" / "such").string(), false, "cannot create a file in" },
        { tablePath.string(), true, "is the table being exported" },
        { tableLink.string(), true, "is the table being exported" },
        { underFile, false, "iptxt: " + underFile + ": " + std::strerror(ENOTDIR) + "\n" },
        { loop.string(), true, "iptxt: " + loop.string() + ": " + std::strerror(ELOOP) + "\n" },
        { link.string(), true, "" },
    };
    for (const Case &c : cases) {
        std::vector<std::string> args { "-f", tablePath.string(), "--format", "csv", "-o", c.path };
        if (c.force)
            args.push_back("--force");
        const ProgramRun result = run(args);
        EXPECT_EQ(result.out, "") << c.path;
        if (c.message.empty()) {
            EXPECT_EQ(result.status, 0) << c.path << ": " << result.err;
            EXPECT_EQ(readFile(c.path), csv) << c.path;
        } else {
            EXPECT_EQ(result.status, 1) << c.path;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(existing), csv);
    EXPECT_EQ(readFile(tablePath), table);
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 8)
        << "a temporary file was left behind";
}

TEST_F(ExportCli, MmdbRefusesATerminalAndIsTheSameForTheSameTable)
{
    // script runs the command on a pseudo-terminal and, with -e, hands back its exit status. Error
    // output arrives on the same terminal, which is why the message is looked for in out.
    const ProgramRun terminal = runShell("script -qec "
        + shellQuoted(iptxt.string() + " export -f " + tablePath.string() + " --format mmdb")
        + " /dev/null");
    EXPECT_EQ(terminal.status, 2);
    EXPECT_NE(terminal.out.find("give -o FILE"), std::string::npos) << terminal.out;
    // Binary output is refused only on a terminal; through a pipe it is written, with the marker
    // that introduces an MMDB file's metadata.
    const ProgramRun piped = run({ "-f", tablePath, "--format", "mmdb" });
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find("\xAB\xCD\xEFMaxMind.com"), std::string::npos);

    // Fixes the table's modification time, from which the build epoch is taken: 03:04:05 UTC on
    // that day is 1577934245. With the clock as its source, two exports could differ.
    runShell("touch -d '2020-01-02 03:04:05 UTC' " + shellQuoted(tablePath.string()));
    const std::string first = (dir.path() / "first.mmdb").string();
    const std::string second = (dir.path() / "second.mmdb").string();
    EXPECT_EQ(run({ "-f", tablePath, "--format", "mmdb", "-o", first }).status, 0);
    EXPECT_EQ(run({ "-f", tablePath, "--format", "mmdb", "-o", second }).status, 0);
    EXPECT_EQ(readFile(first), readFile(second));
    // mmdblookup reads the file independently of the exporter. The description it shows joins the
    // table's file name and its first comment line.
    const ProgramRun metadata = runShell(
        "mmdblookup --verbose --file " + shellQuoted(first) + " --ip 10.0.0.1 country iso_code");
    EXPECT_NE(metadata.out.find("Build epoch:   1577934245 "), std::string::npos) << metadata.out;
    EXPECT_NE(metadata.out.find("Type:          iptxt-Country"), std::string::npos);
    EXPECT_NE(metadata.out.find("en:   table.txt: test table"), std::string::npos);
    EXPECT_NE(metadata.out.find("\"DE\""), std::string::npos);
}

// The exit status of iptxt run with args, its standard error, and its largest resident size in
// KiB, as wait4 gives it.
struct Peak
{
    int status = -1;
    std::string err;
    long residentKib = 0;
};

Peak statusAndPeak(const std::vector<std::string> &args, const std::filesystem::path &errPath)
{
    std::vector<std::string> words { iptxt.string() };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || err < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0
            || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Peak peak;
    int status = 0;
    rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return peak;
    peak.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    peak.err = readFile(errPath);
    peak.residentKib = usage.ru_maxrss;
    return peak;
}

// A row that a MaxMind DB cannot carry, last in a large sorted table, is named from the one
// reading that found it: refusing it takes no more memory than writing the table without it,
// where loading the table whole to name it again took several times that.
TEST_F(ExportCli, ARefusedRowOfALargeTableIsNamedWithoutLoadingItWhole)
{
    std::string rows = "# large\n";
    const unsigned count = 300000;
    for (unsigned i = 0; i < count; ++i) {
        const std::string block = std::to_string(1 + i / 65536) + "."
            + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".";
        rows += block + "0 - " + block + "255 #C" + std::to_string(i % 7) + " - Country "
            + std::to_string(i % 7) + "\n";
    }
    const std::filesystem::path good = dir.write("good.txt", rows);
    const std::filesystem::path bad
        = dir.write("bad.txt", rows + "2001:db8:: - 2001:db8::ffff #A\x1b - Bad\n");
    const std::string out = (dir.path() / "out.mmdb").string();
    const std::filesystem::path err = dir.path() / "err.txt";
    const Peak written
        = statusAndPeak({ "export", "-f", good, "--format", "mmdb", "-o", out, "--force" }, err);
    ASSERT_EQ(written.status, 0) << written.err;
    std::filesystem::remove(out);
    const Peak refused
        = statusAndPeak({ "export", "-f", bad, "--format", "mmdb", "-o", out, "--force" }, err);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
        "iptxt: " + bad.string() + ":" + std::to_string(count + 2)
            + ": the location label \"A\\x1B\" holds a control character or bytes that are not "
              "UTF-8, which a MaxMind DB cannot carry\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_LT(refused.residentKib, written.residentKib * 3 / 2)
        << refused.residentKib << " KiB to refuse, " << written.residentKib << " KiB to write";
}

class ExportSignals : public testing::TestWithParam<int>
{
};

// A real export to a file, stopped by a real signal while it writes its temporary file: the
// temporary file goes, nothing takes the output's name, and the program ends by the signal.
TEST_P(ExportSignals, RemoveTheTemporaryFileAndEndByTheSignal)
{
    TempDir dir;
    std::string rows;
    for (std::uint32_t i = 0; i < 2000000; ++i) {
        const std::uint32_t first = (1u << 24) + i * 256;
        const std::string net = std::to_string(first >> 24) + "."
            + std::to_string((first >> 16) & 255) + "." + std::to_string((first >> 8) & 255) + ".";
        rows += net + "0 - " + net + "255 #C" + std::to_string(i % 7) + " - Country "
            + std::to_string(i % 7) + "\n";
    }
    const auto input = dir.write("big.txt", rows);
    const auto outDir = dir.path() / "out";
    std::filesystem::create_directory(outDir);
    // The temporary file stands beside the output, named with a dot, the output's name, another
    // dot and an ending that the test leaves open.
    const auto temporaryIn = [&outDir] {
        for (const auto &entry : std::filesystem::directory_iterator(outDir))
            if (entry.path().filename().string().starts_with(".ranges.csv."))
                return true;
        return false;
    };
    // Started by hand because the test needs the process id while the export is still running.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(IPTXT_BINARY, "iptxt", "export", "-f", input.c_str(), "--format", "ranges", "-o",
            (outDir / "ranges.csv").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    bool seen = false;
    // An upper limit, so that an export that never writes fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = temporaryIn();
        // WNOHANG gives 0 while the child runs. If the child has already ended, this call collects
        // it, and the assertion after the loop stops the test before a signal could go to an id no
        // longer in use.
        if (!seen && waitpid(child, nullptr, WNOHANG) == child)
            break;
        // A short pause, so that the time in which the temporary file exists is not missed.
        if (!seen)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen) << "the export ended or never wrote";
    ASSERT_EQ(kill(child, GetParam()), 0);
    int status = 0;
    // Waits for the end of the child first; only then do the checks for leftover files mean
    // anything.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A handler that cleaned up and then called exit would fail here: the parent must see a death
    // by the signal itself.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_FALSE(temporaryIn());
    EXPECT_FALSE(std::filesystem::exists(outDir / "ranges.csv"));
}

INSTANTIATE_TEST_SUITE_P(Stops, ExportSignals, testing::Values(SIGTERM, SIGINT),
    [](const testing::TestParamInfo<int> &info) {
        // Gives the tests readable names in place of the default number.
        return std::string(info.param == SIGTERM ? "sigterm" : "sigint");
    });

// Random tables of nested and equal rows in a small space of each family, and a plain model of
// lookup --one: of the rows that hold an address, the narrowest, then the earliest. A country's
// list, nftables and ipset sets hold exactly the addresses whose answer is one of its rows, and
// with --all-rows every address of its rows; stats counts the same. The tables are exported
// from a file with no index cache yet, again with the cache that run wrote, and from stdin.
struct ModelRow
{
    bool ipv6;
    unsigned first; // an offset from 10.0.0.0 or from 2001:db8::
    unsigned last;
    int country;
};

const std::vector<std::string> modelCountries { "Alpha", "Beta", "Gamma", "Delta" };
constexpr unsigned modelSpace = 1024;

using ModelAddress = std::pair<bool, unsigned>; // IPv6, offset

std::string modelAddress(bool ipv6, unsigned offset)
{
    char text[64];
    if (ipv6)
        std::snprintf(text, sizeof text, "2001:db8::%x", offset);
    else
        std::snprintf(text, sizeof text, "10.0.%u.%u", offset / 256, offset % 256);
    return text;
}

std::vector<ModelRow> modelRows(unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<ModelRow> rows;
    const auto pick = [&random](unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(random);
    };
    for (int i = 0; i < 40; ++i) {
        const bool ipv6 = pick(2) == 1;
        // Wide rows and narrow ones inside them, some of them copies of a row before.
        const unsigned size = 1u << pick(11);
        const unsigned first = pick(modelSpace - std::min(size, modelSpace - 1));
        ModelRow row { ipv6, first, std::min(first + size - 1 + pick(3), modelSpace - 1),
            static_cast<int>(pick(4)) };
        if (!rows.empty() && pick(6) == 0) {
            const ModelRow &copied = rows[pick(static_cast<unsigned>(rows.size()))];
            row = { copied.ipv6, copied.first, copied.last, row.country };
        }
        rows.push_back(row);
    }
    return rows;
}

std::string modelTable(const std::vector<ModelRow> &rows)
{
    std::string text = "# a random nested table\n";
    for (const ModelRow &row : rows)
        text += modelAddress(row.ipv6, row.first) + " - " + modelAddress(row.ipv6, row.last) + " #"
            + modelCountries[row.country].substr(0, 2) + " - " + modelCountries[row.country] + "\n";
    return text;
}

// The addresses whose one answer is the country, or with allRows those of its rows.
std::set<ModelAddress> modelSet(const std::vector<ModelRow> &rows, int country, bool allRows)
{
    std::set<ModelAddress> held;
    for (const bool ipv6 : { false, true })
        for (unsigned address = 0; address < modelSpace; ++address) {
            const ModelRow *answer = nullptr;
            for (const ModelRow &row : rows) {
                if (row.ipv6 != ipv6 || address < row.first || address > row.last)
                    continue;
                if (allRows && row.country == country)
                    held.insert({ ipv6, address });
                if (!answer || row.last - row.first < answer->last - answer->first)
                    answer = &row;
            }
            if (!allRows && answer && answer->country == country)
                held.insert({ ipv6, address });
        }
    return held;
}

// Every address of every CIDR block in an export's text, whatever the format around them.
std::set<ModelAddress> exportedSet(const std::string &text)
{
    std::set<ModelAddress> held;
    std::size_t at = 0;
    const auto part = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '/';
    };
    while (at < text.size()) {
        if (!part(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && part(text[end]))
            ++end;
        const std::string token = text.substr(at, end - at);
        at = end;
        const std::size_t slash = token.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string address = token.substr(0, slash);
        const unsigned prefix = static_cast<unsigned>(std::stoul(token.substr(slash + 1)));
        unsigned char bytes[16] {};
        const bool ipv6 = address.find(':') != std::string::npos;
        EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes), 1) << token;
        const unsigned char base4[4] = { 10, 0, 0, 0 };
        const unsigned char base6[14] = { 0x20, 0x01, 0x0d, 0xb8 };
        const unsigned size = ipv6 ? 16 : 4;
        EXPECT_TRUE(std::equal(bytes, bytes + size - 2, ipv6 ? base6 : base4)) << token;
        const unsigned first = bytes[size - 2] * 256u + bytes[size - 1];
        const unsigned bits = ipv6 ? 128 : 32;
        EXPECT_GE(prefix, bits - 16) << token;
        const unsigned count = 1u << (bits - prefix);
        for (unsigned offset = first; offset < first + count; ++offset)
            held.insert({ ipv6, offset });
    }
    return held;
}

TEST(ExportOneAnswer, ACountrysSetsHoldExactlyTheAddressesLookupGivesIt)
{
    TempDir dir;
    const std::filesystem::path cache = dir.path() / "cache";
    std::vector<std::pair<std::filesystem::path, std::vector<ModelRow>>> tables;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::vector<ModelRow> rows = modelRows(seed);
        tables.push_back(
            { dir.write("t" + std::to_string(seed) + ".txt", modelTable(rows)), std::move(rows) });
    }
    // A cache is made only for a table that has not changed for two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::vector<std::string> environment { "XDG_CACHE_HOME=" + cache.string() };
    for (const auto &[path, rows] : tables) {
        for (int country = 0; country < 4; ++country) {
            const std::string &name = modelCountries[country];
            if (std::none_of(rows.begin(), rows.end(),
                    [country](const ModelRow &row) { return row.country == country; }))
                continue;
            for (const bool allRows : { false, true }) {
                const std::set<ModelAddress> expected = modelSet(rows, country, allRows);
                for (const char *format : { "list", "nftables", "ipset" })
                    for (const char *source : { "file", "cached", "stdin" }) {
                        std::vector<std::string> args { "export", name, "--format", format,
                            "--allow-empty", "-f" };
                        args.push_back(source == std::string("stdin") ? "-" : path.string());
                        if (allRows)
                            args.push_back("--all-rows");
                        if (source == std::string("file"))
                            std::filesystem::remove_all(cache);
                        const ProgramRun result = runProgram(iptxt, args,
                            source == std::string("stdin") ? readFile(path) : std::string(),
                            dir.path(), environment);
                        const std::string label = path.filename().string() + " " + name + " "
                            + format + " " + source + (allRows ? " --all-rows" : "");
                        ASSERT_EQ(result.status, 0) << label << ": " << result.err;
                        EXPECT_EQ(exportedSet(result.out), expected) << label;
                        if (source == std::string("file") && !allRows) {
                            EXPECT_FALSE(std::filesystem::is_empty(cache / "plexora")) << label;
                        }
                    }
            }
        }
        for (const bool allRows : { false, true }) {
            std::vector<std::string> args { "stats", "-f", path.string() };
            if (allRows)
                args.push_back("--all-rows");
            const ProgramRun stats = runProgram(iptxt, args, {}, dir.path(), environment);
            ASSERT_EQ(stats.status, 0) << stats.err;
            for (int country = 0; country < 4; ++country) {
                const std::set<ModelAddress> held = modelSet(rows, country, allRows);
                const auto ipv4 = std::count_if(held.begin(), held.end(),
                    [](const ModelAddress &address) { return !address.first; });
                const std::string &name = modelCountries[country];
                const std::size_t line = stats.out.find("\n" + name + "\t");
                if (std::none_of(rows.begin(), rows.end(),
                        [country](const ModelRow &row) { return row.country == country; })) {
                    EXPECT_EQ(line, std::string::npos) << name;
                    continue;
                }
                ASSERT_NE(line, std::string::npos) << stats.out;
                std::istringstream fields(stats.out.substr(line + 1 + name.size() + 1));
                std::size_t rowCount = 0;
                long long counted = -1;
                fields >> rowCount >> counted;
                EXPECT_EQ(counted, ipv4)
                    << path.filename() << " " << name << (allRows ? " --all-rows" : "");
            }
        }
    }
}

} // namespace
