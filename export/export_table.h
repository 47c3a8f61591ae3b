#pragma once

#include "export.h"
#include "failure.h"
#include "piece_export.h"
#include "range_table.h"
#include "table.h"

#include <functional>
#include <string>
#include <vector>

// Every format that export writes: the joined CIDR lists for firewalls, and the one-answer
// formats for servers and pipelines.
enum class ExportFormatName { List, Nftables, Ipset, Mmdb, Nginx, Haproxy, Csv, Ranges };

// How the countries a user typed match a table's rows, worked out on the whole table when some
// country matches no row as typed or may be meant as another.
struct CountryMatching
{
    std::vector<std::string> queries; // by typed country: what the rows are matched by
    std::vector<std::string> notes; // to say when every country matched, without a prefix
    std::vector<Failure> unmatched; // what to say when some matched nothing, line by line
};

struct ExportRequest
{
    // As typed: names or labels of the table, or names that the matcher knows.
    std::vector<std::string> countries;
    ExportFormatName format = ExportFormatName::List;
    ExportFamilies families = ExportFamilies::Both;
    PieceValue value = PieceValue::Code;
    std::string name; // of the nftables table and the sets; empty: from the first country
    std::string databaseType = "iptxt-Country";
    bool allowEmpty = false; // writes an export that holds no address
    std::function<CountryMatching(const RangeTable &)> match;
    // Whether a typed country may match a table exactly and yet be meant as another, so that
    // the matcher must see it.
    std::function<bool(const std::string &)> mayMeanAnother;
    // Told each of the matcher's notes once every country matched, before anything is written.
    std::function<void(const std::string &)> note;
    // The list formats: every matching row's addresses, rather than those whose one answer is a
    // matching row.
    bool allRows = false;
    // The table's path as the command line gave it, which names its index cache, as lookup
    // names it; empty: no cache is read or written.
    std::string cachePath {};
};

// Where an export goes: given a fill that writes the bytes through a ByteSink, it makes the
// destination, fills it, and says why not when it fails.
using ExportSink = std::function<Status(const std::function<Status(const ByteSink &)> &)>;

// What became of an export: the failures that say why nothing was written, one line each, and
// whether the sink failed, which said so itself.
struct ExportOutcome
{
    std::vector<Failure> problems;
    bool sinkFailed = false;

    bool ok() const { return problems.empty() && !sinkFailed; }
};

// The export of the table: the rows of the request's countries, each route chosen here (the lines
// that hold a country's bytes, the table read a part at a time, or the table loaded whole), and
// nothing given to the sink when a country matches nothing, the export would hold no address
// without allowEmpty, a row cannot be carried by the format, or the table holds no range but is
// what import reads.
ExportOutcome exportTable(const Table &table, const ExportRequest &request, const ExportSink &sink);

// Whether the format joins the rows' addresses into lists, which need a country.
bool isJoinedList(ExportFormatName format);
