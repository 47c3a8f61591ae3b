// The exports read by the real programs that use them: libmaxminddb and mmdblookup, Python's
// maxminddb, nginx (geoip2 module and geo), HAProxy's map_ip and DuckDB. Each answer is compared
// with the test's own reading of the table: of the usable rows that hold an address, the
// narrowest, and of equal ones the first. Servers listen on 127.0.0.1 on free ports and are
// stopped by their process id.
#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <maxminddb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks what iptxt exports by asking other programs and comparing their answers, position by
// position, with a simple in-memory model. Readers::subject() makes a table's text, writes it to
// disk, builds an Oracle from the same text and exports an mmdb file. A test then draws addresses
// with addressesFor(), turns the Oracle's rows into the strings its reader should print, and hands
// both lists to countDifferences(). Order is the link between the steps: answer i must belong to
// address i. Addresses of both families are unsigned 128-bit numbers, so arithmetic past either
// end wraps round instead of failing.
__extension__ typedef unsigned __int128 Number;

// The path of the program under test is set by the build.
const std::filesystem::path iptxt = IPTXT_BINARY;

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, not
// an error, so callers check the program that wrote it.
std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at newlines and drops one trailing carriage return. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b". The answer lists depend on that for their lengths to match.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// An address as the test reads it: inet_pton's bytes as a number.
struct Ip
{
    bool v6 = false;
    Number value = 0;
};

// Tries IPv4 first, then IPv6, and returns nothing when inet_pton takes neither. inet_pton wants
// all four decimal parts, so "20.1.2" is rejected.
std::optional<Ip> parse(const std::string &text)
{
    unsigned char bytes[16] {};
    for (const bool v6 : { false, true }) {
        if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1)
            continue;
        // The bytes come in network order, most significant first, so shifting left by eight for
        // each one gives 0x01020304 for 1.2.3.4. Ranges can then be compared as plain numbers.
        Number value = 0;
        for (int i = 0; i < (v6 ? 16 : 4); ++i)
            value = value << 8 | bytes[i];
        return Ip { v6, value };
    }
    return std::nullopt;
}

