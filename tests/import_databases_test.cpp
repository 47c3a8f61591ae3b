/*
 * Binary country databases are imported and the resulting table is checked against what other
 * tools read from the same files. Each test makes or picks a database, runs the import into a
 * temporary directory, then looks at the status, the messages and the table turned back into
 * intervals keyed by country and family, such as "AU/4". The mmdb files come from a Perl script
 * and are looked up again with mmdblookup, while the installed location database is compared with
 * the location command's own export. Cut copies of both kinds must end in an error.
 */
#include "import_test_support.h"
#include "importer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// The whole standard output of a shell command.
std::string commandOutput(const std::string &command)
{
    // A popen that fails leaves the pointer null: pclose is then not called, the loop does not run
    // and the result is empty. The command's exit status is dropped, so callers see a failed
    // command as missing output.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    // A line longer than the buffer arrives in pieces of 4095 bytes, which the appending puts
    // together again.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

// EXPECT is used because ASSERT can only return from a void function; the path is returned even
// when the script failed.
std::string mmdbTestFile(const TempDir &dir, const std::string &kind)
{
    const auto path = dir.path() / (kind + ".mmdb");
    const std::string command
        = std::string("perl ") + MAKE_TEST_MMDB + " " + kind + " " + path.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path.string();
}

ImportRun importFile(const std::string &path, const std::filesystem::path &output)
{
    ImportOptions options;
    options.inputs = { path };
    options.output = output;
    options.force = true;
    return runImportCaptured(options);
}

// The country mmdblookup finds for an address, or "-".
std::string mmdbCountry(const std::string &file, const std::string &address)
{
    // The order matters: the country comes before the registered country, and the flat
    // country_code is tried last. The first path that prints a quoted value wins.
    for (const char *path : { "country iso_code", "registered_country iso_code", "country_code" }) {
        const std::string out = commandOutput(
            "mmdblookup --file " + file + " --ip " + address + " " + path + " 2>/dev/null");
        const std::size_t open = out.find('"');
        if (open == std::string::npos)
            continue;
        // For the output "au" with its opening quote at 2, the closing one is at 5, so 5 - 2 - 1 =
        // 2 characters are taken from position 3.
        std::string code = out.substr(open + 1, out.find('"', open + 1) - open - 1);
        for (char &c : code)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return code;
    }
    return "-";
}

TEST(ImportMmdb, IPv6TreeGivesIpv4OnceAndLeavesItsAliasesOut)
{
    TempDir dir;
    const std::string file = mmdbTestFile(dir, "ipv6");
    const ImportRun run = importFile(file, dir.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    // The map is compared whole, so an alias range that got into the table would fail the test as
    // an extra set or a longer interval.
    const std::map<std::string, Intervals> expected {
        { "AU/4", intervals({ "4:1.0.0.0-4:1.0.1.255" }) },
        { "FR/4", intervals({ "4:2.0.0.0-4:2.0.255.255" }) },
        { "JP/4", intervals({ "4:3.0.0.0-4:3.255.255.255" }) },
        { "XK/4", intervals({ "4:5.0.0.0-4:5.127.255.255" }) },
        { "US/4", intervals({ "4:255.255.255.0-4:255.255.255.255" }) },
        { "DE/6", intervals({ "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" }) },
        { "IT/6", intervals({ "6:2a00::-6:2a0f:ffff:ffff:ffff:ffff:ffff:ffff:ffff" }) },
        { "SE/6",
            intervals({ "6:ffff:ffff:ffff:ffff::-6:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" }) },
    };
    EXPECT_EQ(countrySets(fileText(dir.path() / "out.txt")), expected);
    EXPECT_NE(run.err.find("1 ranges of unknown countries left out"), std::string::npos);
    // The tree does hold the aliases: libmaxminddb finds the IPv4 data through each of them.
    for (const char *alias : { "::ffff:1.0.0.1", "2002:100:1::", "2001:0:100:1::" })
        EXPECT_EQ(mmdbCountry(file, alias), "AU") << alias;
    // And every written row's ends are the country libmaxminddb gives.
    std::istringstream lines(fileText(dir.path() / "out.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with('#'))
            continue;
        const std::string first = line.substr(0, line.find(' '));
        const std::size_t hash = line.find(" #");
        const std::string last = line.substr(first.size() + 3, hash - first.size() - 3);
        const std::string code = line.substr(hash + 2, 2);
        EXPECT_EQ(mmdbCountry(file, first), code) << line;
        EXPECT_EQ(mmdbCountry(file, last), code) << line;
    }
}

TEST(ImportMmdb, IPv4TreeIsReadAsIpv4)
{
    TempDir dir;
    const ImportRun run = importFile(mmdbTestFile(dir, "ipv4"), dir.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto sets = countrySets(fileText(dir.path() / "out.txt"));
    // Five sets in all means that no IPv6 set came out beside the IPv4 ones.
    EXPECT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets.at("AU/4"), intervals({ "4:1.0.0.0-4:1.0.1.255" }));
    EXPECT_EQ(sets.at("US/4"), intervals({ "4:255.255.255.0-4:255.255.255.255" }));
}

// A damaged database is an error that names it, never a crash or a hang; the fuzz target tries
// many more.
TEST(ImportMmdb, TruncatedOrDamagedFilesAreErrorsNamingTheFile)
{
    TempDir dir;
    const std::string whole = fileText(mmdbTestFile(dir, "ipv6"));
    for (const std::size_t keep : { whole.size() - 1, whole.size() / 2, std::size_t(100) }) {
        const auto path = dir.write("cut.mmdb", whole.substr(0, keep));
        ImportOptions options;
        options.inputs = { path };
        // The format is given, so the outcome does not depend on what a cut file is taken for.
        options.format = InputFormat::Mmdb;
        options.output = dir.path() / "out.txt";
        const ImportRun run = runImportCaptured(options);
        EXPECT_EQ(run.status, 1) << keep;
        EXPECT_TRUE(run.err.starts_with("iptxt: " + path.string() + ": ")) << run.err;
        EXPECT_FALSE(std::filesystem::exists(options.output));
    }
}

// Intervals of the CIDR blocks location export writes, one a line.
Intervals blocksOf(const std::string &list)
{
    Intervals result;
    std::istringstream lines(list);
    std::string block;
    while (std::getline(lines, block)) {
        const std::size_t slash = block.find('/');
        const bool ipv6 = block.find(':') != std::string::npos;
        const Number first = number((ipv6 ? "6:" : "4:") + block.substr(0, slash));
        const unsigned host = (ipv6 ? 128u : 32u) - std::stoul(block.substr(slash + 1));
        Number last = first;
        // Sets the host bits to get the last address. An IPv4 /24 has 8 of them, all in second,
        // the low half; an IPv6 /32 has 96, which fill second and then the low 32 bits of first.
        for (unsigned bit = 0; bit < host; ++bit)
            (bit < 64 ? last.second : last.first) |= 1ull << (bit % 64);
        result.emplace_back(first, last);
    }
    return joined(result);
}

TEST(ImportLibloc, EachCountryHasTheAddressesLocationExportGives)
{
    TempDir dir;
    const std::string database = "/var/lib/location/database.db";
    const ImportRun run = importFile(database, dir.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto sets = countrySets(fileText(dir.path() / "out.txt"));
    for (const char *code : { "LI", "VA", "MC", "IS" }) {
        for (const char *family : { "4", "6" }) {
            const std::string exported = commandOutput(std::string("location --database ")
                + database + " export --format list --family ipv" + family + " " + code);
            const auto found = sets.find(std::string(code) + "/" + family);
            // A country without addresses in a family has no set in the table, which counts as
            // equal to an empty export.
            EXPECT_EQ(found == sets.end() ? Intervals {} : found->second, blocksOf(exported))
                << code << " IPv" << family;
        }
    }
}

TEST(ImportLibloc, ADamagedDatabaseIsAnErrorNamingTheFile)
{
    TempDir dir;
    const std::string whole = fileText("/var/lib/location/database.db");
    // Lengths from a few bytes up to half the file make the reading fail at different depths.
    for (const std::size_t keep : { std::size_t(8), std::size_t(4096), whole.size() / 2 }) {
        const auto path = dir.write("cut.db", whole.substr(0, keep));
        const ImportRun run = importFile(path.string(), dir.path() / "out.txt");
        EXPECT_EQ(run.status, 1) << keep;
        EXPECT_TRUE(run.err.starts_with("iptxt: " + path.string() + ": ")) << run.err;
    }
}

} // namespace
