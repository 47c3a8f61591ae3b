/*
 * Checks diffTables, its summaries and tableAnswers against slower computations of the same
 * results. Random rows are written as text and loaded into range tables, while an oracle reads the
 * same rows itself and settles each address of a tiny space one by one. Further tests use tables
 * small or regular enough to count by hand, and large tables whose answers must equal those built
 * from the whole table's pieces. Random rows must stay inside the space the oracle walks, or
 * changes would go uncounted.
 */
#include "address_file.h"
#include "answer_pieces.h"
#include "table_diff.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// An IPv6 address needs the full 128 bits; __extension__ lets GCC and Clang accept the type under
// pedantic warnings.
__extension__ typedef unsigned __int128 Value;

// A row as the test writes it; the oracle reads the text back with inet_pton on its own.
struct TestRow
{
    std::string first;
    std::string last;
    std::string label;
    std::string name;
};

std::string line(const TestRow &row)
{
    return row.first + " - " + row.last + " #" + row.label + " - " + row.name + "\r\n";
}

std::string text(const std::vector<TestRow> &rows)
{
    std::string out = "# a test table\r\n";
    for (const TestRow &row : rows)
        out += line(row);
    return out;
}

// The tiny address space the random tables live in: 200 IPv4 addresses, and three windows of
// 16 IPv6 addresses, each across the border of two /64 networks.
constexpr std::uint32_t ipv4Base = 0x0a000000;
constexpr int ipv4Size = 200;
const Value ipv6Prefix = Value { 0x20010db8 } << 96;

// Offsets 0 to 7 end one /64 network and 8 to 15 begin the next. In window 0, offset 0 is
// 2001:db8::ffff:ffff:ffff:fff8 and offset 8 is 2001:db8:0:1::. Neighbouring windows share a
// network without being adjacent in value, so the 48 addresses touch four networks.
Value ipv6At(int window, int offset)
{
    return ipv6Prefix + (Value { static_cast<unsigned>(window) + 1 } << 64) - 8
        + static_cast<unsigned>(offset);
}

std::string ipv4Text(std::uint32_t value)
{
    in_addr address { htonl(value) };
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, out, sizeof out);
    return out;
}

std::string ipv6Text(Value value)
{
    in6_addr address {};
    // Fills from index 15 down, since network order puts the lowest byte last.
    for (int i = 15; i >= 0; --i, value >>= 8)
        address.s6_addr[i] = static_cast<unsigned char>(value & 255);
    char out[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, out, sizeof out);
    return out;
}

// The oracle's own reading: family (4 or 6) and value, or nothing.
std::optional<std::pair<int, Value>> readAddress(const std::string &text)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return std::pair { 4, Value { ntohl(v4.s_addr) } };
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return std::nullopt;
    Value value = 0;
    for (const unsigned char byte : v6.s6_addr)
        value = value << 8 | byte;
    return std::pair { 6, value };
}

// One address as the oracle sees it: family 4 or 6, and a numeric value in which the next address
// is value + 1.
struct Point
{
    int family;
    Value value;
    bool operator<(const Point &other) const
    {
        return std::tie(family, value) < std::tie(other.family, other.value);
    }
};

// Values ascend within each family, and IPv4 comes first. The oracle depends on this order when it
// joins neighbouring addresses into ranges.
std::vector<Point> universe()
{
    std::vector<Point> points;
    for (int i = 0; i < ipv4Size; ++i)
        points.push_back({ 4, ipv4Base + static_cast<unsigned>(i) });
    for (int window = 0; window < 3; ++window)
        for (int offset = 0; offset < 16; ++offset)
            points.push_back({ 6, ipv6At(window, offset) });
    return points;
}

// The answer for one address by brute force: every usable row that holds it, the narrowest,
// then the earliest.
const TestRow *answer(const std::vector<TestRow> &rows, const Point &point)
{
    const TestRow *best = nullptr;
    Value bestSize = 0;
    for (const TestRow &row : rows) {
        const auto first = readAddress(row.first);
        const auto last = readAddress(row.last);
        // Skips rows with an unreadable end, with ends of two families, or with the first address
        // after the last.
        if (!first || !last || first->first != last->first || first->second > last->second)
            continue;
        if (first->first != point.family || point.value < first->second
            || point.value > last->second)
            continue;
        // This is the number of addresses less one, which orders rows the same way and cannot
        // overflow, even for the whole IPv6 space.
        const Value size = last->second - first->second;
        // Strictly less, so that of two equally narrow rows the earlier one stays.
        if (best == nullptr || size < bestSize) {
            best = &row;
            bestSize = size;
        }
    }
    return best;
}