// The reverse of parse(): the number is cut into 4 or 16 bytes, highest first. For IPv4 the first
// byte is the value shifted right by 24.
std::string format(const Ip &ip)
{
    unsigned char bytes[16] {};
    const int size = ip.v6 ? 16 : 4;
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(ip.value >> (8 * (size - 1 - i)));
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(ip.v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

// One inclusive range, so a single address has first equal to last. The line number is kept
// because it settles ties between ranges of equal size.
struct Row
{
    bool v6;
    Number first;
    Number last;
    std::size_t line;
    std::string code;
    std::string name;
};

// The table's usable rows by the test's own reading of its lines, and the plain answer for any
// address: every row that holds it is looked at.
class Oracle final
{
public:
    explicit Oracle(const std::string &text)
    {
        // Lines are counted from 1 before any is skipped, so comments and unusable rows count too.
        // Only the order of the numbers matters to answer().
        std::size_t line = 0;
        for (const std::string &whole : linesOf(text)) {
            ++line;
            // A row has to start with a digit from 1 to 9; comment lines and blank lines drop out
            // here.
            if (whole.empty() || whole[0] < '1' || whole[0] > '9')
                continue;
            const std::size_t dash = whole.find(" - ");
            const std::size_t hash = whole.find(" #", dash + 3);
            const std::size_t dash2 = whole.find(" - ", hash + 2);
            if (dash == std::string::npos || hash == std::string::npos
                || dash2 == std::string::npos)
                continue;
            const std::optional<Ip> first = parse(whole.substr(0, dash));
            const std::optional<Ip> last = parse(whole.substr(dash + 3, hash - dash - 3));
            // Drops rows with an unreadable address, ends of different families, or ends in the
            // wrong order. Later code relies on last never being below first.
            if (!first || !last || first->v6 != last->v6 || first->value > last->value)
                continue;
            m_rows.push_back({ first->v6, first->value, last->value, line,
                whole.substr(hash + 2, dash2 - hash - 2), whole.substr(dash2 + 3) });
        }
        // IPv4 rows go before IPv6 ones, then by first address. answer() does its binary search
        // with the same ordering, so the two comparisons must change together.
        std::stable_sort(m_rows.begin(), m_rows.end(),
            [](const Row &a, const Row &b) { return a.v6 != b.v6 ? !a.v6 : a.first < b.first; });
        // m_reach[i] is the greatest last address among the rows of that family up to i. It
        // restarts at the first IPv6 row; otherwise a value from the other family would be mixed
        // in.
        Number reach = 0;
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (i == 0 || m_rows[i].v6 != m_rows[i - 1].v6)
                reach = 0;
            reach = std::max(reach, m_rows[i].last);
            m_reach.push_back(reach);
        }
    }

    const std::vector<Row> &rows() const { return m_rows; }

    // The row that answers for the address, as the rule says, or null.
    const Row *answer(Ip ip) const
    {
        if (ip.v6 && (ip.value >> 32) == 0xffff)
            ip = { false, ip.value & 0xffffffffu };
        // Finds the first row that starts after the address. Any row that holds the address must
        // come before that point.
        auto after = std::upper_bound(m_rows.begin(), m_rows.end(), ip,
            [](const Ip &a, const Row &r) { return a.v6 != r.v6 ? !a.v6 : a.value < r.first; });
        const Row *best = nullptr;
        // Walks back from the nearest start. With rows 10-100 and 20-30 and address 50, the reach
        // is 100 at both; 20-30 ends too early and is passed over, and 10-100 answers.
        for (std::size_t i = static_cast<std::size_t>(after - m_rows.begin()); i-- > 0;) {
            const Row &row = m_rows[i];
            // Once the reach falls below the address, no earlier row of the family can hold it, so
            // the walk may stop. Without this, an address in a gap would cost a walk over all the
            // earlier rows.
            if (row.v6 != ip.v6 || m_reach[i] < ip.value)
                break;
            if (row.last < ip.value)
                continue;
            // The size is last minus first, without adding one, because a range over all of IPv6
            // would otherwise wrap to zero and look like the narrowest.
            const Number size = row.last - row.first;
            const Number bestSize = best ? best->last - best->first : 0;
            if (!best || size < bestSize || (size == bestSize && row.line < best->line))
                best = &row;
        }
        // The pointer leads into m_rows, so it is valid as long as the Oracle is.
        return best;
    }

    // Whether any usable IPv6 row holds an address of 2002::/16.
    bool holds6to4() const
    {
        // The block runs from 2002:: to the same top 16 bits followed by 112 ones. Two inclusive
        // ranges meet when each starts no later than the other ends, so a wide row that merely
        // covers the block counts as well.
        const Number first = Number { 0x2002 } << 112;
        const Number last = first | (~Number { 0 } >> 16);
        return std::any_of(m_rows.begin(), m_rows.end(),
            [&](const Row &r) { return r.v6 && r.first <= last && r.last >= first; });
    }

private:
    std::vector<Row> m_rows;
    std::vector<Number> m_reach;
};

// Tests the shape alone, two ASCII capitals, and not a list of real codes; the made-up "XA"
// passes.
bool isIsoCode(const std::string &code)
{
    return code.size() == 2
        && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "CODE<TAB>NAME" of the row as a MaxMind DB record gives it, or "-".
std::string recordText(const Row *row)
{
    if (!row)
        return "-";
    // A code that isn't two capitals leaves the part before the tab empty. The C and Python
    // lookups give the same text for a record without iso_code.
    return (isIsoCode(row->code) ? row->code : "") + "\t" + row->name;
}

// The row a MaxMind DB answers with: ::/96 and (when the table holds none of it) 2002::/16 lead
// to the IPv4 addresses they carry, as in the published databases.
const Row *mmdbAnswer(const Oracle &oracle, const Ip &ip, bool aliased6to4)
{
    // The low 32 bits are the IPv4 address, and IPv6 rows are not looked at for this block, even
    // if one holds the address.
    if (ip.v6 && (ip.value >> 32) == 0)
        return oracle.answer({ false, ip.value });
    // In 2002:102:304:: the 32 bits after the prefix are 1.2.3.4. Shifting right by 80 brings them
    // to the bottom and the mask removes the prefix.
    if (ip.v6 && aliased6to4 && (ip.value >> 112) == 0x2002)
        return oracle.answer({ false, (ip.value >> 80) & 0xffffffffu });
    // The rest goes by the plain rule, which also deals with IPv4-mapped addresses.
    return oracle.answer(ip);
}

// Addresses to ask about: random ones of both families, near the table's rows and anywhere, and
// the edges of every row, which are all the edges of the pieces.
std::vector<Ip> addressesFor(const Oracle &oracle, std::size_t randomCount, bool everyEdge)
{
    // A fixed seed repeats the same sequence of draws, so a failure can be met again with the same
    // table.
    std::mt19937_64 random(20261223);
    std::vector<Ip> ips;
    const auto add = [&ips](bool v6, Number value) { ips.push_back({ v6, value }); };
    const std::vector<Row> &rows = oracle.rows();
    // Of every four draws, one is any IPv4 address, one is an IPv6 address in 2000::/3, and two
    // lie in or beside a row.
    for (std::size_t i = 0; i < randomCount; ++i) {
        const Number high = random();
        const Number wide = high << 64 | random();
        switch (i % 4) {
        case 0:
            add(false, wide & 0xffffffffu);
            break;
        case 1: // anywhere in 2000::/3, where the world's IPv6 addresses are
            add(true, (Number { 1 } << 125) | (wide >> 3));
            break;
        default: {
            // The table must have at least one usable row, since the remainder by its size picks
            // the row.
            const Row &row = rows[random() % rows.size()];
            // The span covers the row and one address on either side. For a row from 10 to 12 it
            // is 5, offsets run from 0 to 4, and the values from 9 to 13.
            const Number span = row.last - row.first + 3;
            // The sum above can wrap to zero for a row that covers nearly all of IPv6; a remainder
            // by zero has to be avoided then.
            const Number offset = span == 0 ? wide : wide % span;
            add(row.v6, row.first + offset - 1);
            break;
        }
        }
    }
    // Small tables get their edges whatever the caller asked for. Larger ones get them on request,
    // as four values a row would make slow readers take too long.
    if (everyEdge || rows.size() <= 20000) {
        for (const Row &row : rows) {
            const Number top = row.v6 ? ~Number { 0 } : 0xffffffffu;
            for (const Number value : { row.first - 1, row.first, row.last, row.last + 1 })
                if (value <= top)
                    add(row.v6, value);
        }
    }
    // The places where an IPv6 address stands for an IPv4 one.
    for (std::size_t i = 0; i < 64; ++i) {
        // The low 32 bits of some row's start serve as the IPv4 address, and three forms of it are
        // added: ::/96, ::ffff:0:0/96 and 2002::/16. That makes 192 more addresses before
        // duplicates go.
        const Number v4 = rows[random() % rows.size()].first & 0xffffffffu;
        add(true, v4);
        add(true, (Number { 0xffff } << 32) | v4);
        add(true, (Number { 0x2002 } << 112) | (v4 << 80) | (random() & 0xffff));
    }
    // Values past a family's end wrapped round above; they are still addresses of it.
    for (Ip &ip : ips)
        if (!ip.v6)
            ip.value &= 0xffffffffu;
    // Touching rows share their edges; each address is asked once, in a shuffled order.
    std::sort(ips.begin(), ips.end(),
        [](const Ip &a, const Ip &b) { return a.v6 != b.v6 ? !a.v6 : a.value < b.value; });
    // std::unique removes equal neighbours only, hence the sort just before it.
    ips.erase(std::unique(ips.begin(), ips.end(),
                  [](const Ip &a, const Ip &b) { return a.v6 == b.v6 && a.value == b.value; }),
        ips.end());
    std::shuffle(ips.begin(), ips.end(), random);
    return ips;
}

// A table of nested, chained, overlapping and duplicate rows of both families, with unusable
// rows among them, from a fixed seed.
std::string nestedTable()
{
    const std::vector<std::pair<std::string, std::string>> countries { { "DE", "Germany" },
        { "AT", "Austria" }, { "FR", "France" }, { "JP", "Japan" }, { "US", "United States" },
        { "IT", "Italy" }, { "NL", "Netherlands" }, { "CH", "Switzerland" } };
    std::mt19937_64 random(7);
    std::string text = "# A table of nested and overlapping rows\n";
    // The country is drawn anew for each row, so two rows with the same range can carry different
    // names, and a wrong tie-break can show.
    const auto row = [&](const Ip &first, const Ip &last) {
        const auto &[code, name] = countries[random() % countries.size()];
        text += format(first) + " - " + format(last) + " #" + code + " - " + name + "\n";
    };
    row({ false, 0x01000000 }, { false, 0xffffffffu });
    row({ true, Number { 0x2 } << 124 }, { true, (Number { 0x4 } << 124) - 1 });
    for (const bool v6 : { false, true }) {
        // One step is a single address in IPv4 and 2^96 addresses, a /32, in IPv6, so the same
        // loops build both families.
        const unsigned shift = v6 ? 96 : 0;
        const Number base = v6 ? Number { 0x2a00 } << 112 : Number { 20 } << 24;
        for (int chain = 0; chain < 150; ++chain) {
            Number first = base + (Number { random() % (1u << 24) } << (shift + 4));
            Number last = first + (Number { random() % (1u << 16) + 4096 } << shift);
            // Each row lies inside the one before, up to eight deep. The range starts 4096 to
            // 69631 steps wide and loses up to 1022 a turn, so a narrow one could be used up after
            // five turns; the check ends the chain before its ends cross.
            for (int depth = 0; depth < 8 && first < last; ++depth) {
                row({ v6, first }, { v6, last });
                first += (Number { random() % 512 } << shift);
                last -= (Number { random() % 512 } << shift);
            }
        }
        for (int i = 0; i < 600; ++i) {
            const Number first = base + (Number { random() % (1u << 28) } << shift);
            // The last few addresses added, 0 to 6, give ends that aren't on a block boundary,
            // which an export in prefixes has to split into small pieces. A width of zero, a
            // single address, is possible.
            const Number last = first + (Number { random() % (1u << 14) } << shift) + random() % 7;
            row({ v6, first }, { v6, last });
            if (i % 6 == 0)
                row({ v6, first }, { v6, last }); // the same range again: the first one answers
            if (i % 5 == 0) // a chain: the next row starts where this one ends
                row({ v6, last }, { v6, last + (Number { random() % 300 } << shift) });
        }
    }
    // Rows the Oracle must drop: ends in the wrong order, ends of two families, and an address
    // with three parts. All start with a digit and have their separators, so they get as far as
    // the address checks.
    text += "20.1.2.3 - 20.1.2.1 #DE - Germany\n"
            "20.1.2.3 - 2a00::1 #DE - Germany\n"
            "20.1.2 - 20.1.3.0 #DE - Germany\n";
    return text;
}

// Names that each format must quote or escape by its own rules, on rows of both families.
std::string oddNamesTable()
{
    // The names hold characters with a meaning in CSV, nginx or HAProxy files, and one holds the
    // table's own " - " separator. The codes are two capitals, so they also reach the iso_code
    // field.
    const std::vector<std::pair<std::string, std::string>> countries { { "XA", "Côte d'Ivoire" },
        { "XB", "A \"quoted\" \\ name" }, { "XC", "semi;colon {brace}" },
        { "XD", "#hash $dollar %percent" }, { "XE", "Korea, Republic of" }, { "XF", "日本" },
        { "XG", "comma,and\"quote" }, { "XH", "Bosnia - Herzegovina" } };
    std::mt19937_64 random(11);
    std::string text = "# Names with quotes, commas, braces and other scripts\n";
    for (const bool v6 : { false, true }) {
        const unsigned shift = v6 ? 100 : 8;
        const Number base = v6 ? Number { 0x2400 } << 112 : Number { 30 } << 24;
        for (int i = 0; i < 200; ++i) {
            // Starts are 256 addresses apart in IPv4 and rows are up to 65529 addresses long, so
            // rows can overlap here too, with ends off the block boundaries.
            const Number first = base + (Number { random() % (1u << 16) } << shift);
            const Number last = first + (Number { random() % 4096 } << (shift - 4)) + random() % 9;
            const auto &[code, name] = countries[random() % countries.size()];
            text += format({ v6, first }) + " - " + format({ v6, last }) + " #" + code + " - "
                + name + "\n";
        }
    }
    return text;
}

// Builds the table by importing the country files installed with Tor, so those must be on the
// machine. The check is an EXPECT because an ASSERT can't be used in a function that returns a
// value.
std::string realTable(const TempDir &dir)
{
    const std::filesystem::path path = dir.path() / "real.txt";
    const ProgramRun made = runProgram(
        iptxt, { "import", "-o", path.string(), "/usr/share/tor/geoip", "/usr/share/tor/geoip6" });
    EXPECT_EQ(made.status, 0) << made.err;
    return readFile(path);
}

// A table, its oracle, and its mmdb export, made once for all the tests.
struct Subject
{
    std::string name;
    std::filesystem::path table;
    std::filesystem::path mmdb;
    // Held by pointer so that the Oracle stays at one address when the Subject is moved into the
    // map.
    std::unique_ptr<Oracle> oracle;
};

// The parameter names the table. The directory and the subjects are static, so tests in one
// process share them rather than import and export again.
class Readers : public testing::TestWithParam<const char *>
{
protected:
    static void SetUpTestSuite()
    {
        // Plain pointers are filled here and deleted in TearDownTestSuite(), so nothing is created
        // before the suite starts or left to static destruction.
        dir = new TempDir;
        subjects = new std::map<std::string, Subject>;
    }
    static void TearDownTestSuite()
    {
        delete subjects;
        delete dir;
    }
    // Each table is made when a test first asks for it: a test process runs one of them.
    const Subject &subject() const
    {
        const std::string name = GetParam();
        if (const auto made = subjects->find(name); made != subjects->end())
            return made->second;
        // Any parameter other than "real" and "nested" gets the table of odd names.
        const std::string text = name == "real" ? realTable(*dir)
            : name == "nested"                  ? nestedTable()
                                                : oddNamesTable();
        // The file and the Oracle come from the same string, so a difference can't be due to the
        // two having read different tables.
        Subject subject { name, dir->write(name + ".txt", text), dir->path() / (name + ".mmdb"),
            std::make_unique<Oracle>(text) };
        const ProgramRun exported = runProgram(iptxt,
            { "export", "-f", subject.table.string(), "--format", "mmdb", "-o",
                subject.mmdb.string() });
        EXPECT_EQ(exported.status, 0) << exported.err;
        // References to std::map elements stay valid when others are added, so a test may keep the
        // returned reference.
        return subjects->emplace(name, std::move(subject)).first->second;
    }
    std::filesystem::path exportTo(const std::string &file, const std::vector<std::string> &options)
    {
        // The file name starts with the parameter, as in "nested.geo.conf", so exports of
        // different tables don't collide in the shared directory. Calling subject() below makes
        // the table first if need be.
        const std::filesystem::path path = dir->path() / (std::string(GetParam()) + "." + file);
        std::vector<std::string> args { "export", "-f", subject().table.string(), "-o",
            path.string(), "--force" };
        args.insert(args.end(), options.begin(), options.end());
        const ProgramRun exported = runProgram(iptxt, args);
        EXPECT_EQ(exported.status, 0) << exported.err;
        return path;
    }

    static TempDir *dir;
    static std::map<std::string, Subject> *subjects;
};

TempDir *Readers::dir = nullptr;
std::map<std::string, Subject> *Readers::subjects = nullptr;

// How many answers differ; the first few are shown.
std::size_t countDifferences(const std::vector<Ip> &ips, const std::vector<std::string> &got,
    const std::vector<std::string> &expected)
{
    // A wrong count fails by itself, and the common part is still compared. One missing line
    // shifts all that follow, so with a wrong count the differences shown may be mere shifts.
    EXPECT_EQ(got.size(), expected.size());
    std::size_t differences = 0;
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
        if (got[i] == expected[i])
            continue;
        // Reports the first five and goes on counting, so a wholesale failure doesn't flood the
        // log.
        if (++differences <= 5)
            ADD_FAILURE() << format(ips[i]) << ": got \"" << got[i] << "\", expected \""
                          << expected[i] << "\"";
    }
    return differences;
}

// Asks with a socket address, so no text parsing by the library is involved. Both structures are
// filled, and the one for the address's family is passed.
std::string libmaxminddbAnswer(MMDB_s &db, const Ip &ip)
{
    sockaddr_in6 v6 {};
    sockaddr_in v4 {};
    v6.sin6_family = AF_INET6;
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(ip.value));
    for (int i = 0; i < 16; ++i)
        v6.sin6_addr.s6_addr[i] = static_cast<unsigned char>(ip.value >> (8 * (15 - i)));
    int status = 0;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db,
        ip.v6 ? reinterpret_cast<const sockaddr *>(&v6) : reinterpret_cast<const sockaddr *>(&v4),
        &status);
    // "error" can't equal an expected answer, which is "-" or contains a tab, so a failed lookup
    // shows as a difference.
    if (status != MMDB_SUCCESS)
        return "error";
    if (!result.found_entry)
        return "-";
    std::string parts[2];
    // MMDB_aget_value reads a path up to its null pointer, so each path must end in one; the
    // shorter path is padded with a second.
    const char *const paths[2][4]
        = { { "country", "iso_code", nullptr, nullptr }, { "country", "names", "en", nullptr } };
    for (int i = 0; i < 2; ++i) {
        MMDB_entry_data_s data {};
        // A missing field leaves its part empty, as recordText() expects. The library's strings
        // have no terminating zero, so the length must be given.
        if (MMDB_aget_value(&result.entry, &data, paths[i]) == MMDB_SUCCESS && data.has_data)
            parts[i] = std::string(data.utf8_string, data.data_size);
    }
    return parts[0] + "\t" + parts[1];
}

