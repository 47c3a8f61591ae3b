#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Two real tables of the same weeks from different sources, as users compare databases:
// Debian's tor-geoipdb and the pinned geo-whois-asn-country package, both imported by iptxt. The
// diff's totals are checked against a direct count from the source files.

namespace {

// 128 bits hold an IPv6 address, and IPv4 addresses use the same type so that one painting and
// walking code serves both families. __extension__ keeps a pedantic compiler quiet about the
// non-standard type.
__extension__ typedef unsigned __int128 Value;

const std::filesystem::path iptxt = IPTXT_BINARY;
const std::filesystem::path whois = DIFF_TEST_DATA "/geo-whois-asn-country-2.3.2026061719";

struct SourceRange
{
    Value first;
    Value last;
    std::string code;
};

Value fromIpv6(const std::string &text)
{
    in6_addr address {};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1)
        throw std::runtime_error("bad IPv6 address " + text);
    Value value = 0;
    // s6_addr is in network order, most significant byte first, so shifting in byte after byte
    // gives the numeric value: ::1:2 ends in the bytes 0, 1, 0, 2 and becomes 0x10002.
    for (const unsigned char byte : address.s6_addr)
        value = value << 8 | byte;
    return value;
}

Value fromIpv4(const std::string &text)
{
    in_addr address {};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw std::runtime_error("bad IPv4 address " + text);
    return ntohl(address.s_addr);
}

// "first,last,CC" lines; the addresses as numbers (Tor's IPv4 file) or as text.
std::vector<SourceRange> readSource(const std::filesystem::path &path, bool ipv6, bool numbers)
{
    std::ifstream in(path);
    std::vector<SourceRange> ranges;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t a = line.find(',');
        const std::size_t b = line.find(',', a + 1);
        const std::string first = line.substr(0, a);
        const std::string last = line.substr(a + 1, b - a - 1);
        const std::string code = line.substr(b + 1);
        // Tested before ipv6, so the family flag has no effect on a file of plain numbers.
        if (numbers)
            ranges.push_back({ std::stoull(first), std::stoull(last), code });
        else if (ipv6)
            ranges.push_back({ fromIpv6(first), fromIpv6(last), code });
        else
            ranges.push_back({ fromIpv4(first), fromIpv4(last), code });
    }
    return ranges;
}

// The label and country name of every row the importer wrote: the codes it kept, and their
// names.
std::map<std::string, std::string> namesOf(const std::filesystem::path &table)
{
    std::ifstream in(table);
    std::map<std::string, std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t hash = line.find(" #");
        if (line.empty() || line[0] == '#' || hash == std::string::npos)
            continue;
        const std::size_t dash = line.find(" - ", hash);
        names[line.substr(hash + 2, dash - hash - 2)] = line.substr(dash + 3);
    }
    return names;
}

// An address that moves from one country to another counts as gained, as lost and once as changed;
// one that only appears or disappears counts on one side and as changed. Covered is the union of
// both tables, changed or not.
struct Totals
{
    Value ipv4Gained = 0;
    Value ipv4Lost = 0;
    Value ipv6Gained = 0; // /64 networks
    Value ipv6Lost = 0;
    Value ipv4Covered = 0;
    Value ipv6Covered = 0;
    Value ipv4Changed = 0;
    Value ipv6Changed = 0;
};

// /64 networks of address runs met in address order, each counted once.
struct Networks
{
    Value count = 0;
    std::optional<Value> last;

    void add(Value first, Value lastAddress)
    {
        // The upper 64 bits number the network. Two runs that are the halves of one /64 have the
        // same number, so for the second one from moves past to and nothing is added. This works
        // only if runs arrive in address order, as last remembers just the end of the latest one.
        Value from = first >> 64;
        const Value to = lastAddress >> 64;
        if (last && from <= *last)
            from = *last + 1;
        if (from <= to)
            count += to - from + 1;
        last = to;
    }
};

// Which name each address has, as disjoint runs: first address to (last address, name).
using Painted = std::map<Value, std::pair<Value, std::string>>;