using Name = std::optional<std::string>;

// What the diff should report. The maps are keyed by country name or by the pair of old and new
// name, where an empty Name means that no row answers.
struct Expected
{
    std::map<std::string, CountryChange> countries;
    CountryChange total;
    std::map<std::pair<Name, Name>, CountryFlow> flows;
    std::vector<std::tuple<Point, Point, Name, Name>> ranges;
    FamilyShare ipv4;
    FamilyShare ipv6;
};

// An empty list asks for every address that has an answer. Otherwise the row's name or its label
// must equal an entry exactly, including case.
bool asked(const TestRow *row, const std::vector<std::string> &countries)
{
    if (row == nullptr)
        return false;
    if (countries.empty())
        return true;
    return std::find(countries.begin(), countries.end(), row->name) != countries.end()
        || std::find(countries.begin(), countries.end(), row->label) != countries.end();
}

// Walks the universe once to compare the old and new answer of each address, collecting IPv4 as
// address counts and IPv6 as sets of /64 networks. The set sizes are filled in afterwards, because
// several addresses can touch the same network and it must count once.
Expected oracle(const std::vector<TestRow> &before, const std::vector<TestRow> &after,
    const std::vector<std::string> &countries)
{
    Expected expected;
    // For each country, the first set holds networks gained and the second networks lost.
    std::map<std::string, std::pair<std::set<Value>, std::set<Value>>> networks;
    std::pair<std::set<Value>, std::set<Value>> totalNetworks;
    std::map<std::pair<Name, Name>, std::set<Value>> flowNetworks;
    std::set<Value> covered6;
    std::set<Value> changed6;
    const auto entry = [&expected](const std::string &name) -> CountryChange & {
        CountryChange &change = expected.countries[name];
        change.name = name;
        return change;
    };
    for (const Point &point : universe()) {
        const TestRow *a = answer(before, point);
        const TestRow *b = answer(after, point);
        // One asked side is enough. With only Alpha asked for, an address that moves from Alpha to
        // Beta also makes an entry for Beta.
        if (!asked(a, countries) && !asked(b, countries))
            continue;
        const Name from = a ? Name(a->name) : std::nullopt;
        const Name to = b ? Name(b->name) : std::nullopt;
        const Value network = point.value >> 64;
        (point.family == 4 ? expected.ipv4.covered : expected.ipv6.covered) += 1;
        covered6.insert(network);
        // Only names are compared, so an address whose row merely got a new label is covered but
        // not changed.
        if (from == to)
            continue;
        FamilyShare &share = point.family == 4 ? expected.ipv4 : expected.ipv6;
        share.changed += 1;
        CountryFlow &flow = expected.flows[{ from, to }];
        flow.from = from;
        flow.to = to;
        if (point.family == 4) {
            ++flow.ipv4;
            if (to) {
                ++entry(*to).ipv4Gained;
                ++expected.total.ipv4Gained;
            }
            if (from) {
                ++entry(*from).ipv4Lost;
                ++expected.total.ipv4Lost;
            }
        } else {
            changed6.insert(network);
            flowNetworks[{ from, to }].insert(network);
            if (to) {
                // Creates the entry even though no count is added here; the loop that fills in the
                // network counts visits only countries already in the map.
                entry(*to);
                networks[*to].first.insert(network);
                totalNetworks.first.insert(network);
            }
            if (from) {
                entry(*from);
                networks[*from].second.insert(network);
                totalNetworks.second.insert(network);
            }
        }
        auto &ranges = expected.ranges;
        if (!ranges.empty()) {
            // These are references into the vector, so assigning to last lengthens the stored
            // range. Unchanged addresses never get here and therefore break a range: if .4, .5 and
            // .7 change alike and .6 does not, the result is .4 to .5 and .7 alone.
            auto &[first, last, oldName, newName] = ranges.back();
            if (last.family == point.family && last.value + 1 == point.value && oldName == from
                && newName == to) {
                last = point;
                continue;
            }
        }
        ranges.emplace_back(point, point, from, to);
    }
    for (auto &[name, change] : expected.countries) {
        // A country with IPv4 changes alone gets two empty sets here, and so counts of zero.
        change.ipv6Gained64 = networks[name].first.size();
        change.ipv6Lost64 = networks[name].second.size();
        // Counts every row of that name, also those that no address answers from.
        for (const TestRow &row : before)
            change.rowsBefore += row.name == name;
        for (const TestRow &row : after)
            change.rowsAfter += row.name == name;
    }
    for (auto &[pair, flow] : expected.flows)
        flow.ipv6_64 = flowNetworks[pair].size();
    expected.total.name = "total";
    expected.total.ipv6Gained64 = totalNetworks.first.size();
    expected.total.ipv6Lost64 = totalNetworks.second.size();
    expected.total.rowsBefore = before.size();
    expected.total.rowsAfter = after.size();
    // Covered IPv6 is counted in /64 networks of the addresses covered.
    std::set<Value> coveredNetworks;
    for (const Point &point : universe()) {
        if (point.family != 6)
            continue;
        const TestRow *a = answer(before, point);
        const TestRow *b = answer(after, point);
        if (asked(a, countries) || asked(b, countries))
            coveredNetworks.insert(point.value >> 64);
    }
    // Replaces the per-address IPv6 counts gathered in the main loop with counts of distinct
    // networks, changed first and covered second.
    expected.ipv6 = { changed6.size(), coveredNetworks.size() };
    return expected;
}