std::vector<std::string> mmdbExpected(const Oracle &oracle, const std::vector<Ip> &ips)
{
    // Worked out once for the whole list, because holds6to4() may look at all the rows.
    const bool aliased = !oracle.holds6to4();
    std::vector<std::string> expected;
    for (const Ip &ip : ips)
        expected.push_back(recordText(mmdbAnswer(oracle, ip, aliased)));
    return expected;
}

TEST_P(Readers, LibmaxminddbAnswersAsTheRuleAtRandomAndAtEveryEdge)
{
    const Subject &s = subject();
    // The edges are asked for here even on the real table, since lookups inside this process are
    // cheap.
    const std::vector<Ip> ips = addressesFor(*s.oracle, 100000, true);
    MMDB_s db {};
    ASSERT_EQ(MMDB_open(s.mmdb.c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);
    std::vector<std::string> got;
    for (const Ip &ip : ips)
        got.push_back(libmaxminddbAnswer(db, ip));
    MMDB_close(&db);
    EXPECT_EQ(countDifferences(ips, got, mmdbExpected(*s.oracle, ips)), 0U);
}

// "CODE<TAB>NAME" of each address as Python's maxminddb reads it from the file, or "-".
std::vector<std::string> pythonAnswers(
    const TempDir &dir, const std::filesystem::path &mmdb, const std::vector<Ip> &ips)
{
    std::string list;
    for (const Ip &ip : ips)
        list += format(ip) + "\n";
    const std::filesystem::path addresses
        = dir.write(mmdb.filename().string() + ".addresses", list);
    const std::filesystem::path script = dir.write("lookup.py",
        "import sys, maxminddb\n"
        "reader = maxminddb.open_database(sys.argv[1], maxminddb.MODE_MMAP)\n"
        "out = []\n"
        "for line in open(sys.argv[2]):\n"
        "    record = reader.get(line.strip())\n"
        "    if record is None:\n"
        "        out.append('-')\n"
        "    else:\n"
        "        country = record['country']\n"
        "        out.append(country.get('iso_code', '') + '\\t' + country['names']['en'])\n"
        "sys.stdout.write('\\n'.join(out) + '\\n')\n");
    const ProgramRun python = runShell("/usr/bin/python3 " + shellQuoted(script.string()) + " "
        + shellQuoted(mmdb.string()) + " " + shellQuoted(addresses.string()));
    EXPECT_EQ(python.status, 0) << python.err;
    return linesOf(python.out);
}

// Python's own reader of the format, not the C library: 100,000 random addresses, and on the
// nested table every edge too (on the real one, a million edges would take it minutes).
TEST_P(Readers, PythonMaxminddbAnswersAsTheRule)
{
    const Subject &s = subject();
    const std::vector<Ip> ips = addressesFor(*s.oracle, 100000, false);
    EXPECT_EQ(
        countDifferences(ips, pythonAnswers(*dir, s.mmdb, ips), mmdbExpected(*s.oracle, ips)), 0U);
}

TEST_P(Readers, MmdblookupAnswersAsTheRule)
{
    const Subject &s = subject();
    std::vector<Ip> ips = addressesFor(*s.oracle, 200, false);
    // Each address starts its own mmdblookup, so the list is held to 300. A shorter list would be
    // filled up with 0.0.0.0.
    ips.resize(300);
    const bool aliased = !s.oracle->holds6to4();
    std::string script;
    std::vector<std::string> expected;
    for (const Ip &ip : ips) {
        const Row *row = mmdbAnswer(*s.oracle, ip, aliased);
        expected.push_back(row ? row->name : "-");
        // sed takes the name out of the printed string, and its greedy match keeps quotes that are
        // inside the name. When nothing is printed, "grep ." fails and echo writes "-", so there
        // is one line for each address and the positions hold.
        script += "mmdblookup --file " + shellQuoted(s.mmdb.string()) + " --ip " + format(ip)
            + " country names en 2>/dev/null | sed -n 's/^ *\"\\(.*\\)\" <utf8_string>$/\\1/p' | "
              "grep . || echo -\n";
    }
    const ProgramRun run = runShell(script);
    EXPECT_EQ(countDifferences(ips, linesOf(run.out), expected), 0U) << run.err;
}

TEST_P(Readers, ImportingTheMmdbGivesBackTheSamePieces)
{
    const Subject &s = subject();
    const std::filesystem::path back = dir->path() / (s.name + ".back.txt");
    const ProgramRun imported
        = runProgram(iptxt, { "import", "-o", back.string(), "--force", s.mmdb.string() });
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The import may arrange its rows differently from the first table, so both tables are
    // exported as ranges and those texts are compared.
    const ProgramRun before
        = runProgram(iptxt, { "export", "-f", s.table.string(), "--format", "ranges" });
    const ProgramRun after
        = runProgram(iptxt, { "export", "-f", back.string(), "--format", "ranges" });
    ASSERT_EQ(before.status, 0) << before.err;
    // Two empty outputs would be equal, so a minimum size is required as well.
    EXPECT_GT(before.out.size(), 1000U);
    // EXPECT_TRUE is used in place of EXPECT_EQ so that a failure doesn't print both texts in
    // full.
    EXPECT_TRUE(before.out == after.out) << "the pieces differ after the round trip";
}

// A random table of nested and overlapping rows whose labels are of every kind a table may
// hold: ISO codes, codes in lower case, unknown marks, words, an empty label, letters outside
// ASCII; one label may stand with several names, and one name with several labels.
std::string labelledTable(std::uint64_t seed)
{
    const std::vector<std::pair<std::string, std::string>> countries { { "DE", "Germany" },
        { "DE", "Deutschland" }, { "de", "Germany" }, { "Alpha", "Germany" },
        { "Alpha", "Austria" }, { "EU", "European Union" }, { "A1", "Anonymous Proxy" },
        { "ZZ", "Unknown" }, { "zz", "Nowhere" }, { "--", "Unknown" }, { "", "No label" },
        { "-", "Dash" }, { "??", "Unknown" }, { "Côte", "Côte d'Ivoire" },
        { "two words", "Bosnia - Herzegovina" }, { "a#b", "Hash #sign" }, { "XYZ", "" } };
    std::mt19937_64 random(seed);
    std::string text = "# Labels of every kind\n";
    const auto row = [&](const Ip &first, const Ip &last) {
        const auto &[label, name] = countries[random() % countries.size()];
        text += format(first) + " - " + format(last) + " #" + label + " - " + name + "\n";
    };
    for (const bool v6 : { false, true }) {
        const unsigned shift = v6 ? 100 : 4;
        const Number base = v6 ? Number { 0x2400 } << 112 : Number { 40 } << 24;
        row({ v6, base }, { v6, base + (Number { 1 } << (shift + 18)) });
        for (int i = 0; i < 300; ++i) {
            const Number first = base + (Number { random() % (1u << 18) } << shift);
            const Number last = first + (Number { random() % 4096 } << (shift - 2)) + random() % 5;
            row({ v6, first }, { v6, last });
            if (i % 7 == 0) // a row inside it
                row({ v6, first + (last - first) / 3 }, { v6, first + (last - first) / 2 });
            if (i % 9 == 0)
                row({ v6, first }, { v6, last }); // the same range again: the first one answers
        }
    }
    return text;
}

bool isUnknownLabel(const std::string &label)
{
    for (const char *mark : { "", "-", "--", "??", "ZZ", "zz", "Zz", "zZ" })
        if (label == mark)
            return true;
    return false;
}

// "LABEL<TAB>NAME" of the row, or "-".
std::string labelText(const Row *row)
{
    return row ? row->code + "\t" + row->name : "-";
}

// An export keeps every row's label and name, which the readers still read as before, and which
// an import gives back: the table that comes back answers every address as the first one did,
// by the test's own reading of both, and has the same one-answer pieces. Without --keep-unknown,
// only the addresses of unknown labels lose their answer.
TEST(RoundTrip, ImportingAnMmdbGivesBackEveryLabelAndName)
{
    TempDir dir;
    for (const std::uint64_t seed : { 1, 2, 3, 4 }) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string text = labelledTable(seed);
        const std::string name = "labels" + std::to_string(seed);
        const std::filesystem::path table = dir.write(name + ".txt", text);
        const std::filesystem::path mmdb = dir.path() / (name + ".mmdb");
        const ProgramRun exported = runProgram(
            iptxt, { "export", "-f", table.string(), "--format", "mmdb", "-o", mmdb.string() });
        ASSERT_EQ(exported.status, 0) << exported.err;
        const Oracle oracle(text);
        const std::vector<Ip> ips = addressesFor(oracle, 4000, true);

        // The readers see the country as before, and libmaxminddb finds the label beside it.
        MMDB_s db {};
        ASSERT_EQ(MMDB_open(mmdb.c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);
        std::vector<std::string> got, labels, expectedLabels;
        const bool aliased = !oracle.holds6to4();
        for (const Ip &ip : ips) {
            got.push_back(libmaxminddbAnswer(db, ip));
            const Row *row = mmdbAnswer(oracle, ip, aliased);
            expectedLabels.push_back(row ? row->code : "-");
            const sockaddr_storage address = [&] {
                sockaddr_storage storage {};
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
                v6->sin6_family = AF_INET6;
                const Number value = ip.v6 ? ip.value : (Number { 0xffff } << 32) | ip.value;
                for (int i = 0; i < 16; ++i)
                    v6->sin6_addr.s6_addr[i] = static_cast<unsigned char>(value >> (8 * (15 - i)));
                return storage;
            }();
            int status = 0;
            MMDB_lookup_result_s result
                = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr *>(&address), &status);
            MMDB_entry_data_s data {};
            labels.push_back(!result.found_entry ? "-"
                    : MMDB_get_value(&result.entry, &data, "iptxt", "label", nullptr)
                            == MMDB_SUCCESS
                        && data.has_data
                    ? std::string(data.utf8_string, data.data_size)
                    : "(none)");
        }
        MMDB_close(&db);
        EXPECT_EQ(countDifferences(ips, got, mmdbExpected(oracle, ips)), 0U) << "libmaxminddb";
        EXPECT_EQ(countDifferences(ips, labels, expectedLabels), 0U) << "iptxt label";
        EXPECT_EQ(
            countDifferences(ips, pythonAnswers(dir, mmdb, ips), mmdbExpected(oracle, ips)), 0U)
            << "Python";
        // mmdblookup shows the record of an address that a row holds, label and all.
        const auto held = std::find_if(ips.begin(), ips.end(), [&](const Ip &ip) {
            const Row *row = mmdbAnswer(oracle, ip, aliased);
            return row && !row->code.empty() && !row->name.empty();
        });
        ASSERT_NE(held, ips.end());
        const Row *heldRow = mmdbAnswer(oracle, *held, aliased);
        for (const auto &[path, value] : { std::pair { "country names en", heldRow->name },
                 std::pair { "iptxt label", heldRow->code } }) {
            const ProgramRun looked = runShell("mmdblookup --file " + shellQuoted(mmdb.string())
                + " --ip " + format(*held) + " " + path);
            EXPECT_EQ(looked.status, 0) << looked.err;
            EXPECT_NE(looked.out.find("\"" + value + "\" <utf8_string>"), std::string::npos)
                << looked.out;
        }

        for (const bool keepUnknown : { true, false }) {
            SCOPED_TRACE(keepUnknown ? "--keep-unknown" : "unknown labels left out");
            const std::filesystem::path back = dir.path() / (name + ".back.txt");
            std::vector<std::string> args { "import", "-o", back.string(), "--force",
                mmdb.string() };
            if (keepUnknown)
                args.push_back("--keep-unknown");
            const ProgramRun imported = runProgram(iptxt, args);
            ASSERT_EQ(imported.status, 0) << imported.err;
            const Oracle again(readFile(back));
            std::vector<std::string> before, after;
            for (const Ip &ip : ips) {
                const Row *row = oracle.answer(ip);
                before.push_back(
                    row && (keepUnknown || !isUnknownLabel(row->code)) ? labelText(row) : "-");
                after.push_back(labelText(again.answer(ip)));
            }
            EXPECT_EQ(countDifferences(ips, after, before), 0U);
            if (keepUnknown) {
                const ProgramRun first
                    = runProgram(iptxt, { "export", "-f", table.string(), "--format", "ranges" });
                const ProgramRun second
                    = runProgram(iptxt, { "export", "-f", back.string(), "--format", "ranges" });
                ASSERT_EQ(first.status, 0) << first.err;
                EXPECT_GT(first.out.size(), 1000U);
                EXPECT_TRUE(first.out == second.out) << "the pieces differ after the round trip";
            }
        }
    }
}