// The ranges painted one over another, the widest first and of the same size the later first,
// so that the narrowest and then the earliest range that holds an address is what stays; a code
// the importer left out is no country. Sources may overlap: geo-whois-asn-country does.
Painted paint(std::vector<SourceRange> ranges, const std::map<std::string, std::string> &names)
{
    std::vector<std::size_t> order(ranges.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sizes are compared as last - first, without the + 1 that could overflow. On equal sizes the
    // higher index goes first and is painted over by the lower one.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Value sizeA = ranges[a].last - ranges[a].first;
        const Value sizeB = ranges[b].last - ranges[b].first;
        return sizeA != sizeB ? sizeA > sizeB : a > b;
    });
    Painted painted;
    for (const std::size_t i : order) {
        const SourceRange &range = ranges[i];
        const auto name = names.find(range.code);
        // Cut the runs that stick out on either side, then replace everything inside.
        for (const Value at : { range.first, range.last + 1 }) {
            auto run = painted.upper_bound(at);
            if (run == painted.begin())
                continue;
            --run;
            // With 0-99 painted and 10-19 to come, the cut at 10 leaves 0-9 and 10-99, and the cut
            // at 20 leaves 10-19 and 20-99. The erase below then removes exactly the middle run.
            if (run->first < at && run->second.first >= at) {
                // The copy has to be taken before the old run is shortened, since it needs the old
                // end. Inserting into a map leaves run valid.
                painted[at] = run->second;
                run->second.first = at - 1;
            }
        }
        painted.erase(painted.lower_bound(range.first), painted.upper_bound(range.last));
        // A range without a known name is still painted, with an empty name, so that it hides a
        // wider range beneath it instead of letting that one show through.
        painted[range.first] = { range.last, name == names.end() ? std::string() : name->second };
    }
    return painted;
}

// Every address of one family walked piece by piece through both tables' painted runs.
void countFamily(const std::vector<SourceRange> &before, const std::vector<SourceRange> &after,
    const std::map<std::string, std::string> &namesBefore,
    const std::map<std::string, std::string> &namesAfter, bool ipv6, Totals &totals)
{
    // A range ending at the highest IPv6 address would make last + 1 wrap to 0 in the cuts. A
    // failed ASSERT leaves only this function, so the totals then stay as they were and the caller
    // goes on.
    for (const auto *list : { &before, &after })
        for (const SourceRange &range : *list)
            ASSERT_NE(range.last, ipv6 ? ~Value { 0 } : Value { 0xffffffffu });
    const Painted old = paint(before, namesBefore);
    const Painted now = paint(after, namesAfter);
    // Every start and every end + 1 of both sides is a cut. Between two neighbouring cuts neither
    // side changes its name, so one lookup at the start of a piece answers for the whole piece.
    std::vector<Value> cuts;
    for (const Painted *painted : { &old, &now })
        for (const auto &[first, run] : *painted) {
            cuts.push_back(first);
            cuts.push_back(run.first + 1);
        }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const auto nameAt = [](const Painted &painted, Value at) {
        // upper_bound finds the first run that starts after the address, so the run before it is
        // the only one that can hold it. A gap gives the empty name, the same as a range without a
        // country.
        auto run = painted.upper_bound(at);
        if (run == painted.begin() || std::prev(run)->second.first < at)
            return std::string();
        return std::prev(run)->second.second;
    };
    Networks gained;
    Networks lost;
    Networks covered;
    Networks changed;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const Value first = cuts[i];
        const Value last = cuts[i + 1] - 1;
        const std::string from = nameAt(old, first);
        const std::string to = nameAt(now, first);
        if (from.empty() && to.empty())
            continue;
        const Value size = last - first + 1;
        // Counted before the names are compared, since unchanged addresses belong to the coverage
        // too.
        if (ipv6)
            covered.add(first, last);
        else
            totals.ipv4Covered += size;
        if (from == to)
            continue;
        // Pieces can be smaller than a /64, so IPv6 goes through the counters and not through
        // size. A move between two countries enters both gained and lost.
        if (ipv6) {
            changed.add(first, last);
            if (!to.empty())
                gained.add(first, last);
            if (!from.empty())
                lost.add(first, last);
            continue;
        }
        totals.ipv4Changed += size;
        totals.ipv4Gained += to.empty() ? 0 : size;
        totals.ipv4Lost += from.empty() ? 0 : size;
    }
    // Only the fields of the family just walked are written, so the two calls can share one
    // Totals.
    if (ipv6) {
        totals.ipv6Gained = gained.count;
        totals.ipv6Lost = lost.count;
        totals.ipv6Covered = covered.count;
        totals.ipv6Changed = changed.count;
    }
}

