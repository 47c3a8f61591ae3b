#include "country_catalogue.h"
#include "country_names.h"
#include "import_test_support.h"
#include "importer.h"
#include "progress.h"
#include "text_formats.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace {

// One table's rows as "FIRST-LAST CC" lines, or its first error.
std::string readRows(InputFormat format, std::string_view text, std::string_view name = "t")
{
    RowCollector rows(true);
    std::ostringstream ignored;
    Progress progress(ignored, false);
    rows.startInput(0, false);
    const TextReport report = readTextTable(name, text, { format, "", nullptr }, rows, progress);
    if (!report.errors.empty())
        return "error " + report.errors.front().place.name + ":"
            + std::to_string(report.errors.front().place.line) + ": "
            + report.errors.front().reason;
    std::string result;
    for (const ImportedRow &row : rows.rows()) {
        std::string first, last;
        const Family family = row.ipv6 ? Family::Ipv6 : Family::Ipv4;
        appendAddress(first, { family, row.first });
        appendAddress(last, { family, row.last });
        result += first + "-" + last + " " + std::string(row.code.text()) + ";";
    }
    return result;
}

// One input text for readRows and the one string it must give: rows each ended by \";\", or
// \"error \" with the place and the reason, or nothing for a text without rows.
struct LineCase
{
    const char *name;
    InputFormat format;
    std::string text;
    std::string expected;
};

