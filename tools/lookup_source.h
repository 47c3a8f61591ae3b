#pragma once

#include "failure.h"
#include "lookup.h"
#include "table_source.h"

#include <iosfwd>
#include <memory>
#include <string>

// The rows a run of lookup answers from, and everything they are read from.
class LookupRows : public RowSource
{
public:
    // A failure when the rows could not be read to the end: the cache failed while answering,
    // and the table could not be read again.
    virtual Status status() const = 0;
};

// Where lookups get their answers, decided once for a run: the table's index mapped from its
// cache when the cache stands for the table as it is now; otherwise the table read and indexed,
// and its cache made for the next run. many: many addresses will be asked (standard input), so
// that reading the whole table once costs less than reading one line per answer. On failure
// says why on err and returns nothing.
std::unique_ptr<LookupRows> openLookupRows(const TableSource &source, bool many, std::ostream &err);