std::string decimal(Value value)
{
    std::string digits;
    // The loop body runs at least once, so that 0 gives "0" and not an empty string.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::string grouped(Value value)
{
    std::string digits = decimal(value);
    // Working from the right keeps the positions further left valid: 1234567 becomes 1234,567 and
    // then 1,234,567. Stopping at 0 avoids a leading comma in 123.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

TEST(DiffRealTables, TotalsAgreeWithADirectCountFromTheSources)
{
    const TempDir dir;
    const std::filesystem::path tor = dir.path() / "tor.txt";
    const std::filesystem::path other = dir.path() / "whois.txt";
    ASSERT_EQ(
        runProgram(iptxt, { "import", "-o", tor, "/usr/share/tor/geoip", "/usr/share/tor/geoip6" })
            .status,
        0);
    ASSERT_EQ(runProgram(iptxt,
                  { "import", "-o", other, whois / "geo-whois-asn-country-ipv4.csv",
                      whois / "geo-whois-asn-country-ipv6.csv" })
                  .status,
        0);
    // A limit of 0 makes any change exceed it, so the shares that are checked further down appear
    // on stderr.
    const ProgramRun diff = runProgram(iptxt, { "diff", "--fail-above", "0", tor, other });
    ASSERT_EQ(diff.status, 1) << diff.err;
    // The last line starting with "total". If there were none, rfind's npos + 1 would be 0 and the
    // whole output would be compared, which fails visibly.
    const std::string total = diff.out.substr(diff.out.rfind("\ntotal\t") + 1);

    Totals expected;
    const auto namesTor = namesOf(tor);
    const auto namesWhois = namesOf(other);
    countFamily(readSource("/usr/share/tor/geoip", false, true),
        readSource(whois / "geo-whois-asn-country-ipv4.csv", false, false), namesTor, namesWhois,
        false, expected);
    countFamily(readSource("/usr/share/tor/geoip6", true, false),
        readSource(whois / "geo-whois-asn-country-ipv6.csv", true, false), namesTor, namesWhois,
        true, expected);
    std::ifstream torLines(tor);
    std::ifstream whoisLines(other);
    const auto rows = [](std::ifstream &in) {
        std::size_t count = 0;
        // Rows are the lines that start with a digit from 1 to 9, which leaves out comments and
        // blank lines. Global IPv6 addresses start with 2 or 3 and are counted as well.
        for (std::string line; std::getline(in, line);)
            count += !line.empty() && line[0] >= '1' && line[0] <= '9';
        return count;
    };
    const std::string rowsTor = std::to_string(rows(torLines));
    const std::string rowsWhois = std::to_string(rows(whoisLines));
    EXPECT_EQ(total,
        "total\t" + decimal(expected.ipv4Gained) + "\t" + decimal(expected.ipv4Lost) + "\t"
            + decimal(expected.ipv6Gained) + "\t" + decimal(expected.ipv6Lost) + "\t" + rowsTor
            + "\t" + rowsWhois + "\n");
    // The guard's shares, over the union of both tables' coverage.
    EXPECT_NE(diff.err.find("(" + grouped(expected.ipv4Changed) + " of "
                  + grouped(expected.ipv4Covered) + ")"),
        std::string::npos)
        << diff.err;
    EXPECT_NE(diff.err.find("(" + grouped(expected.ipv6Changed) + " of "
                  + grouped(expected.ipv6Covered) + ")"),
        std::string::npos)
        << diff.err;
    // The flows add up to the same changes.
    const ProgramRun moves = runProgram(iptxt, { "diff", "--moves", tor, other });
    std::istringstream lines(moves.out);
    std::string line;
    // Drops the header line, whose third column is no number and would make stoull throw.
    std::getline(lines, line);
    Value ipv4 = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string from;
        std::string to;
        std::string count;
        std::getline(fields, from, '\t');
        std::getline(fields, to, '\t');
        std::getline(fields, count, '\t');
        ipv4 += std::stoull(count);
    }
    // Each changed address has one old and one new name and so belongs to one flow, which makes
    // the IPv4 column add up to the changed total.
    EXPECT_EQ(decimal(ipv4), decimal(expected.ipv4Changed));
}

// A CIDR block of an export as the interval of addresses of its family.
struct ExportedBlock
{
    Value first;
    Value last;
};

Value keyOf(const std::string &address)
{
    unsigned char bytes[16] {};
    const bool ipv6 = address.find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes), 1) << address;
    Value value = 0;
    for (unsigned i = 0; i < (ipv6 ? 16u : 4u); ++i)
        value = value << 8 | bytes[i];
    return value; // each family is searched on its own
}