// GoogleTest finds this by the argument's type, and PrintToStringParamName makes the end of the
// test's name from what it prints. Each case's name must therefore be unique in its table and hold
// only letters, digits and underscores.
void PrintTo(const LineCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportLines : public testing::TestWithParam<LineCase>
{
};

TEST_P(ImportLines, ReadAsExpected)
{
    EXPECT_EQ(readRows(GetParam().format, GetParam().text), GetParam().expected);
}

constexpr auto Tor = InputFormat::Tor;
constexpr auto Tor6 = InputFormat::Tor6;
constexpr auto Csv = InputFormat::Csv;

// Decimal addresses are the 32-bit value: 3325256704 is 198 * 2^24 + 51 * 2^16 + 100 * 2^8, so
// 198.51.100.0. The cases also fix what the messages show: a field's control byte is written as
// \x1B, and 100,000 digits are cut to 48 and \"...\". Blank and comment lines give no row, a small
// \"jp\" comes out as JP, and CR LF, a lone CR and a lone LF each end a line.
INSTANTIATE_TEST_SUITE_P(Formats, ImportLines,
    testing::Values(LineCase { "tor_range", Tor, "3325256704,3325256959,DE",
                        "198.51.100.0-198.51.100.255 DE;" },
        LineCase {
            "tor_lowest_and_highest", Tor, "0,4294967295,??", "0.0.0.0-255.255.255.255 ??;" },
        LineCase { "tor_comment_and_blank", Tor, "# Generated: today\n\n  \n", "" },
        LineCase { "tor_address_too_large", Tor, "1,4294967296,DE",
            "error t:1: bad address \"4294967296\"" },
        LineCase { "tor_dotted_address", Tor, "1,2,DE\n192.0.2.0,192.0.2.255,DE",
            "error t:2: bad address \"192.0.2.0\"" },
        LineCase { "tor_reversed_range", Tor, "20,10,DE",
            "error t:1: the first address \"20\" comes after the last \"10\"" },
        LineCase { "tor_missing_code", Tor, "10,20", "error t:1: expected 3 fields" },
        LineCase { "tor_bad_code", Tor, "10,20,D-", "error t:1: bad country code \"D-\"" },
        LineCase {
            "tor6_range", Tor6, "2001:db8::,2001:db8:ffff::,jp", "2001:db8::-2001:db8:ffff:: JP;" },
        LineCase { "tor6_bad_address", Tor6, "2001:db8::g,2001:db8::1,JP",
            "error t:1: bad address \"2001:db8::g\"" },
        LineCase { "csv_dotted_with_name", Csv, "192.0.2.0,192.0.2.255,FR,France",
            "192.0.2.0-192.0.2.255 FR;" },
        LineCase { "csv_quoted_integers", Csv,
            "\"3221225984\",\"3221226239\",\"KR\",\"Korea, Republic of\"",
            "192.0.2.0-192.0.2.255 KR;" },
        LineCase {
            "csv_doubled_quote", Csv, "1,2,XK,\"The \"\"K\"\" land\"", "0.0.0.1-0.0.0.2 XK;" },
        LineCase { "csv_every_line_end", Csv, "1,2,US\r\n3,4,US\r5,6,US\n7,8,US",
            "0.0.0.1-0.0.0.2 US;0.0.0.3-0.0.0.4 US;0.0.0.5-0.0.0.6 US;0.0.0.7-0.0.0.8 US;" },
        LineCase {
            "csv_unclosed_quote", Csv, "1,2,\"US", "error t:1: a quoted field is not closed" },
        LineCase {
            "csv_text_after_quote", Csv, "\"1\"x,2,US", "error t:1: a quoted field is not closed" },
        LineCase { "csv_mixed_kinds", Csv, "192.0.2.0,2001:db8::1,US",
            "error t:1: the two addresses are of different kinds" },
        LineCase { "csv_leading_zero_octet", Csv, "192.0.02.0,192.0.2.9,US",
            "error t:1: bad address \"192.0.02.0\"" },
        LineCase { "csv_five_fields", Csv, "1,2,US,x,y", "error t:1: expected 3 or 4 fields" },
        LineCase { "csv_header_skipped", Csv, "first,last,country\n1,2,US", "0.0.0.1-0.0.0.2 US;" },
        LineCase { "csv_escape_in_field", Csv, "1.2.3.\x1b[2J,1.2.3.4,US",
            "error t:1: bad address \"1.2.3.\\x1B[2J\"" },
        LineCase { "csv_huge_field_cut", Csv, std::string(100000, '9') + ",1,US",
            "error t:1: bad address \"" + std::string(48, '9') + "...\"" }),
    testing::PrintToStringParamName());

struct DetectCase
{
    const char *name;
    std::string text;
    std::string fileName;
    std::string expected;
};

void PrintTo(const DetectCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportDetection : public testing::TestWithParam<DetectCase>
{
};

TEST_P(ImportDetection, TellsTheFormat)
{
    const auto detected = detectTextFormat(GetParam().text, GetParam().fileName);
    // Not being able to tell is no failure here: the result is ok and its format's name is
    // \"auto\". A failure means the text was recognised as something that is not a table, as with
    // the GeoLite2 locations file.
    const std::string name = detected.ok() ? std::string(formatName(detected->format))
                                           : "error: " + detected.failure().reason;
    EXPECT_EQ(name, GetParam().expected);
}

// Near neighbours are set against each other: bare decimal numbers with a code are tor, the same
// numbers quoted and with a country name are ip2location. Comments, blank lines, a header or a
// byte order mark before the first row must not change the answer.
INSTANTIATE_TEST_SUITE_P(Files, ImportDetection,
    testing::Values(DetectCase { "tor", "# header\n\n16777216,16777471,AU\n", "geoip", "tor" },
        DetectCase { "tor6", "# header\n2001:200::,2001:200:ffff::,JP\n", "geoip6", "tor6" },
        DetectCase {
            "ip2location", "\"16777216\",\"16777471\",\"AU\",\"Australia\"\n", "x", "ip2location" },
        DetectCase { "csv_dotted", "1.0.0.0,1.0.0.255,AU\n", "list.csv", "csv" },
        DetectCase { "csv_with_name", "1.0.0.0,1.0.0.255,AU,Australia\n", "x", "csv" },
        DetectCase { "dbip_by_name", "1.0.0.0,1.0.0.255,AU\n", "dbip-country-lite.csv", "dbip" },
        DetectCase { "decimal_ipv6_numbers",
            "42540488320432167789079031612388147200,"
            "42540488320433376714898646241562853375,JP\n",
            "x-ipv6-num.csv", "dbip" },
        DetectCase { "geolite2_blocks",
            "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
            "is_anonymous_proxy,is_satellite_provider\n",
            "b.csv", "geolite2" },
        DetectCase { "geolite2_locations_given_as_input",
            "geoname_id,locale_code,continent_code,continent_name,country_iso_code\n", "l.csv",
            "error: a GeoLite2 locations file, not a table" },
        DetectCase { "cidr", "# blocks\n192.0.2.0/24\n", "x", "cidr" },
        DetectCase { "cidr_after_header", "network\n2001:db8::/32\n", "x", "cidr" },
        DetectCase { "byte_order_mark",
            "\xEF\xBB\xBF"
            "1,2,US\n",
            "x", "tor" },
        DetectCase { "cannot_tell", "hello world\nfoo;bar\n", "x", "auto" }),
    testing::PrintToStringParamName());

// The list is parsed on the first call and shared by the tests after it, which only read it. It
// comes from the system's iso-codes package, so without that file these tests cannot pass.
const CountryNames &isoNames()
{
    static const CountryNames names
        = CountryNames::fromIsoCodes("/usr/share/iso-codes/json/iso_3166-1.json");
    return names;
}

TEST(CountryNames, EveryButtonsCodeGivesItsCaption)
{
    // \"other\" stands in for the table's own name, so a code that fell through to that name would
    // show up as a mismatch.
    for (const CountryEntry &entry : CountryCatalogue::entries())
        EXPECT_EQ(isoNames().nameFor(entry.code, "other"), entry.caption) << entry.code;
}

TEST(CountryNames, OtherCodesTakeTheIsoNameThenTheTablesNameThenTheCode)
{
    // BG is in the ISO list, so the table's \"Bulgarie\" loses to \"Bulgaria\". EU is not, so it
    // takes the table's name, and with an empty name the code itself. CS keeps the catalogue's
    // caption even though the table brings a name; the catalogue must hold CS, as the result is
    // dereferenced unchecked.
    EXPECT_EQ(isoNames().nameFor("BG", ""), "Bulgaria");
    EXPECT_EQ(isoNames().nameFor("BG", "Bulgarie"), "Bulgaria");
    EXPECT_EQ(isoNames().nameFor("EU", "Europe"), "Europe");
    EXPECT_EQ(isoNames().nameFor("EU", ""), "EU");
    EXPECT_EQ(isoNames().nameFor("RS", ""), "Serbia");
    EXPECT_EQ(isoNames().nameFor("CS", "Serbia and Montenegro"),
        CountryCatalogue::findByCode("CS")->caption);
}

TEST(CountryNames, ABrokenIsoListIsAnError)
{
    // This text is valid JSON of the wrong shape, a number where a name belongs; the next is no
    // JSON at all. Both must end in the same exception type.
    EXPECT_THROW(
        CountryNames::fromIsoCodesText("{ \"3166-1\": [ { \"name\": 1 } ] }"), std::runtime_error);
    EXPECT_THROW(CountryNames::fromIsoCodesText("not json"), std::runtime_error);
}

TEST(ImportProgress, ShowsOnlyAfterASecondAndOnlyWhenEnabled)
{
    // Both objects read this variable through their lambdas, so time moves only when the test
    // moves it and no sleep is needed. The first update comes at 0 ms and shows nothing, the next
    // at 1500 ms and is shown.
    Progress::Clock::time_point now {};
    std::ostringstream shown, hidden;
    Progress progress(shown, true, [&] { return now; });
    Progress off(hidden, false, [&] { return now; });
    progress.update("a", 10, 100, "bytes");
    EXPECT_EQ(shown.str(), "");
    now += std::chrono::milliseconds(1500);
    progress.update("a", 50, 100, "bytes");
    off.update("a", 50, 100, "bytes");
    EXPECT_EQ(shown.str(), "\r\x1b[Kiptxt: a: 50 of 100 bytes (50 %)");
    // CR and ESC [K go back to the line's start and erase it. finish writes them once more, so the
    // progress line does not stay in front of later messages; the disabled object writes nothing
    // even now.
    progress.finish();
    off.finish();
    EXPECT_EQ(shown.str(), "\r\x1b[Kiptxt: a: 50 of 100 bytes (50 %)\r\x1b[K");
    EXPECT_EQ(hidden.str(), "");
}

// An import into a fresh directory.
struct Import
{
    TempDir dir;
    ImportOptions options;

    // The name matters to the tests: those that need an existing output write \"ip.txt\" into dir
    // before they run.
    Import() { options.output = dir.path() / "ip.txt"; }
    ImportRun run(std::string_view input)
    {
        // This replaces any inputs set earlier. A test with inputs of its own calls
        // runImportCaptured directly instead.
        options.inputs = { dir.write("geoip", input) };
        return runImportCaptured(options);
    }
    std::size_t files() const
    {
        // Counts every entry in the directory, so a leftover temporary file shows as one too many:
        // 2 is the input and the output, 1 is the input alone.
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir.path()),
                std::filesystem::directory_iterator()));
    }
    std::string output() const { return fileText(options.output); }
};

