#pragma once

#include "cidr.h"
#include "range_table.h"

#include <cstddef>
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