std::string textOf(Value key, bool ipv6)
{
    unsigned char bytes[16] {};
    const unsigned size = ipv6 ? 16 : 4;
    for (unsigned i = 0; i < size; ++i)
        bytes[size - 1 - i] = static_cast<unsigned char>(key >> (8 * i));
    char text[INET6_ADDRSTRLEN];
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

std::vector<ExportedBlock> blocksOf(const std::string &list)
{
    std::vector<ExportedBlock> blocks;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t slash = line.find('/');
        const bool ipv6 = line.find(':') != std::string::npos;
        const Value first = keyOf(line.substr(0, slash));
        const unsigned hostBits = (ipv6 ? 128u : 32u) - std::stoul(line.substr(slash + 1));
        const Value span = hostBits == 128 ? ~Value { 0 } : (Value { 1 } << hostBits) - 1;
        blocks.push_back({ first, first + span });
    }
    return blocks;
}

bool holds(const std::vector<ExportedBlock> &blocks, Value key)
{
    return std::any_of(blocks.begin(), blocks.end(),
        [key](const ExportedBlock &block) { return block.first <= key && key <= block.last; });
}

// On the geo-whois-asn table, whose rows nest: each address at the ends of Germany's rows and of
// its one-answer blocks is in `export Germany` exactly when `lookup --one` says Germany, and
// 2.58.197.15, which lookup gives Belgium, is left out (its German /23 holds it).
TEST(ExportRealTables, GermanysListHoldsWhatLookupGivesGermany)
{
    const TempDir dir;
    const std::filesystem::path table = dir.path() / "whois.txt";
    ASSERT_EQ(runProgram(iptxt,
                  { "import", "-o", table, whois / "geo-whois-asn-country-ipv4.csv",
                      whois / "geo-whois-asn-country-ipv6.csv" })
                  .status,
        0);
    const std::vector<std::string> environment { "XDG_CACHE_HOME=" + (dir.path() / "c").string() };
    const ProgramRun belgian = runProgram(
        iptxt, { "-f", table, "lookup", "--one", "2.58.197.15" }, {}, ".", environment);
    EXPECT_EQ(belgian.out.substr(0, belgian.out.find('\t', 12)), "2.58.197.15\tBelgium");
    const ProgramRun one
        = runProgram(iptxt, { "-f", table, "export", "Germany" }, {}, ".", environment);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.find("2.58.196.0/23\n"), std::string::npos);
    const ProgramRun all = runProgram(
        iptxt, { "-f", table, "export", "Germany", "--all-rows" }, {}, ".", environment);
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("2.58.196.0/23\n"), std::string::npos);
    // Sorted, IPv4 first: a search per address keeps the check short.
    const auto sorted = [](std::vector<ExportedBlock> blocks, bool ipv6, const std::string &list) {
        std::vector<ExportedBlock> family;
        std::istringstream lines(list);
        std::size_t i = 0;
        for (std::string line; std::getline(lines, line); ++i)
            if ((line.find(':') != std::string::npos) == ipv6)
                family.push_back(blocks[i]);
        return family;
    };
    const std::vector<ExportedBlock> oneBlocks = blocksOf(one.out);
    const std::vector<ExportedBlock> allBlocks = blocksOf(all.out);
    for (const bool ipv6 : { false, true }) {
        const std::vector<ExportedBlock> held = sorted(oneBlocks, ipv6, one.out);
        std::vector<ExportedBlock> ends = sorted(allBlocks, ipv6, all.out);
        ends.insert(ends.end(), held.begin(), held.end());
        std::string addresses;
        std::vector<Value> keys;
        for (const ExportedBlock &block : ends)
            for (const Value key : { block.first, block.last }) {
                keys.push_back(key);
                addresses += textOf(key, ipv6) + "\n";
            }
        if (!ipv6)
            addresses += "2.58.197.15\n";
        if (!ipv6)
            keys.push_back(keyOf("2.58.197.15"));
        const ProgramRun looked = runProgram(
            iptxt, { "-f", table, "lookup", "--one", "-" }, addresses, ".", environment);
        ASSERT_EQ(looked.status, 0) << looked.err;
        std::istringstream answers(looked.out);
        std::size_t i = 0;
        std::size_t german = 0;
        for (std::string line; std::getline(answers, line); ++i) {
            ASSERT_LT(i, keys.size());
            const std::size_t tab = line.find('\t');
            const std::string country = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
            const auto at = std::upper_bound(held.begin(), held.end(), keys[i],
                [](Value key, const ExportedBlock &block) { return key < block.first; });
            const bool inList = at != held.begin() && keys[i] <= std::prev(at)->last;
            german += country == "Germany";
            EXPECT_EQ(inList, country == "Germany") << line;
        }
        EXPECT_EQ(i, keys.size());
        EXPECT_GT(german, 1000u);
    }
    EXPECT_FALSE(holds(oneBlocks, keyOf("2.58.197.15")));
}

} // namespace
