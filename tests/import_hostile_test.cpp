// Inputs made to break the importer: databases whose names would forge rows of the table, and
// tables whose shape once slipped through wrong.
#include "import_test_support.h"
#include "importer.h"
#include "iptxt_run.h"

#include <gtest/gtest.h>

extern "C" {
#include <libloc/country.h>
#include <libloc/libloc.h>
#include <libloc/network.h>
#include <libloc/writer.h>
}

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

namespace {

// Gives two digits a byte, "X\n" becoming "580a", so that line ends, escapes and even NUL can
// travel as an argument of a shell command.
std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Without the cast a byte such as 0xE2 could be negative where char is signed, and would
        // index outside digits.
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// An mmdb file with 1.0.0.0/24 of Australia and 2.0.0.0/24 of a record holding code and name.
std::filesystem::path forgedMmdb(const TempDir &dir, std::string_view code, std::string_view name)
{
    const auto path = dir.path() / "forged.mmdb";
    const std::string command = std::string("perl ") + MAKE_TEST_MMDB + " forged " + path.string()
        + " " + hex(code) + " " + hex(name);
    // Hex digits need no quoting in the shell, which is why the code and the name can be put into
    // the command as they are.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
}

// A location database written by libloc's own writer: 1.0.0.0/16 of AU, 2.0.0.0/16 of code,
// whose country is named name. (libloc's writer takes no control character in a code.) It runs
// in a child that ends with _exit: libloc 0.9.16's writer never frees its countries, which the
// leak checker of the sanitizer build would count against the test.
void writeLibloc(const std::filesystem::path &path, const char *code, const std::string &name)
{
    // No path returns from here: each ends in _exit, so the child never runs on into the parent's
    // test, and output buffers copied by fork are not flushed a second time.
    loc_ctx *ctx = nullptr;
    loc_writer *writer = nullptr;
    // The exit codes 2 to 5 tell the step that failed: set-up, country, network or writing. The
    // parent prints the raw wait status, in which code 3 shows as 768.
    if (loc_new(&ctx) != 0 || loc_writer_new(ctx, &writer, nullptr, nullptr) != 0)
        _exit(2);
    loc_writer_set_vendor(writer, "Test vendor");
    loc_writer_set_license(writer, "CC0");
    // The first pair spells out its type because the second is a bare brace list, from which none
    // could be deduced.
    for (const auto &[each, eachName] :
        { std::pair<const char *, std::string> { "AU", "Australia" }, { code, name } }) {
        loc_country *country = nullptr;
        if (loc_writer_add_country(writer, &country, each) != 0 || !country)
            _exit(3);
        // The name is passed as a C string and would end at its first NUL, so this route can forge
        // line ends but not a NUL; the mmdb cases cover that one.
        loc_country_set_name(country, eachName.c_str());
        // Gives back the reference that loc_writer_add_country handed out, once the name is set.
        loc_country_unref(country);
    }
    for (const auto &[network, each] :
        { std::pair { "1.0.0.0/16", "AU" }, { "2.0.0.0/16", code } }) {
        loc_network *added = nullptr;
        if (loc_writer_add_network(writer, &added, network) != 0 || !added
            || loc_network_set_country_code(added, each) != 0)
            _exit(4);
        loc_network_unref(added);
    }
    FILE *file = std::fopen(path.c_str(), "w");
    // The order counts: fclose comes last and its result is checked, because buffered bytes may
    // reach the file only then, and _exit would not flush them.
    if (!file || loc_writer_write(writer, file, LOC_DATABASE_VERSION_1) != 0 || std::fclose(file))
        _exit(5);
    _exit(0);
}

std::filesystem::path forgedLibloc(const TempDir &dir, const char *code, const std::string &name)
{
    const auto path = dir.path() / "forged.db";
    // Parent and child both go on from here. The child leaves through writeLibloc, so everything
    // after the if runs in the parent alone.
    const pid_t child = fork();
    if (child == 0)
        writeLibloc(path, code, name);
    // The start value -1 does not count as a normal exit, so if fork fails and there is no child
    // to wait for, the check of the status still fails.
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "libloc's writer failed: " << status;
    return path;
}

const std::string forgedName = "Kosovo\r\n8.8.8.0 - 8.8.8.255 #US - United States";

// Six columns here, so rows built on it end in ",0,0". The unnamed namespace keeps this apart from
// the constant of the same name in the formats test.
const std::string geoliteHeader
    = "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
      "is_anonymous_proxy,is_satellite_provider\n";
const std::string locationsHeader
    = "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
      "is_in_european_union\n";

// An input whose name or code holds a control character.
struct ForgedCase
{
    const char *name;
    // A function rather than ready paths, because the files can be written only once the running
    // test has its temporary directory.
    std::function<std::vector<std::filesystem::path>(const TempDir &dir)> make;
    InputFormat format;
    std::string reason; // a part of stderr
};

// Gives the case its readable test name through PrintToStringParamName; it has to stay unique in
// the suite and free of spaces and punctuation.
void PrintTo(const ForgedCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportForgedFields : public testing::TestWithParam<ForgedCase>
{
};

// Refused whole: nothing written, the reason named with the bytes escaped, and no control
// character of the input on the terminal.
TEST_P(ImportForgedFields, RefuseTheInputAndWriteNothing)
{
    TempDir dir;
    ImportOptions options;
    // The files are made here, inside the test, so that they lie in its own directory and go away
    // with it.
    options.inputs = GetParam().make(dir);
    options.format = GetParam().format;
    options.output = dir.path() / "ip.txt";
    const ImportRun run = runImportCaptured(options);
    EXPECT_EQ(run.status, 1) << run.err;
    // The reason comes from the case and shows the bytes in escaped form, such as \x1B, so the
    // test fails if the message drops them or prints them raw.
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(options.output));
    EXPECT_EQ(run.out, "");
    // A line end is the one control character allowed, since messages end in it; even a carriage
    // return fails. Bytes from 0x80 up pass here because UTF-8 text uses them, so the C1 case
    // depends on its reason, which asks for \xC2\x9B in escaped form.
    for (const char c : run.err) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << run.err;
    }
}