TEST(ImportCommand, WritesANewFile)
{
    Import import;
    const ImportRun run = import.run("16777216,16777471,AU\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(import.output(),
        "# Made by iptxt import from " + (import.dir.path() / "geoip").string()
            + "\r\n1.0.0.0 - 1.0.0.255 #AU - Australia\r\n");
    EXPECT_EQ(run.out, "Wrote 1 range to " + import.options.output.string() + ".\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(import.files(), 2u);
}

TEST(ImportCommand, NamesTheSourcesAndLicencesOnTheFirstLine)
{
    Import import;
    import.options.inputs = { import.dir.write("geoip",
                                  "# Vendor:    IPFire Project\n# License:   CC BY-SA 4.0\n"
                                  "16777216,16777471,AU\n"),
        import.dir.write("dbip-country-lite.csv", "2.0.0.0,2.0.0.255,FR\n"),
        import.dir.write("x\x1b]0;t\a.csv", "3.0.0.0,3.0.0.255,FR\n") };
    import.options.output = import.dir.path() / "out.txt";
    const ImportRun run = runImportCaptured(import.options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string dir = import.dir.path().string();
    // Three inputs, three ways to a notice: the first takes vendor and licence from its own
    // comment lines, the second is known by its file name, and the third has none and is only
    // named. The third's name holds ESC and BEL, which are written as \x1B and \x07 so that they
    // cannot act on a terminal that shows the table.
    EXPECT_EQ(import.output().substr(0, import.output().find("\r\n")),
        "# Made by iptxt import from " + dir
            + "/geoip (IPFire Project data, licence CC BY-SA 4.0), " + dir
            + "/dbip-country-lite.csv (IP Geolocation by DB-IP (https://db-ip.com), licence "
              "Creative Commons Attribution 4.0 International), "
            + dir + "/x\\x1B]0;t\\x07.csv");
    import.options.source = "My own notice";
    import.options.force = true;
    ASSERT_EQ(runImportCaptured(import.options).status, 0);
    // A source given by the user replaces the whole first line, not just the notices. Force was
    // needed because the run above already made this file.
    EXPECT_TRUE(import.output().starts_with("# My own notice\r\n1.0.0.0 - "));
}

TEST(ImportCommand, SourceWithAControlCharacterIsAUsageError)
{
    // The source becomes the first, comment, line of the table, where a line break would start a
    // second line outside the comment. The status is 2, for wrong usage, unlike the 1 of an import
    // that failed.
    for (const char *source : { "line\nbreak", "carriage\rreturn", "escape\x1b[2J", "tab\there" }) {
        Import import;
        import.options.source = source;
        const ImportRun run = import.run("16777216,16777471,AU\n");
        EXPECT_EQ(run.status, 2) << source;
        EXPECT_EQ(run.err,
            "iptxt: import: --source may not hold line breaks or other control characters\n");
        EXPECT_EQ(import.files(), 1u);
    }
}

TEST(ImportCommand, EmptyInputIsNoRangesAndWritesNothing)
{
    // Four ways to hold no row: no bytes, blank lines, only comments, and a lone byte order mark.
    for (const char *text : { "", "\n\n", "# only\r\n# comments\r\n", "\xEF\xBB\xBF" }) {
        Import import;
        const ImportRun run = import.run(text);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "iptxt: " + (import.dir.path() / "geoip").string() + ": no ranges\n");
        EXPECT_EQ(import.files(), 1u);
    }
}

TEST(ImportCommand, BadLinesAreReportedWithFileAndNumberAndNothingIsWritten)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    import.options.force = true;
    // The blank third line gives no error but is counted, so the bad lines are 2 and 4. The good
    // first line does not save the import: the old output stays although force is set.
    const ImportRun run = import.run("1,2,US\n3,2,US\n\n5,6\n");
    EXPECT_EQ(run.status, 1);
    const std::string name = (import.dir.path() / "geoip").string();
    EXPECT_EQ(run.err,
        "iptxt: " + name + ":2: the first address \"3\" comes after the last \"2\"\n"
            + "iptxt: " + name + ":4: expected 3 or 4 fields\niptxt: " + name
            + ": its format was told from line 1 (tor); give --format if it is another\n"
            + "iptxt: 2 lines cannot be read; nothing written\n");
    EXPECT_EQ(import.output(), "old\r\n");
    EXPECT_EQ(import.files(), 2u);
}

