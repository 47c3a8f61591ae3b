#pragma once

#include "address.h"
#include "cidr.h"
#include "range_table.h"

#include <cstddef>
#include <span>
#include <vector>

struct AnswerPiece
{
    Interval interval;
    std::size_t row = 0; // 0-based RangeTable row
};

// Of the usable rows that hold an address, the narrowest wins; of rows of the same size, the
// earlier one. Whether row a (interval ia) answers before row b.
bool answersBefore(const Interval &ia, std::size_t a, const Interval &ib, std::size_t b);

// The address space cut into maximal pieces, each with its one winning row: sorted, IPv4
// first, adjacent pieces with the same row joined; addresses no usable row holds are absent.
std::vector<AnswerPiece> answerPieces(const RangeTable &table);

// The piece that holds the address (an IPv4-mapped IPv6 address is looked up as IPv4), or null.
const AnswerPiece *pieceHolding(std::span<const AnswerPiece> pieces, const Address &address);