std::function<std::vector<std::filesystem::path>(const TempDir &)> textFile(
    std::string name, std::string bytes)
{
    // Name and bytes are captured by value, as the function is called long after textFile has
    // returned and its parameters are gone.
    return [name, bytes](const TempDir &dir) {
        return std::vector<std::filesystem::path> { dir.write(name, bytes) };
    };
}

constexpr auto Auto = InputFormat::Auto;
const std::string refused = "holds a control character";

// Some literals are written with care. The text with a NUL gives its length, 29, because a plain C
// string would stop after "Kos". The C1 case splits its literal after \x9B, since the 2 that
// follows is a hex digit and would be taken into the escape. A line end inside quotes is reported
// as an unclosed field, because a row of these tables ends with its line. The escaped text in a
// reason has doubled backslashes: it is the visible \x1B, not the byte.
INSTANTIATE_TEST_SUITE_P(Formats, ImportForgedFields,
    testing::Values(ForgedCase { "csv_name_with_line_end_in_quotes",
                        textFile("t.csv", "1.0.0.0,1.0.0.255,XK,\"" + forgedName + "\"\n"), Auto,
                        "t.csv:1: a quoted field is not closed" },
        ForgedCase { "csv_name_with_escape",
            textFile("t.csv", "1.0.0.0,1.0.0.255,XK,Kos\x1b]0;owned\aovo\n"), Auto,
            "t.csv:1: the country name \"Kos\\x1B]0;owned\\x07ovo\" " + refused },
        ForgedCase { "csv_name_with_nul",
            textFile("t.csv", std::string("1.0.0.0,1.0.0.255,XK,Kos\0ovo\n", 29)), Auto,
            "t.csv:1: the country name \"Kos\\x00ovo\" " + refused },
        ForgedCase { "csv_name_with_delete", textFile("t.csv", "1.0.0.0,1.0.0.255,XK,Kos\x7Fovo\n"),
            Auto, refused },
        ForgedCase { "csv_name_with_c1_control",
            textFile("t.csv",
                "1.0.0.0,1.0.0.255,XK,Kos\xC2\x9B"
                "2Jovo\n"),
            Auto, "\"Kos\\xC2\\x9B2Jovo\" " + refused },
        ForgedCase { "csv_name_with_tab_inside_quotes",
            textFile("t.csv", "1.0.0.0,1.0.0.255,XK,\"Kos\tovo\"\n"), Auto, refused },
        ForgedCase { "csv_code_with_control", textFile("t.csv", "1.0.0.0,1.0.0.255,X\x1b\n"), Auto,
            "t.csv:1: bad country code \"X\\x1B\"" },
        ForgedCase { "dbip_name_with_bell",
            textFile("dbip.csv", "16777216,16777471,AU,Aus\atralia\n"), InputFormat::Dbip,
            refused },
        ForgedCase { "ip2location_name_with_escape",
            textFile("IP2LOCATION-LITE-DB1.CSV",
                "\"16777216\",\"16777471\",\"AU\",\"Aus\x1b[2Jtralia\"\r\n"),
            Auto, "IP2LOCATION-LITE-DB1.CSV:1: the country name" },
        ForgedCase { "geolite2_location_name_with_escape",
            [](const TempDir &dir) {
                dir.write("x-Locations-en.csv",
                    locationsHeader + "2077456,en,OC,Oceania,AU,\"Aus\x1b[31mtralia\",0\n");
                return std::vector<std::filesystem::path> { dir.write(
                    "x-Blocks-IPv4.csv", geoliteHeader + "1.0.0.0/24,2077456,2077456,,0,0\n") };
            },
            Auto, "x-Locations-en.csv:2: the country name \"Aus\\x1B[31mtralia\" " + refused },
        ForgedCase { "mmdb_name_with_line_end",
            [](const TempDir &dir) {
                return std::vector<std::filesystem::path> { forgedMmdb(dir, "XK", forgedName) };
            },
            Auto,
            "forged.mmdb: a country record holds a control character: \"Kosovo\\x0D\\x0A8.8.8.0" },
        ForgedCase { "mmdb_name_with_nul_and_escape",
            [](const TempDir &dir) {
                // The length 6 keeps the NUL and what follows it: K, NUL, escape, [, 2 and J.
                return std::vector<std::filesystem::path> { forgedMmdb(
                    dir, "XK", std::string("K\0\x1b[2J", 6)) };
            },
            Auto, "\"K\\x00\\x1B[2J\"" },
        ForgedCase { "mmdb_code_with_line_end",
            [](const TempDir &dir) {
                // "X\n" has the two bytes of a proper code, so its length gives nothing away.
                return std::vector<std::filesystem::path> { forgedMmdb(dir, "X\n", "Kosovo") };
            },
            Auto, "forged.mmdb: a country record holds a control character: \"X\\x0A\"" },
        ForgedCase { "libloc_country_name_with_line_end",
            [](const TempDir &dir) {
                // The code is clean here because the writer would not take a bad one; the name
                // alone carries the forged row.
                return std::vector<std::filesystem::path> { forgedLibloc(dir, "QQ", forgedName) };
            },
            Auto,
            "forged.db: the name of country \"QQ\" holds a control character: "
            "\"Kosovo\\x0D\\x0A8.8.8.0" }),
    testing::PrintToStringParamName());

