// iptxt lookup from the outside, against the test's own reading of the table: every holding
// row, or with --one the narrowest (of rows of one size the first), one output line per input
// line, and the messages in their place among the answers.

#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

// One type for both address families, as IPv6 needs all 128 bits. __extension__ keeps GCC and
// Clang from warning about the non-standard type under -pedantic.
__extension__ typedef unsigned __int128 Number;

const std::string table = "# nested, equal and unusable rows\r\n"
                          "10.0.0.0 - 10.0.255.255 #DE - Germany\r\n"
                          "10.0.1.0 - 10.0.1.255 #AT - Austria\r\n"
                          "10.0.1.0 - 10.0.1.255 #CH - Switzerland\r\n"
                          "10.0.1.128 - 10.0.1.128 #LI - Liechtenstein\r\n"
                          "10.0.2.0 - 10.0.1.0 #XX - Reversed\r\n"
                          "10.0.3.0 - ::1 #XX - Mixed\r\n"
                          "2001:db8:: - 2001:db8::ffff:ffff #DE - Germany\r\n"
                          "2001:db8::1:0 - 2001:db8::1:ff #EU - Europe - West\r\n"
                          "192.0.2.0 - 192.0.2.255 #Z\x1b[1mZ - Con\x1b]0;x\x07trol \xff\xfe\r\n"
                          "198.51.100.0 - 198.51.100.255 #JP - \xe6\x97\xa5\xe6\x9c\xac\r\n";

// A row as the test reads it, with plain finds and inet_pton.
struct Row
{
    std::string line;
    std::string label;
    std::string country;
    bool ipv6 = false;
    Number first = 0;
    // Both ends belong to the range: a row for a single address has last equal to first.
    Number last = 0;
};

// An address as inet_pton reads it; an IPv4-mapped one as IPv4.
struct Parsed
{
    bool ipv6 = false;
    Number value = 0;
};

std::optional<Parsed> parsed(const std::string &text)
{
    // c_str() ends at the first NUL, so without this check a word with a NUL inside would be
    // judged by the part before it.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    unsigned char bytes[16] {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return Parsed { false, Number { ntohl(*reinterpret_cast<std::uint32_t *>(bytes)) } };
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return std::nullopt;
    Number value = 0;
    for (const unsigned char byte : bytes)
        value = value << 8 | byte;
    if (value >> 32 == 0xffff)
        return Parsed { false, value & 0xffffffffu };
    return Parsed { true, value };
}

// A word as a server's log writes a client, with its port or in brackets: the address alone,
// or the word itself when it is not of that form.
std::string withoutPort(const std::string &word)
{
    static const std::regex v4WithPort(R"(([0-9.]+):([0-9]{1,5}))");
    static const std::regex v6InBrackets(R"(\[([^\]]*:[^\]]*)\](:([0-9]{1,5}))?)");
    std::smatch match;
    if (std::regex_match(word, match, v4WithPort) && std::stoul(match[2]) <= 65535) {
        unsigned char bytes[4];
        return inet_pton(AF_INET, match.str(1).c_str(), bytes) == 1 ? match.str(1) : word;
    }
    if (std::regex_match(word, match, v6InBrackets)
        && (!match[3].matched || std::stoul(match[3]) <= 65535)) {
        unsigned char bytes[16];
        return inet_pton(AF_INET6, match.str(1).c_str(), bytes) == 1 ? match.str(1) : word;
    }
    return word;
}

// Splits the text at LF and keeps the rows a lookup can use, in table order. That order matters
// later: expectedFor lists the holding rows in it and settles ties by it.
std::vector<Row> rowsOf(const std::string &text)
{
    std::vector<Row> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t dash = line.find(" - ");
        const std::size_t hash = line.find(" #", dash);
        const std::size_t dash2 = line.find(" - ", hash);
        // A failed find passes npos on as the next start, and that search fails too, so testing
        // dash2 covers all three separators. The emptiness test has to come before line[0] is
        // looked at.
        if (line.empty() || line[0] < '1' || line[0] > '9' || dash2 == std::string::npos)
            continue;
        const std::optional<Parsed> first = parsed(line.substr(0, dash));
        const std::optional<Parsed> last = parsed(line.substr(dash + 3, hash - dash - 3));
        if (!first || !last || first->ipv6 != last->ipv6 || last->value < first->value)
            continue;
        rows.push_back({ line, line.substr(hash + 2, dash2 - hash - 2), line.substr(dash2 + 3),
            first->ipv6, first->value, last->value });
    }
    return rows;
}

// One way to call lookup. The program gets options while expectedFor goes by one and code, so the
// two have to say the same thing.
struct Mode
{
    const char *name;
    std::vector<std::string> options;
    bool one = false;
    bool code = false;
};

std::string trimmed(const std::string &line)
{
    const std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    return line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
}

