#include "address_file.h"
#include "piece_export.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <maxminddb.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

// An Austrian /24 inside a German /16; two Swiss and French rows of the same size, of which the
// earlier answers; a range that is no CIDR block; a name that CSV and nginx must quote; an
// unusable row; a label that is no ISO code.
const std::string table = "# Test table, first comment\r\n"
                          "10.0.0.0 - 10.0.255.255 #DE - Germany\r\n"
                          "10.0.1.0 - 10.0.1.255 #AT - Austria\r\n"
                          "10.0.2.0 - 10.0.2.255 #CH - Switzerland\r\n"
                          "10.0.2.0 - 10.0.2.255 #FR - France\r\n"
                          "10.1.0.1 - 10.1.0.6 #DE - Germany\r\n"
                          "10.1.0.7 - 10.1.0.7 #US - United States, \"West\"\r\n"
                          "2001:db8:: - 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff #DE - Germany\r\n"
                          "10.9.9.9 - 10.9.9.1 #AT - Austria\r\n"
                          "10.2.0.0 - 10.2.0.255 #Alpha - Atlantis\r\n";

RangeTable load(const std::string &text)
{
    RangeTable loaded;
    loadAddressText(loaded, text);
    return loaded;
}

// Every line a row, as the table's own appendRow takes them: the loader would skip a row whose
// first address starts with ':'.
RangeTable rowsOf(const std::string &text)
{
    RangeTable rows;
    std::string_view rest = text;
    while (!rest.empty()) {
        // A last line without '\n' gives npos: substr then takes all that is left and
        // remove_prefix empties rest, which ends the loop. The views carry their length, so a NUL
        // inside a row does not cut it short.
        const std::size_t end = rest.find('\n');
        rows.appendRow(line_format::split(rest.substr(0, end)).fields);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return rows;
}

// An empty failure means that the export succeeded. The bytes taken by the sink are kept even when
// write fails later, so a test can tell whether a refusal came before the first byte.
struct Written
{
    std::optional<Failure> failure;
    std::string bytes;
};

// An export can fail at two points: choosePieces may refuse the table or the options, in which
// case no sink is ever called, or write may fail while it produces bytes. Both end up in the same
// failure field, so callers need not tell them apart.
Written exported(const RangeTable &loaded, const PieceExportOptions &options)
{
    Result<PieceChooser> chosen = choosePieces(loaded, options);
    if (!chosen.ok())
        return { chosen.failure(), {} };
    Written written;
    const Status status = chosen->write([&](std::string_view bytes) -> Status {
        written.bytes.append(bytes);
        return Done {};
    });
    if (!status.ok())
        written.failure = status.failure();
    return written;
}

// What a stream of a table file gives: the bytes it writes, or the row it refuses; neither when
// it leaves the file to be loaded whole.
struct Stream
{
    std::optional<std::string> bytes;
    std::optional<Failure> failure;
};

// The table file is named by its path, as the command line names it.
Stream stream(
    const std::string &text, const PieceExportOptions &options, std::string *path = nullptr)
{
    TempDir dir;
    const std::string written = dir.write("ip.txt", text).string();
    if (path)
        *path = written;
    Result<Table> table = Table::open(written, written);
    if (!table)
        return {};
    Result<std::optional<StreamedExport>> made = streamPieces(*table, options);
    if (!made)
        return { std::nullopt, made.failure() };
    if (!*made)
        return {};
    std::string bytes;
    const Status status = (*made)->chooser.write([&](std::string_view part) -> Status {
        bytes.append(part);
        return Done {};
    });
    EXPECT_TRUE(status.ok());
    return { bytes, std::nullopt };
}

// What the export of a table file read a part at a time writes, or nothing when it leaves the
// file to be loaded whole or refuses a row.
std::optional<std::string> streamed(const std::string &text, const PieceExportOptions &options)
{
    return stream(text, options).bytes;
}

// Exported from the table loaded whole; a stream of the same file, when it takes the file,
// writes the same bytes, or refuses the same row, named by the file's path.
Written exported(const std::string &text, const PieceExportOptions &options)
{
    const Written whole = exported(load(text), options);
    std::string path;
    const Stream streamed = stream(text, options, &path);
    if (streamed.bytes) {
        EXPECT_FALSE(whole.failure) << whole.failure->reason;
        EXPECT_EQ(*streamed.bytes, whole.bytes);
    }
    if (streamed.failure) {
        EXPECT_TRUE(whole.failure) << streamed.failure->reason;
        if (whole.failure) {
            EXPECT_EQ(*streamed.failure, named(*whole.failure, path));
        }
    }
    return whole;
}

// One export and its exact output. An empty countries list selects every country, and an entry may
// be a name or a label, such as "Germany" or "DE". The name becomes part of the gtest name, so it
// may hold only letters, digits and underscores.
struct FormatCase
{
    const char *name;
    PieceFormat format;
    std::vector<std::string> countries;
    ExportFamilies families;
    PieceValue value;
    std::string expected;
};

class Formats : public testing::TestWithParam<FormatCase>
{
};

TEST_P(Formats, WriteEachAddressWithItsOneAnswer)
{
    const FormatCase &c = GetParam();
    const Written written = exported(table, { c.countries, c.format, c.families, c.value, {} });
    // The streamed message is evaluated only when the assertion fails, so reading the reason
    // through an empty optional cannot happen here.
    ASSERT_FALSE(written.failure) << written.failure->reason;
    EXPECT_EQ(written.bytes, c.expected);
}

const std::string germanyBlocks = "10.0.0.0/24 DE;\n10.0.3.0/24 DE;\n10.0.4.0/22 DE;\n"
                                  "10.0.8.0/21 DE;\n10.0.16.0/20 DE;\n10.0.32.0/19 DE;\n"
                                  "10.0.64.0/18 DE;\n10.0.128.0/17 DE;\n10.1.0.1/32 DE;\n"
                                  "10.1.0.2/31 DE;\n10.1.0.4/31 DE;\n10.1.0.6/32 DE;\n";

INSTANTIATE_TEST_SUITE_P(Table, Formats,
    testing::Values(FormatCase { "nginx_one_country_ipv4", PieceFormat::Nginx, { "Germany" },
                        ExportFamilies::Ipv4, PieceValue::Code, germanyBlocks },
        FormatCase { "nginx_names_quoted", PieceFormat::Nginx, { "AT", "US", "Alpha" },
            ExportFamilies::Both, PieceValue::Name,
            "10.0.1.0/24 Austria;\n10.1.0.7/32 \"United States, \\\"West\\\"\";\n"
            "10.2.0.0/24 Atlantis;\n" },
        FormatCase { "haproxy_every_country", PieceFormat::Haproxy, {}, ExportFamilies::Both,
            PieceValue::Name,
            "10.0.0.0/24 Germany\n10.0.1.0/24 Austria\n10.0.2.0/24 Switzerland\n"
            "10.0.3.0/24 Germany\n10.0.4.0/22 Germany\n10.0.8.0/21 Germany\n"
            "10.0.16.0/20 Germany\n10.0.32.0/19 Germany\n10.0.64.0/18 Germany\n"
            "10.0.128.0/17 Germany\n10.1.0.1/32 Germany\n10.1.0.2/31 Germany\n"
            "10.1.0.4/31 Germany\n10.1.0.6/32 Germany\n10.1.0.7/32 United States, \"West\"\n"
            "10.2.0.0/24 Atlantis\n2001:db8::/32 Germany\n" },
        FormatCase { "csv_quotes_as_rfc_4180", PieceFormat::Csv, { "Switzerland", "US" },
            ExportFamilies::Both, PieceValue::Code,
            "network,code,country\r\n10.0.2.0/24,CH,Switzerland\r\n"
            "10.1.0.7/32,US,\"United States, \"\"West\"\"\"\r\n" },
        FormatCase { "csv_ipv6_only", PieceFormat::Csv, {}, ExportFamilies::Ipv6, PieceValue::Code,
            "network,code,country\r\n2001:db8::/32,DE,Germany\r\n" },
        FormatCase { "ranges_decimal_both_families", PieceFormat::Ranges, { "DE" },
            ExportFamilies::Both, PieceValue::Code,
            "first,last,family,code,country\r\n167772160,167772415,4,DE,Germany\r\n"
            "167772928,167837695,4,DE,Germany\r\n167837697,167837702,4,DE,Germany\r\n"
            "42540766411282592856903984951653826560,"
            "42540766490510755371168322545197776895,6,DE,Germany\r\n" },
        FormatCase { "a_country_that_answers_nowhere_writes_only_the_header", PieceFormat::Csv,
            { "France" }, ExportFamilies::Both, PieceValue::Code, "network,code,country\r\n" }),
    [](const testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.name); });

