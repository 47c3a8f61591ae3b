// Whatever ip.txt holds, the viewer starts with the right rows or says clearly why it cannot,
// and never crashes, hangs or loses a range. Each file goes through the real start-up path.

#include "address_file.h"
#include "country_catalogue.h"
#include "display_text.h"
#include "startup.h"
#include "viewer_fixture.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace Qt::StringLiterals;
using namespace std::string_literals;

namespace {

// Counted apart from the loader: awk, with its own reading of lines and separators.
std::map<std::string, std::size_t> awkCountryCounts(const std::filesystem::path &file)
{
    // The pattern lists "\r\n" before "\r", so a CRLF pair ends one line, not two. The raw string
    // hands the backslashes to awk untouched, and awk itself turns them into control characters. A
    // regular expression in RS goes beyond POSIX awk; gawk and mawk accept it.
    const std::string script = R"awk(BEGIN { RS = "\r\n|\r|\n" }
/^[1-9]/ {
    i = index($0, " - "); if (!i) next; r = substr($0, i + 3)
    j = index(r, " #"); if (!j) next; r = substr(r, j + 2)
    k = index(r, " - "); if (!k) next
    rows++; count[substr(r, k + 3)]++
}
END { print rows + 0, "(rows)"; for (c in count) print count[c], c })awk";
    // The shell sees the script in single quotes, so neither the script nor the file's path may
    // contain a single quote.
    const std::string command = "awk '" + script + "' '" + file.string() + "'";
    std::FILE *pipe = popen(command.c_str(), "r");
    std::map<std::string, std::size_t> counts;
    char line[4096];
    // fgets hands over at most 4095 bytes at a time, so a country name must stay shorter than that
    // to arrive as one line.
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        text.pop_back();
        const std::size_t space = text.find(' ');
        // Splits at the first space only, since names may contain spaces: "12 South Korea" gives
        // the key "South Korea" and the value 12. The total comes in the same shape, under the key
        // "(rows)".
        counts[text.substr(space + 1)] = std::stoul(text.substr(0, space));
    }
    // A pipe that never opened counts as -1 and fails here like an awk error. It is EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
    return counts;
}

std::map<std::string, std::size_t> viewerCountryCounts(const RangeTable &table)
{
    // The total sits under the same "(rows)" key that awk prints, so one comparison of the two
    // maps checks the total and every country together.
    std::map<std::string, std::size_t> counts { { "(rows)", table.rowCount() } };
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        ++counts[std::string(table.location1(row))];
    return counts;
}

std::string manyRanges(std::size_t lines, unsigned seed)
{
    // The same seed gives the same file on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    const char *const ends[] = { "\r\n", "\r", "\n" };
    std::string text;
    text.reserve(lines * 48);
    for (std::size_t i = 0; i < lines; ++i) {
        const auto n = std::to_string(1 + random() % 223);
        // The three values past the end of the catalogue become "Elsewhere N", names without a
        // button, so a share of the rows must turn up in the check's list instead.
        const std::size_t entry = random() % (CountryCatalogue::entryCount() + 3);
        const std::string name = entry < CountryCatalogue::entryCount()
            ? std::string(CountryCatalogue::caption(entry))
            : "Elsewhere " + std::to_string(entry);
        // Labels run from L0 to L96 and start again. The malformed-lines test relies on this form
        // when it searches for " #L1".
        text.append(n)
            .append(".0.2.0 - ")
            .append(n)
            .append(".0.2.255 #L")
            .append(std::to_string(i % 97));
        text.append(" - ").append(name).append(ends[random() % 3]);
        // About one line in fifty is followed by a comment and a range starting with 0. Neither
        // starts with 1 to 9, so neither is a row, and the text still holds exactly the number of
        // ranges asked for.
        if (random() % 50 == 0)
            text.append("# a comment\r\n0.0.0.0 - 0.0.0.9 #x - y\r\n");
    }
    return text;
}

