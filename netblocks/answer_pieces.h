#pragma once

#include "cidr.h"
#include "range_table.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <vector>

// A run of addresses that one row answers for.
struct AnswerPiece
{
    Interval interval;
    std::size_t row = 0; // the row of the table, counted from 0

    bool operator==(const AnswerPiece &) const = default;
};

// Of the usable rows that hold an address, the narrowest answers for it, and of rows of the
// same size the earlier one: an exception row inside a larger block wins over the block, as
// libloc's most specific network does. Whether row a, of interval ia, answers before row b.
bool answersBefore(const Interval &ia, std::size_t a, const Interval &ib, std::size_t b);

// Cuts rows that come in address order (IPv4 first, then by first address) into the same pieces
// as answerPieces, as they come: a table read a part at a time needs memory only for the rows
// the sweep still holds, those open at once and those that ended under a narrower row that
// answers before them. Each piece goes to take with the row and the tag it was added with.
class PieceSweep final
{
public:
    using Take = std::function<void(const Interval &, std::size_t row, std::uint32_t tag)>;

    explicit PieceSweep(Take take)
        : m_take(std::move(take))
    { }

    // Takes the pieces that end before the row starts. False, and the row not taken, when it
    // comes before the row added last.
    bool add(const Interval &interval, std::size_t row, std::uint32_t tag = 0);
    // Takes the rest; the sweep is then empty and may start again at any address.
    void finish();

private:
    struct Open
    {
        Interval interval;
        std::size_t row;
        std::uint32_t tag;
    };
    // Orders the heap so that its top is the row that answers first.
    struct AnswersLater
    {
        bool operator()(const Open &a, const Open &b) const
        {
            return answersBefore(b.interval, b.row, a.interval, a.row);
        }
    };

    void advanceTo(Uint128 first);
    void drain();
    void put(const Interval &interval, const Open &row);

    Take m_take;
    std::priority_queue<Open, std::vector<Open>, AnswersLater> m_open;
    bool m_started = false;
    Family m_family = Family::Ipv4;
    Uint128 m_at = 0; // the first address not yet cut
    Uint128 m_lastFirst = 0;
    std::optional<Open> m_held; // the last piece, kept while the next may join it
};

// The address space cut into maximal pieces, each with the one row that answers for it: sorted,
// IPv4 first, adjacent pieces of the same row joined. Addresses that no usable row holds are in
// no piece. Time n log n in the rows, whatever their overlaps; at most 2n pieces.
std::vector<AnswerPiece> answerPieces(const RangeTable &table);

// The same for rows already read: rows[i] is the interval of row numbers[i].
std::vector<AnswerPiece> answerPieces(
    std::span<const Interval> rows, std::span<const std::size_t> numbers);

// The piece of pieces (as answerPieces returns them) that holds the address, or null. An
// IPv4-mapped IPv6 address is looked up as the IPv4 address it stands for.
const AnswerPiece *pieceHolding(std::span<const AnswerPiece> pieces, const Address &address);