// What a bad word looks like on a terminal: control bytes and bytes that are not UTF-8 as \xNN.
// Good enough for the ASCII, the valid UTF-8 and the lone bytes that these tests use.
std::string escaped(const std::string &word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        // A three-byte UTF-8 character: a lead byte from E0 to EF and two bytes of the form
        // 10xxxxxx. The size test comes first so that a lead byte near the end of the word is not
        // read past.
        const bool lead3 = c >= 0xe0 && c < 0xf0 && i + 2 < word.size()
            && (static_cast<unsigned char>(word[i + 1]) & 0xc0) == 0x80
            && (static_cast<unsigned char>(word[i + 2]) & 0xc0) == 0x80;
        if (lead3) {
            out += word.substr(i, 3);
            i += 2;
        } else if (c < 0x20 || c >= 0x7f) {
            // The hex digits are upper case, so ESC comes out as \x1B, and DEL (7F) is escaped as
            // well.
            const char digits[] = "0123456789ABCDEF";
            out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The answers and messages the test expects, and both in the order they come.
struct Expected
{
    std::string out;
    std::string err;
    // What a run with 2>&1 should give. It is built alongside the other two, as their order cannot
    // be worked out from them afterwards.
    std::string both;
};

Expected expectedFor(
    const std::vector<Row> &rows, const std::vector<std::string> &lines, const Mode &mode)
{
    Expected expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string word = trimmed(lines[i]);
        std::string answer;
        if (word.empty()) {
            answer = mode.one ? "\n" : "";
        } else if (const std::optional<Parsed> address = parsed(withoutPort(word))) {
            std::vector<const Row *> holding;
            for (const Row &row : rows)
                if (row.ipv6 == address->ipv6 && row.first <= address->value
                    && address->value <= row.last)
                    holding.push_back(&row);
            if (mode.one && holding.size() > 1) {
                const Row *best = holding.front();
                for (const Row *row : holding)
                    if (row->last - row->first < best->last - best->first)
                        best = row;
                holding = { best };
            }
            for (const Row *row : holding)
                answer += word + "\t" + (mode.code ? row->label + "\t" : "") + row->country + "\t"
                    + row->line + "\n";
            if (holding.empty())
                answer = word + "\t-\n";
        } else {
            const std::string message = "iptxt: stdin:" + std::to_string(i + 1)
                + ": not an IP address: \"" + escaped(word) + "\"\n";
            answer = mode.one ? escaped(word) + "\t!\n" : "";
            expected.err += message;
            expected.both += answer + message;
            expected.out += answer;
            continue;
        }
        expected.out += answer;
        expected.both += answer;
    }
    return expected;
}

// Ends every line with LF, the last one too; a test that wants an open last line has to take it
// off.
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// Gives each test its own directory with the table in it, a cache directory setting that points
// there, and the rows as the reference reads them.
class Lookup : public testing::Test
{
protected:
    // Starts the program without a table option, so args must name the subcommand and the table
    // themselves. XDG_CACHE_HOME points into the test's directory so that the user's own cache
    // plays no part.
    ProgramRun run(const std::vector<std::string> &args, const std::string &input = {}) const
    {
        return runProgram(iptxt, args, input, dir.path(), { "XDG_CACHE_HOME=" + cache.string() });
    }
    // The command line of a lookup of this test's table, for a shell; the program run by
    // wrapper when there is one.
    std::string command(const std::vector<std::string> &args, const std::string &wrapper = {}) const
    {
        // wrapper goes in unquoted because it may be several words, so the caller quotes what
        // needs it. It stands inside timeout, next to the program, so that a measuring wrapper
        // measures lookup and not timeout.
        std::string line = "XDG_CACHE_HOME=" + shellQuoted(cache) + " timeout -s KILL 60 " + wrapper
            + " " + shellQuoted(iptxt) + " lookup -f " + shellQuoted(tablePath);
        for (const std::string &arg : args)
            line += " " + shellQuoted(arg);
        return line;
    }

    // dir has to stay the first member: members are initialised in the order they are declared,
    // and the two paths below are made from it.
    TempDir dir;
    std::filesystem::path tablePath = dir.write("table.txt", table);
    std::filesystem::path cache = dir.path() / "cache";
    std::vector<Row> rows = rowsOf(table);
};

// Takes WithParamInterface and not TestWithParam, as Lookup already brings in testing::Test and a
// second copy of that base would be ambiguous.
class LookupModes : public Lookup, public testing::WithParamInterface<Mode>
{
};

void PrintTo(const Mode &mode, std::ostream *out)
{
    *out << mode.name;
}

// Bad words, blank lines, overlaps, spaces around words, and a last line without its end.
const std::vector<std::string> crafted { "10.0.1.128", "\r", "", "  10.0.1.5\t", "bad\x1b]0;x",
    "10.0.0.1 10.0.0.2", "::ffff:10.0.1.200", "2001:db8::1:5", "2001:db8::2", "192.0.2.9",
    "198.51.100.1", "8.8.8.8", "fe80::1%eth0", "\xe6\x97\xa5\xe6\x9c\xac", "\xff\xfe", "10.0.3.1",
    "10.0.1.129",
    // Addresses as logs write clients, and words that only look so.
    "10.0.1.128:443", "10.0.1.5:0", "10.0.1.5:65535", "[2001:db8::1:5]:8080", "[2001:db8::2]",
    "[::ffff:10.0.1.200]:1", "10.0.1.5:", "10.0.1.5:65536", "10.0.1.5:443:1", "10.0.1.5:+1",
    "10.0.1.5:-1", "10.0.1.5: 1", "[10.0.1.5]", "[10.0.1.5]:80", "[2001:db8::2", "2001:db8::2]",
    "2001:db8::2]:80", "[2001:db8::2]:", "[2001:db8::2]80", "[2001:db8::2]:99999", "[2001:db8::2]]",
    "[]:80", ":443", "[fe80::1%eth0]:22", "2001:db8::1:5:443" };

TEST_P(LookupModes, CraftedLinesAnswerAsTheReference)
{
    std::vector<std::string> args = GetParam().options;
    args.insert(args.begin(), { "lookup", "-f", tablePath.string(), "-" });
    std::string input = joined(crafted);
    input.pop_back(); // the last line has no line end
    const ProgramRun result = run(args, input);
    const Expected expected = expectedFor(rows, crafted, GetParam());
    // --one marks a bad word in its line and keeps the status for what cannot be read.
    EXPECT_EQ(result.status, GetParam().one ? 0 : 1);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    if (GetParam().one) {
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), crafted.size());
    }
}

