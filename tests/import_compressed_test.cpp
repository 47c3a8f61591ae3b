// Compressed downloads: each text format as .gz, .xz, .bz2, .zst, .zip and .tar (plain or
// compressed), made by the real gzip, xz, bzip2, zstd, zip and tar programs, gives the table its
// plain file gives.
#include "compressed.h"
#include "import_test_support.h"
#include "importer.h"
#include "iptxt_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <map>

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

TEST_P(ImportCompressed, EveryPackingGivesThePlainFilesTable)
{
    TempDir dir;
    const auto plainDir = dir.path() / "plain";
    std::filesystem::create_directory(plainDir);
    ImportOptions plain;
    plain.country = GetParam().country;
    for (const auto &[name, bytes] : GetParam().files) {
        const auto path = plainDir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        if (!name.ends_with("-Locations-en.csv"))
            plain.inputs.push_back(path);
    }
    const std::string expected = imported(plain, dir.path() / "plain.txt");
    ASSERT_EQ(expected.find("status"), std::string::npos) << expected;
    ASSERT_FALSE(expected.empty());

    // Each file compressed on its own, with the locations file beside as it is.
    for (const std::string compressor : { "gzip", "xz", "bzip2", "zstd" }) {
        const auto packedDir = dir.path() / compressor;
        std::filesystem::create_directory(packedDir);
        ImportOptions packed = plain;
        const std::map<std::string, std::string> suffixes { { "gzip", ".gz" }, { "xz", ".xz" },
            { "bzip2", ".bz2" }, { "zstd", ".zst" } };
        const std::string suffix = suffixes.at(compressor);
        for (auto &input : packed.inputs) {
            const auto file = packedDir / (input.filename().string() + suffix);
            shell(compressor + " -q -9 -c " + shellQuoted(input.string()) + " > "
                + shellQuoted(file.string()));
            input = file;
        }
        for (const auto &[name, bytes] : GetParam().files) {
            if (name.ends_with("-Locations-en.csv"))
                std::filesystem::copy_file(plainDir / name, packedDir / name);
        }
        EXPECT_EQ(imported(packed, dir.path() / (compressor + ".txt")), expected) << compressor;
    }

    // All of them in one archive, in a folder as the vendors ship them, with a licence beside;
    // each archive also through a pipe, which cannot be sought in.
    std::ofstream(plainDir / "LICENSE.txt") << "Some licence text.\n";
    for (const std::string archive : { "table.zip", "table.tar", "table.tar.gz", "table.tar.xz" }) {
        const std::string make = archive == "table.zip" ? "zip -q -r table.zip plain"
                                                        : "tar -caf " + archive + " plain";
        shell("cd " + shellQuoted(dir.path().string()) + " && " + make);
        ImportOptions packed = plain;
        packed.inputs = { dir.path() / archive };
        EXPECT_EQ(imported(packed, dir.path() / (archive + ".txt")), expected) << archive;

        const ProgramRun piped
            = runShell("cat " + shellQuoted((dir.path() / archive).string()) + " | " + IPTXT_BINARY
                + " import -o - - --country " + (plain.country.empty() ? "DE" : plain.country));
        EXPECT_EQ(piped.status, 0) << archive << "\n" << piped.err;
        EXPECT_EQ(piped.out.substr(piped.out.find("\r\n") + 2), expected) << archive;
        EXPECT_NE(
            piped.err.find("iptxt: -: skipped plain/LICENSE.txt: not tables\n"), std::string::npos)
            << archive << "\n"
            << piped.err;
    }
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

// The table after its first line, and the first line, of a real iptxt import of input.
struct Imported
{
    ProgramRun run;
    std::string comment;
    std::string table;
};

Imported importedByIptxt(const std::string &input, const std::string &standardInput = {})
{
    Imported result { runShell(standardInput + IPTXT_BINARY + " import -o - " + input), {}, {} };
    const std::size_t end = result.run.out.find("\r\n");
    if (end != std::string::npos) {
        result.comment = result.run.out.substr(0, end);
        result.table = result.run.out.substr(end + 2);
    }
    return result;
}

// GeoLite2's database download is a .tar.gz of a folder that holds the .mmdb beside its licence
// files; the location database may come packed the same way. Each gives the table of its
// database read plain, and the licence files are named as skipped.
TEST(ImportCompressed, ADatabaseInATarGivesTheDatabasesTable)
{
    struct Case
    {
        std::string database; // the plain file
        std::string member; // its name in the folder
        std::string folder;
        std::string archive; // tar's -a tells the compressor by the suffix
    };
    const std::vector<Case> cases {
        { GEOLITE2_MMDB, "GeoLite2-Country.mmdb", "GeoLite2-Country_20260616",
            "GeoLite2-Country_20260616.tar.gz" },
        { "/var/lib/location/database.db", "location.db", "location", "location.tar.xz" },
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(std::filesystem::exists(c.database))
            << c.database << " is missing: scripts/fetch-data fetches it";
        TempDir dir;
        const auto folder = dir.path() / c.folder;
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(c.database, folder / c.member);
        std::ofstream(folder / "LICENSE.txt") << "Use of this product is governed by a licence.\n";
        std::ofstream(folder / "COPYRIGHT.txt") << "Database and Contents Copyright (c).\n";
        shell("cd " + shellQuoted(dir.path().string()) + " && tar -caf " + c.archive + " "
            + c.folder);
        const Imported plain = importedByIptxt(shellQuoted(c.database));
        ASSERT_EQ(plain.run.status, 0) << plain.run.err;
        ASSERT_GT(std::count(plain.table.begin(), plain.table.end(), '\n'), 1000);
        const std::string archive = (dir.path() / c.archive).string();
        const Imported packed = importedByIptxt(shellQuoted(archive));
        EXPECT_EQ(packed.run.status, 0) << packed.run.err;
        EXPECT_TRUE(packed.table == plain.table) << c.archive;
        EXPECT_TRUE(packed.comment.starts_with(
            "# Made by iptxt import from " + archive + ":" + c.folder + "/" + c.member))
            << packed.comment;
        EXPECT_NE(packed.run.err.find("iptxt: " + archive + ": skipped "), std::string::npos)
            << packed.run.err;
        for (const char *skipped : { "LICENSE.txt", "COPYRIGHT.txt" })
            EXPECT_NE(packed.run.err.find(skipped), std::string::npos) << packed.run.err;
    }
}

// A compressed database read through a pipe has no name to tell it by: its first bytes are not
// text, and the marker at its end shows what it is.
TEST(ImportCompressed, AGzippedDatabaseThroughAPipeIsRead)
{
    ASSERT_TRUE(std::filesystem::exists(GEOLITE2_MMDB)) << "scripts/fetch-data fetches it";
    const Imported plain = importedByIptxt(shellQuoted(GEOLITE2_MMDB));
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;
    const Imported piped = importedByIptxt("-", "gzip -c " + shellQuoted(GEOLITE2_MMDB) + " | ");
    EXPECT_EQ(piped.run.status, 0) << piped.run.err;
    EXPECT_TRUE(piped.table == plain.table);
}

// gzip(1) reads a file that zero bytes pad to a block's end, as tape and some mirrors leave it,
// and says so only as a warning: the table is the file's without them.
TEST(ImportCompressed, AGzipPaddedWithZeroBytesReadsAsGzipReadsIt)
{
    TempDir dir;
    const std::string in = shellQuoted((dir.path() / "in.csv.gz").string());
    shell("printf '1.0.0.0,1.0.0.255,AU\\n2001:db8::,2001:db8::1,CN\\n' | gzip > " + in
        + " && head -c 4096 /dev/zero >> " + in);
    const ProgramRun oracle = runShell("gzip -dc " + in);
    ASSERT_EQ(oracle.status, 0) << oracle.err;
    ASSERT_EQ(oracle.out, "1.0.0.0,1.0.0.255,AU\n2001:db8::,2001:db8::1,CN\n");
    const Imported packed = importedByIptxt(in);
    EXPECT_EQ(packed.run.status, 0) << packed.run.err;
    EXPECT_EQ(packed.table,
        "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n"
        "2001:db8:: - 2001:db8::1 #CN - China\r\n");
}

// A zip of many files that are not tables is named by their count and its first few members, on
// one line of a readable length.
TEST(ImportCompressed, ManySkippedMembersAreCountedNotListed)
{
    TempDir dir;
    const std::string zip = (dir.path() / "many.zip").string();
    shell("python3 -c 'import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
          "z.writestr(\"table.csv\", \"1.0.0.0,1.0.0.255,AU\\n\")\n"
          "for i in range(100000): z.writestr(\"notes/n%06d.txt\" % i, \"a note\\n\")\n' "
        + shellQuoted(zip));
    const Imported packed = importedByIptxt(shellQuoted(zip));
    EXPECT_EQ(packed.run.status, 0) << packed.run.err.substr(0, 2000);
    EXPECT_EQ(packed.table, "1.0.0.0 - 1.0.0.255 #AU - Australia\r\n");
    EXPECT_EQ(packed.run.err,
        "iptxt: " + zip
            + ": skipped 100,000 members that are not tables: notes/n000000.txt, "
              "notes/n000001.txt, notes/n000002.txt, notes/n000003.txt, notes/n000004.txt and "
              "99,995 more\n"
              "iptxt: wrote 1 range to standard output.\n");
}

// The limit on what is unpacked holds over all the members of an archive together, not over
// each: two members that each fit but not together are refused at the second.
TEST(ImportCompressed, TheUnpackedSizeLimitHoldsOverTheWholeArchive)
{
    TempDir dir;
    shell("cd " + shellQuoted(dir.path().string())
        + " && head -c 600 /dev/zero | tr '\\0' a > a && head -c 600 /dev/zero | tr '\\0' b > b"
          " && tar czf two.tar.gz a b && gzip -k a");
    struct Case
    {
        const char *file;
        std::size_t limit;
        std::string error; // empty: every member is read whole
    };
    const std::vector<Case> cases {
        { "two.tar.gz", 1200, "" },
        { "two.tar.gz", 1199, "its members are larger than 1,199 bytes unpacked together" },
        { "two.tar.gz", 700, "its members are larger than 700 bytes unpacked together" },
        { "a.gz", 600, "" },
        { "a.gz", 599, "its gzip data is larger than 599 bytes unpacked" },
    };
    for (const Case &c : cases) {
        const std::string path = (dir.path() / c.file).string();
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        Unpacker unpacker(c.limit);
        ASSERT_TRUE(unpacker.open(fd.get(), {}, path).ok()) << path;
        std::string error;
        std::size_t members = 0;
        std::size_t bytes = 0;
        for (;;) {
            Result<std::optional<MemberEntry>> member = unpacker.next();
            ASSERT_TRUE(member.ok()) << member.failure().reason;
            if (!*member)
                break;
            FileBytes data;
            if (const Status read = unpacker.readRest(data); !read) {
                error = read.failure().reason;
                break;
            }
            ++members;
            bytes += data.size();
        }
        EXPECT_TRUE(error.starts_with(c.error)) << c.file << " " << c.limit << ": " << error;
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(bytes, c.limit) << c.file;
            EXPECT_EQ(members, c.limit / 600) << c.file;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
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
            ": not a zip archive, or a damaged one: " },
        BadCase { "zip_of_two_members_of_one_name",
            "python3 -c 'import warnings, zipfile\n"
            "warnings.simplefilter(\"ignore\")\n"
            "z = zipfile.ZipFile(\"in\", \"w\")\n"
            "z.writestr(\"t.csv\", \"1.0.0.0,1.0.0.255,AU\\n\")\n"
            "z.writestr(\"t.csv\", \"2.0.0.0,2.0.0.255,DE\\n\")\n'",
            ": holds two members named t.csv; which of them to read cannot be told" },
        BadCase { "zip_of_an_encrypted_member",
            "echo 1.0.0.0,1.0.0.255,AU > t.csv && zip -q -P secret in.zip t.csv && mv in.zip in",
            ":t.csv: is encrypted" },
        BadCase {
            "xz_cut_short", table + " | xz | head -c 20000 > in", ": its xz data is cut short" },
        BadCase { "bzip2_cut_short", table + " | bzip2 | head -c 20000 > in",
            ": its bzip2 data is cut short" },
        BadCase { "tar_gz_cut_short", table + " > t.csv && tar czf - t.csv | head -c 20000 > in",
            ": its member t.csv is cut short" },
        BadCase { "tar_of_a_readme_only",
            "echo 'Read me first.' > README && tar cf in.tar README && mv in.tar in",
            ": no member of the tar is a table iptxt reads; it holds README" }),
    testing::PrintToStringParamName());

} // namespace