// Clicking every button and the check shows exactly the rows the table holds.
void expectEveryClickConsistent(const Viewer &viewer)
{
    // Button numbers and catalogue entries share one index. The expected rows come from a plain
    // scan of the table for the entry's caption, not from the code behind the click.
    const RangeTable &table = viewer.window()->table();
    std::size_t listed = 0;
    for (int index = 0; index < static_cast<int>(CountryCatalogue::entryCount()); ++index) {
        viewer.click(viewer.button(index));
        std::size_t rows = 0;
        for (std::size_t row = 0; row < table.rowCount(); ++row)
            rows += table.location1(row)
                == CountryCatalogue::caption(static_cast<std::size_t>(index));
        // Each shown row ends with a newline, which leaves one empty block at the end. An empty
        // text box also has one block, so subtracting 1 is right for zero rows too.
        EXPECT_EQ(static_cast<std::size_t>(viewer.results()->document()->blockCount() - 1), rows)
            << CountryCatalogue::caption(static_cast<std::size_t>(index));
        listed += rows;
    }
    viewer.clickCheck();
    // What no button showed must be in the list: with 100 rows of which the buttons showed 90, the
    // check lists 10. A row shown twice or nowhere breaks the sum.
    EXPECT_EQ(
        static_cast<std::size_t>(viewer.list()->model()->rowCount()), table.rowCount() - listed);
}

TEST(HostileFiles, EmptyAndCommentOnlyFilesGiveAnEmptyWindow)
{
    for (const std::string &text :
        { ""s, "# one\r\n# two\r\n\r\n0.0.0.0 - 0.0.0.9 #x - Peru\r\n x\r\n"s }) {
        const Viewer viewer(text);
        ASSERT_NE(viewer.window(), nullptr);
        EXPECT_EQ(viewer.window()->table().rowCount(), 0u);
        EXPECT_EQ(viewer.m_warnings.str(), "");
        viewer.clickCountry("Germany");
        EXPECT_EQ(viewer.results()->toPlainText(), QString());
        viewer.clickCheck();
        EXPECT_EQ(viewer.list()->model()->rowCount(), 0);
    }
}

// Lines split byte by byte, each searched with std::string::find.
std::size_t independentRowCount(const std::string &bytes)
{
    std::size_t rows = 0;
    std::string line;
    const auto endLine = [&] {
        // Each search starts after the separator before it, so the three must come in order. In "1
        // - 2 #3 - Peru" they are found at 1, 5 and 8. When the first is absent, b takes its npos
        // and the line is not complete.
        const std::size_t a = line.find(" - ");
        const std::size_t b = a == std::string::npos ? a : line.find(" #", a + 3);
        const bool complete
            = b != std::string::npos && line.find(" - ", b + 2) != std::string::npos;
        // The test for an empty line comes first, so line[0] is read only when there is one.
        rows += !line.empty() && line[0] >= '1' && line[0] <= '9' && complete;
        line.clear();
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            endLine();
            // Steps over the "\n" of a "\r\n" pair. The size is checked first, so a "\r" as the
            // last byte reads nothing beyond the end.
            i += bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
        } else {
            line += bytes[i];
        }
    }
    // The last line may have no line end and still counts.
    if (!line.empty())
        endLine();
    return rows;
}

