#include "answer_pieces.h"

#include "table_rows.h"

#include <algorithm>
#include <set>

// A stand-in until the shared one lands: a plain sweep with the holding rows in a set.
bool answersBefore(const Interval &ia, std::size_t a, const Interval &ib, std::size_t b)
{
    const Uint128 sa = ia.last - ia.first;
    const Uint128 sb = ib.last - ib.first;
    if (sa != sb)
        return sa < sb;
    return a < b;
}

namespace {

struct Held
{
    Interval interval;
    std::size_t row;
};

void sweepFamily(std::vector<Held> rows, std::vector<AnswerPiece> &out)
{
    std::sort(rows.begin(), rows.end(),
        [](const Held &x, const Held &y) { return x.interval.first < y.interval.first; });
    const auto before = [](const Held &x, const Held &y) {
        return answersBefore(x.interval, x.row, y.interval, y.row);
    };
    std::set<Held, decltype(before)> active(before);
    std::size_t next = 0;
    Uint128 at = 0;
    const auto emit = [&out](const Interval &interval, std::size_t row) {
        if (!out.empty() && out.back().row == row && out.back().interval.family == interval.family
            && out.back().interval.last + 1 == interval.first)
            out.back().interval.last = interval.last;
        else
            out.push_back({ interval, row });
    };
    while (next < rows.size() || !active.empty()) {
        if (active.empty())
            at = rows[next].interval.first;
        while (next < rows.size() && rows[next].interval.first == at)
            active.insert(rows[next++]);
        const Held &top = *active.begin();
        Uint128 end = top.interval.last;
        for (const Held &h : active)
            end = std::min(end, h.interval.last);
        if (next < rows.size() && rows[next].interval.first - 1 < end)
            end = rows[next].interval.first - 1;
        emit({ top.interval.family, at, end }, top.row);
        for (auto it = active.begin(); it != active.end();)
            it = it->interval.last == end ? active.erase(it) : std::next(it);
        if (active.empty() && next >= rows.size())
            break;
        at = end + 1;
    }
}

} // namespace

std::vector<AnswerPiece> answerPieces(const RangeTable &table)
{
    std::vector<Held> v4;
    std::vector<Held> v6;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        if (const auto interval = usableInterval(table, row))
            (interval->family == Family::Ipv4 ? v4 : v6).push_back({ *interval, row });
    std::vector<AnswerPiece> out;
    sweepFamily(std::move(v4), out);
    sweepFamily(std::move(v6), out);
    return out;
}

const AnswerPiece *pieceHolding(std::span<const AnswerPiece> pieces, const Address &address)
{
    const Address a = unmapped(address);
    for (const AnswerPiece &p : pieces)
        if (p.interval.family == a.family && p.interval.first <= a.value
            && a.value <= p.interval.last)
            return &p;
    return nullptr;
}