// A server in the foreground, stopped by its process id when the test ends. It is ready once it
// accepts on every port; nginx reading the real table's geo file on a loaded machine can take
// many seconds.
class Server final
{
public:
    Server(std::vector<std::string> args, const std::vector<int> &ports)
    {
        m_pid = fork();
        // The child becomes the server. execvp wants writable, null-terminated argument pointers,
        // which is why args is taken by value and ends with a null pointer here.
        if (m_pid == 0) {
            std::vector<char *> argv;
            for (std::string &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only if execvp failed. _exit leaves without running the parent's exit
            // handlers or flushing the output buffers copied by fork.
            _exit(127);
        }
        // The steady clock isn't moved by changes to the system time. If the two minutes run out,
        // ready() stays false and the destructor still stops the process.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::all_of(ports.begin(), ports.end(), accepts)) {
                m_ready = true;
                return;
            }
            int status = 0;
            // The server has already ended, for instance over a bad configuration, so there is no
            // point in waiting longer. waitpid has collected it, and the id is cleared so that the
            // destructor doesn't signal another process that got the same number.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Server()
    {
        if (m_pid <= 0)
            return;
        // Waiting after the signal collects the process, so none is left behind and its ports are
        // released before the test goes on.
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Asks the server for each address with one curl run, one answer a line.
std::vector<std::string> askEach(int port, const std::vector<Ip> &ips, const TempDir &dir)
{
    std::string config;
    for (const Ip &ip : ips)
        config
            += "url = \"http://127.0.0.1:" + std::to_string(port) + "/?ip=" + format(ip) + "\"\n";
    // The port in the name keeps the three nginx lists apart in one directory.
    const std::filesystem::path file = dir.write("curl" + std::to_string(port), config);
    // A proxy set in the environment would take these requests away from the local server, so it
    // is switched off for all hosts.
    const ProgramRun run
        = runShell("curl -sS --noproxy '*' --config " + shellQuoted(file.string()));
    EXPECT_EQ(run.status, 0) << run.err;
    return linesOf(run.out);
}

std::vector<Ip> serverSample(const Oracle &oracle)
{
    std::vector<Ip> ips = addressesFor(oracle, 1500, false);
    std::mt19937_64 random(99);
    std::shuffle(ips.begin(), ips.end(), random);
    ips.resize(3000);
    return ips;
}

TEST_P(Readers, NginxGeoip2AndGeoAnswerAsTheRule)
{
    const Subject &s = subject();
    // The same ranges are exported twice, with codes and with names, so both kinds of value go
    // through nginx's own parser.
    const std::filesystem::path geo = exportTo("geo.conf", { "--format", "nginx" });
    const std::filesystem::path names
        = exportTo("names.conf", { "--format", "nginx", "--value", "name" });
    // Declared before the server, so it is destroyed after it: nginx has stopped by the time its
    // directory object goes.
    const TempDir work;
    const int mmdbPort = freePort();
    const int geoPort = freePort();
    const int namePort = freePort();
    const std::string root = work.path().string();
    std::filesystem::create_directories(work.path() / "logs");
    // With daemon and master process off, nginx is the single process that Server started, so its
    // id is the right one to signal. The log, pid and temporary paths all lie in the work
    // directory. Each of the three servers returns one variable and a newline, looked up from the
    // ip argument of the request, with "-" as the default.
    const std::string config = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                               "pid "
        + root + "/nginx.pid;\nerror_log " + root
        + "/error.log;\n"
          "load_module /usr/lib/nginx/modules/ngx_http_geoip2_module.so;\n"
          "events { worker_connections 64; }\n"
          "http {\n  access_log off;\n"
          "  client_body_temp_path "
        + root + "/body;\n  proxy_temp_path " + root + "/proxy;\n  fastcgi_temp_path " + root
        + "/fastcgi;\n  uwsgi_temp_path " + root + "/uwsgi;\n  scgi_temp_path " + root
        + "/scgi;\n"
          "  geoip2 "
        + s.mmdb.string()
        + " { $mmdb_code default=- source=$arg_ip country iso_code; }\n"
          "  geo $arg_ip $geo_code { default -; include "
        + geo.string() + "; }\n  geo $arg_ip $geo_name { default -; include " + names.string()
        + "; }\n"
          "  server { listen 127.0.0.1:"
        + std::to_string(mmdbPort)
        + "; location / { default_type text/plain; return 200 \"$mmdb_code\\n\"; } }\n"
          "  server { listen 127.0.0.1:"
        + std::to_string(geoPort)
        + "; location / { default_type text/plain; return 200 \"$geo_code\\n\"; } }\n"
          "  server { listen 127.0.0.1:"
        + std::to_string(namePort)
        + "; location / { default_type text/plain; return 200 \"$geo_name\\n\"; } }\n"
          "}\n";
    const std::filesystem::path conf = work.write("nginx.conf", config);
    const Server nginx({ "nginx", "-p", root, "-e", root + "/error.log", "-c", conf.string() },
        { mmdbPort, geoPort, namePort });
    ASSERT_TRUE(nginx.ready()) << readFile(work.path() / "error.log");

    const std::vector<Ip> ips = serverSample(*s.oracle);
    const bool aliased = !s.oracle->holds6to4();
    std::vector<std::string> mmdbExpected;
    std::vector<std::string> geoExpected;
    std::vector<std::string> nameExpected;
    for (const Ip &ip : ips) {
        const Row *mmdbRow = mmdbAnswer(*s.oracle, ip, aliased);
        // The configuration asks for iso_code alone, which a record lacks when its code isn't two
        // capitals; nginx then gives the default.
        mmdbExpected.push_back(mmdbRow && isIsoCode(mmdbRow->code) ? mmdbRow->code : "-");
        // The geo blocks have no ::/96 or 2002::/16 links to IPv4, so they are held to the plain
        // rule and not to mmdbAnswer().
        const Row *row = s.oracle->answer(ip);
        geoExpected.push_back(row ? row->code : "-");
        nameExpected.push_back(row ? row->name : "-");
    }
    EXPECT_EQ(countDifferences(ips, askEach(mmdbPort, ips, work), mmdbExpected), 0U) << "geoip2";
    EXPECT_EQ(countDifferences(ips, askEach(geoPort, ips, work), geoExpected), 0U) << "geo";
    EXPECT_EQ(countDifferences(ips, askEach(namePort, ips, work), nameExpected), 0U) << "names";
}

TEST_P(Readers, HaproxyMapIpAnswersAsTheRule)
{
    const Subject &s = subject();
    const std::filesystem::path map = exportTo("map", { "--format", "haproxy", "--value", "name" });
    const TempDir work;
    const int port = freePort();
    // The second argument of map_ip is its default, so an address without a match gives "-". The
    // -db option below keeps HAProxy in the foreground for Server.
    const std::string config = "global\n  maxconn 64\n"
                               "defaults\n  mode http\n  timeout connect 2s\n  timeout client 5s\n"
                               "  timeout server 5s\n"
                               "frontend lookup\n  bind 127.0.0.1:"
        + std::to_string(port)
        + "\n  http-request return status 200 content-type text/plain lf-string "
          "\"%[url_param(ip),map_ip("
        + map.string() + ",-)]\\n\"\n";
    const std::filesystem::path conf = work.write("haproxy.cfg", config);
    const Server haproxy({ "haproxy", "-db", "-f", conf.string() }, { port });
    ASSERT_TRUE(haproxy.ready());
    const std::vector<Ip> ips = serverSample(*s.oracle);
    std::vector<std::string> expected;
    for (const Ip &ip : ips) {
        // HAProxy's own rule: an IPv6 address that no IPv6 row holds, and that carries an IPv4
        // one (::a.b.c.d, 2002:aabb:ccdd::), is matched as that IPv4 address.
        const Row *row = s.oracle->answer(ip);
        // The order differs from mmdbAnswer(): there the carried IPv4 address goes before any IPv6
        // row, here it is tried after them.
        if (!row && ip.v6 && (ip.value >> 32) == 0)
            row = s.oracle->answer({ false, ip.value });
        if (!row && ip.v6 && (ip.value >> 112) == 0x2002)
            row = s.oracle->answer({ false, (ip.value >> 80) & 0xffffffffu });
        expected.push_back(row ? row->name : "-");
    }
    EXPECT_EQ(countDifferences(ips, askEach(port, ips, work), expected), 0U);
}

// Standard streams don't print 128-bit integers, so digits are taken from the low end and put in
// front: 256 gives 6, then 56, then 256. The loop runs at least once, so zero gives "0".
std::string decimal(Number value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// The SQL run by DuckDB's Node.js client in an in-memory database.
ProgramRun runDuckdb(const TempDir &work, const std::string &sql)
{
    const std::filesystem::path script = work.write("duckdb.js",
        "const { DuckDBInstance } = require(" + std::string("'") + DUCKDB_NODE_API
            + "');\n"
              "(async () => {\n"
              "  const db = await DuckDBInstance.create(':memory:');\n"
              "  const connection = await db.connect();\n"
              "  await connection.run(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
              "})().catch((error) => { console.error(error); process.exit(1); });\n");
    const std::filesystem::path query = work.write("query.sql", sql);
    return runShell("node " + shellQuoted(script.string()) + " " + shellQuoted(query.string()));
}

// The ranges export joined with a million addresses in DuckDB, the way an analytics engine
// joins log lines with country ranges.
TEST_P(Readers, DuckdbRangeJoinGivesEachAddressItsCountry)
{
    const Subject &s = subject();
    ASSERT_TRUE(std::filesystem::exists(DUCKDB_NODE_API))
        << "DuckDB's Node.js client is missing: run scripts/fetch-duckdb";
    const std::filesystem::path ranges = exportTo("ranges.csv", { "--format", "ranges" });
    std::vector<Ip> ips = addressesFor(*s.oracle, 1000000, false);
    // A pipeline gives IPv4-mapped addresses as IPv4 ones before it joins.
    std::erase_if(ips, [](const Ip &ip) { return ip.v6 && (ip.value >> 32) == 0xffff; });
    std::string sample = "id,family,address\n";
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        sample += std::to_string(i) + (ips[i].v6 ? ",6," : ",4,") + decimal(ips[i].value) + "\n";
        const Row *row = s.oracle->answer(ips[i]);
        expected.push_back(row ? row->name : "-");
    }
    const TempDir work;
    const std::filesystem::path addresses = work.write("addresses.csv", sample);
    const std::filesystem::path out = work.path() / "joined.csv";
    const std::string sql = "CREATE TABLE ranges AS SELECT * FROM read_csv('" + ranges.string()
        + "', header = true, columns = {'first': 'UHUGEINT', 'last': 'UHUGEINT', "
          "'family': 'INTEGER', 'code': 'VARCHAR', 'country': 'VARCHAR'});\n"
          "CREATE TABLE sample AS SELECT * FROM read_csv('"
        + addresses.string()
        + "', header = true, columns = {'id': 'BIGINT', 'family': 'INTEGER', "
          "'address': 'UHUGEINT'});\n"
          "COPY (SELECT s.id, CASE WHEN s.address <= r.last THEN r.country ELSE '-' END "
          "FROM sample s ASOF LEFT JOIN ranges r "
          "ON s.family = r.family AND s.address >= r.first ORDER BY s.id) TO '"
        + out.string() + "' (HEADER false, QUOTE '', DELIMITER '\t');\n";
    const ProgramRun node = runDuckdb(work, sql);
    ASSERT_EQ(node.status, 0) << node.err;
    std::vector<std::string> got;
    for (const std::string &line : linesOf(readFile(out)))
        got.push_back(line.substr(line.find('\t') + 1));
    EXPECT_EQ(countDifferences(ips, got, expected), 0U);
}

// The CSV export read by DuckDB's read_csv, which refuses a whole file for one byte that is not
// UTF-8: every block it reads answers, at its first address, with the rule's country.
TEST_P(Readers, DuckdbReadsTheCsvExportAndEachBlockHasItsCountry)
{
    const Subject &s = subject();
    ASSERT_TRUE(std::filesystem::exists(DUCKDB_NODE_API))
        << "DuckDB's Node.js client is missing: run scripts/fetch-duckdb";
    const std::filesystem::path csv = exportTo("blocks.csv", { "--format", "csv" });
    const TempDir work;
    const std::filesystem::path out = work.path() / "blocks.tsv";
    const ProgramRun node = runDuckdb(work,
        "COPY (SELECT network, country FROM read_csv('" + csv.string()
            + "', header = true, strict_mode = true, columns = {'network': 'VARCHAR', "
              "'code': 'VARCHAR', 'country': 'VARCHAR'})) TO '"
            + out.string() + "' (HEADER false, QUOTE '', DELIMITER '\t');\n");
    ASSERT_EQ(node.status, 0) << node.err;
    const std::vector<std::string> blocks = linesOf(readFile(out));
    EXPECT_EQ(blocks.size() + 1, linesOf(readFile(csv)).size());
    EXPECT_GT(blocks.size(), 100U);
    std::size_t differences = 0;
    for (const std::string &line : blocks) {
        const std::size_t tab = line.find('\t');
        const std::optional<Ip> first = parse(line.substr(0, line.find('/')));
        const Row *row = first ? s.oracle->answer(*first) : nullptr;
        if (tab != std::string::npos && row && line.substr(tab + 1) == row->name)
            continue;
        if (++differences <= 5)
            ADD_FAILURE() << "DuckDB read " << line;
    }
    EXPECT_EQ(differences, 0U);
}

// iptxt lookup --one, with which a user checks any export against the table, answers as the rule
// does, and so as every reader above.
TEST_P(Readers, LookupOneAnswersAsTheRule)
{
    const Subject &s = subject();
    const std::vector<Ip> ips = addressesFor(*s.oracle, 100000, false);
    std::string input;
    std::vector<std::string> expected;
    for (const Ip &ip : ips) {
        input += format(ip) + "\n";
        const Row *row = s.oracle->answer(ip);
        expected.push_back(row ? row->name : "-");
    }
    // A cache directory of its own, passed through XDG_CACHE_HOME, keeps the run apart from the
    // user's cache.
    const TempDir cache;
    const ProgramRun lookup = runProgram(iptxt, { "lookup", "--one", "-f", s.table.string(), "-" },
        input, ".", { "XDG_CACHE_HOME=" + cache.path().string() });
    ASSERT_EQ(lookup.status, 0) << lookup.err;
    std::vector<std::string> got;
    for (const std::string &line : linesOf(lookup.out)) {
        // Takes the second tab-separated field. If no further tab follows, the count is npos and
        // the rest of the line is taken.
        const std::size_t tab = line.find('\t');
        const std::size_t next = line.find('\t', tab + 1);
        got.push_back(line.substr(tab + 1, next == std::string::npos ? next : next - tab - 1));
    }
    EXPECT_EQ(countDifferences(ips, got, expected), 0U);
}

// subject() picks the table by these names, and they also begin the names of the files, so they
// must differ from one another.
INSTANTIATE_TEST_SUITE_P(Tables, Readers, testing::Values("real", "nested", "names"));

// nginx's geo, for the include file, in the foreground, with its files in root; each server
// answers with its variable.
std::filesystem::path nginxGeoConfig(
    const TempDir &root, const std::filesystem::path &include, int port)
{
    const std::string dir = root.path().string();
    return root.write("nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir
            + "/nginx.pid;\nerror_log " + dir
            + "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
              "  client_body_temp_path "
            + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir
            + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir
            + "/scgi;\n  geo $arg_ip $geo_name { default -; include " + include.string()
            + "; }\n  server { listen 127.0.0.1:" + std::to_string(port)
            + "; location / { default_type text/plain; return 200 \"$geo_name\\n\"; } }\n}\n");
}

std::vector<std::string> nginxArgs(const TempDir &root, const std::filesystem::path &config)
{
    const std::string dir = root.path().string();
    return { "nginx", "-p", dir, "-e", dir + "/error.log", "-c", config.string() };
}

// The exit status and message of an export of a table whose second row has the name.
ProgramRun exportName(const TempDir &work, const std::string &format, const std::string &row)
{
    const std::filesystem::path table
        = work.write("long.txt", "10.0.0.0 - 10.0.0.255 #DE - Germany\n" + row + "\n");
    const std::filesystem::path out = work.path() / ("long." + format);
    std::filesystem::remove(out);
    ProgramRun run = runProgram(iptxt,
        { "export", "-f", table.string(), "--format", format, "--value", "name", "-o",
            out.string() });
    if (std::filesystem::exists(out))
        run.err += "; yet it wrote " + out.string();
    return run;
}

// nginx reads a parameter of at most 4,096 bytes: a bare value with the ";" after it, or a quoted
// one with its quotes and escapes. nginx loads the longest that iptxt writes, and answers with
// them; iptxt refuses one byte more, and nginx refuses the line that it would have written.
TEST(ServerEdges, NginxLoadsTheLongestValuesAndIptxtRefusesOneByteMore)
{
    const TempDir work;
    std::filesystem::create_directories(work.path() / "logs");
    const std::string bare(4095, 'n');
    const std::string quoted = "say \"" + std::string(4086, 'q') + "\\"; // 4,096 in quotes
    const std::filesystem::path table = work.write("edge.txt",
        "10.0.0.0 - 10.0.0.255 #XA - " + bare + "\n10.0.1.0 - 10.0.1.255 #XB - " + quoted + "\n");
    const std::filesystem::path geo = work.path() / "geo.conf";
    const ProgramRun exported = runProgram(iptxt,
        { "export", "-f", table.string(), "--format", "nginx", "--value", "name", "-o",
            geo.string() });
    ASSERT_EQ(exported.status, 0) << exported.err;
    {
        const int port = freePort();
        const Server nginx(nginxArgs(work, nginxGeoConfig(work, geo, port)), { port });
        ASSERT_TRUE(nginx.ready()) << readFile(work.path() / "error.log");
        EXPECT_EQ(
            askEach(port, { *parse("10.0.0.1"), *parse("10.0.1.1"), *parse("10.0.2.1") }, work),
            (std::vector<std::string> { bare, quoted, "-" }));
    }
    // Each name one byte longer as nginx reads it, and its value as nginx is given it.
    const std::pair<std::string, std::string> longer[] = {
        { bare + "n", bare + "n" },
        { quoted + "q", "\"say \\\"" + std::string(4086, 'q') + "\\\\q\"" },
        { "say \"" + std::string(4085, 'q') + "\"\\",
            "\"say \\\"" + std::string(4085, 'q') + "\\\"\\\\\"" },
    };
    for (const auto &[name, value] : longer) {
        const ProgramRun refused = exportName(work, "nginx", "10.0.1.0 - 10.0.1.255 #XB - " + name);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("/long.txt:2: the value \""), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("4,097 bytes"), std::string::npos) << refused.err;
        const std::filesystem::path written
            = work.write("longer.conf", "10.0.1.0/24 " + value + ";\n");
        const ProgramRun test = runProgram("/usr/sbin/nginx",
            { "-t", "-q", "-p", work.path().string(), "-e", (work.path() / "error.log").string(),
                "-c", nginxGeoConfig(work, written, freePort()).string() });
        EXPECT_NE(test.status, 0);
        EXPECT_NE(test.err.find("too long parameter"), std::string::npos) << test.err;
    }
}

// HAProxy reads a map line of at most 16,383 bytes (tune.bufsize less its NUL). The longest
// blocks, 255.255.255.255/32 and eight groups of four hex digits with /128, leave 16,364 and 16,339
// bytes for the value: HAProxy loads those lines and answers with the whole value; iptxt refuses
// one byte more, and HAProxy refuses the line it would have written.
TEST(ServerEdges, HaproxyLoadsTheLongestMapLinesAndIptxtRefusesOneByteMore)
{
    const TempDir work;
    const auto letters = [](std::size_t size) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
            text.push_back(static_cast<char>('a' + i % 26));
        return text;
    };
    // The loader takes a line for a row only when it starts with a digit.
    const std::string ipv6Last = "9fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    const std::string v4 = "255.255.255.255";
    const std::filesystem::path table = work.write("edge.txt",
        v4 + " - " + v4 + " #XA - " + letters(16364) + "\n" + ipv6Last + " - " + ipv6Last
            + " #XB - " + letters(16339) + "\n");
    const std::filesystem::path map = work.path() / "edge.map";
    const ProgramRun exported = runProgram(iptxt,
        { "export", "-f", table.string(), "--format", "haproxy", "--value", "name", "-o",
            map.string() });
    ASSERT_EQ(exported.status, 0) << exported.err;
    const auto config = [&](const std::filesystem::path &file, int port) {
        const std::string value = "url_param(ip),map_ip(" + file.string() + ",-)";
        return work.write("haproxy.cfg",
            "global\n  maxconn 64\ndefaults\n  mode http\n  timeout connect 2s\n"
            "  timeout client 5s\n  timeout server 5s\nfrontend lookup\n  bind 127.0.0.1:"
                + std::to_string(port)
                + "\n  http-request return status 200 content-type text/plain lf-string "
                  "\"%["
                + value + ",length] %[" + value + ",bytes(16300)]\\n\"\n");
    };
    {
        const int port = freePort();
        const Server haproxy({ "haproxy", "-db", "-f", config(map, port).string() }, { port });
        ASSERT_TRUE(haproxy.ready());
        EXPECT_EQ(askEach(port, { *parse(v4), *parse(ipv6Last), *parse("1.2.3.4") }, work),
            (std::vector<std::string> { "16364 " + letters(16364).substr(16300),
                "16339 " + letters(16339).substr(16300), "1 " }));
    }
    const std::pair<std::string, std::string> longer[] = {
        { v4 + " - " + v4, v4 + "/32" },
        { ipv6Last + " - " + ipv6Last, ipv6Last + "/128" },
    };
    for (const auto &[range, block] : longer) {
        const std::size_t value = 16384 - block.size() - 1; // one byte more than fits
        const ProgramRun refused = exportName(work, "haproxy", range + " #XB - " + letters(value));
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("/long.txt:2: the value \""), std::string::npos) << refused.err;
        const std::filesystem::path written
            = work.write("longer.map", block + " " + letters(value) + "\n");
        const ProgramRun test
            = runProgram("/usr/sbin/haproxy", { "-c", "-f", config(written, freePort()).string() });
        EXPECT_NE(test.status, 0);
        EXPECT_NE(test.err.find("not a valid IPv4 or IPv6 address"), std::string::npos) << test.err;
    }
}

} // namespace
