#include "import_test_support.h"
#include "importer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <tuple>

namespace {

// One database in its published layout, and the addresses each country must get, written
// out by hand.
struct FormatCase
{
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // name, bytes; all are inputs
    std::map<std::string, std::vector<std::string>> expected; // "CC/4" -> "4:a-4:b" ranges
    // Zero is checked too: the message about unknown countries must then be absent.
    std::size_t unknown = 0; // rows of unknown countries left out
    InputFormat format = InputFormat::Auto;
    std::string country; // --country
    // It names an entry of files; that entry is written to disk like the rest but goes to
    // options.locations.
    std::string locations; // a file of files given as --locations, not as input
};

// GoogleTest finds this by overload when it prints a parameter, and PrintToStringParamName makes
// the test's name from it. Names must therefore be unique and hold only letters, digits and
// underscores.
void PrintTo(const FormatCase &c, std::ostream *out)
{
    *out << c.name;
}

// The cases run as the suite Layouts/ImportFormats, so the plain TEST(ImportFormats, ...) below
// can share the name without sharing the fixture.
class ImportFormats : public testing::TestWithParam<FormatCase>
{
};

TEST_P(ImportFormats, GiveEachCountryItsAddresses)
{
    const FormatCase &c = GetParam();
    TempDir dir;
    ImportOptions options;
    options.output = dir.path() / "out.txt";
    options.format = c.format;
    options.country = c.country;
    for (const auto &[name, bytes] : c.files) {
        const auto path = dir.write(name, bytes);
        // An empty c.locations equals no file name, so in such a case each file becomes an input.
        if (name == c.locations)
            options.locations = path;
        else
            options.inputs.push_back(path);
    }
    const ImportRun run = runImportCaptured(options);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, Intervals> expected;
    for (const auto &[code, ranges] : c.expected)
        expected[code] = intervals(ranges);
    // Whole maps are compared: a country too many fails as surely as a missing one.
    EXPECT_EQ(countrySets(fileText(options.output)), expected);
    const std::string unknownNote = "iptxt: " + std::to_string(c.unknown)
        + " ranges of unknown countries left out (--keep-unknown writes them)\n";
    // One check for both directions: with a count of 2 the message must appear with exactly that
    // number, with 0 it must not appear.
    EXPECT_EQ(run.err.find(unknownNote) != std::string::npos, c.unknown > 0) << run.err;
}

const std::string geoliteHeader
    = "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
      "is_anonymous_proxy,is_satellite_provider,is_anycast\n";
// Two rows are there for their edge cases: 6255148 has a continent but no country code, so blocks
// that point to it count as unknown, and the name of XK has a comma inside its quotes.
const std::string geoliteLocations
    = "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
      "is_in_european_union\r\n"
      "2077456,en,OC,Oceania,AU,Australia,0\r\n"
      "1814991,en,AS,Asia,CN,China,0\r\n"
      "3017382,en,EU,Europe,FR,France,1\r\n"
      "6255148,en,EU,Europe,,,0\r\n"
      "2921044,en,EU,Europe,DE,Germany,1\r\n"
      "831053,en,EU,Europe,XK,\"Kosovo, Republic of\",0\r\n";

INSTANTIATE_TEST_SUITE_P(Layouts, ImportFormats,
    testing::Values(
        FormatCase { "tor_geoip_and_geoip6",
            { { "geoip",
                  "# Last updated based on October 1 2024 Maxmind GeoLite2 Country\n"
                  "# wget https://...\n16777216,16777471,AU\n16777472,16778239,CN\n"
                  "16778240,16779263,??\n" },
                { "geoip6", "# comment\n2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,DE\n" } },
            { { "AU/4", { "4:1.0.0.0-4:1.0.0.255" } }, { "CN/4", { "4:1.0.1.0-4:1.0.3.255" } },
                { "DE/6", { "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" } } },
            1, InputFormat::Auto, "", "" },
        FormatCase { "geolite2_blocks_joined_with_locations",
            { { "GeoLite2-Country-Blocks-IPv4.csv",
                  geoliteHeader
                      + "1.0.0.0/24,2077456,2077456,,0,0,\n1.0.1.0/24,1814991,1814991,,0,0,\n"
                        "2.0.0.0/16,,3017382,,0,0,\n3.0.0.0/24,,,,1,0,\n4.0.0.0/"
                        "24,6255148,6255148,,0,0,\n"
                        "5.0.0.0/24,831053,831053,,0,0,0\n" },
                { "GeoLite2-Country-Blocks-IPv6.csv",
                    geoliteHeader + "2001:db8::/32,2921044,2921044,,0,0,\n" },
                { "GeoLite2-Country-Locations-en.csv", geoliteLocations } },
            { { "AU/4", { "4:1.0.0.0-4:1.0.0.255" } }, { "CN/4", { "4:1.0.1.0-4:1.0.1.255" } },
                { "FR/4", { "4:2.0.0.0-4:2.0.255.255" } }, { "XK/4", { "4:5.0.0.0-4:5.0.0.255" } },
                { "DE/6", { "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" } } },
            2, InputFormat::Auto, "", "GeoLite2-Country-Locations-en.csv" },
        FormatCase { "ip2location_ipv4_and_ipv6_files",
            { { "IP2LOCATION-LITE-DB1.CSV",
                  "\"0\",\"16777215\",\"-\",\"-\"\r\n"
                  "\"16777216\",\"16777471\",\"US\",\"United States of America\"\r\n"
                  "\"16777472\",\"16778239\",\"CN\",\"China\"\r\n"
                  "\"4294967040\",\"4294967295\",\"SE\",\"Sweden\"\r\n" },
                { "IP2LOCATION-LITE-DB1.IPV6.CSV",
                    "\"0\",\"281470681743359\",\"-\",\"-\"\r\n"
                    "\"281470681743360\",\"281470698520575\",\"-\",\"-\"\r\n"
                    "\"281470698520576\",\"281470698520831\",\"US\",\"United States of "
                    "America\"\r\n"
                    "\"42540766411282592856903984951653826560\","
                    "\"42540766490510755371168322545197776895\",\"DE\",\"Germany\"\r\n"
                    "\"340282366920938463444927863358058659840\","
                    "\"340282366920938463463374607431768211455\",\"SE\",\"Sweden\"\r\n" } },
            { { "US/4", { "4:1.0.0.0-4:1.0.0.255" } }, { "CN/4", { "4:1.0.1.0-4:1.0.3.255" } },
                { "SE/4", { "4:255.255.255.0-4:255.255.255.255" } },
                { "DE/6", { "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" } },
                { "SE/6",
                    { "6:ffff:ffff:ffff:ffff::-6:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" } } },
            3, InputFormat::Auto, "", "" },
        FormatCase { "dbip_lite_both_families_in_one_file",
            { { "dbip-country-lite-2024-01.csv",
                "0.0.0.0,0.255.255.255,ZZ\n1.0.0.0,1.0.0.255,AU\n1.0.1.0,1.0.3.255,CN\n"
                "2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,DE\n" } },
            { { "AU/4", { "4:1.0.0.0-4:1.0.0.255" } }, { "CN/4", { "4:1.0.1.0-4:1.0.3.255" } },
                { "DE/6", { "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" } } },
            1, InputFormat::Auto, "", "" },
        FormatCase { "decimal_start_end_lists",
            { { "geo-whois-asn-country-ipv4-num.csv", "16777216,16777471,AU\n" },
                { "geo-whois-asn-country-ipv6-num.csv",
                    "42540766411282592856903984951653826560,"
                    "42540766490510755371168322545197776895,JP\n" } },
            { { "AU/4", { "4:1.0.0.0-4:1.0.0.255" } },
                { "JP/6", { "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" } } },
            0, InputFormat::Auto, "", "" },
        FormatCase { "csv_quoted_with_header_and_names",
            { { "table.csv",
                "\"first\",\"last\",\"code\",\"name\"\r\n\"1.0.0.0\",\"1.0.0.255\",\"au\","
                "\"Aus\"\r\n"
                "3221225984,3221226239,KR,\"Korea, Republic of\"\r\n"
                "2001:db8::,2001:db8::ff,--,\r\n" } },
            { { "AU/4", { "4:1.0.0.0-4:1.0.0.255" } },
                { "KR/4", { "4:192.0.2.0-4:192.0.2.255" } } },
            1, InputFormat::Auto, "", "" },
        FormatCase { "cidr_list_with_comments",
            { { "de.zone",
                "# Germany\r\n192.0.2.0/24\r\n198.51.100.7\r\n2001:db8::/33 # a comment\r\n"
                "10.1.2.3/8\r\n" } },
            { { "DE/4",
                  { "4:192.0.2.0-4:192.0.2.255", "4:198.51.100.7-4:198.51.100.7",
                      "4:10.0.0.0-4:10.255.255.255" } },
                { "DE/6", { "6:2001:db8::-6:2001:db8:7fff:ffff:ffff:ffff:ffff:ffff" } } },
            0, InputFormat::Auto, "de", "" },
        // IPv4 records count addresses (768 is no block); IPv6 records give a prefix length.
        // The version line, summaries, ASNs and unused space name no country.
        FormatCase { "rir_delegated_statistics",
            { { "delegated-ripencc-extended-latest",
                  "2|ripencc|1704150000|5|19830705|20240101|+0100\n"
                  "# a comment\n"
                  "ripencc|*|asn|*|2|summary\nripencc|*|ipv4|*|4|summary\n"
                  "ripencc|EU|asn|7|1|19930901|allocated|a1\n"
                  "ripencc|DE|ipv4|2.16.0.0|768|20100712|allocated|b2\n"
                  "ripencc|FR|ipv4|2.20.0.0|256|20100712|assigned\n"
                  "ripencc||ipv4|2.24.0.0|1024||available\n"
                  "ripencc|ZZ|ipv4|2.28.0.0|1024||reserved\n"
                  "ripencc|NL|ipv6|2001:db8::|32|20010101|allocated|c3|e-stats\n"
                  "ripencc|ZZ|ipv6|2a00::|12|20010101|assigned\n" },
                { "delegated-arin-extended-latest",
                    "arin|US|ipv4|255.255.255.254|2|20010101|assigned\r\n"
                    "arin|us|ipv6|2001:db9:8000::|33|20010101|allocated\r\n" } },
            { { "DE/4", { "4:2.16.0.0-4:2.16.2.255" } }, { "FR/4", { "4:2.20.0.0-4:2.20.0.255" } },
                { "NL/6", { "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" } },
                { "US/4", { "4:255.255.255.254-4:255.255.255.255" } },
                { "US/6", { "6:2001:db9:8000::-6:2001:db9:ffff:ffff:ffff:ffff:ffff:ffff" } } },
            1, InputFormat::Auto, "", "" },
        // The viewer's own lines, names with commas and all; the lines it skips unread are
        // skipped.
        FormatCase { "own_table",
            { { "ip.txt",
                "\xEF\xBB\xBF# Made by iptxt import\r\n"
                "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"
                "2001:db8:: - 2001:db8::ffff #KR - Korea, Republic of\r\n"
                "fe80:: - fe80::ff #DE - Germany\r\n"
                "0.0.0.1 - 0.0.0.2 #DE - Germany\n"
                "1.0.1.0 - 1.0.1.255 #ZZ - Unknown\r"
                "1.0.0.0 - 1.0.0.127 #CN - China" } },
            { { "AU/4", { "4:1.0.0.0-4:1.0.0.255" } }, { "CN/4", { "4:1.0.0.0-4:1.0.0.127" } },
                { "KR/6", { "6:2001:db8::-6:2001:db8::ffff" } } },
            1, InputFormat::Auto, "", "" }),
    testing::PrintToStringParamName());

// Every text format reads its first line whole after a UTF-8 byte order mark.
TEST(ImportFormats, AByteOrderMarkIsSkippedInEveryTextFormat)
{
    const std::vector<std::pair<InputFormat, std::string>> tables {
        { InputFormat::Tor, "16777216,16777471,AU\n" },
        { InputFormat::Tor6, "2001:db8::,2001:db8::ff,AU\n" },
        { InputFormat::Csv, "1.0.0.0,1.0.0.255,AU\n" },
        { InputFormat::Ip2location, "\"16777216\",\"16777471\",\"AU\",\"Australia\"\n" },
        { InputFormat::Dbip, "1.0.0.0,1.0.0.255,AU\n" },
        { InputFormat::Cidr, "1.0.0.0/24\n" },
        { InputFormat::Rir, "apnic|AU|ipv4|1.0.0.0|256|20110811|assigned\n" },
        { InputFormat::Geolite2, geoliteHeader + "1.0.0.0/24,2077456,2077456,,0,0,\n" },
    };
    for (const InputFormat format : { InputFormat::Auto, InputFormat::Tor }) {
        for (const auto &[tableFormat, table] : tables) {
            TempDir dir;
            ImportOptions options;
            options.output = dir.path() / "out.txt";
            options.format = format == InputFormat::Auto ? format : tableFormat;
            options.country = "AU";
            options.inputs = { dir.write("x-Blocks-IPv4.csv", "\xEF\xBB\xBF" + table) };
            dir.write("x-Locations-en.csv", "\xEF\xBB\xBF" + geoliteLocations);
            const ImportRun run = runImportCaptured(options);
            ASSERT_EQ(run.status, 0) << table << run.err;
            EXPECT_EQ(countrySets(fileText(options.output))
                          .count("AU/" + std::string(tableFormat == InputFormat::Tor6 ? "6" : "4")),
                1u)
                << table;
        }
    }
}

// XK has no button and no ISO 3166 name: the locations file's own English name is used, for
// rows from every input.
TEST(ImportFormats, ACodeWithoutOtherNameTakesTheDatabasesOwnName)
{
    TempDir dir;
    ImportOptions options;
    options.output = dir.path() / "out.txt";
    // The second input has just the code XK and no link to the locations; its row must still get
    // the name that the first input's locations file brought in.
    options.inputs = { dir.write("x-Blocks-IPv4.csv", geoliteHeader + "5.0.0.0/24,831053,,,0,0,\n"),
        dir.write("list.csv", "6.0.0.0,6.0.0.255,XK\n") };
    dir.write("x-Locations-en.csv", geoliteLocations);
    const ImportRun run = runImportCaptured(options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = fileText(options.output);
    // The text after the table's first line is compared byte for byte, so the order of the rows
    // and their CRLF ends count as well.
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
        "5.0.0.0 - 5.0.0.255 #XK - Kosovo, Republic of\r\n"
        "6.0.0.0 - 6.0.0.255 #XK - Kosovo, Republic of\r\n");
}

TEST(ImportFormats, GeoliteBlocksWithoutTheirLocationsAreAnError)
{
    TempDir dir;
    ImportOptions options;
    options.output = dir.path() / "out.txt";
    // The directory holds no locations file and none is named in the options, so the id 2077456
    // cannot be turned into a country.
    options.inputs = { dir.write("blocks.csv", geoliteHeader + "1.0.0.0/24,2077456,,,0,0,\n") };
    const ImportRun run = runImportCaptured(options);
    EXPECT_EQ(run.status, 1);
    // The whole of stderr is compared, so this one message must stand alone.
    EXPECT_EQ(run.err,
        "iptxt: " + options.inputs[0].string()
            + ": GeoLite2 blocks need their locations; give --locations ...-Locations-en.csv\n");
}

TEST(ImportFormats, ACidrListNeedsACountry)
{
    TempDir dir;
    ImportOptions options;
    options.output = dir.path() / "out.txt";
    options.inputs = { dir.write("list", "192.0.2.0/24\n") };
    // The same options are used again below with a country added, so the second run differs from
    // this one in that value alone.
    EXPECT_EQ(runImportCaptured(options).err,
        "iptxt: " + options.inputs[0].string()
            + ": a list of CIDR blocks needs a country; give --country CC\n");
    // The code is two characters long, so a check of the length alone would let the line end
    // through. A bad option gives status 2, unlike the 1 of an input that is refused.
    options.country = "D\n";
    EXPECT_EQ(runImportCaptured(options).status, 2);
}

// A record that cannot be read stops the import with its line, as in every other format; a
// count that runs past the end of the IPv4 space is one of them, not a range cut short. Each
// file's first two lines read, its third does not.
TEST(ImportFormats, ARegistryOrTableLineThatCannotBeReadIsNamed)
{
    const std::string registry
        = "2|arin|20240101|2|19700101|20240101|-0500\narin|CA|ipv4|2.0.0.0|8|x|assigned\n";
    const std::string table = "# a table\r\n2.0.0.0 - 2.0.0.7 #CA - Canada\r\n";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases {
        { registry, "arin|US|ipv4|255.255.255.0|257|x|assigned",
            "bad count of addresses \"257\" from \"255.255.255.0\"" },
        { registry, "arin|US|ipv4|1.0.0.0|0|x|assigned",
            "bad count of addresses \"0\" from \"1.0.0.0\"" },
        { registry, "arin|US|ipv4|1.0.0.0|-4|x|assigned",
            "bad count of addresses \"-4\" from \"1.0.0.0\"" },
        { registry, "arin|US|ipv4|2001:db8::|4|x|assigned", "bad ipv4 address \"2001:db8::\"" },
        { registry, "arin|US|ipv6|2001:db8::|129|x|assigned", "bad prefix length \"129\"" },
        { registry, "arin|US|ipv6|1.2.3.4|32|x|assigned", "bad ipv6 address \"1.2.3.4\"" },
        { registry, "arin|US|ipv4|1.0.0.0|4|x|taken", "unknown status \"taken\"" },
        { registry, "arin|USA|ipv4|1.0.0.0|4|x|assigned", "bad country code \"USA\"" },
        { registry, "arin|US|ipv4|1.0.0.0|4", "expected registry|cc|type|start|value|date|status" },
        { table, "1.0.0.0 - 1.0.0.255 #Alpha - Australia",
            "the label \"Alpha\" is not a country code, which import keeps of every row" },
        { table, "1.0.0.0 1.0.0.255 #AU - Australia", "no \" - \" after the first address" },
        { table, "2.0.0.0 - 1.0.0.0 #AU - Australia",
            "the first address \"2.0.0.0\" comes after the last \"1.0.0.0\"" },
        { table, "1.0.0.0 - 2001:db8:: #AU - Australia",
            "the two addresses are of different kinds" },
        { table, "1.0.0.0 - 1.0.0.x #AU - Australia", "bad address \"1.0.0.x\"" },
    };
    for (const auto &[head, line, reason] : cases) {
        TempDir dir;
        ImportOptions options;
        options.output = dir.path() / "out.txt";
        options.format = head == table ? InputFormat::Table : InputFormat::Auto;
        options.inputs = { dir.write(
            head == table ? "ip.txt" : "delegated-arin-extended-latest", head + line + "\n") };
        const ImportRun run = runImportCaptured(options);
        EXPECT_EQ(run.status, 1) << line;
        EXPECT_NE(
            run.err.find(options.inputs[0].string() + ":3: " + reason + "\n"), std::string::npos)
            << line << "\n"
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(options.output)) << line;
    }
}

} // namespace