TEST(HostileFiles, RandomBinaryBytesLoadWithoutHarm)
{
    // Random bytes, with separators, line ends and leading digits mixed in, so that some lines
    // are ranges and the rest fail in every way.
    std::mt19937 random(1);
    // The s suffix on "\0" keeps a string of one NUL byte; without it the constructor would stop
    // at the NUL and give an empty piece.
    const std::string pieces[] = { "1", "7", " - ", " #", "\r\n", "\r", "\n", "\0"s, "Japan", " " };
    std::string bytes;
    // Grows to at least 1 MiB. One step in three adds a single byte of any value, the others a
    // piece that can help to form a range.
    while (bytes.size() < (1u << 20)) {
        if (random() % 3 == 0)
            bytes += static_cast<char>(random());
        else
            bytes += pieces[random() % std::size(pieces)];
    }
    const Viewer viewer(bytes);
    ASSERT_NE(viewer.window(), nullptr);
    // Makes sure that the mixture produced real rows; otherwise the comparison below could pass
    // with almost nothing loaded.
    EXPECT_GT(viewer.window()->table().rowCount(), 100u);
    EXPECT_EQ(viewer.window()->table().rowCount(), independentRowCount(bytes));
    expectEveryClickConsistent(viewer);
}

TEST(HostileFiles, NulBytesStayInsideTheirFields)
{
    // The s suffix carries the NULs into the string. They sit in the second address, the label and
    // the second country, and the last line also has no line end.
    const Viewer viewer("192.0.2.0 - 192.0.2.9\0 #La\0bel - Japan\r\n1 - 2 #x - Ja\0pan"s);
    ASSERT_EQ(viewer.window()->table().rowCount(), 2u);
    EXPECT_EQ(viewer.window()->table().location2(0), "La\0bel"s);
    viewer.clickCountry("Japan");
    // The NUL belongs to the second address, so it is shown before the space that joins the label.
    EXPECT_EQ(viewer.results()->toPlainText(), u"192.0.2.0 - 192.0.2.9\0 La\0bel\n"_s);
    viewer.clickCheck();
    // "Ja\0pan" is a different name from "Japan", so its row belongs to no button and is listed
    // whole, not cut to "Ja".
    EXPECT_EQ(viewer.listItems(), QStringList { u"Ja\0pan"_s });
}

TEST(HostileFiles, OneFiftyMegabyteLineIsOneRow)
{
    std::string text = "192.0.2.0 - 192.0.2.9 #";
    // The first row has a label of 52,428,800 bytes, for the text box; the second has a country
    // name of that size, for the list.
    text.append(50u << 20, 'x').append(" - Japan\r\n1 - 2 #y - ").append(50u << 20, 'z');
    const Viewer viewer(text);
    ASSERT_EQ(viewer.window()->table().rowCount(), 2u);
    EXPECT_EQ(viewer.window()->table().location2(0).size(), 50u << 20);
    // Shown cut, so the text box does not spend minutes laying out one line.
    viewer.clickCountry("Japan");
    const QString shown = viewer.results()->toPlainText();
    EXPECT_TRUE(shown.startsWith(u"192.0.2.0 - 192.0.2.9 xxx"_s));
    EXPECT_TRUE(shown.endsWith(
        u" … [%1 more bytes not shown]\n"_s.arg((50u << 20) - longestShownLine + 22)));
    viewer.clickCheck();
    ASSERT_EQ(viewer.list()->model()->rowCount(), 1);
    // repaint() draws at once instead of waiting for the event loop, so the long name really goes
    // through painting within the test.
    viewer.list()->viewport()->repaint();
    EXPECT_TRUE(viewer.listItems().front().endsWith(u"more bytes not shown]"_s));
}

TEST(HostileFiles, LineEndsOfEveryKindAndNoneAtTheEnd)
{
    // Two files are nothing but line ends, a million each. The third mixes them: "\r\r\n\n" ends a
    // row and adds two empty lines, "\n\r" is two ends, and the last row has none. Its second
    // address "a" also shows that a row needs its separators, not a valid address.
    const std::string cases[] = { std::string(1 << 20, '\r'), std::string(1 << 20, '\n'),
        "1 - a #b - Peru\r\r\n\n2 - a #b - Peru\n\r3 - a #b - Peru\r4 - a #b - Peru" };
    const std::size_t rows[] = { 0, 0, 4 };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Viewer viewer(cases[i]);
        ASSERT_NE(viewer.window(), nullptr);
        EXPECT_EQ(viewer.window()->table().rowCount(), rows[i]) << i;
    }
}