// The same forged record of a database turned into rows, checked against what the mmdb and
// libloc readers write when the name is clean: the forged line never appears.
TEST(ImportForgedFields, ACleanNameOfTheSameDatabasesIsWrittenAsItStands)
{
    TempDir dir;
    // The dash is the bytes E2 80 94. The last two lie in the range 0x80 to 0x9F of the C1
    // controls, but only as parts of one character, so a check that went byte by byte would
    // wrongly refuse this name. The two databases have different file names and can lie in one
    // directory.
    for (const auto &input : { forgedMmdb(dir, "QQ", "Kosovo \xE2\x80\x94 Kosov\xC3\xAB"),
             forgedLibloc(dir, "QQ", "Kosovo \xE2\x80\x94 Kosov\xC3\xAB") }) {
        ImportOptions options;
        options.inputs = { input };
        options.output = dir.path() / "ip.txt";
        // Both inputs write the same ip.txt, so the second run finds the first one's table in its
        // place.
        options.force = true;
        const ImportRun run = runImportCaptured(options);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string text = fileText(options.output);
        EXPECT_NE(text.find(" #QQ - Kosovo \xE2\x80\x94 Kosov\xC3\xAB\r\n"), std::string::npos)
            << text;
        // Three line ends: the table's first line, the row of AU and the row of QQ. A name that
        // broke its line would add a fourth.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    }
}

// A table of a shape that once passed wrong, and what it must give now.
struct ShapeCase
{
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // all inputs but *-Locations-*
    int status;
    // Compared exactly, but only when status is 0; a failing case leaves it empty.
    std::string rows; // the table after its first line, when written
    std::string err; // a part of stderr ("" for none at all)
    // This and format have defaults, so a case that needs neither can stop after err.
    std::string country = {};
    InputFormat format = InputFormat::Auto;
};

// Prints the name alone; without it the test names would be made from a dump of the whole case.
void PrintTo(const ShapeCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportShapes : public testing::TestWithParam<ShapeCase>
{
};

TEST_P(ImportShapes, GiveTheRightRowsOrNameTheLine)
{
    const ShapeCase &c = GetParam();
    TempDir dir;
    ImportOptions options;
    options.output = dir.path() / "ip.txt";
    options.country = c.country;
    options.format = c.format;
    // Lies ready for each case, though only the tables named x-Blocks-... need it. It knows two
    // ids, 2077456 for AU and 1814991 for CN.
    dir.write("x-Locations-en.csv",
        locationsHeader + "2077456,en,OC,Oceania,AU,Australia,0\n1814991,en,AS,Asia,CN,China,0\n");
    for (const auto &[name, bytes] : c.files)
        options.inputs.push_back(dir.write(name, bytes));
    const ImportRun run = runImportCaptured(options);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The empty string needs its own branch: find("") succeeds in any text, while here it has to
    // mean that nothing was printed.
    if (c.err.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // A refused input must leave no file behind, and returning here keeps the lines below from
    // reading one that is not there.
    if (c.status != 0) {
        EXPECT_FALSE(std::filesystem::exists(options.output));
        return;
    }
    const std::string text = fileText(options.output);
    // The table's first line is cut off up to and including its CRLF, so the cases list the rows
    // alone.
    EXPECT_EQ(text.substr(text.find("\r\n") + 2), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Tables, ImportShapes,
    testing::Values(
        ShapeCase { "ip2location_ipv4_file_with_a_number_past_ipv4",
            { { "IP2LOCATION-LITE-DB1.CSV",
                "\"16777216\",\"16777471\",\"AU\",\"Australia\"\r\n"
                "\"16777472\",\"4294967296\",\"US\",\"United States\"\r\n" } },
            1, "",
            "IP2LOCATION-LITE-DB1.CSV:2: bad address \"4294967296\": line 1 made this a file of "
            "IPv4 numbers" },
        ShapeCase { "dbip_decimal_file_with_a_number_past_ipv4",
            { { "dbip-country.csv",
                "# numbers\n16777216,16777471,AU\n16777472,16777727,AU\n1,99999999999,US\n" } },
            1, "", "dbip-country.csv:4: bad address \"99999999999\": line 2 made this" },
        ShapeCase { "decimal_file_whose_first_range_is_ipv6_stays_ipv6",
            { { "dbip-num.csv", "0,281470681743359,US\n281470698520576,281470698520831,AU\n" } }, 0,
            "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"
            ":: - ::fffe:ffff:ffff #US - United States\r\n",
            "ranges start with another character than a digit 1 to 9" },
        ShapeCase { "csv_whose_first_line_is_ipv6_then_ipv4_and_named_rows",
            { { "list.csv",
                "2001:db8::,2001:db8::ff,DE\n1.0.0.0,1.0.0.255,AU\n16777472,16777727,CN\n"
                "2.0.0.0,2.0.0.255,FR,France\n" } },
            0,
            "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n1.0.1.0 - 1.0.1.255 #CN - China\r\n"
            "2.0.0.0 - 2.0.0.255 #FR - France\r\n2001:db8:: - 2001:db8::ff #DE - Germany\r\n",
            "" },
        ShapeCase { "csv_with_a_bad_line_names_the_line_that_told_the_format",
            { { "list.csv", "# tor\n16777216,16777471,AU\n1.0.0.0;1.0.0.255;AU\n" } }, 1, "",
            "list.csv: its format was told from line 2 (tor); give --format if it is another" },
        ShapeCase { "csv_cut_in_its_last_line",
            { { "list.csv", "1.0.0.0,1.0.0.255,AU\n2.0.0.0,2.0.0.255," } }, 1, "",
            "list.csv:2: the last line is cut short" },
        ShapeCase { "csv_cut_after_a_comma_with_a_line_end_is_an_unknown_country",
            { { "list.csv", "1.0.0.0,1.0.0.255,AU\n2.0.0.0,2.0.0.255,\n" } }, 0,
            "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n", "1 ranges of unknown countries left out" },
        ShapeCase { "csv_last_line_whole_without_line_end",
            { { "list.csv", "1.0.0.0,1.0.0.255,AU\r\n2.0.0.0,2.0.0.255,CN" } }, 0,
            "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n2.0.0.0 - 2.0.0.255 #CN - China\r\n", "" },
        ShapeCase { "geolite2_cut_in_its_last_line",
            { { "x-Blocks-IPv4.csv",
                geoliteHeader + "1.0.0.0/24,2077456,2077456,,0,0\n1.0.1.0/24,1814991" } },
            1, "", "x-Blocks-IPv4.csv:3: the last line is cut short" },
        ShapeCase { "geolite2_header_without_a_column_reads_no_line_after_it",
            { { "x-Blocks-IPv4.csv",
                "network,geoname,registered_country_geoname_id\n1.0.0.0/24,2077456,2077456\n" } },
            1, "",
            "x-Blocks-IPv4.csv:2: expected the header "
            "network,geoname_id,registered_country_geoname_id,..." },
        ShapeCase { "geolite2_neighbouring_blocks_of_one_country_are_joined",
            { { "x-Blocks-IPv4.csv",
                  geoliteHeader
                      + "1.0.0.0/24,2077456,2077456,,0,0\n1.0.1.0/24,2077456,2077456,,0,0\n"
                        "1.0.2.0/23,1814991,1814991,,0,0\n1.0.4.0/22,2077456,2077456,,0,0\n"
                        "1.0.9.0/24,2077456,2077456,,0,0\n" },
                { "x-Blocks-IPv6.csv",
                    geoliteHeader
                        + "2001:db8::/33,1814991,,,0,0\n2001:db8:8000::/33,1814991,,,0,0\n" } },
            0,
            "1.0.0.0 - 1.0.1.255 #AU - Australia\r\n1.0.2.0 - 1.0.3.255 #CN - China\r\n"
            "1.0.4.0 - 1.0.7.255 #AU - Australia\r\n1.0.9.0 - 1.0.9.255 #AU - Australia\r\n"
            "2001:db8:: - 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff #CN - China\r\n",
            "" },
        ShapeCase { "geolite2_block_in_the_ipv4_mapped_space_is_ipv4",
            { { "x-Blocks-IPv6.csv",
                geoliteHeader
                    + "::ffff:1.0.0.0/120,2077456,2077456,,0,0\n"
                      "2001:db8::/32,1814991,1814991,,0,0\n" } },
            0,
            "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"
            "2001:db8:: - 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff #CN - China\r\n",
            "" },
        ShapeCase { "geolite2_block_with_host_bits_is_masked_with_a_warning",
            { { "x-Blocks-IPv4.csv", geoliteHeader + "1.0.0.77/24,2077456,2077456,,0,0\n" } }, 0,
            "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n",
            "x-Blocks-IPv4.csv:2: \"1.0.0.77/24\" has host bits set; read as the block "
            "1.0.0.0/24" },
        ShapeCase { "cidr_whole_space_with_host_bits_is_split_where_the_viewer_shows_it",
            { { "zone", "5.6.7.8/0\n" } }, 0,
            "0.0.0.0 - 0.255.255.255 #DE - Germany\r\n1.0.0.0 - 255.255.255.255 #DE - Germany\r\n",
            "zone:1: \"5.6.7.8/0\" has host bits set; read as the block 0.0.0.0/0", "DE" },
        ShapeCase { "block_from_0_0_0_0_is_split_at_1_0_0_0",
            { { "list.csv", "0.0.0.0,127.255.255.255,AU\n0.0.0.0,0.0.0.255,CN\n" } }, 0,
            "0.0.0.0 - 0.255.255.255 #AU - Australia\r\n0.0.0.0 - 0.0.0.255 #CN - China\r\n"
            "1.0.0.0 - 127.255.255.255 #AU - Australia\r\n",
            "2 ranges start with another character" },
        ShapeCase { "ipv6_blocks_from_hidden_starts_are_split_where_the_viewer_shows_them",
            { { "zone", "::/0\na0::/12\nf000::/4\n" } }, 0,
            ":: - 0:ffff:ffff:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n"
            "1:: - ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n"
            "a0:: - af:ffff:ffff:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n"
            "f000:: - ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n",
            "3 ranges start with another character", "DE" }),
    testing::PrintToStringParamName());

// The same rows in any order give the same table.
TEST(ImportShapes, TheOrderOfTheLinesDoesNotDecideTheFormat)
{
    // Dotted, decimal and IPv6 rows are mixed, so each kind gets its turn as the first line, where
    // a guess from that line alone would go wrong.
    const std::vector<std::string> lines { "2001:db8::,2001:db8::ff,DE", "1.0.0.0,1.0.0.255,AU",
        "16777472,16777727,CN", "2a00::,2a00::1,FR" };
    std::string expected;
    // It must start sorted: next_permutation returns false after the last order in sequence, so
    // only from here does the loop go through all 4! = 24.
    std::vector<std::size_t> order { 0, 1, 2, 3 };
    do {
        // A new directory for each pass, so no table from the pass before stands in the way of the
        // output.
        TempDir dir;
        std::string text;
        for (const std::size_t i : order)
            text += lines[i] + "\n";
        ImportOptions options;
        options.inputs = { dir.write("list", text) };
        options.output = dir.path() / "ip.txt";
        const ImportRun run = runImportCaptured(options);
        ASSERT_EQ(run.status, 0) << text << run.err;
        // The first order sets the table that the later ones are held to. The text of the first
        // line is left out, but its CRLF stays in, so expected is never empty after this.
        if (expected.empty())
            expected = fileText(options.output).substr(fileText(options.output).find("\r\n"));
        EXPECT_EQ(fileText(options.output).substr(fileText(options.output).find("\r\n")), expected)
            << text;
    } while (std::next_permutation(order.begin(), order.end()));
    // Five line ends: the one kept from the first line and one for each of the four rows. This
    // also shows that the orders did not merely agree on a table with rows missing.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5);
}

// iptxt starts without the libraries that only import needs: they are loaded when a database or
// an archive is read.
TEST(ImportLibraries, AreNotLinkedIntoIptxt)
{
    const ProgramRun ldd = runProgram("/usr/bin/ldd", { IPTXT_BINARY });
    ASSERT_EQ(ldd.status, 0) << ldd.err;
    EXPECT_NE(ldd.out.find("libc.so"), std::string::npos) << ldd.out;
    for (const char *library :
        { "libmaxminddb", "libloc", "libcrypto", "libarchive", "libzip", "libz.so", "liblzma" })
        EXPECT_EQ(ldd.out.find(library), std::string::npos) << library << "\n" << ldd.out;
}

// A library that cannot be loaded is named, with its Debian package, and nothing is written.
TEST(ImportLibraries, OneThatCannotBeLoadedIsNamedWithItsPackage)
{
    TempDir dir;
    const auto libraries = dir.path() / "lib";
    std::filesystem::create_directory(libraries);
    for (const char *broken : { "libmaxminddb.so.0", "libloc.so.1", "libarchive.so.13" })
        std::ofstream(libraries / broken) << "not a library";
    const auto mmdb = dir.path() / "t.mmdb";
    const std::string make = std::string("perl ") + MAKE_TEST_MMDB + " ipv4 " + mmdb.string();
    ASSERT_EQ(std::system(make.c_str()), 0);
    const ProgramRun zipped = runShell("cd " + shellQuoted(dir.path().string())
        + " && echo 1.0.0.0,1.0.0.255,AU > t.csv && gzip -k t.csv && xz -k t.csv"
          " && zip -q t.zip t.csv && tar cf t.tar t.csv");
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    const std::vector<std::pair<std::string, std::string>> cases {
        { mmdb.string(), "libmaxminddb.so.0" }, { "/var/lib/location/database.db", "libloc.so.1" },
        { (dir.path() / "t.zip").string(), "libarchive.so.13" },
        { (dir.path() / "t.csv.gz").string(), "libarchive.so.13" },
        { (dir.path() / "t.csv.xz").string(), "libarchive.so.13" },
        { (dir.path() / "t.tar").string(), "libarchive.so.13" }
    };
    const std::map<std::string, std::string> packages { { "libmaxminddb.so.0", "libmaxminddb0" },
        { "libloc.so.1", "libloc1" }, { "libarchive.so.13", "libarchive13" } };
    for (const auto &[input, library] : cases) {
        const ProgramRun run
            = runProgram(IPTXT_BINARY, { "import", "-o", (dir.path() / "ip.txt").string(), input },
                {}, dir.path(), { "LD_LIBRARY_PATH=" + libraries.string() });
        EXPECT_EQ(run.status, 1) << input;
        EXPECT_TRUE(run.err.starts_with("iptxt: " + input + ": cannot load " + library + ": "))
            << run.err;
        EXPECT_TRUE(run.err.ends_with("; install the package " + packages.at(library) + "\n"))
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "ip.txt"));
    }
}

// The machine's shared memory in KiB (/proc/meminfo's Shmem): files in memory, such as a memfd,
// which no process's resident size counts.
long sharedMemoryKib()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long value = 0;
    while (meminfo >> key >> value) {
        if (key == "Shmem:")
            return value;
        meminfo.ignore(64, '\n');
    }
    return 0;
}

struct Peaks
{
    int status = -1;
    long residentKib = 0; // the largest resident size of the command or of any process it ran
    long sharedKib = 0; // how far the machine's shared memory rose while it ran
};

// A shell command's exit status and the memory it took: its resident size, which wait4 gives
// for the whole tree, and the files it kept in memory, looked at every few milliseconds.
Peaks statusAndPeak(const std::string &command)
{
    const long sharedBefore = sharedMemoryKib();
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    Peaks peaks;
    int status = 0;
    rusage usage {};
    pid_t ended = 0;
    while (child > 0 && (ended = wait4(child, &status, WNOHANG, &usage)) == 0) {
        peaks.sharedKib = std::max(peaks.sharedKib, sharedMemoryKib() - sharedBefore);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended != child)
        return peaks;
    peaks.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    peaks.residentKib = usage.ru_maxrss;
    return peaks;
}

// Compressed inputs that unpack to far more than they hold: each is told for what it is from its
// first bytes, and the rest is never held in memory, whether the import refuses it or reads the
// table beside it.
TEST(ImportBombs, AreToldFromTheirFirstBytesInMemoryOfAConstantSize)
{
    TempDir dir;
    const std::string at = shellQuoted(dir.path().string());
    // Three members of 1.5 GiB of zero bytes each, deflated once, beside a table.
    const std::string junkZip = "python3 -c 'import struct, sys, zlib\n"
                                "size = 3 << 29\n"
                                "block = bytes(1 << 24)\n"
                                "packer = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                                "parts, crc = [], 0\n"
                                "for i in range(size // len(block)):\n"
                                "    parts.append(packer.compress(block))\n"
                                "    crc = zlib.crc32(block, crc)\n"
                                "junk = b\"\".join(parts) + packer.flush()\n"
                                "table = b\"1.0.0.0,1.0.0.255,AU\\n\"\n"
                                "out, directory = open(sys.argv[1], \"wb\"), []\n"
                                "for name, body, full, c, method in [(b\"junk%d.bin\" % i, "
                                "junk, size, crc, 8) for i in (1, 2, 3)] + [(b\"t.csv\", table, "
                                "len(table), zlib.crc32(table), 0)]:\n"
                                "    offset = out.tell()\n"
                                "    out.write(struct.pack(\"<IHHHHHIIIHH\", 0x04034B50, 20, 0, "
                                "method, 0, 0, c, len(body), full, len(name), 0) + name + body)\n"
                                "    directory.append(struct.pack(\"<IHHHHHHIIIHHHHHII\", "
                                "0x02014B50, 20, 20, 0, method, 0, 0, c, len(body), full, "
                                "len(name), 0, 0, 0, 0, 0, offset) + name)\n"
                                "start = out.tell()\n"
                                "out.write(b\"\".join(directory))\n"
                                "out.write(struct.pack(\"<IHHHHIIH\", 0x06054B50, 0, 0, 4, 4, "
                                "out.tell() - start, start, 0))\n' junk.zip";
    const std::string ok = "iptxt: wrote 1 range to standard output.\n";
    struct Case
    {
        const char *name;
        std::string make; // run in the directory
        std::string input; // an argument, or "- < FILE", or "- " after a pipe
        int status;
        std::string err; // the start of stderr
    };
    const std::vector<Case> cases {
        { "gzip_of_zero_bytes", "head -c 1G /dev/zero | gzip -1 > zeros.gz", "zeros.gz", 1,
            "iptxt: zeros.gz (unpacked from gzip): begins with blocks of zero bytes" },
        { "gzip_of_one_byte_over_and_over", "head -c 1G /dev/zero | tr '\\0' a | gzip -1 > a.gz",
            "a.gz", 1,
            "iptxt: a.gz (unpacked from gzip): cannot tell its format from line 1; give --format" },
        { "zip_of_junk_members_beside_a_table", junkZip, "junk.zip", 0,
            "iptxt: junk.zip: skipped junk1.bin, junk2.bin, junk3.bin: not tables\n" + ok },
        { "the_same_zip_through_a_pipe", "true", "- < junk.zip", 0,
            "iptxt: -: skipped junk1.bin, junk2.bin, junk3.bin: not tables\n" + ok },
        // A table's first row, then zero bytes: no text table holds one, so the rest is not
        // inflated whole.
        { "gzip_of_a_row_then_zero_bytes",
            "{ echo 1.0.0.0,1.0.0.255,AU; head -c 1G /dev/zero; } | gzip -1 > rowzeros.gz",
            "rowzeros.gz", 1, "iptxt: rowzeros.gz: holds a NUL byte after its first lines" },
        // Bytes of every value, as a database's are, that are none: unpacked to be looked at
        // whole, since a database's marker is at its end, but never into memory.
        { "gzip_of_binary_bytes",
            "python3 -c 'import os, sys\nblock = os.urandom(1 << 14)\n"
            "for _ in range(1 << 16): sys.stdout.buffer.write(block)' | gzip -1 > binary.gz",
            "binary.gz", 1, "iptxt: binary.gz (unpacked from gzip): cannot tell its format" },
        // Lines that tell nothing, blank or comments, as far as they inflate: no table, alone or
        // as a member beside one, and never held; one that a row follows is still read.
        { "gzip_of_blank_lines", "yes '' | head -c 1G | gzip -1 > blank.gz", "blank.gz", 1,
            "iptxt: blank.gz: no ranges" },
        { "xz_of_comment_lines", "yes '# a note' | head -c 1G | xz -0 -T2 > notes.xz", "notes.xz",
            1, "iptxt: notes.xz: no ranges" },
        { "zip_of_blank_lines_beside_a_table",
            "yes '' | head -c 1G | zip -q -1 blank.zip - "
            "&& echo 1.0.0.0,1.0.0.255,AU > t.csv && zip -q blank.zip t.csv",
            "blank.zip", 0, "iptxt: blank.zip: skipped -: not tables\n" + ok },
        { "gzip_of_a_row_after_many_notes",
            "{ yes '  # a note' | head -c 1M; echo 1.0.0.0,1.0.0.255,AU; } | gzip > late.gz",
            "late.gz", 0, ok },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun made = runShell("cd " + at + " && " + c.make);
        ASSERT_EQ(made.status, 0) << made.err;
        const Peaks peaks = statusAndPeak(
            "cd " + at + " && exec " + IPTXT_BINARY + " import -o - " + c.input + " > out 2> err");
        const std::string err = fileText(dir.path() / "err");
        EXPECT_EQ(peaks.status, c.status) << err;
        EXPECT_TRUE(err.starts_with(c.err)) << err;
        // Far below what any of them unpacks to: a constant, whatever the archive holds.
        EXPECT_LT(peaks.residentKib, 160 * 1024) << "KiB";
        EXPECT_LT(peaks.sharedKib, 384 * 1024) << "KiB";
    }
}

// A file of nothing but bad lines is told line by line, but only the first few are kept for
// their messages, and the rest are counted: a long one costs no more memory than a short one.
TEST(ImportBombs, BadLinesPastTheFirstFewAreCountedNotKept)
{
    TempDir dir;
    const std::string at = shellQuoted(dir.path().string());
    const ProgramRun made = runShell(
        "cd " + at + " && { echo 1.0.0.0,1.0.0.255,AU; yes x | head -n 10000000; } > bad.csv");
    ASSERT_EQ(made.status, 0) << made.err;
    // A sanitized build keeps what the program frees for a while, to catch a use after it: that
    // memory is the sanitizer's, not the program's, so it is given back at once here.
    const Peaks peaks = statusAndPeak("cd " + at
        + " && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" exec "
        + IPTXT_BINARY + " import -o - bad.csv > out 2> err");
    const std::string err = fileText(dir.path() / "err");
    EXPECT_EQ(peaks.status, 1) << err;
    EXPECT_NE(err.find("iptxt: bad.csv:2: expected 3 or 4 fields\n"), std::string::npos) << err;
    EXPECT_NE(err.find("iptxt: ... 9,999,980 more lines cannot be read\n"), std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("iptxt: 10,000,000 lines cannot be read; nothing written\n")) << err;
    // The file is 20 MB; each of its bad lines kept with its message took some 300 bytes.
    EXPECT_LT(peaks.residentKib, 160 * 1024) << "KiB";
}

// A table big enough that the import is still writing when the signal comes.
std::filesystem::path bigTable(const TempDir &dir)
{
    const auto path = dir.path() / "big.csv";
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    for (std::uint32_t i = 0; i < 3000000; ++i) {
        const std::uint32_t first = (1u << 24) + i * 256;
        chunk += std::to_string(first) + "," + std::to_string(first + 255) + ",DE\n";
        // Writing out about every mebibyte keeps the text in memory small; what is left after the
        // loop goes out below it.
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
    return path;
}

// Relies on the importer naming its temporary file ".ip.txt." plus an ending when the output is
// ip.txt, and on its being in the same directory. If that naming changes, the signal test stops
// with "never wrote".
bool temporaryIn(const std::filesystem::path &dir)
{
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(".ip.txt."))
            return true;
    }
    return false;
}

