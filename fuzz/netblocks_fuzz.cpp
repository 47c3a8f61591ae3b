// Loads arbitrary bytes as an address file and checks the address index against a scan of
// every row, the CIDR blocks of each country against the rows they stand for, and that the
// check and the counts run to the end, and that the lines of the same bytes that are addresses
// get the same one answer from the index as from the answer pieces.

#include "address_file.h"
#include "address_index.h"
#include "answer_pieces.h"
#include "check.h"
#include "cidr.h"
#include "country_counts.h"
#include "line_format.h"
#include "lookup.h"
#include "table_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

bool holds(const Interval &interval, const Address &address)
{
    return interval.family == address.family && interval.first <= address.value
        && address.value <= interval.last;
}

void checkIndex(const RangeTable &table, const std::vector<std::optional<Interval>> &rows)
{
    const AddressIndex index(table);
    std::vector<Address> probes { { Family::Ipv4, 0 }, { Family::Ipv6, 0 } };
    for (const std::optional<Interval> &row : rows) {
        if (!row)
            continue;
        for (const Uint128 value : { row->first - 1, row->first, row->last, row->last + 1 })
            probes.push_back(
                { row->family, row->family == Family::Ipv4 ? value & 0xffffffffu : value });
    }
    for (const Address &probe : probes) {
        std::vector<std::size_t> expected;
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (rows[row] && holds(*rows[row], probe))
                expected.push_back(row);
        require(index.rowsHolding(probe) == expected, "index agrees with a scan");
    }
}

Uint128 lastOf(const Block &block)
{
    const unsigned free = addressBits(block.first.family) - block.prefix;
    return block.first.value + (free >= 128 ? ~Uint128 { 0 } : (Uint128 { 1 } << free) - 1);
}

// The blocks are aligned, sorted and disjoint, lie inside the rows' union, hold both ends of
// every row and cover as many addresses as the union.
void checkBlocks(const std::vector<Interval> &intervals)
{
    const std::vector<Block> blocks = cidrBlocks(intervals);
    const std::vector<Interval> merged = mergeIntervals(intervals);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block &block = blocks[i];
        require((block.first.value & (lastOf(block) - block.first.value)) == 0, "block aligned");
        if (i + 1 < blocks.size() && block.first.family == blocks[i + 1].first.family)
            require(lastOf(block) < blocks[i + 1].first.value, "blocks sorted and disjoint");
        const bool inside = std::any_of(merged.begin(), merged.end(), [&](const Interval &r) {
            return r.family == block.first.family && r.first <= block.first.value
                && lastOf(block) <= r.last;
        });
        require(inside, "block inside the rows");
    }
    for (const Interval &interval : intervals) {
        for (const Uint128 value : { interval.first, interval.last }) {
            const auto inBlocks = std::count_if(blocks.begin(), blocks.end(), [&](const Block &b) {
                return b.first.family == interval.family && b.first.value <= value
                    && value <= lastOf(b);
            });
            require(inBlocks == 1, "each row's ends in exactly one block");
        }
    }
    Uint128 covered = 0;
    for (const Interval &interval : merged)
        covered += addressCount(interval);
    Uint128 inBlocks = 0;
    for (const Block &block : blocks)
        inBlocks += lastOf(block) - block.first.value + 1;
    require(covered == inBlocks, "blocks cover as many addresses as the rows");
}

} // namespace

// Each line of the text that is an address, looked up: the one answer is one of the holding
// rows, and the same row as the answer pieces give.
void checkAnswers(const RangeTable &table, std::string_view text)
{
    const AddressIndex index(table);
    const TableRows rows(table, index);
    const std::vector<AnswerPiece> pieces = answerPieces(table);
    std::vector<std::size_t> every;
    std::vector<std::size_t> one;
    line_format::Lines lines(text);
    while (const std::optional<std::string_view> line = lines.next()) {
        const std::optional<Address> address = parseAddress(*line);
        if (!address)
            continue;
        std::vector<std::size_t> room;
        every.clear();
        one.clear();
        eachAnswer(rows, *address, Answers::Every, room,
            [&every](std::size_t row, const RowText &) { every.push_back(row); });
        eachAnswer(rows, *address, Answers::One, room,
            [&one](std::size_t row, const RowText &) { one.push_back(row); });
        const AnswerPiece *piece = pieceHolding(pieces, *address);
        require(every.empty() == one.empty() && one.size() <= 1, "one answer when any");
        require(one.empty() == (piece == nullptr), "the pieces hold what the rows hold");
        require(one.empty()
                || (std::find(every.begin(), every.end(), one.front()) != every.end()
                    && piece->row == one.front()),
            "the one answer is the piece's row");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    RangeTable table;
    loadAddressText(table, text);
    std::vector<std::optional<Interval>> rows;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        rows.push_back(usableInterval(table, row));
    checkIndex(table, rows);

    std::vector<std::string_view> names;
    for (std::size_t row = 0; row < table.rowCount() && names.size() < 4; ++row)
        if (std::find(names.begin(), names.end(), table.location1(row)) == names.end())
            names.push_back(table.location1(row));
    for (const std::string_view name : names) {
        std::vector<Interval> intervals;
        for (std::size_t row = 0; row < table.rowCount(); ++row)
            if (table.location1(row) == name && rows[row])
                intervals.push_back(*rows[row]);
        checkBlocks(intervals);
    }

    checkAddressText(text);
    allCountryCounts(table);
    checkAnswers(table, text);
    return 0;
}