TEST(HostileFiles, UnusualEncodingsAndMarkupShowAsText)
{
    // The bytes mix Latin-1 and UTF-8. In "Cura\xE7\x61o" the a is written as \x61 because a hex
    // escape takes every hex digit after it, and "\xE7a" would be read as one number.
    const Viewer viewer("192.0.2.0 - 192.0.2.9 #Gen\xE8ve - Switzerland\r\n"
                        "192.0.2.0 - 192.0.2.9 #A - C\xC3\xB4te d'Ivoire\r\n"
                        "192.0.2.0 - 192.0.2.9 #A - Cura\xE7\x61o\r\n"
                        "192.0.2.0 - 192.0.2.9 #A - <img src=x>\r\n"
                        "192.0.2.0 - 192.0.2.9 #A - \xFF\xFE\r\n");
    viewer.clickCountry("Switzerland");
    EXPECT_EQ(viewer.results()->toPlainText(), u"192.0.2.0 - 192.0.2.9 Genève\n"_s);
    viewer.clickCheck();
    // The valid UTF-8 name is read as UTF-8; the names that are not valid UTF-8 show one Latin-1
    // character per byte, so FF FE becomes "ÿþ". The tag stays as its own characters.
    EXPECT_EQ(viewer.listItems(),
        (QStringList { u"Côte d'Ivoire"_s, u"Curaçao"_s, u"<img src=x>"_s, u"ÿþ"_s }));
}

TEST(HostileFiles, TwoMillionRangeLinesAreAllThere)
{
    TempDir dir;
    const auto file = dir.write("ip.txt", manyRanges(2'000'000, 3));
    // awk must count before the directory is moved into the viewer on the next line.
    const auto expected = awkCountryCounts(file);
    const Viewer viewer(std::move(dir));
    ASSERT_NE(viewer.window(), nullptr);
    // Ties awk's count to the number of lines made, so the two readers cannot agree on a wrong
    // total.
    EXPECT_EQ(expected.at("(rows)"), 2'000'000u);
    EXPECT_EQ(viewerCountryCounts(viewer.window()->table()), expected);
}

