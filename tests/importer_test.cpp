#include "address_file.h"
#include "country_catalogue.h"
#include "importer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

void PrintTo(const ImportedRange &range, std::ostream *out)
{
    *out << range.first << " - " << range.last << " #" << range.code << " - " << range.name;
}

void PrintTo(const NoRange &, std::ostream *out)
{
    *out << "no range";
}

namespace {

struct ParseCase
{
    const char *name;
    InputFormat format;
    std::string line;
    ParsedLine expected;
};

void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportLines : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ImportLines, ParseAsExpected)
{
    EXPECT_EQ(parseLine(GetParam().line, GetParam().format), GetParam().expected);
}

using R = ImportedRange;
using E = std::string;
constexpr auto Tor = InputFormat::TorIpv4;
constexpr auto Tor6 = InputFormat::TorIpv6;
constexpr auto Csv = InputFormat::Csv;

INSTANTIATE_TEST_SUITE_P(Formats, ImportLines,
    testing::Values(ParseCase { "tor_range", Tor, "3325256704,3325256959,DE",
                        R { "198.51.100.0", "198.51.100.255", "DE", "" } },
        ParseCase { "tor_lowest_and_highest", Tor, "0,4294967295,??",
            R { "0.0.0.0", "255.255.255.255", "??", "" } },
        ParseCase { "tor_comment", Tor, "# Generated: today", NoRange {} },
        ParseCase { "empty_line", Tor, "", NoRange {} },
        ParseCase {
            "tor_address_too_large", Tor, "1,4294967296,DE", E { "bad address \"4294967296\"" } },
        ParseCase { "tor_dotted_address", Tor, "192.0.2.0,192.0.2.255,DE",
            E { "bad address \"192.0.2.0\"" } },
        ParseCase { "tor_reversed_range", Tor, "20,10,DE",
            E { "the first address 0.0.0.20 comes after the last 0.0.0.10" } },
        ParseCase { "tor_missing_code", Tor, "10,20", E { "expected 3 fields" } },
        ParseCase { "tor_bad_code", Tor, "10,20,D3", E { "bad country code \"D3\"" } },
        ParseCase { "tor6_range", Tor6, "2001:db8::,2001:db8:ffff::,jp",
            R { "2001:db8::", "2001:db8:ffff::", "JP", "" } },
        ParseCase { "tor6_bad_address", Tor6, "2001:db8::g,2001:db8::1,JP",
            E { "bad address \"2001:db8::g\"" } },
        ParseCase { "tor6_reversed", Tor6, "2001:db8::2,2001:db8::1,JP",
            E { "the first address 2001:db8::2 comes after the last 2001:db8::1" } },
        ParseCase { "csv_dotted_with_name", Csv, "192.0.2.0,192.0.2.255,FR,France",
            R { "192.0.2.0", "192.0.2.255", "FR", "France" } },
        ParseCase { "csv_quoted_integers", Csv,
            "\"3221225984\",\"3221226239\",\"KR\",\"Korea, Republic of\"",
            R { "192.0.2.0", "192.0.2.255", "KR", "Korea, Republic of" } },
        ParseCase { "csv_doubled_quote", Csv, "1,2,XK,\"The \"\"K\"\" land\"",
            R { "0.0.0.1", "0.0.0.2", "XK", "The \"K\" land" } },
        ParseCase { "csv_crlf_line", Csv, "1,2,US\r", R { "0.0.0.1", "0.0.0.2", "US", "" } },
        ParseCase { "csv_unknown_dash", Csv, "\"0\",\"16777215\",\"-\",\"-\"",
            R { "0.0.0.0", "0.255.255.255", "-", "-" } },
        ParseCase { "csv_unclosed_quote", Csv, "1,2,\"US", E { "a quoted field is not closed" } },
        ParseCase {
            "csv_text_after_quote", Csv, "\"1\"x,2,US", E { "a quoted field is not closed" } },
        ParseCase { "csv_mixed_kinds", Csv, "192.0.2.0,2001:db8::1,US",
            E { "the two addresses are of different kinds" } },
        ParseCase { "csv_leading_zero_octet", Csv, "192.0.02.0,192.0.2.9,US",
            E { "bad address \"192.0.02.0\"" } },
        ParseCase { "csv_five_fields", Csv, "1,2,US,x,y", E { "expected 3 or 4 fields" } }),
    testing::PrintToStringParamName());

TEST(ImportFormat, IsToldFromTheFirstDataLine)
{
    EXPECT_EQ(detectFormat("# header\n\n16777216,16777471,AU\n"), InputFormat::TorIpv4);
    EXPECT_EQ(detectFormat("# header\n2001:200::,2001:200:ffff::,JP\n"), InputFormat::TorIpv6);
    EXPECT_EQ(detectFormat("\"16777216\",\"16777471\",\"AU\",\"Australia\"\n"), InputFormat::Csv);
    EXPECT_EQ(detectFormat("1.0.0.0,1.0.0.255,AU\n"), InputFormat::Csv);
}

const CountryNames &isoNames()
{
    static const CountryNames names
        = CountryNames::fromIsoCodes("/usr/share/iso-codes/json/iso_3166-1.json");
    return names;
}

TEST(CountryNames, EveryButtonsCodeGivesItsCaption)
{
    for (const CountryEntry &entry : CountryCatalogue::entries())
        EXPECT_EQ(isoNames().nameFor(entry.code, "other"), entry.caption) << entry.code;
}