const std::vector<std::string> names { "Alpha", "Beta", "Gamma", "Delta" };
const std::vector<std::string> labels { "AA", "BB", "CC", "DD" };

// One row in three is IPv6. Its two ends come from the same window, because a row across windows
// would cover addresses that universe() leaves out. Label and name are drawn independently, so one
// label can stand for several countries.
TestRow randomRow(std::mt19937 &random)
{
    const std::string label = labels[random() % labels.size()];
    const std::string name = names[random() % names.size()];
    if (random() % 3 == 0) {
        const int window = static_cast<int>(random() % 3);
        int a = static_cast<int>(random() % 16);
        int b = static_cast<int>(random() % 16);
        if (a > b)
            std::swap(a, b);
        return { ipv6Text(ipv6At(window, a)), ipv6Text(ipv6At(window, b)), label, name };
    }
    const std::uint32_t a = ipv4Base + random() % ipv4Size;
    const std::uint32_t b = std::min<std::uint32_t>(ipv4Base + ipv4Size - 1, a + random() % 60);
    return { ipv4Text(a), ipv4Text(b), label, name };
}

// A new release made from the old one as real releases change: rows split in two, neighbours
// joined, rows relabelled, moved to another country, dropped, added and reordered.
std::vector<TestRow> nextRelease(std::vector<TestRow> rows, std::mt19937 &random)
{
    std::vector<TestRow> next;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TestRow row = rows[i];
        const auto first = readAddress(row.first);
        const auto last = readAddress(row.last);
        // Each of the values 0 to 4 selects one kind of change; with 5 to 9 the row is kept as it
        // is. A split or join whose conditions fail also keeps the row.
        const unsigned roll = random() % 10;
        if (roll == 0 && first && last && first->first == 4 && last->first == 4
            && first->second < last->second) {
            // split
            const auto middle = static_cast<std::uint32_t>(first->second
                + random() % static_cast<std::uint32_t>(last->second - first->second));
            next.push_back({ row.first, ipv4Text(middle), row.label, row.name });
            next.push_back({ ipv4Text(middle + 1), row.last, labels[random() % 4], row.name });
            continue;
        }
        if (roll == 1 && i + 1 < rows.size()) {
            // joined with the next row, whatever that covers; IPv4 only, since IPv6 rows of
            // two windows would cover what the oracle does not walk
            const auto a = readAddress(rows[i + 1].last);
            if (first && a && first->first == 4 && a->first == 4 && first->second <= a->second) {
                next.push_back({ row.first, rows[i + 1].last, row.label, row.name });
                // The next row is swallowed by the joined one, which carries this row's label and
                // name, so it must not be copied as well.
                ++i;
                continue;
            }
        }
        if (roll == 2)
            row.label = labels[random() % labels.size()];
        if (roll == 3)
            row.name = names[random() % names.size()];
        if (roll == 4)
            continue;
        next.push_back(row);
    }
    for (int added = static_cast<int>(random() % 4); added > 0; --added)
        next.push_back(randomRow(random));
    // Order decides only between rows of equal size. The shuffle takes the first four rows, hence
    // the check on the size.
    if (random() % 2 == 0 && next.size() > 4)
        std::shuffle(next.begin(), next.begin() + 4, random);
    return next;
}