// Enough lines for several blocks and pieces on several threads, a bad word now and then.
TEST_P(LookupModes, ManyLinesKeepTheirOrderWithTheMessagesAmongThem)
{
    const std::vector<std::string> probes { "10.0.1.128", "10.0.1.7", "10.0.200.1", "10.0.3.1",
        "2001:db8::1:80", "2001:db8::9:0", "::ffff:192.0.2.1", "8.8.8.8", " 198.51.100.200\r", "",
        "\t", "10.0.1.7:80", "[2001:db8::1:80]:443" };
    std::mt19937 random(3);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 300000; ++i)
        lines.push_back(
            random() % 5000 == 0 ? "bad" + std::to_string(i) : probes[random() % probes.size()]);
    const TempDir scratch;
    const std::filesystem::path input = scratch.write("in", joined(lines));
    std::string options;
    for (const std::string &option : GetParam().options)
        options += " " + option;
    const Expected expected = expectedFor(rows, lines, GetParam());
    const ProgramRun apart = runShell(command({ "-" }) + options + " <" + shellQuoted(input));
    EXPECT_EQ(apart.status, GetParam().one ? 0 : 1);
    EXPECT_TRUE(apart.out == expected.out) << "stdout differs";
    EXPECT_EQ(apart.err, expected.err);
    const ProgramRun together
        = runShell(command({ "-" }) + options + " <" + shellQuoted(input) + " 2>&1");
    EXPECT_TRUE(together.out == expected.both) << "the order differs";
}

