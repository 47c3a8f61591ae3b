#include "answer_pieces.h"

#include "table_rows.h"

#include <algorithm>
#include <queue>
#include <utility>

namespace {

bool isFamilyEnd(Family family, Uint128 address)
{
    return address == (family == Family::Ipv4 ? Uint128 { 0xffffffffu } : ~Uint128 { 0 });
}

} // namespace

bool PieceSweep::add(const Interval &interval, std::size_t row, std::uint32_t tag)
{
    if (m_started && interval.family != m_family) {
        if (interval.family < m_family)
            return false;
        drain();
    }
    if (!m_started || interval.family != m_family) {
        m_started = true;
        m_family = interval.family;
        m_at = m_lastFirst = interval.first;
    }
    if (interval.first < m_lastFirst)
        return false;
    m_lastFirst = interval.first;
    advanceTo(interval.first);
    m_open.push({ interval, row, tag });
    return true;
}

void PieceSweep::finish()
{
    drain();
    if (m_held)
        m_take(m_held->interval, m_held->row, m_held->tag);
    m_held.reset();
    m_started = false;
}

// Cuts what the open rows answer for before first: no row still to come starts there.
void PieceSweep::advanceTo(Uint128 first)
{
    while (m_at < first) {
        // Rows that ended leave the heap only when they reach its top, which is all the answer
        // needs.
        while (!m_open.empty() && m_open.top().interval.last < m_at)
            m_open.pop();
        if (m_open.empty())
            break;
        const Open top = m_open.top();
        const Uint128 end = std::min(top.interval.last, first - 1);
        put({ m_family, m_at, end }, top);
        if (end == top.interval.last)
            m_open.pop();
        m_at = end + 1;
    }
    m_at = first;
}

// Cuts what the open rows answer for, to the end of the family.
void PieceSweep::drain()
{
    while (true) {
        while (!m_open.empty() && m_open.top().interval.last < m_at)
            m_open.pop();
        if (m_open.empty())
            return;
        const Open top = m_open.top();
        put({ m_family, m_at, top.interval.last }, top);
        m_open.pop();
        // The last address of the family ends every row that reaches it.
        if (isFamilyEnd(m_family, top.interval.last)) {
            m_open = {};
            return;
        }
        m_at = top.interval.last + 1;
    }
}

// Holds the piece back while the next one may continue it: pieces of the same row are joined.
void PieceSweep::put(const Interval &interval, const Open &row)
{
    if (m_held && m_held->row == row.row && m_held->interval.family == interval.family
        && m_held->interval.last + 1 == interval.first) {
        m_held->interval.last = interval.last;
        return;
    }
    if (m_held)
        m_take(m_held->interval, m_held->row, m_held->tag);
    m_held = Open { interval, row.row, row.tag };
}

bool answersBefore(const Interval &ia, std::size_t a, const Interval &ib, std::size_t b)
{
    const Uint128 sizeA = ia.last - ia.first;
    const Uint128 sizeB = ib.last - ib.first;
    if (sizeA != sizeB)
        return sizeA < sizeB;
    return a < b;
}

namespace {

struct Candidate
{
    Interval interval;
    std::size_t row = 0;
};

// The pieces of rows in any order. Rows of the same start may stand in any order among
// themselves: the sweep's heap, not the order, decides between them.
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
    std::vector<AnswerPiece> pieces;
    pieces.reserve(candidates.size());
    PieceSweep sweep([&pieces](const Interval &interval, std::size_t row, std::uint32_t) {
        pieces.push_back({ interval, row });
    });
    for (const Candidate &candidate : candidates)
        sweep.add(candidate.interval, candidate.row);
    sweep.finish();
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