std::vector<TestRow> randomTable(std::mt19937 &random)
{
    std::vector<TestRow> rows;
    // Counts down to and including 0, which gives 1 to 25 random rows.
    for (int i = static_cast<int>(random() % 25); i >= 0; --i)
        rows.push_back(randomRow(random));
    // Rows the loader keeps but that no address answers from.
    rows.push_back({ "10.0.0.50", "10.0.0.40", "AA", "Alpha" });
    // Together with its two neighbours this covers each reason for which answer() skips a row:
    // ends reversed, an end that does not parse, and ends of different families.
    rows.push_back({ "10.0.0.x", "10.0.0.90", "BB", "Beta" });
    rows.push_back({ "10.0.0.1", "2001:db8::1", "CC", "Gamma" });
    return rows;
}

// Goes through the text form, so the loader's reading of the lines is tested along with the diff.
RangeTable loaded(const std::vector<TestRow> &rows)
{
    RangeTable table;
    loadAddressText(table, text(rows));
    return table;
}

Point point(const Interval &interval, bool last)
{
    return { interval.family == Family::Ipv4 ? 4 : 6, last ? interval.last : interval.first };
}

// Compares one diff with the oracle in every view: countries, total, flows, changed ranges and
// shares. The trace prints both tables, so a failure in a random round shows its input.
void expectDiff(const std::vector<TestRow> &before, const std::vector<TestRow> &after,
    const std::vector<std::string> &countries)
{
    SCOPED_TRACE("before:\n" + text(before) + "after:\n" + text(after));
    const Expected expected = oracle(before, after, countries);
    const RangeTable old = loaded(before);
    const RangeTable now = loaded(after);
    const TableDiff diff = diffTables(old, now, countries);
    const DiffSummary summary = diffSummary(diff);

    std::map<std::string, CountryChange> countriesFound;
    // The map makes the comparison independent of order; the order of the summary is checked
    // separately below.
    for (const CountryChange &change : summary.countries)
        countriesFound[change.name] = change;
    EXPECT_EQ(countriesFound, expected.countries);
    EXPECT_EQ(summary.total, expected.total);
    // Countries must come by IPv4 addresses gained plus lost, largest first, with ties in
    // ascending order of name. The strict comparison of names also rules out a country listed
    // twice in a row.
    for (std::size_t i = 1; i < summary.countries.size(); ++i) {
        const CountryChange &a = summary.countries[i - 1];
        const CountryChange &b = summary.countries[i];
        const Value sizeA = a.ipv4Gained + a.ipv4Lost;
        const Value sizeB = b.ipv4Gained + b.ipv4Lost;
        EXPECT_TRUE(sizeA > sizeB || (sizeA == sizeB && a.name < b.name)) << i;
    }

    std::map<std::pair<Name, Name>, CountryFlow> flowsFound;
    for (const CountryFlow &flow : countryFlows(diff))
        flowsFound[{ flow.from, flow.to }] = flow;
    EXPECT_EQ(flowsFound, expected.flows);

    std::vector<std::tuple<Point, Point, Name, Name>> ranges;
    for (const ChangedPiece &piece : diff.changed)
        ranges.emplace_back(point(piece.interval, false), point(piece.interval, true),
            countryName(diff, piece.before), countryName(diff, piece.after));
    // Stops here when the counts differ, since the loop indexes both vectors with the same i.
    ASSERT_EQ(ranges.size(), expected.ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto &[first, last, from, to] = ranges[i];
        const auto &[wantFirst, wantLast, wantFrom, wantTo] = expected.ranges[i];
        EXPECT_EQ(first.family, wantFirst.family) << i;
        EXPECT_TRUE(first.value == wantFirst.value && last.value == wantLast.value) << i;
        EXPECT_EQ(from, wantFrom) << i;
        EXPECT_EQ(to, wantTo) << i;
    }
    EXPECT_TRUE(diff.ipv4.changed == expected.ipv4.changed);
    EXPECT_TRUE(diff.ipv4.covered == expected.ipv4.covered);
    EXPECT_TRUE(diff.ipv6_64.changed == expected.ipv6.changed);
    EXPECT_TRUE(diff.ipv6_64.covered == expected.ipv6.covered);
    // With the fourth argument true, only whether any change is found is compared, not which ones.
    EXPECT_EQ(diffTables(old, now, countries, true).changed.empty(), expected.ranges.empty());
}