// The mode's name becomes part of the test's name, where googletest takes only letters, digits and
// underscores; hence one_code.
INSTANTIATE_TEST_SUITE_P(Table, LookupModes,
    testing::Values(Mode { "every", {}, false, false }, Mode { "one", { "--one" }, true, false },
        Mode { "code", { "--code" }, false, true },
        Mode { "one_code", { "--code", "--one" }, true, true }),
    [](const testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

TEST_F(Lookup, ArgumentsGiveTheSameAnswersAsLinesInTheSameOrder)
{
    // A few words and many, a bad one among them: its message comes right after the answers
    // of the words before it.
    for (const std::size_t count : { 3, 40 }) {
        std::vector<std::string> words;
        for (std::size_t i = 0; i < count; ++i)
            words.push_back(i == count / 2 ? "1.2.3" : i % 2 ? "10.0.1.128" : "2001:db8::1:1");
        std::vector<std::string> args { "--one" };
        args.insert(args.end(), words.begin(), words.end());
        const ProgramRun together = runShell(command(args) + " 2>&1");
        Expected expected = expectedFor(rows, words, { "one", {}, true, false });
        const std::string message = "not an IP address: \"1.2.3\"\n";
        EXPECT_EQ(together.out,
            expected.both.replace(expected.both.find("iptxt: stdin:"),
                std::string("iptxt: stdin:" + std::to_string(count / 2 + 1) + ": ").size(),
                "iptxt: "))
            << count;
        EXPECT_EQ(together.status, 0);
        // Without --one a bad word has no line of its own, and the status says it was there.
        const ProgramRun every = runShell(command({ "10.0.1.128", "1.2.3" }));
        EXPECT_EQ(every.status, 1);
    }
}

// The JSON fields of a row's answer, as the test expects them.
nlohmann::json answerObject(const std::string &address, const Row &row)
{
    return { { "address", address }, { "code", row.label }, { "country", row.country },
        { "line", row.line } };
}

TEST_F(Lookup, JsonLinesParseBackWithEveryByteKept)
{
    const std::string input = "10.0.1.128\n\n192.0.2.1\n8.8.8.8\nbad\xff\n198.51.100.1\n";
    const ProgramRun every = run({ "lookup", "-f", tablePath, "--json", "-" }, input);
    const ProgramRun one = run({ "lookup", "-f", tablePath, "--json", "--one", "-" }, input);
    EXPECT_EQ(every.status, 1);
    EXPECT_EQ(every.err, "iptxt: stdin:5: not an IP address: \"bad\\xFF\"\n");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, every.err);
    const auto objects = [](const std::string &text) {
        std::vector<nlohmann::json> parsedLines;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            parsedLines.push_back(nlohmann::json::parse(line));
        return parsedLines;
    };
    // The control row's name holds ESC, BEL, and two bytes that are not UTF-8.
    Row control = rows[6];
    const std::string bytes = "\\xFF\\xFE";
    control.country = "Con\x1b]0;x\x07trol " + bytes;
    control.line = control.line.substr(0, control.line.size() - 2) + bytes;
    ASSERT_EQ(rows[0].label, "DE");
    const std::vector<nlohmann::json> everyExpected { answerObject("10.0.1.128", rows[0]),
        answerObject("10.0.1.128", rows[1]), answerObject("10.0.1.128", rows[2]),
        answerObject("10.0.1.128", rows[3]), answerObject("192.0.2.1", control),
        { { "address", "8.8.8.8" }, { "country", nullptr } },
        answerObject("198.51.100.1", rows[7]) };
    EXPECT_EQ(objects(every.out), everyExpected);
    const std::vector<nlohmann::json> oneExpected { answerObject("10.0.1.128", rows[3]),
        nlohmann::json::object(), answerObject("192.0.2.1", control),
        { { "address", "8.8.8.8" }, { "country", nullptr } },
        { { "address", "bad\\xFF" }, { "error", "not an IP address" } },
        answerObject("198.51.100.1", rows[7]) };
    EXPECT_EQ(objects(one.out), oneExpected);
    // A second reader, that refuses anything but UTF-8.
    const TempDir scratch;
    const ProgramRun python
        = runShell("python3 -c 'import json, sys\n"
                   "for line in sys.stdin.buffer:\n"
                   "    print(json.loads(line.decode(\"utf-8\"))[\"country\"])' <"
            + shellQuoted(scratch.write("every", every.out)));
    EXPECT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(python.out,
        "Germany\nAustria\nSwitzerland\nLiechtenstein\n" + control.country
            + "\nNone\n\xe6\x97\xa5\xe6\x9c\xac\n");
}

TEST_F(Lookup, TableBytesAreEscapedOnATerminalOnly)
{
    const std::string raw = rows[6].line;
    const std::string answer = "192.0.2.1\t" + rows[6].label + "\t" + rows[6].country + "\t" + raw;
    // Into a file or pipe the table's bytes go unchanged, so that another program can use them.
    const ProgramRun piped = runShell(command({ "--code", "192.0.2.1" }));
    EXPECT_EQ(piped.out, answer + "\n");
    // script gives the program a terminal for its output, which ends lines in CR LF.
    const ProgramRun onTerminal
        = runShell("script -qec " + shellQuoted(command({ "--code", "192.0.2.1" })) + " /dev/null");
    // The tabs between the fields stay as they are; only the bytes inside the fields turn into
    // \xNN. The "[1m" after an escaped ESC is then ordinary text.
    EXPECT_EQ(onTerminal.out,
        "192.0.2.1\tZ\\x1B[1mZ\tCon\\x1B]0;x\\x07trol \\xFF\\xFE\t192.0.2.0 - 192.0.2.255 "
        "#Z\\x1B[1mZ - Con\\x1B]0;x\\x07trol \\xFF\\xFE\r\n");
}

TEST_F(Lookup, LongLinesAreReadThroughInLittleMemory)
{
    // 300 MB in one line: answered as a bad word whose echo is cut, in a few megabytes.
    const std::string big = "{ head -c 300000000 /dev/zero | tr '\\0' A; printf '\\n8.8.8.8\\n'; }";
    const TempDir scratch;
    const ProgramRun result = runShell(big + " | "
        + command(
            { "--one", "-" }, "/usr/bin/time -f %M -o " + shellQuoted(scratch.path() / "peak")));
    EXPECT_EQ(result.status, 0);
    const std::string cut(64, 'A');
    EXPECT_EQ(result.out, cut + "...\t!\n8.8.8.8\t-\n");
    EXPECT_EQ(
        result.err, "iptxt: stdin:1: not an IP address: \"" + cut + "...\" (300,000,000 bytes)\n");
    // time's last line; a line before it names the exit status.
    const ProgramRun peak = runShell("tail -n 1 " + shellQuoted(scratch.path() / "peak"));
    EXPECT_LT(std::stoul(peak.out), 100000u) << "KiB";
    // Spaces around an address, each run longer than a block, and a line of spaces only.
    const ProgramRun spaced = runShell("{ head -c 3000000 /dev/zero | tr '\\0' ' '; printf "
                                       "'10.0.1.128'; head -c 2500000 /dev/zero | tr '\\0' '\\t'; "
                                       "printf '\\r\\n'; head -c 1500000 /dev/zero | tr '\\0' ' '; "
                                       "printf '\\n1.2.3.4 x'; head -c 2000000 /dev/zero | tr "
                                       "'\\0' ' '; printf '\\n'; } | "
        + command({ "--one", "-" }));
    EXPECT_EQ(spaced.out, "10.0.1.128\tLiechtenstein\t" + rows[3].line + "\n\n1.2.3.4 x\t!\n");
    EXPECT_EQ(spaced.err, "iptxt: stdin:3: not an IP address: \"1.2.3.4 x\"\n");
}

struct InputCase
{
    const char *name;
    // The value "FIFO" is a marker and not shell text: the test then builds a command with a
    // reader and a writer.
    std::string redirect; // the shell's redirection of standard input
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const InputCase &c, std::ostream *out)
{
    *out << c.name;
}

class InputKinds : public Lookup, public testing::WithParamInterface<InputCase>
{
};

TEST_P(InputKinds, StandardInputOfEveryKindAnswersOrSaysWhy)
{
    // The FIFO, the file and the folder are made for every case. The cases name them by relative
    // path, which works because the command first changes into dir.
    const std::filesystem::path fifo = dir.path() / "fifo";
    ::mkfifo(fifo.c_str(), 0600);
    // The literal is in two parts because a hex escape takes every hex digit after it: written
    // together, "\xbf" would run on into the 10 of the address.
    dir.write("bom",
        "\xef\xbb\xbf"
        "10.0.1.128\n");
    std::filesystem::create_directory(dir.path() / "folder");
    const std::string line = command({ "--one", "-" });
    // The FIFO is written by a second process while lookup reads it.
    const ProgramRun result = runShell("cd " + shellQuoted(dir.path()) + " && "
        + (GetParam().redirect == "FIFO"
                ? "{ " + line + " < fifo & printf '8.8.8.8\\n' > fifo; wait $!; }"
                : line + " " + GetParam().redirect));
    // In the FIFO case this is lookup's own status, because wait $! ends the group; otherwise it
    // would be that of printf.
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, GetParam().err);
}