TEST(PieceExport, CountriesThatNoRowHasAreNamed)
{
    const RangeTable loaded = load(table);
    // Matching is exact, including case, so "germany" counts as unknown while "Germany" and the
    // label "AT" are found. The unknown ones come back in the order they were asked for.
    EXPECT_EQ(unmatchedCountries(loaded, { "Germany", "Narnia", "AT", "germany" }),
        (std::vector<std::string> { "Narnia", "germany" }));
    EXPECT_TRUE(unmatchedCountries(loaded, {}).empty());
}

// The row is a std::string rather than a C string because one case holds a NUL byte.
struct HostileCase
{
    const char *name;
    PieceFormat format;
    PieceValue value;
    std::string row; // the table's second row
    std::string reason; // a part of the failure's reason
};

class HostileRows : public testing::TestWithParam<HostileCase>
{
};

// Only the bad row's own country is refused, with the row's line, before anything is written.
TEST_P(HostileRows, AreRefusedWithTheirLineBeforeAByteIsWritten)
{
    const HostileCase &c = GetParam();
    const RangeTable text = rowsOf("10.0.0.0 - 10.0.0.255 #DE - Germany\n" + c.row);
    const Written bad = exported(text, { {}, c.format, ExportFamilies::Both, c.value, {} });
    ASSERT_TRUE(bad.failure);
    EXPECT_EQ(bad.failure->place, Place { .line = 2 });
    EXPECT_NE(bad.failure->reason.find(c.reason), std::string::npos) << bad.failure->reason;
    EXPECT_EQ(bad.bytes, "");
    const Written good = exported(text, { { "DE" }, c.format, ExportFamilies::Both, c.value, {} });
    EXPECT_FALSE(good.failure);
    EXPECT_FALSE(good.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRows,
    testing::Values(HostileCase { "line_end_in_a_name_csv", PieceFormat::Csv, PieceValue::Code,
                        "1.0.0.0 - 1.0.0.255 #AT - Aus\rtria", "\"Aus\\x0Dtria\" holds a control" },
        HostileCase { "escape_in_a_label_nginx", PieceFormat::Nginx, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #A\x1b[2J - Austria", "location label" },
        HostileCase { "nul_in_a_name_ranges", PieceFormat::Ranges, PieceValue::Code,
            std::string("1.0.0.0 - 1.0.0.255 #AT - A\0b", 30), "control character" },
        HostileCase { "delete_in_a_name_haproxy", PieceFormat::Haproxy, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #AT - A\x7f", "control character" },
        HostileCase { "latin1_name_mmdb", PieceFormat::Mmdb, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #CI - C\xf4te d'Ivoire", "not UTF-8" },
        HostileCase { "c1_control_mmdb", PieceFormat::Mmdb, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #AT - A\xc2\x85", "control character" },
        HostileCase { "trailing_space_haproxy", PieceFormat::Haproxy, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #AT - Austria ", "ends with a space" },
        HostileCase { "empty_value_haproxy", PieceFormat::Haproxy, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 # - Austria", "is empty" },
        HostileCase { "latin1_name_csv", PieceFormat::Csv, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #FR - Caf\xe9", "\"Caf\\xE9\" holds bytes that are not UTF-8" },
        HostileCase { "latin1_label_ranges", PieceFormat::Ranges, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #Caf\xe9 - France", "location label \"Caf\\xE9\" holds bytes" },
        HostileCase { "latin1_name_nginx_names", PieceFormat::Nginx, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #FR - Caf\xe9", "not UTF-8, which nginx" },
        HostileCase { "cut_sequence_haproxy_names", PieceFormat::Haproxy, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #JP - \xe6\x97", "not UTF-8, which HAProxy" },
        HostileCase { "surrogate_name_csv", PieceFormat::Csv, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #XX - \xed\xa0\x80", "not UTF-8" },
        HostileCase { "ipv6_row_in_the_ipv4_place_mmdb", PieceFormat::Mmdb, PieceValue::Code,
            "::1.0.0.0 - ::1.0.0.255 #AT - Austria", "::/96" },
        HostileCase { "ipv6_row_over_the_mapped_place_mmdb", PieceFormat::Mmdb, PieceValue::Code,
            "::fffe:0:0 - ::ffff:0:0 #AT - Austria", "::ffff:0:0/96" }),
    [](const testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// A stream writes only what it can write exactly as the whole table would: rows in address
// order, every COUNTRY matched, no row the format cannot carry (which it refuses itself, as the
// next test shows).
TEST(PieceExport, AStreamLeavesToTheWholeTableWhatItCannotWrite)
{
    const std::string sorted = "# sorted\n"
                               "10.0.0.0 - 10.0.255.255 #DE - Germany\n"
                               "10.0.1.0 - 10.0.1.255 #AT - Austria\n"
                               "10.0.1.0 - 10.0.1.255 #CH - Switzerland\n"
                               "2001:db8:: - 2001:db8::ffff #DE - Germany\n";
    const PieceExportOptions csv { {}, PieceFormat::Csv, ExportFamilies::Both, PieceValue::Code,
        {} };
    EXPECT_EQ(streamed(sorted, csv),
        "network,code,country\r\n10.0.0.0/24,DE,Germany\r\n10.0.1.0/24,AT,Austria\r\n"
        "10.0.2.0/23,DE,Germany\r\n10.0.4.0/22,DE,Germany\r\n10.0.8.0/21,DE,Germany\r\n"
        "10.0.16.0/20,DE,Germany\r\n10.0.32.0/19,DE,Germany\r\n10.0.64.0/18,DE,Germany\r\n"
        "10.0.128.0/17,DE,Germany\r\n2001:db8::/112,DE,Germany\r\n");
    EXPECT_FALSE(streamed(table, csv)) << "rows out of address order";
    EXPECT_FALSE(streamed(sorted + "9.0.0.0 - 9.0.0.255 #FR - France\n", csv));
    EXPECT_FALSE(streamed(sorted + "1.0.0.0 - 1.0.0.255 #FR - France\n", csv))
        << "an IPv4 row after the IPv6 ones";
    PieceExportOptions narnia = csv;
    narnia.countries = { "Germany", "Narnia" };
    EXPECT_FALSE(streamed(sorted, narnia));
    EXPECT_FALSE(streamed(sorted + "2001:db9:: - 2001:db9::1 #A\x1b - Bad\n", csv))
        << "a row the format cannot carry";
}

// A stream that could write the file refuses the row that the whole table refuses, at the same
// line, so that the file is not read a second time to name it; one that could not leaves the file
// to the whole table, which says first what it must say first (a country of no row).
TEST(PieceExport, AStreamRefusesTheRowTheWholeTableRefuses)
{
    enum class Outcome { Writes, Refuses, Leaves };
    struct Case
    {
        const char *name;
        std::string text;
        std::vector<std::string> countries;
        PieceFormat format;
        Outcome outcome;
        std::size_t line; // of the refused row
    };
    const std::string sorted = "# sorted\n"
                               "10.0.0.0 - 10.0.255.255 #DE - Germany\n"
                               "10.0.1.0 - 10.0.1.255 #AT - Austria\n"
                               "2001:db8:: - 2001:db8::ffff #DE - Germany\n";
    const std::string bad = "2001:db9:: - 2001:db9::1 #A\x1b - Bad\n";
    // Parts of a few MiB each: the refused row stands in a later one.
    std::string large = "\xEF\xBB\xBF# large\r\n";
    for (unsigned i = 0; i < 120000; ++i)
        large += std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "."
            + std::to_string(i % 256) + ".0 - " + std::to_string(1 + i / 65536) + "."
            + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)
            + ".255 #C1 - Country one\r\n";
    const std::vector<Case> cases {
        { "after_the_rows", sorted + bad, {}, PieceFormat::Csv, Outcome::Refuses, 5 },
        { "inside_a_larger_row",
            "10.0.0.0 - 10.0.255.255 #DE - Germany\n10.0.1.0 - 10.0.1.255 #FR - Caf\xe9\n", {},
            PieceFormat::Csv, Outcome::Refuses, 2 },
        { "the_first_of_two",
            "10.0.0.0 - 10.0.0.255 #DE - Caf\xe9\n10.0.1.0 - 10.0.1.255 #FR - Caf\xe9\n", {},
            PieceFormat::Ranges, Outcome::Refuses, 1 },
        { "a_value_haproxy_drops", sorted + "2001:db9:: - 2001:db9::1 #FR - France \n", {},
            PieceFormat::Haproxy, Outcome::Refuses, 5 },
        { "before_a_lower_ipv6_row",
            "10.0.0.0 - 10.0.0.255 #DE - Germany\n" + bad + "2001:db8:: - 2001:db8::1 #A - Fine\n",
            {}, PieceFormat::Mmdb, Outcome::Leaves, 0 },
        { "in_a_later_part", large + "2001:db8:: - 2001:db8::1 #C1 - Bad\x7f\r\n", {},
            PieceFormat::Nginx, Outcome::Refuses, 120002 },
        { "answering_for_nothing",
            "10.0.0.0 - 10.0.0.255 #DE - Germany\n10.0.0.0 - 10.0.0.255 #A\x1b - Bad\n", {},
            PieceFormat::Csv, Outcome::Writes, 0 },
        { "of_a_country_not_asked_for", sorted + bad, { "AT" }, PieceFormat::Csv, Outcome::Writes,
            0 },
        { "with_a_country_of_no_row", sorted + bad, { "Bad", "Narnia" }, PieceFormat::Csv,
            Outcome::Leaves, 0 },
        { "before_a_row_out_of_order", sorted + bad + "9.0.0.0 - 9.0.0.255 #FR - France\n", {},
            PieceFormat::Csv, Outcome::Leaves, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PieceExportOptions options { c.countries, c.format, ExportFamilies::Both,
            PieceValue::Name, {} };
        std::string path;
        const Stream made = stream(c.text, options, &path);
        const Written whole = exported(c.text, options);
        EXPECT_EQ(made.bytes.has_value(), c.outcome == Outcome::Writes);
        EXPECT_EQ(made.failure.has_value(), c.outcome == Outcome::Refuses);
        if (c.outcome != Outcome::Refuses)
            continue;
        ASSERT_TRUE(made.failure);
        EXPECT_EQ(made.failure->place, (Place { .name = path, .line = c.line }));
        EXPECT_EQ(made.failure->reason, whole.failure ? whole.failure->reason : "");
    }
}

// A table of many parts, with exception rows inside larger blocks and rows of the same size,
// written the same whether streamed or loaded whole.
TEST(PieceExport, AStreamOfManyPartsWritesWhatTheWholeTableWrites)
{
    std::string text = "# many parts\n";
    // Each block is a /16, running from 1.0 to 157.63, and neighbours have different countries, so
    // their pieces cannot be joined. Every third block holds an exception /24 and a second row for
    // the same /24, which must never answer because it comes later.
    for (unsigned i = 0; i < 40000; ++i) {
        const std::string block = std::to_string(1 + i / 256) + "." + std::to_string(i % 256);
        text += block + ".0.0 - " + block + ".255.255 #C" + std::to_string(i % 9) + " - Country "
            + std::to_string(i % 9) + "\n";
        if (i % 3 == 0)
            text += block + ".7.0 - " + block + ".7.255 #X - Exception\n" + block + ".7.0 - "
                + block + ".7.255 #Y - Shadowed\n";
    }
    // The decimal digits of i are read as a hexadecimal group: 9 is followed by 10, which means
    // 0x10. The values still rise, so the rows stay in the address order that the stream requires.
    for (unsigned i = 0; i < 5000; ++i)
        text += "2001:db8:" + std::to_string(i) + ":: - 2001:db8:" + std::to_string(i)
            + ":ffff:ffff:ffff:ffff:ffff #C1 - Country 1\n";
    for (const PieceFormat format : { PieceFormat::Csv, PieceFormat::Mmdb, PieceFormat::Nginx }) {
        // The last braces hold the database type, description and build time. The time is fixed at
        // 1, so that it cannot make the two MMDB outputs differ.
        const PieceExportOptions options { {}, format, ExportFamilies::Both, PieceValue::Name,
            { "T", "t.txt: many parts", 1 } };
        const std::optional<std::string> bytes = streamed(text, options);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, exported(load(text), options).bytes);
        // Guards against two outputs that agree only because both are empty or cut short.
        EXPECT_GT(bytes->size(), 100000u);
    }
}

// The longest values that nginx and HAProxy read, and one byte more; export_readers_test loads
// both in the servers themselves. nginx reads a parameter of 4,096 bytes: a bare value and the
// ";" after it, or a quoted one with its quotes and escapes. HAProxy reads a map line of 16,383
// bytes, and the longest blocks are 255.255.255.255/32 and eight groups of ffff with /128.
struct LimitCase
{
    const char *name;
    PieceFormat format;
    PieceValue value;
    std::string row; // the table's second row
    std::string line; // the row's line in the export; empty: the row is refused
};

class ServerLimits : public testing::TestWithParam<LimitCase>
{
};

TEST_P(ServerLimits, TheLongestValueIsWrittenAndOneByteMoreIsRefused)
{
    const LimitCase &c = GetParam();
    const RangeTable rows = rowsOf("10.0.0.0 - 10.0.0.255 #DE - Germany\n" + c.row);
    const Written written = exported(rows, { {}, c.format, ExportFamilies::Both, c.value, {} });
    if (!c.line.empty()) {
        ASSERT_FALSE(written.failure) << written.failure->reason;
        EXPECT_NE(written.bytes.find(c.line), std::string::npos);
        return;
    }
    ASSERT_TRUE(written.failure);
    EXPECT_EQ(written.failure->place, Place { .line = 2 });
    EXPECT_NE(written.failure->reason.find(c.format == PieceFormat::Nginx ? "nginx" : "HAProxy"),
        std::string::npos)
        << written.failure->reason;
    EXPECT_EQ(written.bytes, "");
}

// 4,092 bytes, with two that nginx escapes: 4,096 in quotes.
const std::string quotedName = "say \"" + std::string(4086, 'q') + "\\";
const std::string ipv6Last = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

INSTANTIATE_TEST_SUITE_P(Table, ServerLimits,
    testing::Values(LimitCase { "nginx_bare_4095", PieceFormat::Nginx, PieceValue::Name,
                        "1.0.0.0 - 1.0.0.255 #XX - " + std::string(4095, 'n'),
                        "1.0.0.0/24 " + std::string(4095, 'n') + ";\n" },
        LimitCase { "nginx_bare_4096", PieceFormat::Nginx, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #XX - " + std::string(4096, 'n'), "" },
        LimitCase { "nginx_bare_label_4096", PieceFormat::Nginx, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #" + std::string(4096, 'L') + " - Name", "" },
        LimitCase { "nginx_quoted_4096", PieceFormat::Nginx, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #XX - " + quotedName,
            "1.0.0.0/24 \"say \\\"" + std::string(4086, 'q') + "\\\\\";\n" },
        LimitCase { "nginx_quoted_4097", PieceFormat::Nginx, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #XX - " + quotedName + "q", "" },
        LimitCase { "nginx_escapes_count", PieceFormat::Nginx, PieceValue::Name,
            "1.0.0.0 - 1.0.0.255 #XX - say \"" + std::string(4085, 'q') + "\"\\", "" },
        LimitCase { "haproxy_ipv4_16364", PieceFormat::Haproxy, PieceValue::Name,
            "255.255.255.255 - 255.255.255.255 #XX - " + std::string(16364, 'h'),
            "255.255.255.255/32 " + std::string(16364, 'h') + "\n" },
        LimitCase { "haproxy_ipv4_16365", PieceFormat::Haproxy, PieceValue::Name,
            "255.255.255.255 - 255.255.255.255 #XX - " + std::string(16365, 'h'), "" },
        LimitCase { "haproxy_ipv6_16339", PieceFormat::Haproxy, PieceValue::Name,
            ipv6Last + " - " + ipv6Last + " #XX - " + std::string(16339, 'h'),
            ipv6Last + "/128 " + std::string(16339, 'h') + "\n" },
        LimitCase { "haproxy_ipv6_16340", PieceFormat::Haproxy, PieceValue::Name,
            "2001:db8:: - 2001:db8::ff #XX - " + std::string(16340, 'h'), "" },
        LimitCase { "haproxy_label_16365", PieceFormat::Haproxy, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #" + std::string(16365, 'L') + " - Name", "" },
        LimitCase { "csv_has_no_limit", PieceFormat::Csv, PieceValue::Code,
            "1.0.0.0 - 1.0.0.255 #XX - " + std::string(70000, 'c'),
            "1.0.0.0/24,XX," + std::string(70000, 'c') + "\r\n" }),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST(PieceExport, NonAsciiNamesPassAsTheyAre)
{
    const std::string text = "1.0.0.0 - 1.0.0.255 #CI - Côte d’Ivoire\n"
                             "1.0.1.0 - 1.0.1.255 #JP - 日本\n";
    EXPECT_EQ(exported(text, { {}, PieceFormat::Nginx, ExportFamilies::Both, PieceValue::Name, {} })
                  .bytes,
        "1.0.0.0/24 \"Côte d’Ivoire\";\n1.0.1.0/24 日本;\n");
    EXPECT_EQ(
        exported(text, { {}, PieceFormat::Csv, ExportFamilies::Both, PieceValue::Name, {} }).bytes,
        "network,code,country\r\n1.0.0.0/24,CI,Côte d’Ivoire\r\n1.0.1.0/24,JP,日本\r\n");
    // A name that is not UTF-8 may stand beside the label that nginx and HAProxy write.
    const std::string latin1 = "1.0.0.0 - 1.0.0.255 #FR - Caf\xe9\n";
    EXPECT_EQ(
        exported(latin1, { {}, PieceFormat::Nginx, ExportFamilies::Both, PieceValue::Code, {} })
            .bytes,
        "1.0.0.0/24 FR;\n");
    EXPECT_EQ(
        exported(latin1, { {}, PieceFormat::Haproxy, ExportFamilies::Both, PieceValue::Code, {} })
            .bytes,
        "1.0.0.0/24 FR\n");
}

TEST(PieceExport, AFailingSinkIsAFailure)
{
    const RangeTable loaded = load(table);
    for (const PieceFormat format : { PieceFormat::Mmdb, PieceFormat::Csv, PieceFormat::Ranges }) {
        const PieceExportOptions options { {}, format, ExportFamilies::Both, PieceValue::Code, {} };
        Result<PieceChooser> chosen = choosePieces(loaded, options);
        ASSERT_TRUE(chosen.ok());
        const Status status = chosen->write([](std::string_view) -> Status {
            return Failure { .reason = "No space left on device", .systemError = ENOSPC };
        });
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.failure(),
            (Failure { .reason = "No space left on device", .systemError = ENOSPC }));
    }
}

// A MaxMind DB read back by libmaxminddb, the library behind mmdblookup and nginx's module.
class Mmdb : public testing::Test
{
protected:
    // Exports the rows, saves them in the temporary directory and opens the file in db. Lookups
    // read that file, so rows may be a temporary. The method returns void because gtest's ASSERT
    // macros leave a function with a plain return.
    void open(const RangeTable &rows, ExportFamilies families = ExportFamilies::Both)
    {
        const PieceExportOptions options { {}, PieceFormat::Mmdb, families, PieceValue::Code,
            { "Test-Type", mmdbDescription("t.txt", rows), 1700000000 } };
        const Written written = exported(rows, options);
        ASSERT_FALSE(written.failure) << written.failure->reason;
        bytes = written.bytes;
        const std::string path = dir.write("t.mmdb", bytes).string();
        ASSERT_EQ(MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);
        // Set only after MMDB_open has succeeded, so that TearDown does not close a database that
        // was never opened.
        opened = true;
    }
    // Runs before the fixture's members are destroyed, so the mapped file is closed while dir
    // still exists.
    void TearDown() override
    {
        if (opened)
            MMDB_close(&db);
    }
    // "iso_code/name", "/name" without an iso_code, or "-" for a miss.
    std::string answer(const char *address, std::uint32_t *offset = nullptr)
    {
        // libmaxminddb reports two kinds of error apart from the result: gai for an address text
        // that cannot be parsed, status for a fault in the database. An address without an entry
        // is neither; it only leaves found_entry false.
        int gai = 0;
        int status = 0;
        MMDB_lookup_result_s result = MMDB_lookup_string(&db, address, &gai, &status);
        EXPECT_EQ(gai, 0);
        EXPECT_EQ(status, MMDB_SUCCESS);
        if (!result.found_entry)
            return "-";
        // The offset tells where the entry lies in the data section, so two addresses with equal
        // offsets share one stored record.
        if (offset)
            *offset = result.entry.offset;
        return text(result.entry, "iso_code") + "/" + text(result.entry, "names");
    }
    static std::string text(MMDB_entry_s entry, const char *field)
    {
        MMDB_entry_data_s data {};
        // MMDB_get_value walks the keys it is given until the nullptr, so "names" needs the longer
        // path country, names, en, while other fields lie directly under country. Comparing with a
        // std::string compares the characters and not the pointers.
        const int status = field == std::string("names")
            ? MMDB_get_value(&entry, &data, "country", "names", "en", nullptr)
            : MMDB_get_value(&entry, &data, "country", field, nullptr);
        // A missing field becomes an empty string, which is how a country without an iso_code
        // shows up as "/Atlantis".
        if (status != MMDB_SUCCESS || !data.has_data)
            return "";
        // Strings inside the database do not end with a NUL, so the length has to come from
        // data_size.
        return std::string(data.utf8_string, data.data_size);
    }

    TempDir dir;
    MMDB_s db {};
    bool opened = false;
    std::string bytes;
};

TEST_F(Mmdb, AnswersEachAddressWithItsOneRowAndTheAliasesWithIpv4)
{
    open(load(table));
    const std::pair<const char *, const char *> cases[] = {
        { "10.0.0.1", "DE/Germany" },
        { "10.0.1.77", "AT/Austria" },
        { "10.0.2.0", "CH/Switzerland" },
        { "10.0.255.255", "DE/Germany" },
        { "10.1.0.0", "-" },
        { "10.1.0.6", "DE/Germany" },
        { "10.1.0.7", "US/United States, \"West\"" },
        { "10.1.0.8", "-" },
        { "10.2.0.9", "/Atlantis" },
        { "10.9.9.5", "-" },
        { "0.0.0.0", "-" },
        { "255.255.255.255", "-" },
        { "::ffff:10.0.1.5", "AT/Austria" },
        { "::10.0.1.5", "AT/Austria" },
        { "2002:a00:105::1", "AT/Austria" },
        { "2002:a01:7::", "US/United States, \"West\"" },
        { "2001:db8::", "DE/Germany" },
        { "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "DE/Germany" },
        { "2001:db9::", "-" },
        { "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "-" },
        { "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "-" },
    };
    for (const auto &[address, expected] : cases)
        EXPECT_EQ(answer(address), expected) << address;
}

TEST_F(Mmdb, StoresEachCountryOnceAndDescribesItself)
{
    open(load(table));
    // ipv4 and ipv6 start out different, and ipv4 and other start out equal, so neither comparison
    // below can pass if the lookups leave the offsets untouched.
    std::uint32_t ipv4 = 0;
    std::uint32_t ipv6 = 1;
    std::uint32_t other = 0;
    answer("10.0.0.1", &ipv4);
    answer("2001:db8::1", &ipv6);
    answer("10.0.1.1", &other);
    EXPECT_EQ(ipv4, ipv6);
    EXPECT_NE(ipv4, other);
    EXPECT_EQ(db.metadata.record_size, 24);
    EXPECT_EQ(db.metadata.ip_version, 6);
    EXPECT_EQ(db.metadata.binary_format_major_version, 2);
    EXPECT_EQ(db.metadata.build_epoch, 1700000000U);
    EXPECT_EQ(std::string(db.metadata.database_type), "Test-Type");
    ASSERT_EQ(db.metadata.languages.count, 1U);
    EXPECT_EQ(std::string(db.metadata.languages.names[0]), "en");
    ASSERT_EQ(db.metadata.description.count, 1U);
    EXPECT_EQ(std::string(db.metadata.description.descriptions[0]->description),
        "t.txt: Test table, first comment");
    // Five countries of about 50 bytes each; one data section for all.
    EXPECT_LT(bytes.size(), db.metadata.node_count * 6 + 16 + 5 * 60 + 400);
}

TEST_F(Mmdb, SixToFourAddressesOfTheTableStayIpv6AndTheIpv4PartStaysReachable)
{
    open(load("1.2.3.0 - 1.2.3.255 #AT - Austria\n"
              "2002:: - 2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff #JP - Japan\n"));
    EXPECT_EQ(answer("2002:102:304::"), "JP/Japan");
    EXPECT_EQ(answer("::ffff:1.2.3.4"), "AT/Austria");
    EXPECT_EQ(answer("1.2.3.4"), "AT/Austria");
}

TEST_F(Mmdb, AnIpv6OnlyTreeHasNoIpv4PartAndAWholeSpaceRowIsOneAnswer)
{
    open(rowsOf("1.2.3.0 - 1.2.3.255 #AT - Austria\n"
                ":: - ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff #ZZ - Everywhere\n"
                "2001:db8:: - 2001:db8::ffff #DE - Germany"),
        ExportFamilies::Ipv6);
    EXPECT_EQ(answer("1.2.3.4"), "ZZ/Everywhere");
    EXPECT_EQ(answer("::"), "ZZ/Everywhere");
    EXPECT_EQ(answer("2001:db8::1"), "DE/Germany");
    // The first address after 2001:db8::ffff, where the wider row takes over again.
    EXPECT_EQ(answer("2001:db8::1:0"), "ZZ/Everywhere");
}

TEST(PieceExport, TheSameTableGivesTheSameBytes)
{
    // The build time is given as 5, so no clock can enter the file. Each export loads the table
    // anew, so equal bytes also show that nothing depends on where objects lie in memory.
    const PieceExportOptions options { {}, PieceFormat::Mmdb, ExportFamilies::Both,
        PieceValue::Code, { "x", "y", 5 } };
    const Written first = exported(table, options);
    const Written second = exported(table, options);
    ASSERT_FALSE(first.failure);
    EXPECT_EQ(first.bytes, second.bytes);
    const Written empty = exported("# nothing\n", options);
    ASSERT_FALSE(empty.failure);
    // This marker opens the metadata section, which a table without any rows must still get.
    EXPECT_NE(empty.bytes.find("\xAB\xCD\xEFMaxMind.com"), std::string::npos);
}

TEST(PieceExport, TheDescriptionNamesTheTableAndItsFirstComment)
{
    // The byte order mark and the "# " are dropped, the escape character is written out as \x1B,
    // and the second comment is ignored.
    EXPECT_EQ(mmdbDescription("ip.txt", load("\xEF\xBB\xBF# a\x1b title\r\n# second\n")),
        "ip.txt: a\\x1B title");
    // Without a comment there is no colon either, just the file name, whose byte 0xFF is not valid
    // UTF-8 and is therefore written out as \xFF.
    EXPECT_EQ(mmdbDescription("ip\xff.txt", load("1.0.0.0 - 1.0.0.1 #A - B\n")), "ip\\xFF.txt");
}

} // namespace