TEST(TableDiff, RandomReleasesAgreeWithAnAnswerPerAddress)
{
    std::mt19937 random(19);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        const std::vector<TestRow> before = randomTable(random);
        // Every tenth round compares two unrelated tables; the others compare a table with a
        // release derived from it, where much stays the same.
        const std::vector<TestRow> after
            = round % 10 == 0 ? randomTable(random) : nextRelease(before, random);
        // The same pair is asked without a filter, then by one country name, then by a label and a
        // name together.
        expectDiff(before, after, {});
        expectDiff(before, after, { names[random() % names.size()] });
        expectDiff(before, after, { labels[random() % labels.size()], "Delta" });
    }
}

TEST(TableDiff, RowsSplitJoinedReorderedOrRelabelledChangeNothing)
{
    const std::vector<TestRow> before { { "10.0.0.0", "10.0.0.255", "DE", "Germany" },
        { "10.0.1.0", "10.0.1.255", "DE", "Germany" }, { "10.0.0.8", "10.0.0.9", "AT", "Austria" },
        { "2001:db8::", "2001:db8::ffff", "FR", "France" } };
    // Each address keeps its country name although the rows and labels differ. Austria's two
    // addresses still win inside the joined Germany row because their row is narrower.
    const std::vector<TestRow> after { { "2001:db8::", "2001:db8::ff", "XF", "France" },
        { "10.0.0.8", "10.0.0.9", "OS", "Austria" },
        { "2001:db8::100", "2001:db8::ffff", "FR", "France" },
        { "10.0.0.0", "10.0.1.255", "XX", "Germany" } };
    const TableDiff diff = diffTables(loaded(before), loaded(after));
    EXPECT_TRUE(diff.changed.empty());
    EXPECT_TRUE(diffSummary(diff).countries.empty());
    // Two blocks of 256 addresses; the Austrian ones lie inside the first and are not counted
    // again.
    EXPECT_TRUE(diff.ipv4.covered == 512);
    EXPECT_TRUE(diff.ipv6_64.covered == 1);
}

// Ranges of whole /64 networks up to the top of the space, beyond what an address-by-address
// oracle can walk: the counts are worked out by hand. (Range lines start with a digit 1 to 9.)
TEST(TableDiff, LargeRangesCountWholeNetworks)
{
    const std::vector<TestRow> before { { "1.0.0.0", "255.255.255.255", "ZZ", "Everywhere" },
        { "1::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ZZ", "Everywhere" } };
    // Germany's single address lies inside Australia's 2000::/3 and wins there as the narrower
    // row, which cuts that range in two.
    const std::vector<TestRow> after { { "1.0.0.0", "1.255.255.255", "AU", "Australia" },
        { "2000::", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "AU", "Australia" },
        { "2001:db8::1", "2001:db8::1", "DE", "Germany" } };
    const TableDiff diff = diffTables(loaded(before), loaded(after));
    const DiffSummary summary = diffSummary(diff);
    ASSERT_EQ(summary.countries.size(), 3u);
    // All of IPv4 except the 2^24 addresses below 1.0.0.0.
    const Value ipv4 = (Value { 1 } << 32) - (Value { 1 } << 24);
    // The address 1:: is 2^112, so 2^48 networks of 64 bits lie below it.
    const Value networks = (Value { 1 } << 64) - (Value { 1 } << 48);
    // The order follows the IPv4 counts: 2^32 - 2^24 for Everywhere, 2^24 for Australia and none
    // for Germany.
    EXPECT_EQ(summary.countries[0].name, "Everywhere");
    EXPECT_TRUE(summary.countries[0].ipv4Lost == ipv4);
    EXPECT_TRUE(summary.countries[0].ipv6Lost64 == networks);
    EXPECT_EQ(summary.countries[1].name, "Australia");
    EXPECT_TRUE(summary.countries[1].ipv4Gained == (Value { 1 } << 24));
    // 2000::/3 is 2^61 networks, and the one that holds Germany's address is touched as well.
    EXPECT_TRUE(summary.countries[1].ipv6Gained64 == (Value { 1 } << 61));
    EXPECT_EQ(summary.countries[2].name, "Germany");
    EXPECT_TRUE(summary.countries[2].ipv6Gained64 == 1);
    EXPECT_TRUE(diff.ipv4.covered == ipv4);
    // Covered and changed are equal because Everywhere has no row in the new table, so no address
    // keeps its answer.
    EXPECT_TRUE(diff.ipv4.changed == ipv4);
    EXPECT_TRUE(diff.ipv6_64.covered == networks);
    EXPECT_TRUE(diff.ipv6_64.changed == networks);
    EXPECT_TRUE(summary.total.ipv6Lost64 == networks);
    // Not 2^61 + 1: Germany's network is also one of Australia's, and the total counts it once.
    EXPECT_TRUE(summary.total.ipv6Gained64 == (Value { 1 } << 61));
    // IPv4: to Australia, to none; IPv6: to none, Australia, Germany, Australia, none.
    EXPECT_EQ(diff.changed.size(), 7u);
}