// An address that no row holds is still an answer with status 0, as the fifo case shows. The ">&-"
// of closed_output acts inside runShell's parentheses, so it closes the program's output and
// leaves the outer redirection alone.
INSTANTIATE_TEST_SUITE_P(Table, InputKinds,
    testing::Values(InputCase { "empty", "< /dev/null", "", "", 0 },
        InputCase { "fifo", "FIFO", "8.8.8.8\t-\n", "", 0 },
        InputCase { "directory", "< folder", "", "iptxt: stdin: Is a directory\n", 1 },
        InputCase { "closed", "<&-", "", "iptxt: stdin: Bad file descriptor\n", 1 },
        InputCase {
            "closed_output", "< bom >&-", "", "iptxt: standard output: Bad file descriptor\n", 1 },
        // One byte order mark at the start is skipped, as the table's loader does.
        InputCase { "byte_order_mark", "< bom",
            "10.0.1.128\tLiechtenstein\t10.0.1.128 - 10.0.1.128 #LI - Liechtenstein\n", "", 0 }),
    [](const testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

std::string dotted(std::uint32_t value)
{
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "."
        + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// An IPv6 address as inet_ntop writes it.
std::string colons(Number value)
{
    unsigned char bytes[16];
    for (int i = 15; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value & 0xff);
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, bytes, text, sizeof text);
}

// Deeply nested rows of both families, and identical ones, so that an address lies in
// thousands of rows.
struct DeepTable
{
    std::string text;
    std::vector<std::string> lines; // of the rows, in file order
};

DeepTable deepTable(std::uint32_t nested, std::uint32_t identical)
{
    DeepTable table;
    table.text = "# deep\r\n";
    const auto add = [&table](const std::string &first, const std::string &last) {
        const std::size_t row = table.lines.size();
        table.lines.push_back(first + " - " + last + " #N" + std::to_string(row % 7) + " - Nest "
            + std::to_string(row));
        table.text += table.lines.back() + "\r\n";
    };
    const Number six = Number { 0x20010db8 } << 96;
    for (std::uint32_t i = 0; i < nested; ++i) {
        add(dotted(0x0a000000 + i), dotted(0x0affffff - i));
        add(colons(six + i), colons(six + ((Number { 1 } << 96) - 1) - i));
    }
    for (std::uint32_t i = 0; i < identical; ++i)
        add("11.0.0.0", "11.255.255.255");
    return table;
}

TEST_F(Lookup, EveryRowAnswersAreWrittenAsTheyAreMadeInLittleMemory)
{
    // Each address lies in up to 3,000 rows: some 200 MB of answers, which are never held whole.
    const DeepTable deep = deepTable(1500, 1500);
    const std::filesystem::path deepPath = dir.write("deep.txt", deep.text);
    const std::vector<Row> deepRows = rowsOf(deep.text);
    ASSERT_EQ(deepRows.size(), deep.lines.size());
    std::mt19937 random(17);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 2200; ++i) {
        const std::uint32_t at = static_cast<std::uint32_t>(random() % 3000);
        switch (random() % 8) {
        case 0:
            lines.push_back(dotted(0x0a000000 + at));
            break;
        case 1:
            lines.push_back(colons((Number { 0x20010db8 } << 96) + (Number { at } << 40)));
            break;
        case 2:
            lines.push_back(dotted(0x0b000000 + at * 4099));
            break;
        case 3:
            lines.push_back(i % 2 ? "bad" + std::to_string(i) : "12.0.0.1");
            break;
        default:
            lines.push_back(dotted(0x0a800000 + at));
            break;
        }
    }
    const TempDir scratch;
    const std::filesystem::path input = scratch.write("in", joined(lines));
    for (const Mode &mode :
        { Mode { "every", {}, false, false }, Mode { "code", { "--code" }, false, true } }) {
        std::string options;
        for (const std::string &option : mode.options)
            options += " " + option;
        const std::filesystem::path peak = scratch.path() / ("peak-" + std::string(mode.name));
        const ProgramRun result = runShell("XDG_CACHE_HOME=" + shellQuoted(cache)
            + " timeout -s KILL 60 /usr/bin/time -f %M -o " + shellQuoted(peak) + " "
            + shellQuoted(iptxt) + " lookup -f " + shellQuoted(deepPath) + options + " - <"
            + shellQuoted(input) + " 2>&1");
        const Expected expected = expectedFor(deepRows, lines, mode);
        ASSERT_GT(expected.out.size(), 150000000u);
        EXPECT_EQ(result.status, 1) << mode.name;
        EXPECT_TRUE(result.out == expected.both)
            << mode.name << ": the answers or their order differ";
        // time's last line; a line before it names the exit status.
        const ProgramRun peakKib = runShell("tail -n 1 " + shellQuoted(peak));
        EXPECT_LT(std::stoul(peakKib.out), 100000u) << mode.name << ", KiB";
    }
}

// The one answer of an address costs the same however many rows hold it: 150,000 rows where an
// address lies in up to 50,000, and as many addresses, answered in a few seconds of processor
// time, where comparing the rows that hold each would take minutes. The answers are known
// without a scan: of nested rows the i-th holds first + i and last - i as the narrowest, and
// of identical rows the first answers.
TEST_F(Lookup, TheOneAnswerIsFoundWithoutComparingTheRowsThatHoldIt)
{
    constexpr std::uint32_t nested = 50000;
    const DeepTable deep = deepTable(nested, nested);
    const std::filesystem::path deepPath = dir.write("deep.txt", deep.text);
    std::mt19937 random(23);
    std::string input;
    std::string expected;
    std::vector<std::string> arguments;
    const Number six = Number { 0x20010db8 } << 96;
    for (std::size_t i = 0; i < 100000; ++i) {
        const std::uint32_t k = static_cast<std::uint32_t>(random() % nested);
        std::string address;
        std::size_t row = 0;
        switch (random() % 6) {
        case 0:
            address = dotted(0x0a000000 + k), row = 2 * k;
            break;
        case 1:
            address = "::ffff:" + dotted(0x0affffff - k), row = 2 * k;
            break;
        case 2:
            address = colons(six + k), row = 2 * k + 1;
            break;
        case 3:
            address = colons(six + ((Number { 1 } << 96) - 1) - k), row = 2 * k + 1;
            break;
        case 4:
            address = dotted(0x0a000000 + nested + k * 97), row = 2 * (nested - 1);
            break;
        default:
            address = dotted(0x0b000000 + k * 331), row = 2 * nested;
            break;
        }
        input += address + "\n";
        const std::string &line = deep.lines[row];
        expected += address + "\t" + line.substr(line.find(" - ", line.find(" #")) + 3) + "\t"
            + line + "\n";
        if (i < 40)
            arguments.push_back(address);
    }
    input += "10.0.0.0\n9.255.255.255\n2001:db8::\n2001:db9::\n";
    expected += "10.0.0.0\tNest 0\t" + deep.lines[0] + "\n9.255.255.255\t-\n2001:db8::\tNest 1\t"
        + deep.lines[1] + "\n2001:db9::\t-\n";
    const TempDir scratch;
    const std::filesystem::path in = scratch.write("in", input);
    // Old enough for its index to be kept: the first run makes the cache, the later ones answer
    // from it, all of standard input at once and each argument on its own.
    std::filesystem::last_write_time(
        deepPath, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string limited = "ulimit -t 20 && XDG_CACHE_HOME=" + shellQuoted(cache) + " "
        + shellQuoted(iptxt) + " lookup --one -f " + shellQuoted(deepPath);
    for (const char *run : { "indexed", "cached" }) {
        const ProgramRun result = runShell(limited + " - <" + shellQuoted(in));
        EXPECT_EQ(result.status, 0) << run << ": " << result.err;
        EXPECT_TRUE(result.out == expected) << run << ": the answers differ";
        EXPECT_TRUE(std::filesystem::exists(cache / "plexora")) << run;
    }
    std::string words;
    for (const std::string &argument : arguments)
        words += " " + shellQuoted(argument);
    const ProgramRun each = runShell(limited + words);
    EXPECT_EQ(each.status, 0) << each.err;
    std::string expectedEach;
    for (std::size_t i = 0, at = 0; i < arguments.size(); ++i, at = expected.find('\n', at) + 1)
        expectedEach += expected.substr(at, expected.find('\n', at) + 1 - at);
    EXPECT_EQ(each.out, expectedEach);
}

// Every write to /dev/full fails with ENOSPC. The address itself is found, so the status 1 can
// only come from the lost output.
TEST_F(Lookup, AFullOutputIsAFailure)
{
    const ProgramRun full = runShell(command({ "10.0.1.128" }) + " > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "iptxt: standard output: No space left on device\n");
}

// The Nth field of a line as the test splits it: words between spaces, tabs and CRs, by
// istringstream; empty when the line has fewer.
std::string fieldOf(std::string line, std::size_t field)
{
    std::replace(line.begin(), line.end(), '\t', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::istringstream words(line);
    std::string word;
    for (std::size_t i = 0; i < field; ++i)
        if (!(words >> word))
            return {};
    return word;
}

// Lines of a server's log: each field of each line is a word of its own, with --one or without.
TEST_F(Lookup, FieldNTakesTheAddressFromThatFieldOfEachLine)
{
    const std::vector<std::string> lines { "10.0.1.128 - - [10/Oct/2000:13:55:36 -0700] \"GET /\"",
        "10.0.1.5:51234 2001:db8::1:5 [2001:db8::2]:443", "-\t10.0.1.128:80\t\t198.51.100.7\r",
        "   \t ", "", "  8.8.8.8   [2001:db8::1:9]   bad\x1b", "1.2.3", "only-one",
        "10.0.3.1 10.0.0.1 10.0.1.200 2001:db8::1:1 ::ffff:10.0.1.128" };
    const std::string input = joined(lines);
    for (const std::size_t field : { 1, 2, 3, 4, 5 })
        for (const Mode &mode : { Mode { "every", {}, false, false },
                 Mode { "one_code", { "--one", "--code" }, true, true } }) {
            std::vector<std::string> fields;
            for (const std::string &line : lines)
                fields.push_back(fieldOf(line, field));
            const Expected expected = expectedFor(rows, fields, mode);
            std::vector<std::string> args { "lookup", "-f", tablePath.string(), "--field",
                std::to_string(field), "-" };
            args.insert(args.end(), mode.options.begin(), mode.options.end());
            const ProgramRun result = run(args, input);
            EXPECT_EQ(result.out, expected.out) << "field " << field << " " << mode.name;
            EXPECT_EQ(result.err, expected.err) << "field " << field << " " << mode.name;
            EXPECT_EQ(result.status, mode.one || expected.err.empty() ? 0 : 1)
                << "field " << field << " " << mode.name;
        }
    // A field is counted from 1, and only lines have fields.
    for (const char *bad : { "0", "-1", "x", "" }) {
        const ProgramRun refused = run({ "lookup", "-f", tablePath.string(), "--field", bad, "-" });
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_NE(refused.err.find("--field"), std::string::npos) << refused.err;
    }
}

TEST_F(Lookup, FieldsOfLongLinesAreReadThroughInLittleMemory)
{
    // Fields longer than the block that lines are read in, before and around the address.
    const std::string spaces = "head -c 3000000 /dev/zero | tr '\\0' ' '";
    const std::string letters = "head -c 2500000 /dev/zero | tr '\\0' A";
    const ProgramRun result = runShell("{ " + letters + "; " + spaces + "; printf '10.0.1.128:8'; "
        + spaces + "; " + letters + "; printf '\\n'; " + spaces + "; " + letters
        + "; printf ' 8.8.8.8\\n'; } | " + command({ "--one", "--field", "2", "-" }));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "10.0.1.128:8\tLiechtenstein\t" + rows[3].line + "\n8.8.8.8\t-\n");
    EXPECT_EQ(result.err, "");
    const ProgramRun first = runShell("{ " + spaces + "; " + letters
        + "; printf ' 8.8.8.8\\n'; } | " + command({ "--one", "--field", "1", "-" }));
    EXPECT_EQ(first.out, std::string(64, 'A') + "...\t!\n");
    EXPECT_EQ(first.err,
        "iptxt: stdin:1: not an IP address: \"" + std::string(64, 'A')
            + "...\" (2,500,000 bytes)\n");
    EXPECT_EQ(first.status, 0);
}

// A log that is being written is a pipe held open: each line is answered before the next one
// is written, and the end comes only when the writer closes it.
TEST_F(Lookup, LinesFromAPipeAreAnsweredAsTheyCome)
{
    const std::filesystem::path in = dir.path() / "in";
    const std::filesystem::path out = dir.path() / "out";
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    struct Case
    {
        std::string options;
        std::vector<std::string> lines; // each written once the answer before it was read
        std::vector<std::string> answers;
        int status;
    };
    const std::string li = "\tLiechtenstein\t" + rows[3].line;
    const std::string de = "\tGermany\t" + rows[4].line;
    const std::vector<Case> cases {
        { "--one --field 1", { "10.0.1.128:443 x", "- y", "[2001:db8::2]:80 z" },
            { "10.0.1.128:443" + li, "-\t!", "[2001:db8::2]:80" + de }, 0 },
        { "", { "10.0.3.1", "8.8.8.8", "[2001:db8::2]" },
            { "10.0.3.1\tGermany\t" + rows[0].line, "8.8.8.8\t-", "[2001:db8::2]" + de }, 0 },
        { "--json --one --field 2", { "a 10.0.1.128:443", "b c", "d" },
            { R"({"address":"10.0.1.128:443","code":"LI","country":"Liechtenstein","line":")"
                    + rows[3].line + "\"}",
                R"({"address":"c","error":"not an IP address"})", "{}" },
            0 },
    };
    for (const Case &c : cases) {
        // read waits for each answer while the pipe stays open; timeout ends a lookup that
        // would wait for more input first, and the test with it.
        std::string script = command({}) + " " + c.options + " - <" + shellQuoted(in) + " >"
            + shellQuoted(out) + " 2>/dev/null & pid=$!; exec 3>" + shellQuoted(in) + " 4<"
            + shellQuoted(out) + "; ";
        for (const std::string &line : c.lines)
            script += "printf '%s\\n' " + shellQuoted(line)
                + " >&3; read -r a <&4; printf '%s\\n' \"$a\"; ";
        script += "exec 3>&-; wait $pid; echo \"status $?\"; cat <&4";
        const ProgramRun run = runShell("timeout -s KILL 60 sh -c " + shellQuoted(script));
        EXPECT_EQ(run.out, joined(c.answers) + "status " + std::to_string(c.status) + "\n")
            << c.options << run.err;
    }
}

std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// nginx writes its clients into its own log, in a network namespace of the test's own that
// holds a documentation address for IPv6 (a table row cannot start with "::1"): with
// their ports, in brackets, and in the combined format whose user field is "-". Each line is
// answered by its field, and under pipefail a "-" fails no pipeline.
TEST_F(Lookup, NginxLogLinesAreAnsweredByTheirField)
{
    const std::filesystem::path loopTable = dir.write("loop.txt",
        "127.0.0.0 - 127.255.255.255 #LO - Loopland\r\n2001:db8:: - 2001:db8::ffff #L6 - Loopland "
        "Six\r\n");
    const std::string root = dir.path().string();
    const std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + root
        + "/nginx.pid;\nerror_log " + root
        + "/error.log;\nevents { worker_connections 16; }\nhttp {\n"
          "  log_format port '$remote_addr:$remote_port $remote_user \"$request\"';\n"
          "  log_format bracket '[$remote_addr]:$remote_port $remote_user \"$request\"';\n"
          "  client_body_temp_path "
        + root + "/body;\n  proxy_temp_path " + root + "/proxy;\n  fastcgi_temp_path " + root
        + "/fastcgi;\n  uwsgi_temp_path " + root + "/uwsgi;\n  scgi_temp_path " + root
        + "/scgi;\n"
          "  server { listen 127.0.0.1:8080; access_log "
        + root + "/access.log port; access_log " + root
        + "/combined.log combined; return 200; }\n"
          "  server { listen [2001:db8::1]:8080; access_log "
        + root + "/access.log bracket; access_log " + root
        + "/combined.log combined; return 200; }\n}\n";
    const std::filesystem::path conf = dir.write("nginx.conf", config);
    const std::string curl = "curl -sS -o /dev/null --noproxy '*' --retry 100 --retry-delay 0 "
                             "--retry-connrefused --retry-max-time 30 ";
    const ProgramRun served = runShell("unshare -n sh -c "
        + shellQuoted(
            "ip link set lo up && ip -6 addr add 2001:db8::1/128 dev lo nodad && { nginx -p "
            + shellQuoted(root) + " -e " + shellQuoted(root + "/error.log") + " -c "
            + shellQuoted(conf) + " & pid=$!; } && " + curl + "http://127.0.0.1:8080/a && " + curl
            + "'http://[2001:db8::1]:8080/b' && " + curl
            + "http://127.0.0.1:8080/c; s=$?; kill $pid; " + "wait $pid; exit $s"));
    ASSERT_EQ(served.status, 0) << served.err << readFile(dir.path() / "error.log");
    const std::string log = readFile(dir.path() / "access.log");
    const std::string combined = readFile(dir.path() / "combined.log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    ASSERT_EQ(std::count(combined.begin(), combined.end(), '\n'), 3) << combined;
    // The test's own reading of each line's client.
    std::string expected;
    for (const std::string &line : linesOf(log)) {
        const std::string client = line.substr(0, line.find(' '));
        expected += client
            + (client.starts_with('[')
                    ? "\tLoopland Six\t2001:db8:: - 2001:db8::ffff #L6 - Loopland Six\n"
                    : "\tLoopland\t127.0.0.0 - 127.255.255.255 #LO - Loopland\n");
    }
    const auto lookup = [&](const std::string &file, const std::string &field) {
        return runShell("bash -c "
            + shellQuoted("set -o pipefail; cat " + shellQuoted(dir.path() / file) + " | "
                + shellQuoted(iptxt) + " lookup -f " + shellQuoted(loopTable) + " --one --field "
                + field + " - | cat"));
    };
    const ProgramRun clients = lookup("access.log", "1");
    EXPECT_EQ(clients.status, 0) << clients.err;
    EXPECT_EQ(clients.out, expected);
    const ProgramRun users = lookup("combined.log", "3");
    EXPECT_EQ(users.status, 0) << users.err;
    EXPECT_EQ(users.out, "-\t!\n-\t!\n-\t!\n");
    const ProgramRun plain = lookup("combined.log", "1");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out,
        "127.0.0.1\tLoopland\t127.0.0.0 - 127.255.255.255 #LO - Loopland\n2001:db8::1\tLoopland "
        "Six\t2001:db8:: - 2001:db8::ffff #L6 - Loopland Six\n127.0.0.1\tLoopland\t127.0.0.0 - "
        "127.255.255.255 #LO - "
        "Loopland\n");
}

} // namespace
