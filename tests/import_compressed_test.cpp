// Compressed downloads: each text format as .gz and .zip, made by the real gzip and zip programs,
// gives the table its plain file gives.
#include "import_test_support.h"
#include "importer.h"
#include "iptxt_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

// These strings are built at start-up in the order they stand in, so they must stay above
// locations and the test cases that join them.
const std::string geoliteHeader
    = "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,"
      "is_anonymous_proxy,is_satellite_provider\n";
const std::string locationsHeader
    = "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
      "is_in_european_union\n";
// The blocks name countries only by id, and these rows resolve them: 2077456 is AU, Australia, and
// 1814991 is CN, China.
const std::string locations
    = locationsHeader + "2077456,en,OC,Oceania,AU,Australia,0\n1814991,en,AS,Asia,CN,China,0\n";

// The table after its first line, or the status and stderr of a failed import.
std::string imported(ImportOptions options, const std::filesystem::path &output)
{
    // options is a copy, so the output set here does not reach the caller, which uses the same
    // options again for the next form.
    options.output = output;
    options.force = true;
    const ImportRun run = runImportCaptured(options);
    // A failure comes back as text starting with "status", which callers search for before they
    // trust the result as a table.
    if (run.status != 0)
        return "status " + std::to_string(run.status) + ": " + run.err;
    const std::string text = fileText(output);
    return text.substr(text.find("\r\n") + 2);
}

void shell(const std::string &command)
{
    const ProgramRun run = runShell(command);
    // ASSERT needs a function that returns nothing, and it leaves only this function: the failure
    // is recorded, but the calling test goes on.
    ASSERT_EQ(run.status, 0) << command << "\n" << run.err;
}

// country stays empty for formats whose rows or locations name the country. A CIDR list holds only
// networks, so its case gives DE.
struct TableCase
{
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // read in this order
    std::string country = {};
};