TEST(TableDiff, AskedCountriesThatNoRowHasAreNamed)
{
    const std::vector<TestRow> before { { "10.0.0.0", "10.0.0.255", "DE", "Germany" } };
    const std::vector<TestRow> after { { "10.0.0.0", "10.0.0.255", "AT", "Austria" } };
    const TableDiff diff
        = diffTables(loaded(before), loaded(after), { "Germany", "AT", "germany", "France" });
    // "Germany" matches a name in the old table and "AT" a label in the new one. "germany" fails
    // on case alone, and the unmatched entries keep the order in which they were asked.
    EXPECT_EQ(diff.unmatched, (std::vector<std::string> { "germany", "France" }));
}

} // namespace

namespace {

// A table of many parts' worth of rows is read in parts and its pieces made in groups; the
// answers must be those of the whole table's pieces, joined by country.
std::vector<TableAnswers::Answer<std::uint32_t>> wholeTableAnswers(
    const RangeTable &table, CountryNames &names)
{
    std::vector<TableAnswers::Answer<std::uint32_t>> answers;
    for (const AnswerPiece &piece : answerPieces(table)) {
        if (piece.interval.family != Family::Ipv4)
            continue;
        const std::uint32_t country = names.number(table.location1(piece.row));
        const auto first = static_cast<std::uint32_t>(piece.interval.first);
        const auto last = static_cast<std::uint32_t>(piece.interval.last);
        // Joins a piece only when it has the same country and starts right after the last answer,
        // so a gap or another country starts a new entry.
        if (!answers.empty() && answers.back().country == country
            && answers.back().last + 1 == first)
            answers.back().last = last;
        else
            answers.push_back({ first, last, country, true });
    }
    return answers;
}

// Builds four tables, in address order or shuffled, and with or without very long rows, and
// compares the joined answers one by one.
TEST(TableDiff, LargeTablesAnswerAsTheirWholePiecesDo)
{
    std::mt19937 random(23);
    for (const bool shuffled : { false, true }) {
        for (const bool longRows : { false, true }) {
            std::vector<TestRow> rows;
            std::uint32_t at = 0x01000000;
            for (int i = 0; i < 100000; ++i) {
                const std::uint32_t size = 1 + random() % 64;
                rows.push_back({ ipv4Text(at), ipv4Text(at + size - 1), "L", names[random() % 4] });
                // One address at size / 2, always inside the block. In a block of one address both
                // rows are equally narrow, and the earlier one answers.
                if (random() % 8 == 0) // an exception inside the block
                    rows.push_back({ ipv4Text(at + size / 2), ipv4Text(at + size / 2), "X",
                        names[random() % 4] });
                // Happens three times, at i = 29999, 59999 and 89999. Each row spans 1,000,001
                // addresses, but the blocks are narrower, so it answers only in the gaps between
                // them.
                if (longRows && i % 30000 == 29999) // across the border of the parts read apart
                    rows.push_back({ ipv4Text(at - 500000), ipv4Text(at + 500000), "W", "Wide" });
                // Leaves a gap of 0 to 2 addresses; without a gap, neighbours that drew the same
                // name must be joined into one answer.
                at += size + random() % 3;
            }
            if (shuffled)
                std::shuffle(rows.begin(), rows.end(), random);
            const RangeTable table = loaded(rows);
            // Both computations share this object, so equal country numbers mean equal names and
            // can be compared directly.
            CountryNames names;
            const TableAnswers answers = tableAnswers(table, names);
            const auto expected = wholeTableAnswers(table, names);
            ASSERT_EQ(answers.ipv4.size(), expected.size()) << shuffled << longRows;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(answers.ipv4[i].first, expected[i].first) << i;
                ASSERT_EQ(answers.ipv4[i].last, expected[i].last) << i;
                ASSERT_EQ(answers.ipv4[i].country, expected[i].country) << i;
            }
        }
    }
}

} // namespace