class ImportSignals : public testing::TestWithParam<int>
{
};

// A real iptxt import, stopped by a real signal while it writes its temporary file.
TEST_P(ImportSignals, RemoveTheTemporaryFileAndEndByTheSignal)
{
    TempDir dir;
    const auto input = bigTable(dir);
    // The output has a directory of its own, so the listing that is polled again and again holds
    // nothing but what the import makes.
    const auto outDir = dir.path() / "out";
    std::filesystem::create_directory(outDir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The argument list has to end in a null pointer, and the cast gives it pointer type,
        // since a variadic call does not convert it.
        execl(IPTXT_BINARY, "iptxt", "import", "-o", (outDir / "ip.txt").c_str(), input.c_str(),
            static_cast<char *>(nullptr));
        // Reached only when execl fails. The child must end here, or it would go on as a second
        // copy of the test program.
        _exit(127);
    }
    bool seen = false;
    // The steady clock is not moved by changes of the system time, so the limit of 60 seconds
    // holds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = temporaryIn(outDir);
        // An import that has already ended is reaped here, and the loop stops at once instead of
        // running to the limit. This is tried only while the file has not been seen, so in the
        // good case the child is left for the waitpid after the signal.
        if (!seen && waitpid(child, nullptr, WNOHANG) == child)
            break;
        // The pause is short so that the signal goes out soon after the file appears, while there
        // is still much to write.
        if (!seen)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen) << "the import ended or never wrote";
    ASSERT_EQ(kill(child, GetParam()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The import has to die by the signal itself. One that cleaned up and then called exit, with
    // whatever code, would fail here, because its parent could not tell that it was stopped.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam());
    // The child is reaped by now, so whatever it removes is already gone and no waiting is needed.
    EXPECT_FALSE(temporaryIn(outDir));
    EXPECT_FALSE(std::filesystem::exists(outDir / "ip.txt"));
}

// Without this function the tests would be named by their index, 0 and 1. It knows two signals; a
// third in the list needs a name of its own here, as it would otherwise be a second "sigint", and
// GoogleTest wants the names unique.
INSTANTIATE_TEST_SUITE_P(Stops, ImportSignals, testing::Values(SIGTERM, SIGINT),
    [](const testing::TestParamInfo<int> &info) {
        return std::string(info.param == SIGTERM ? "sigterm" : "sigint");
    });

// Files that import reads, given where a table belongs: each subcommand refuses them with what
// they look like and the import that makes a table of them, and that import works as written.
// A file that import would not read either, or an empty one, stays an empty table.
TEST(TablesGivenByMistake, AreRefusedWithTheImportThatReadsThem)
{
    TempDir dir;
    const std::string geoip = "16777216,16777471,AU\n16777472,16778239,CN\n";
    const std::string locations = "geoname_id,locale_code,continent_code,continent_name,"
                                  "country_iso_code,country_name,is_in_european_union\n"
                                  "2077456,en,OC,Oceania,AU,Australia,0\n";
    const std::filesystem::path zipped = dir.path() / "tor.zip";
    const std::filesystem::path tor = dir.write("geoip", geoip);
    ASSERT_EQ(runShell("cd " + shellQuoted(dir.path())
                  + " && gzip -k geoip && zip -q tor.zip geoip </dev/null")
                  .status,
        0);
    struct Case
    {
        std::filesystem::path file;
        std::string kind;
        bool importable = true; // the advice alone makes a table of it
    };
    const std::vector<Case> cases {
        { tor, "Tor's geoip file" },
        { dir.path() / "geoip.gz", "a gzip file" },
        { zipped, "a zip archive" },
        { dir.write("dbip-country-lite.csv", "1.0.0.0,1.0.0.255,AU\n"), "a DB-IP CSV" },
        { dir.write("list.csv", "first,last,cc\n1.0.0.0,1.0.0.255,AU\n"), "a CSV of ranges" },
        { dir.write("GeoLite2-Country-Blocks-IPv4.csv",
              geoliteHeader + "1.0.0.0/24,2077456,2077456,,0,0,\n"),
            "a GeoLite2 CSV" },
        { dir.write("Locations-en.csv", locations), "a GeoLite2 locations file", false },
        { dir.write("my blocks.txt", "1.0.0.0/24\n"), "a list of CIDR blocks", false },
        { dir.write("delegated-apnic-latest", "apnic|AU|ipv4|1.0.0.0|256|20110811|assigned\n"),
            "a registry's delegated statistics" },
        { forgedMmdb(dir, "DE", "Germany"), "a MaxMind DB" },
        { forgedLibloc(dir, "DE", "Germany"), "an IPFire location database" },
    };
    dir.write("GeoLite2-Country-Locations-en.csv", locations);
    const std::vector<std::vector<std::string>> commands { { "lookup", "1.0.0.1" }, { "stats" },
        { "check" }, { "export", "Australia" }, { "export", "--format", "mmdb", "-o", "out" },
        { "export", "--format", "csv" } };
    for (const Case &c : cases) {
        const std::string advice
            = c.file.string() + " holds no ranges; it looks like " + c.kind + ": iptxt import ";
        for (std::vector<std::string> args : commands) {
            args.insert(args.begin(), { "-f", c.file.string() });
            const ProgramRun refused = runProgram(IPTXT_BINARY, args, {}, dir.path(),
                { "XDG_CACHE_HOME=" + (dir.path() / "cache").string() });
            EXPECT_EQ(refused.status, 1) << c.kind << " " << args[2];
            EXPECT_EQ(refused.err.rfind("iptxt: " + advice, 0), 0) << args[2] << refused.err;
            EXPECT_EQ(refused.out, "") << c.kind << " " << args[2];
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "out")) << c.kind;
        }
        const ProgramRun diff = runProgram(IPTXT_BINARY, { "diff", c.file.string(), tor.string() });
        EXPECT_EQ(diff.status, 2) << c.kind;
        EXPECT_NE(diff.err.find(advice), std::string::npos) << diff.err;
        const ProgramRun stats = runProgram(IPTXT_BINARY, { "-f", c.file.string(), "stats" });
        const std::string command = stats.err.substr(stats.err.find(": iptxt import ") + 2);
        if (c.importable) {
            const ProgramRun imported = runShell("cd " + shellQuoted(dir.path())
                + " && PATH=" + shellQuoted(std::filesystem::path(IPTXT_BINARY).parent_path())
                + ":$PATH timeout -s KILL 30 " + command.substr(0, command.size() - 1)
                + " --force </dev/null 2>&1 && timeout -s KILL 30 " + IPTXT_BINARY
                + " -f table.txt lookup 1.0.0.1 </dev/null");
            EXPECT_EQ(imported.status, 0) << command << imported.out;
            EXPECT_NE(imported.out.find("1.0.0.1\t"), std::string::npos) << command << imported.out;
        }
    }
    for (const std::string &text : { std::string(), std::string("# nothing yet\n"),
             std::string("garbage\n\xFF\n1.0.0.0 1.0.0.255 #AU - Australia\n") }) {
        const std::filesystem::path table = dir.write("nothing.txt", text);
        const ProgramRun lookup
            = runProgram(IPTXT_BINARY, { "-f", table.string(), "lookup", "1.0.0.1" }, {},
                dir.path(), { "XDG_CACHE_HOME=" + (dir.path() / "cache").string() });
        EXPECT_EQ(lookup.status, 0) << text << lookup.err;
        EXPECT_EQ(lookup.out, "1.0.0.1\t-\n") << text;
        EXPECT_EQ(lookup.err.find("holds no ranges"), std::string::npos) << lookup.err;
    }
}

} // namespace