// The test names are made from this output, so a case's name may hold only letters, digits and
// underscores. It must stay in the same namespace as the type for gtest to find it.
void PrintTo(const TableCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportCompressed : public testing::TestWithParam<TableCase>
{
};

TEST_P(ImportCompressed, GzipAndZipGiveThePlainFilesTable)
{
    TempDir dir;
    // The plain files get a folder of their own, so the zip made from it later does not take in
    // the outputs or the gzipped copies.
    const auto plainDir = dir.path() / "plain";
    std::filesystem::create_directory(plainDir);
    ImportOptions plain;
    plain.country = GetParam().country;
    for (const auto &[name, bytes] : GetParam().files) {
        const auto path = plainDir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        // The locations file is written but not given as an input; the importer has to find it
        // beside the blocks file.
        if (!name.ends_with("-Locations-en.csv"))
            plain.inputs.push_back(path);
    }
    const std::string expected = imported(plain, dir.path() / "plain.txt");
    // If the plain import failed, the compressed ones could fail with the same text and the
    // comparisons below would still pass.
    ASSERT_EQ(expected.find("status"), std::string::npos) << expected;
    ASSERT_FALSE(expected.empty());

    // Each file gzipped on its own, with the locations file beside as it is.
    const auto gzipDir = dir.path() / "gzip";
    std::filesystem::create_directory(gzipDir);
    ImportOptions gzipped = plain;
    // Replaces each path where it stands, so the gzipped files are read in the same order as the
    // plain ones.
    for (auto &input : gzipped.inputs) {
        const auto packed = gzipDir / (input.filename().string() + ".gz");
        // With -c gzip writes to its output and leaves the plain file, which the zip still needs.
        shell("gzip -9 -c " + shellQuoted(input.string()) + " > " + shellQuoted(packed.string()));
        input = packed;
    }
    // The gzipped blocks lie in another folder, so the locations file must be copied there to be
    // beside them again.
    for (const auto &[name, bytes] : GetParam().files) {
        if (name.ends_with("-Locations-en.csv"))
            std::filesystem::copy_file(plainDir / name, gzipDir / name);
    }
    EXPECT_EQ(imported(gzipped, dir.path() / "gzip.txt"), expected);

    // All of them in one zip, in a folder as the vendors ship them, with a licence beside.
    std::ofstream(plainDir / "LICENSE.txt") << "Some licence text.\n";
    // Zipping from the parent folder gives members such as plain/geoip, with the folder in their
    // names.
    shell("cd " + shellQuoted(dir.path().string()) + " && zip -q -r table.zip plain");
    ImportOptions zipped = plain;
    // The zip is the only input, so the locations must be found among its members.
    zipped.inputs = { dir.path() / "table.zip" };
    EXPECT_EQ(imported(zipped, dir.path() / "zip.txt"), expected);

    // And the zip through a pipe, which libzip cannot seek in.
    const ProgramRun piped
        = runShell("cat " + shellQuoted((dir.path() / "table.zip").string()) + " | " + IPTXT_BINARY
            + " import -o - - --country " + (plain.country.empty() ? "DE" : plain.country));
    EXPECT_EQ(piped.status, 0) << piped.err;
    // A case without a country is run here with --country DE, and its table must still be the
    // plain one: a country in the data wins over the option.
    EXPECT_EQ(piped.out.substr(piped.out.find("\r\n") + 2), expected);
    // An archive read from the pipe goes by the name "-", followed by the member's full path in
    // the zip.
    EXPECT_NE(
        piped.err.find("iptxt: -: skipped plain/LICENSE.txt: not tables\n"), std::string::npos)
        << piped.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, ImportCompressed,
    testing::Values(TableCase { "tor_geoip_and_geoip6",
                        { { "geoip", "# Tor\n16777216,16777471,AU\n16777472,16778239,CN\n" },
                            { "geoip6", "2001:db8::,2001:db8::ffff,AU\n" } } },
        TableCase { "csv_with_names",
            { { "list.csv",
                "1.0.0.0,1.0.0.255,AU,Australia\r\n2001:db8::,2001:db8::1,CN,China\r\n" } } },
        TableCase { "geolite2_blocks_and_locations",
            { { "GeoLite2-Country-Blocks-IPv4.csv",
                  geoliteHeader + "1.0.0.0/24,2077456,2077456,,0,0\n1.0.1.0/24,1814991,,,0,0\n" },
                { "GeoLite2-Country-Blocks-IPv6.csv",
                    geoliteHeader + "2001:db8::/32,2077456,2077456,,0,0\n" },
                { "GeoLite2-Country-Locations-en.csv", locations } } },
        TableCase { "ip2location_lite",
            { { "IP2LOCATION-LITE-DB1.CSV",
                "\"0\",\"16777215\",\"-\",\"-\"\r\n\"16777216\",\"16777471\",\"AU\","
                "\"Australia\"\r\n" } } },
        TableCase { "dbip_lite",
            { { "dbip-country-lite-2024-01.csv",
                "1.0.0.0,1.0.0.255,AU\n2001:db8::,2001:db8::ff,CN\n" } } },
        TableCase { "cidr_list", { { "de.zone", "192.0.2.0/24\n2001:db8::/48\n" } }, "DE" }),
    testing::PrintToStringParamName());

// A real GeoLite2 zip holds the locations in every language and its licence files: the blocks
// and the English locations are read, and the rest named as skipped.
TEST(ImportCompressed, AGeoliteZipReadsItsBlocksAndNamesWhatItSkipped)
{
    TempDir dir;
    const auto folder = dir.path() / "GeoLite2-Country-CSV_20240102";
    std::filesystem::create_directory(folder);
    const auto put = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    // The two blocks files use different ids, so the result shows that each range found its own
    // row in the locations.
    put("GeoLite2-Country-Blocks-IPv4.csv", geoliteHeader + "1.0.0.0/24,2077456,,,0,0\n");
    put("GeoLite2-Country-Blocks-IPv6.csv", geoliteHeader + "2001:db8::/32,1814991,,,0,0\n");
    put("GeoLite2-Country-Locations-en.csv", locations);
    put("GeoLite2-Country-Locations-de.csv",
        locationsHeader + "2077456,de,OC,Ozeanien,AU,Australien,0\n");
    put("COPYRIGHT.txt", "Database and Contents Copyright (c) 2024 MaxMind, Inc.\n");
    put("LICENSE.txt",
        "Use of this MaxMind product is governed by MaxMind's GeoLite2 End User "
        "License Agreement\n");
    shell("cd " + shellQuoted(dir.path().string())
        + " && zip -q -r -X GeoLite2-Country-CSV_20240102.zip GeoLite2-Country-CSV_20240102");
    ImportOptions options;
    options.inputs = { dir.path() / "GeoLite2-Country-CSV_20240102.zip" };
    options.output = dir.path() / "ip.txt";
    const ImportRun run = runImportCaptured(options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = fileText(options.output);
    EXPECT_EQ(text.substr(text.find("\r\n") + 2),
        "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"
        "2001:db8:: - 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff #CN - China\r\n");
    const std::string zip = options.inputs[0].string();
    EXPECT_NE(run.err.find("iptxt: " + zip + ": skipped "), std::string::npos) << run.err;
    // Each name is searched for by itself, so the order in which the message lists them does not
    // matter.
    for (const char *skipped : { "Locations-de.csv", "COPYRIGHT.txt", "LICENSE.txt" })
        EXPECT_NE(run.err.find(skipped), std::string::npos) << run.err;
    // Files that were read must not be named as skipped. The zip's own path contains neither of
    // these words, so a match could only come from a member.
    EXPECT_EQ(run.err.find("Blocks"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Locations-en"), std::string::npos) << run.err;
}

TEST(ImportCompressed, AGzippedMmdbGivesTheMmdbsTable)
{
    TempDir dir;
    const auto mmdb = dir.path() / "t.mmdb";
    // The database is made by a Perl script, whose path the build supplies in MAKE_TEST_MMDB.
    shell(std::string("perl ") + MAKE_TEST_MMDB + " ipv6 " + shellQuoted(mmdb.string()));
    ImportOptions options;
    options.inputs = { mmdb };
    const std::string expected = imported(options, dir.path() / "plain.txt");
    ASSERT_EQ(expected.find("status"), std::string::npos) << expected;
    // -k keeps t.mmdb and writes t.mmdb.gz beside it.
    shell("gzip -k " + shellQuoted(mmdb.string()));
    options.inputs = { mmdb.string() + ".gz" };
    EXPECT_EQ(imported(options, dir.path() / "gzip.txt"), expected);
}

// A compressed file that is damaged, cut, or holds nothing that iptxt reads: one line that names
// it and says which, and nothing written.
struct BadCase
{
    // The file is always called "in", with no ending, so its kind has to be recognised from its
    // bytes.
    const char *name;
    std::string make; // a shell command run in the test's directory that makes "in"
    std::string error; // the start of stderr after "iptxt: DIR/in"
};

void PrintTo(const BadCase &c, std::ostream *out)
{
    *out << c.name;
}

class ImportCompressedBad : public testing::TestWithParam<BadCase>
{
};

TEST_P(ImportCompressedBad, SayWhatIsWrongAndWriteNothing)
{
    TempDir dir;
    // The command runs inside the temporary directory, so it can use short names and leave helper
    // files such as z there.
    shell("cd " + shellQuoted(dir.path().string()) + " && " + GetParam().make);
    ImportOptions options;
    options.inputs = { dir.path() / "in" };
    options.output = dir.path() / "ip.txt";
    const ImportRun run = runImportCaptured(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("iptxt: " + options.inputs[0].string() + GetParam().error))
        << run.err;
    // Exactly one newline means one message, with nothing added by a later step.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The output must not exist even when the damage comes after many good rows, as in the cut and
    // damaged gzip cases.
    EXPECT_FALSE(std::filesystem::exists(options.output));
}

// Rows of 256 addresses each, the first being "16777216,16777471,DE", about 51,650 in all. The
// packed form must be longer than the 20,000 bytes that gzip_cut_short keeps.
const std::string table = "seq 16777216 256 30000000 | awk '{ print $1 \",\" $1 + 255 \",DE\" }'";

// The random bytes lose their line ends and commas, so they form one line that fits no format.
// gzip_damaged overwrites bytes 2001 to 2016 and keeps the length, so the header is intact and the
// fault is met while unpacking. The readme's zip is renamed because zip adds .zip to a name
// without an ending. The empty zip is only the record that closes an archive, which is valid with
// no members.
INSTANTIATE_TEST_SUITE_P(Files, ImportCompressedBad,
    testing::Values(
        BadCase { "gzip_of_random_bytes",
            "(printf '\\377' && head -c 100000 /dev/urandom | tr -d '\\r\\n,') | gzip > in",
            " (unpacked from gzip): cannot tell its format from line 1; give --format with one of "
            "tor, tor6, csv, geolite2, ip2location, dbip, mmdb, libloc, cidr" },
        BadCase { "gzip_cut_short", table + " | gzip | head -c 20000 > in",
            ": its gzip data is cut short" },
        BadCase { "gzip_damaged",
            table
                + " | gzip > z && head -c 2000 z > in && printf 'XXXXXXXXXXXXXXXX' >> in "
                  "&& tail -c +2017 z >> in",
            ": its gzip data is damaged: " },
        BadCase { "zip_of_a_readme_only",
            "echo 'Read me first.' > README && zip -q in.zip README && mv in.zip in",
            ": no member of the zip is a table iptxt reads; it holds README" },
        BadCase { "empty_zip",
            "printf 'PK\\005\\006\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0' > in",
            ": no member of the zip is a table iptxt reads (it is empty)" },
        BadCase { "zip_header_then_garbage",
            "printf 'PK\\003\\004' > in && head -c 5000 /dev/urandom >> in",
            ": not a zip archive, or a damaged one: Not a zip archive" }),
    testing::PrintToStringParamName());

} // namespace