TEST(ImportCommand, AFloodOfBadLinesShowsTwentyAndTheTotal)
{
    Import import;
    std::string text = "1,2,US\n";
    for (int i = 0; i < 5000; ++i)
        text += "1,2,bad\n";
    const ImportRun run = import.run(text);
    EXPECT_EQ(run.status, 1);
    // 20 single errors, the line for the other 4,980, the hint about the told format and the total
    // make 23.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 23);
    EXPECT_NE(run.err.find("iptxt: ... 4,980 more lines cannot be read\n"), std::string::npos);
    EXPECT_NE(
        run.err.find("iptxt: 5,000 lines cannot be read; nothing written\n"), std::string::npos);
}

TEST(ImportCommand, NeverReplacesAFileWithoutForce)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    const ImportRun run = import.run("16777216,16777471,AU\n");
    EXPECT_EQ(run.status, 1);
    // The refusal must leave the old bytes as they were, so the content is checked as well as the
    // message.
    EXPECT_EQ(import.output(), "old\r\n");
    EXPECT_EQ(run.err,
        "iptxt: " + import.options.output.string()
            + " exists already; give --force to replace it\n");
}

TEST(ImportCommand, ForceKeepsTheModeOfTheFileItReplaces)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    // 0600 is narrower than the 0644 a new file gets under the common umask 022, so finding it
    // again shows that the mode was carried over from the old file.
    std::filesystem::permissions(import.options.output,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    import.options.force = true;
    const ImportRun run = import.run("16777216,16777471,AU\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(import.output().find("1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"), std::string::npos);
    struct stat status
    {
    };
    ASSERT_EQ(stat(import.options.output.c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions with the set-id and
    // sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(import.files(), 2u);
}

// Only root may give a file to another user, so only root can see the owner kept.
TEST(ImportCommand, ForceKeepsTheOwnerWhereItMaySetIt)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    // As root the old file is first given to id 65534, so an owner that was not carried over would
    // show as 0. As another user the test can only see that the file still belongs to the caller.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(import.options.output.c_str(), 65534, 65534), 0);
    }
    import.options.force = true;
    ASSERT_EQ(import.run("16777216,16777471,AU\n").status, 0);
    struct stat status
    {
    };
    ASSERT_EQ(stat(import.options.output.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, root ? 65534u : geteuid());
    EXPECT_EQ(status.st_gid, root ? 65534u : getegid());
}

TEST(ImportCommand, DashAsOutputIsStandardOutput)
{
    Import import;
    import.options.output = "-";
    const ImportRun run = import.run("16777216,16777471,AU\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
        "# Made by iptxt import from " + (import.dir.path() / "geoip").string()
            + "\r\n1.0.0.0 - 1.0.0.255 #AU - Australia\r\n");
    EXPECT_EQ(run.err, "iptxt: wrote 1 range to standard output.\n");
    EXPECT_EQ(import.files(), 1u);
}

TEST(ImportCommand, AnInputThatIsAlsoTheOutputIsReadBeforeItIsReplaced)
{
    Import import;
    import.options.inputs = { import.dir.write("ip.txt", "16777216,16777471,AU\n") };
    import.options.force = true;
    // Input and output are one path. Emptying the output before the input was read would lose the
    // rows, and the single file left shows that the result took the old one's place.
    const ImportRun run = runImportCaptured(import.options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(import.output().find("1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"), std::string::npos);
    EXPECT_EQ(import.files(), 1u);
}

// What a kind of path on the output side makes of a forced import.
struct OutputCase
{
    const char *name;
    // Makes the path in dir and returns it.
    std::function<std::filesystem::path(const TempDir &dir)> make;
    // The exit status expected: 0 where the file is written, 1 where the path is refused.
    int status;
    std::string error; // a part of stderr
};

void PrintTo(const OutputCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportOutputPaths : public testing::TestWithParam<OutputCase>
{
};

// bind makes the socket's file, and closing the descriptor does not remove it, so the path stays
// behind as a socket with no listener. The address starts zeroed and at most its size less one is
// copied, which keeps the ending NUL; the path must fit into sun_path.
std::filesystem::path makeSocket(const std::filesystem::path &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    close(fd);
    return path;
}

TEST_P(ImportOutputPaths, ReplaceOnlyARegularFile)
{
    Import import;
    import.options.output = GetParam().make(import.dir);
    import.options.force = true;
    struct stat before
    {
    };
    // lstat looks at a symlink itself, not at what it leads to. A path that does not exist yet
    // leaves existed false, and there is then nothing to compare after the run.
    const bool existed = lstat(import.options.output.c_str(), &before) == 0;
    const ImportRun run = import.run("16777216,16777471,AU\n");
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    // An empty expected text is found at offset 0, so the successful cases check nothing about
    // stderr here.
    EXPECT_NE(run.err.find(GetParam().error), std::string::npos) << run.err;
    struct stat after
    {
    };
    if (GetParam().status != 0 && existed) {
        ASSERT_EQ(lstat(import.options.output.c_str(), &after), 0);
        // Putting a new file in this place would give another inode, so an equal inode and mode
        // show that the refused path was left alone.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    // No temporary file is left behind.
    for (const auto &entry : std::filesystem::directory_iterator(import.dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".ip.txt."), std::string::npos);
}

// Two cases succeed, a regular file and a name that is still free; the others must be refused by
// kind even with force. Two of them lead to the machine's real /dev/null, so an import that did
// replace it as root would harm the system running the tests.
INSTANTIATE_TEST_SUITE_P(Kinds, ImportOutputPaths,
    testing::Values(
        OutputCase { "regular", [](const TempDir &d) { return d.write("ip.txt", "old"); }, 0, "" },
        OutputCase { "missing", [](const TempDir &d) { return d.path() / "new.txt"; }, 0, "" },
        OutputCase { "directory",
            [](const TempDir &d) {
                std::filesystem::create_directory(d.path() / "dir");
                return d.path() / "dir";
            },
            1, "dir is a directory; only a regular file is replaced" },
        OutputCase { "fifo",
            [](const TempDir &d) {
                // Opening a FIFO for writing normally waits for a reader, and there is none. The
                // import must look at the path's kind before such an open, or this case hangs.
                mkfifo((d.path() / "fifo").c_str(), 0600);
                return d.path() / "fifo";
            },
            1, "fifo is a FIFO; only a regular file is replaced" },
        OutputCase { "character_device", [](const TempDir &) { return "/dev/null"; }, 1,
            "/dev/null is a character device; only a regular file is replaced" },
        OutputCase { "socket", [](const TempDir &d) { return makeSocket(d.path() / "sock"); }, 1,
            "sock is a socket" },
        OutputCase { "symlink_to_device",
            [](const TempDir &d) {
                // The message has to name both the link and the device it leads to, since the path
                // given by the user does not show the device.
                std::filesystem::create_symlink("/dev/null", d.path() / "link");
                return d.path() / "link";
            },
            1, "link leads to /dev/null, which is a character device" },
        OutputCase { "in_missing_directory",
            [](const TempDir &d) { return d.path() / "missing" / "ip.txt"; }, 1,
            "cannot create a file in" }),
    testing::PrintToStringParamName());

TEST(ImportCommand, ThroughASymlinkTheTargetIsReplacedAndTheLinkStays)
{
    Import import;
    const auto target = import.dir.write("target.txt", "old");
    const auto link = import.dir.path() / "ip.txt";
    // The link's text is relative and counts from the link's own directory, not from the working
    // directory of the tests. An import that resolved it otherwise would miss the target.
    std::filesystem::create_symlink("target.txt", link);
    import.options.force = true;
    const ImportRun run = import.run("16777216,16777471,AU\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "target.txt");
    EXPECT_NE(fileText(target).find("#AU - Australia"), std::string::npos);

    // A dangling link: the file it names is made.
    std::filesystem::remove(target);
    ASSERT_EQ(runImportCaptured(import.options).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(fileText(target).find("#AU - Australia"), std::string::npos);
}

// What a kind of path as input gives.
struct InputCase
{
    const char *name;
    std::function<std::filesystem::path(const TempDir &dir)> make;
    std::string error; // the whole of stderr after "iptxt: PATH"; empty: imported
};

void PrintTo(const InputCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportInputPaths : public testing::TestWithParam<InputCase>
{
};

constexpr std::string_view goodTable = "16777216,16777471,AU\n";

TEST_P(ImportInputPaths, GiveOneClearLineEachAndWriteNothing)
{
    Import import;
    const auto input = GetParam().make(import.dir);
    import.options.inputs = { input };
    const ImportRun run = runImportCaptured(import.options);
    // An empty error marks a case that must import, so the checks for a refusal below do not apply
    // to it.
    if (GetParam().error.empty()) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(import.output().find("#AU - Australia"), std::string::npos);
        return;
    }
    EXPECT_EQ(run.status, 1);
    // The whole of stderr is compared, so a second message about the same input would fail the
    // test too.
    EXPECT_EQ(run.err, "iptxt: " + input.string() + GetParam().error + "\n");
    EXPECT_FALSE(std::filesystem::exists(import.options.output));
}

// /dev/zero never ends, so it has to be refused by its kind and not by reading it; /dev/null is
// refused the same way and not reported as \"no ranges\". A directory and a missing path each get
// their own reason.
INSTANTIATE_TEST_SUITE_P(Kinds, ImportInputPaths,
    testing::Values(
        InputCase { "regular", [](const TempDir &d) { return d.write("in", goodTable); }, "" },
        InputCase { "symlink",
            [](const TempDir &d) {
                std::filesystem::create_symlink(d.write("in", goodTable), d.path() / "link");
                return d.path() / "link";
            },
            "" },
        InputCase { "dangling_symlink",
            [](const TempDir &d) {
                std::filesystem::create_symlink(d.path() / "gone", d.path() / "link");
                return d.path() / "link";
            },
            ": No such file or directory" },
        InputCase { "missing", [](const TempDir &d) { return d.path() / "gone"; },
            ": No such file or directory" },
        InputCase { "directory", [](const TempDir &d) { return d.path(); }, ": is a directory" },
        InputCase { "fifo_without_writer",
            [](const TempDir &d) {
                mkfifo((d.path() / "fifo").c_str(), 0600);
                return d.path() / "fifo";
            },
            ": no ranges" },
        InputCase { "endless_character_device", [](const TempDir &) { return "/dev/zero"; },
            ": is a character device" },
        InputCase { "empty_character_device", [](const TempDir &) { return "/dev/null"; },
            ": is a character device" }),
    testing::PrintToStringParamName());

// As in `iptxt import <(zcat table.gz)`: a pipe is read to its end. (A FIFO that no writer
// holds open reads as empty, above, rather than waiting for one.)
TEST(ImportCommand, APipeIsReadToItsEnd)
{
    Import import;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child only writes. Without its copy of the read end, a write fails once the parent
        // has closed its own, and the child cannot block for ever.
        close(ends[0]);
        for (int i = 0; i < 2000; ++i) // more than a pipe holds at once
            if (write(ends[1], goodTable.data(), goodTable.size()) <= 0)
                _exit(1);
        // _exit leaves at once, without running the exit handlers or flushing the buffers the
        // child inherited from the test program.
        _exit(0);
    }
    // The parent's copy of the write end must go before the import reads: a pipe reaches its end
    // only when every write end is closed, so the import would otherwise wait for ever. The input
    // path below then opens the read end through /proc.
    close(ends[1]);
    import.options.inputs = { "/proc/self/fd/" + std::to_string(ends[0]) };
    const ImportRun run = runImportCaptured(import.options);
    // Closed before waitpid, so that a child still writing after a failed import gets an error and
    // ends, and the wait ends too.
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(run.status, 0) << run.err;
    // The 2,000 rows are all alike and are still counted one by one: equal ranges are not merged.
    EXPECT_EQ(run.out, "Wrote 2,000 ranges to " + import.options.output.string() + ".\n");
}

// Root reads every file, so the unreadable input is tried in a child that has become "nobody".
TEST(ImportCommand, UnreadableInputsAreEachNamedAndNothingIsWritten)
{
    Import import;
    // The child that gives up root must be able to enter and write this directory. Otherwise the
    // error could come from the directory and not from the two files.
    std::filesystem::permissions(import.dir.path(), std::filesystem::perms::all);
    const auto first = import.dir.write("first", goodTable);
    const auto second = import.dir.write("second", goodTable);
    std::filesystem::permissions(first, std::filesystem::perms::none);
    std::filesystem::permissions(second, std::filesystem::perms::none);
    import.options.inputs = { first, second };
    const std::string expected = "iptxt: " + first.string()
        + ": Permission denied\niptxt: " + second.string() + ": Permission denied\n";
    // Gives its verdict as a bool because it may run in the forked child, where a failed EXPECT
    // would be recorded only in the child's memory and never reach the parent's result.
    const auto denied = [&] {
        const ImportRun run = runImportCaptured(import.options);
        return run.status == 1 && run.err == expected
            && !std::filesystem::exists(import.options.output);
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(denied());
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group to this one.
        const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
        _exit(dropped ? (denied() ? 0 : 1) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this comes before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the import did not fail as it should; 2: cannot "
                                         "become nobody";
}

TEST(ImportCommand, SeveralInputsMergeIpv4FirstThenIpv6EachByFirstAddress)
{
    Import import;
    import.options.inputs = { import.dir.write("b6", "2001:db8::,2001:db8::ff,DE\n"),
        import.dir.write("a4", "3.0.0.0,3.0.0.255,FR\n1.0.0.0,1.0.0.255,FR\n"),
        import.dir.write("c4", "2.0.0.0,2.0.0.255,IT\n1.0.0.128,1.0.0.130,IT\n"),
        import.dir.write("d6", "::1,::1,US\n") };
    const ImportRun run = runImportCaptured(import.options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = import.output();
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
        "1.0.0.0 - 1.0.0.255 #FR - France\r\n"
        "1.0.0.128 - 1.0.0.130 #IT - Italy\r\n"
        "2.0.0.0 - 2.0.0.255 #IT - Italy\r\n"
        "3.0.0.0 - 3.0.0.255 #FR - France\r\n"
        "::1 - ::1 #US - United States\r\n"
        "2001:db8:: - 2001:db8::ff #DE - Germany\r\n");
    // The row counted in the first message is ::1, which starts with a colon; 2001:db8:: starts
    // with 2 and is not counted. The overlap is the Italian range inside the French one.
    EXPECT_EQ(run.err,
        "iptxt: 1 ranges start with another character than a digit 1 to 9 (0, a letter, \"::\"): "
        "written, but the viewer will not show them\n"
        "iptxt: 1 ranges overlap a range of another input; run `iptxt check` to see them\n");
}

TEST(ImportCommand, UnknownCountriesAreLeftOutAndCountedOrKeptAsUnknown)
{
    const std::string table = "1.0.0.0,1.0.0.255,ZZ\n2.0.0.0,2.0.0.255,-\n3.0.0.0,3.0.0.255,??\n"
                              "4.0.0.0,4.0.0.255,--\n5.0.0.0,5.0.0.255,\n6.0.0.0,6.0.0.255,DE\n";
    Import import;
    ImportRun run = import.run(table);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(import.output().substr(import.output().find("\r\n") + 2),
        "6.0.0.0 - 6.0.0.255 #DE - Germany\r\n");
    EXPECT_EQ(
        run.err, "iptxt: 5 ranges of unknown countries left out (--keep-unknown writes them)\n");

    import.options.keepUnknown = true;
    import.options.force = true;
    run = import.run(table);
    ASSERT_EQ(run.status, 0) << run.err;
    // Kept rows hold the code just as the table gave it, even when it is empty, which leaves \"# -
    // Unknown\". Nothing is left out now, so stderr stays empty.
    EXPECT_EQ(import.output().substr(import.output().find("\r\n") + 2),
        "1.0.0.0 - 1.0.0.255 #ZZ - Unknown\r\n2.0.0.0 - 2.0.0.255 #- - Unknown\r\n"
        "3.0.0.0 - 3.0.0.255 #?? - Unknown\r\n4.0.0.0 - 4.0.0.255 #-- - Unknown\r\n"
        "5.0.0.0 - 5.0.0.255 # - Unknown\r\n6.0.0.0 - 6.0.0.255 #DE - Germany\r\n");
    EXPECT_EQ(run.err, "");
}

TEST(ImportCommand, FormatThatCannotBeToldListsTheNames)
{
    Import import;
    const ImportRun run = import.run("hello;world\n1.2.3.4;1.2.3.5;DE\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
        "iptxt: " + (import.dir.path() / "geoip").string()
            + ": cannot tell its format from line 2; give --format with one of tor, tor6, csv, "
              "geolite2, "
              "ip2location, dbip, mmdb, libloc, cidr, rir, table\n");
}

} // namespace

namespace {

TEST(ImportAddressText, DecimalNumbersReachTheLargestIpv6Address)
{
    // This is 2^128 - 1. The next number, 2^128, would wrap to 0 in 128 bits, so nullopt shows
    // that the overflow is noticed.
    EXPECT_EQ(parseDecimal("340282366920938463463374607431768211455"), largestIpv6);
    EXPECT_EQ(parseDecimal("340282366920938463463374607431768211456"), std::nullopt);
    EXPECT_EQ(parseDecimal("4294967295"), largestIpv4);
    EXPECT_EQ(parseDecimal("281470698520576"), Uint128 { 0xFFFF01000000u });
    // Leading zeros are accepted in a decimal number, unlike in a dotted address, where
    // csv_leading_zero_octet expects an error. An empty text is no number, not 0.
    EXPECT_EQ(parseDecimal("00012"), Uint128 { 12 });
    EXPECT_EQ(parseDecimal(""), std::nullopt);
    EXPECT_EQ(parseDecimal("12a"), std::nullopt);
}

} // namespace