TEST(HostileFiles, MalformedLinesAmongGoodOnesLoseNoRange)
{
    TempDir dir;
    std::string text = manyRanges(20'000, 4);
    // " #L1" matches L1 and L10 to L19, eleven labels in each round of 97. Over 20,000 lines that
    // breaks 2,275 and leaves 17,725 ranges.
    for (std::size_t at = 0; (at = text.find(" #L1", at)) != std::string::npos; at += 4)
        text[at + 1] = '!'; // breaks the " #" of every label starting with 1
    const auto file = dir.write("ip.txt", text);
    const auto expected = awkCountryCounts(file);
    const Viewer viewer(std::move(dir));
    ASSERT_NE(viewer.window(), nullptr);
    EXPECT_EQ(viewerCountryCounts(viewer.window()->table()), expected);
    // Proves that the damage took effect; with all 20,000 rows left, the test would show nothing
    // about malformed lines.
    EXPECT_LT(expected.at("(rows)"), 20'000u);
    expectEveryClickConsistent(viewer);
}

// One kind of path and the answer expected for it. prepare is a plain function pointer, so the
// lambdas given for it can capture nothing and must work from dir alone.
struct PathCase
{
    const char *name;
    // Makes ip.txt, in the program directory dir, the kind of path the case is about.
    void (*prepare)(const TempDir &dir);
    const char *error; // the error box's text after the path, or nothing for a window
    bool unprivileged = false; // started by a user that is not root
    bool missing = false; // beside the program, the box then says how to get a table
};

// The table beside the program, or the same file named on the command line.
using PathAndPlace = std::tuple<PathCase, bool>;

// Test names must be unique and hold only letters, digits and underscores. The ending separates
// the two runs of each case, such as fifo_named and fifo_beside_the_program.
std::string nameOf(const testing::TestParamInfo<PathAndPlace> &info)
{
    return std::string(std::get<0>(info.param).name)
        + (std::get<1>(info.param) ? "_named" : "_beside_the_program");
}

class KindsOfAddressFile : public testing::TestWithParam<PathAndPlace>
{
};

// The viewer's answer to the case's path: the error boxes it showed, and the rows of its window.
struct Started
{
    QStringList errors;
    std::size_t rows = 0;
    bool window = false;
};

// Copies the results out, because the viewer ends with this function. The rows are read only when
// there is a window.
Started start(TempDir &&dir, const std::filesystem::path &table)
{
    const Viewer viewer(std::move(dir), table);
    return { viewer.m_errors, viewer.window() ? viewer.window()->table().rowCount() : 0,
        viewer.window() != nullptr };
}

TEST_P(KindsOfAddressFile, OpenAWindowOrNameThePathAndTheReason)
{
    const auto &[c, named] = GetParam();
    TempDir dir;
    c.prepare(dir);
    // Worked out before dir is moved away. Both places lead to this same file, so the error text
    // is the same for both.
    const std::filesystem::path path = addressFilePath(dir.path());
    const std::filesystem::path table = named ? path : std::filesystem::path();
    QString expected;
    if (c.error)
        expected = u"The address file "_s + QString::fromStdString(path.string())
            + QString::fromUtf8(c.error);
    // The advice belongs only to a table looked for beside the program; a user who named a file
    // gets the error alone.
    if (c.missing && !named)
        expected += u"\n\nIn a build tree, bash scripts/run in the source folder makes one from "
                    "Tor's GeoIP files."_s;
    const QStringList expectedErrors = c.error ? QStringList { expected } : QStringList {};
    if (!c.unprivileged) {
        const Started started = start(std::move(dir), table);
        EXPECT_EQ(started.errors, expectedErrors);
        EXPECT_EQ(started.window, c.error == nullptr);
        EXPECT_EQ(started.rows, c.error ? 0u : 1u);
        return;
    }
    // Root can read a file whatever its permission bits say, so this case needs another user. Only
    // one bool comes back, so errors and window are compared inside the lambda.
    EXPECT_TRUE(asUnprivileged([&dir, &table, &expectedErrors] {
        const Started started = start(std::move(dir), table);
        return started.errors == expectedErrors && !started.window;
    }));
}

void linkIpTxt(const TempDir &dir, const std::filesystem::path &target)
{
    // The target comes first and the link second. The target need not exist, which is how the
    // dangling link is made.
    std::filesystem::create_symlink(target, addressFilePath(dir.path()));
}

constexpr std::string_view oneRange = "1 - 2 #3 - Peru\r\n";

INSTANTIATE_TEST_SUITE_P(Files, KindsOfAddressFile,
    testing::Combine(
        testing::Values(PathCase { "regular_file",
                            [](const TempDir &d) { d.write("ip.txt", oneRange); }, nullptr },
            PathCase { "symlink_to_a_regular_file",
                [](const TempDir &d) { linkIpTxt(d, d.write("table.txt", oneRange)); }, nullptr },
            PathCase { "dangling_symlink",
                [](const TempDir &d) { linkIpTxt(d, d.path() / "nowhere"); },
                " cannot be read: No such file or directory.", false, true },
            PathCase { "missing", [](const TempDir &) {},
                " cannot be read: No such file or directory.", false, true },
            PathCase { "directory",
                [](const TempDir &d) {
                    std::filesystem::create_directory(addressFilePath(d.path()));
                },
                " is a directory." },
            // A FIFO without a writer: reading it would wait before any window appears.
            PathCase { "fifo",
                [](const TempDir &d) {
                    if (mkfifo(addressFilePath(d.path()).c_str(), 0644) != 0)
                        throw std::runtime_error("cannot make a FIFO");
                },
                " is not a regular file." },
            // Read as a file, /dev/zero grows the viewer until it dies, and /dev/null is empty.
            PathCase { "symlink_to_an_endless_device",
                [](const TempDir &d) { linkIpTxt(d, "/dev/zero"); }, " is not a regular file." },
            PathCase { "symlink_to_the_null_device",
                [](const TempDir &d) { linkIpTxt(d, "/dev/null"); }, " is not a regular file." },
            PathCase { "unreadable",
                [](const TempDir &d) { d.writeUnreadable("ip.txt", oneRange); },
                " cannot be read: Permission denied.", true },
            // Sparse: a table of 4 GiB would take the viewer minutes and more memory than a
            // desktop has, so it is refused before a byte is read.
            PathCase { "of_4_GiB",
                [](const TempDir &d) {
                    std::filesystem::resize_file(
                        d.write("ip.txt", oneRange), std::uintmax_t(4) << 30);
                },
                " is 4 GiB or larger." }),
        testing::Bool()),
    nameOf);

TEST(HostileFiles, ErrorBoxQuotesAHostilePathSafely)
{
    TempDir dir;
    // An escape sequence that sets a terminal's title, followed by a byte that is never valid in
    // UTF-8.
    const auto program = dir.path() / "\x1B]0;owned\x07\xFF";
    std::filesystem::create_directory(program);
    QStringList errors;
    std::ostringstream warnings;
    const auto window = openViewer(
        program, [&errors](const QString &message) { errors << message; }, warnings);
    EXPECT_EQ(window, nullptr);
    // The control bytes and the invalid byte must appear as visible text such as \x1B, while the
    // ordinary part of the path stays as it is.
    EXPECT_EQ(errors,
        QStringList { u"The address file "_s + QString::fromStdString(dir.path().string())
            + u"/\\x1B]0;owned\\x07\\xFF/ip.txt cannot be read: No such file or directory.\n\n"
              "In a build tree, bash scripts/run in the source folder makes one from Tor's GeoIP "
              "files."_s });
}

TEST(HostileFiles, ByteOrderMarkIsNotPartOfTheFirstAddress)
{
    // The literal is split after the mark because "\xBF198" would be read as a single hex escape.
    const Viewer viewer("\xEF\xBB\xBF"
                        "198.51.100.0 - 198.51.100.255 #Alpha - Germany\r\n");
    ASSERT_EQ(viewer.window()->table().rowCount(), 1u);
    // With the mark kept, the line would start with the byte EF instead of a digit.
    EXPECT_EQ(viewer.window()->table().ip1(0), "198.51.100.0");
    viewer.clickCountry("Germany");
    EXPECT_EQ(viewer.results()->toPlainText(), u"198.51.100.0 - 198.51.100.255 Alpha\n"_s);
}

TEST(HostileFiles, AFloodOfMalformedLinesGivesTwentyWarningsAndATotal)
{
    std::string text = "1 - 2 #3 - Peru\r\n";
    for (int i = 0; i < 100'000; ++i)
        text.append("9 no separators \x1B[2J\r\n");
    const Viewer viewer(text);
    ASSERT_NE(viewer.window(), nullptr);
    const std::string warnings = viewer.m_warnings.str();
    // Twenty warnings and the total make 21 lines; the total names the other 99,980 of the
    // 100,000.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 21);
    EXPECT_TRUE(
        warnings.starts_with("ip.txt:2: no \" - \" after the first address; line skipped\n"));
    EXPECT_TRUE(warnings.ends_with(
        "\nip.txt: \u2026 99,980 more lines skipped; run `iptxt check` for all of them\n"));
    // The warnings must not carry a line's escape bytes to the terminal.
    EXPECT_EQ(warnings.find('\x1B'), std::string::npos);
}

} // namespace