TEST(CountryNames, OtherCodesTakeTheIsoNameThenTheTablesNameThenTheCode)
{
    EXPECT_EQ(isoNames().nameFor("BG", ""), "Bulgaria");
    EXPECT_EQ(isoNames().nameFor("BG", "Bulgarie"), "Bulgaria");
    EXPECT_EQ(isoNames().nameFor("EU", "Europe"), "Europe");
    EXPECT_EQ(isoNames().nameFor("EU", ""), "EU");
    EXPECT_EQ(isoNames().nameFor("??", ""), "??");
}

TEST(CountryNames, ABrokenIsoListIsAnError)
{
    EXPECT_THROW(
        CountryNames::fromIsoCodesText("{ \"3166-1\": [ { \"name\": 1 } ] }"), std::runtime_error);
    EXPECT_THROW(CountryNames::fromIsoCodesText("not json"), std::runtime_error);
}

TEST(Conversion, RoundTripsThroughTheViewersLoader)
{
    const std::vector<ImportInput> inputs {
        { "geoip",
            "# Vendor:    IPFire Project\n# License:   CC BY-SA 4.0\n16777216,16777471,AU\n"
            "3325256704,3325256959,de\n0,255,??\n" },
        { "geoip6", "# comment\n2001:db8::,2001:db8::ff,KR\n::1,::1,US\n" },
    };
    const Conversion conversion
        = convert(inputs, InputFormat::Auto, isoNames(), describeSource(inputs));
    EXPECT_TRUE(conversion.errors.empty());
    EXPECT_EQ(conversion.ranges, 5u);
    EXPECT_EQ(conversion.loadable, 3u);
    EXPECT_EQ(conversion.text,
        "# Made by iptxt-import from geoip (IPFire Project data, licence CC BY-SA 4.0) geoip6\r\n"
        "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"
        "198.51.100.0 - 198.51.100.255 #DE - Germany\r\n"
        "0.0.0.0 - 0.0.0.255 #?? - ??\r\n"
        "2001:db8:: - 2001:db8::ff #KR - Korea\r\n"
        "::1 - ::1 #US - United States\r\n");

    RangeTable table;
    EXPECT_TRUE(loadAddressText(table, conversion.text).empty());
    ASSERT_EQ(table.rowCount(), conversion.loadable);
    EXPECT_EQ(table.row(1).ip1, "198.51.100.0");
    EXPECT_EQ(table.row(1).location2, "DE");
    EXPECT_EQ(table.row(1).location1, "Germany");
    EXPECT_EQ(table.row(2).location1, "Korea");
}

TEST(Conversion, ReportsEveryBadLineWithFileAndNumber)
{
    // Integer addresses in three fields: read as Tor's geoip format.
    const std::vector<ImportInput> inputs { { "a.csv", "1,2,US\n3,2,US\n\n5,6\n" } };
    const Conversion conversion = convert(inputs, InputFormat::Auto, isoNames(), "test");
    EXPECT_EQ(conversion.errors,
        (std::vector<std::string> {
            "a.csv:2: the first address 0.0.0.3 comes after the last 0.0.0.2",
            "a.csv:4: expected 3 fields" }));
}

std::string contents(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct Import
{
    TempDir dir;
    std::ostringstream out;
    std::ostringstream err;

    int run(std::string_view input, bool force)
    {
        ImportOptions options;
        options.inputs = { dir.write("geoip", input) };
        options.output = dir.path() / "ip.txt";
        options.force = force;
        return runImport(options, out, err);
    }
    std::size_t files() const
    {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir.path()),
                std::filesystem::directory_iterator()));
    }
};

TEST(ImportCommand, WritesANewFile)
{
    Import import;
    EXPECT_EQ(import.run("16777216,16777471,AU\n", false), 0) << import.err.str();
    EXPECT_EQ(contents(import.dir.path() / "ip.txt"),
        "# Made by iptxt-import from " + (import.dir.path() / "geoip").string()
            + "\r\n1.0.0.0 - 1.0.0.255 #AU - Australia\r\n");
    EXPECT_EQ(import.out.str(),
        "Wrote 1 ranges to " + (import.dir.path() / "ip.txt").string() + "; 1 load as rows.\n");
    EXPECT_EQ(import.files(), 2u);
}

TEST(ImportCommand, NeverReplacesAFileWithoutForce)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    EXPECT_EQ(import.run("16777216,16777471,AU\n", false), 1);
    EXPECT_EQ(contents(import.dir.path() / "ip.txt"), "old\r\n");
    EXPECT_NE(import.err.str().find("exists already; give --force"), std::string::npos);
    EXPECT_EQ(import.files(), 2u);
}

TEST(ImportCommand, FailedConversionLeavesTheOldFileAsItWas)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    EXPECT_EQ(import.run("16777216,16777471,AU\nbroken\n", true), 1);
    EXPECT_EQ(contents(import.dir.path() / "ip.txt"), "old\r\n");
    EXPECT_EQ(import.err.str(),
        (import.dir.path() / "geoip").string()
            + ":2: expected 3 fields\niptxt-import: 1 lines cannot be read; nothing written\n");
    EXPECT_EQ(import.files(), 2u);
}

TEST(ImportCommand, ForceReplacesTheFileWhole)
{
    Import import;
    import.dir.write("ip.txt", "old\r\n");
    EXPECT_EQ(import.run("16777216,16777471,AU\n", true), 0) << import.err.str();
    EXPECT_NE(
        contents(import.dir.path() / "ip.txt").find("1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"),
        std::string::npos);
    EXPECT_EQ(import.files(), 2u);
}

TEST(ImportCommand, UnwritableTargetIsReportedAndLeavesNothing)
{
    Import import;
    const std::string reason
        = writeAtomically(import.dir.path() / "missing" / "ip.txt", "x", false);
    EXPECT_NE(reason.find("cannot create a file in"), std::string::npos) << reason;
    EXPECT_EQ(import.files(), 0u);
}

} // namespace
