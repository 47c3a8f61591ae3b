#include "answer_pieces.h"

#include "table_rows.h"

#include <algorithm>
#include <queue>
#include <utility>

namespace {

struct Candidate
{
    Interval interval;
    std::size_t row = 0;
};

// Orders a heap so that its top is the row that answers first.
struct AnswersLater
{
    bool operator()(const Candidate &a, const Candidate &b) const
    {
        return answersBefore(b.interval, b.row, a.interval, a.row);
    }
};

void appendPiece(std::vector<AnswerPiece> &pieces, const Interval &interval, std::size_t row)
{
    if (!pieces.empty()) {
        AnswerPiece &last = pieces.back();
        if (last.row == row && last.interval.family == interval.family
            && last.interval.last + 1 == interval.first) {
            last.interval.last = interval.last;
            return;
        }
    }
    pieces.push_back({ interval, row });
}

// The pieces of one family's rows, sorted by first address, appended to pieces. The heap holds
// the rows that have started; those that ended leave it only when they reach its top, which is
// all the answer needs.
void sweep(std::span<const Candidate> rows, std::vector<AnswerPiece> &pieces)
{
    std::priority_queue<Candidate, std::vector<Candidate>, AnswersLater> open;
    std::size_t next = 0;
    Uint128 at = 0;
    while (next < rows.size() || !open.empty()) {
        if (open.empty())
            at = std::max(at, rows[next].interval.first);
        while (next < rows.size() && rows[next].interval.first <= at)
            open.push(rows[next++]);
        while (!open.empty() && open.top().interval.last < at)
            open.pop();
        if (open.empty())
            continue;
        const Candidate top = open.top();
        Uint128 end = top.interval.last;
        if (next < rows.size() && rows[next].interval.first - 1 < end)
            end = rows[next].interval.first - 1;
        appendPiece(pieces, { top.interval.family, at, end }, top.row);
        if (end == top.interval.last)
            open.pop();
        // The last address of the family ends every row that reaches it.
        if (end == ~Uint128 { 0 } || (top.interval.family == Family::Ipv4 && end == 0xffffffffu))
            break;
        at = end + 1;
    }
}

} // namespace

bool answersBefore(const Interval &ia, std::size_t a, const Interval &ib, std::size_t b)
{
    const Uint128 sizeA = ia.last - ia.first;
    const Uint128 sizeB = ib.last - ib.first;
    if (sizeA != sizeB)
        return sizeA < sizeB;
    return a < b;
}

namespace {

// The pieces of rows in any order. Rows of the same start may stand in any order among
// themselves: the heap, not the order, decides between them.
std::vector<AnswerPiece> piecesOf(std::vector<Candidate> candidates)
{
    const auto byStart = [](const Candidate &a, const Candidate &b) {
        if (a.interval.family != b.interval.family)
            return a.interval.family < b.interval.family;
        return a.interval.first < b.interval.first;
    };
    // Most tables come in address order already.
    if (!std::is_sorted(candidates.begin(), candidates.end(), byStart))
        std::sort(candidates.begin(), candidates.end(), byStart);
    const auto ipv6 = std::partition_point(candidates.begin(), candidates.end(),
        [](const Candidate &c) { return c.interval.family == Family::Ipv4; });
    std::vector<AnswerPiece> pieces;
    pieces.reserve(candidates.size());
    sweep({ candidates.begin(), ipv6 }, pieces);
    sweep({ ipv6, candidates.end() }, pieces);
    return pieces;
}

} // namespace

std::vector<AnswerPiece> answerPieces(
    std::span<const Interval> rows, std::span<const std::size_t> numbers)
{
    std::vector<Candidate> candidates;
    candidates.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        candidates.push_back({ rows[i], numbers[i] });
    return piecesOf(std::move(candidates));
}

// The rows go straight into the sweep's own list: a first list of intervals and row numbers
// would be one more copy of the table's rows at the peak.
std::vector<AnswerPiece> answerPieces(const RangeTable &table)
{
    std::vector<Candidate> candidates;
    candidates.reserve(table.rowCount());
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (const std::optional<Interval> interval = usableInterval(table, row))
            candidates.push_back({ *interval, row });
    }
    return piecesOf(std::move(candidates));
}

const AnswerPiece *pieceHolding(std::span<const AnswerPiece> pieces, const Address &address)
{
    const Address plain = unmapped(address);
    // The first piece that starts after the address; the one before it may hold it.
    const auto after = std::upper_bound(
        pieces.begin(), pieces.end(), plain, [](const Address &a, const AnswerPiece &piece) {
            if (a.family != piece.interval.family)
                return a.family < piece.interval.family;
            return a.value < piece.interval.first;
        });
    if (after == pieces.begin())
        return nullptr;
    const AnswerPiece &piece = *(after - 1);
    if (piece.interval.family != plain.family || piece.interval.last < plain.value)
        return nullptr;
    return &piece;
}
