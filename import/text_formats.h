#pragma once

#include "failure.h"
#include "imported_rows.h"
#include "input_format.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

class Progress;

// GeoLite2's locations file: the country code and English name of each geoname_id.
struct GeoLocation
{
    std::string code;
    std::string name;
};
using GeoLocations = std::map<std::string, GeoLocation, std::less<>>;

struct TextRules
{
    InputFormat format = InputFormat::Csv; // a text format
    std::string country; // cidr: every block's code
    const GeoLocations *locations = nullptr; // geolite2
    unsigned threads = 1; // a large table is read in this many parts at once
};

// Where reading the lines of one input ended up.
// The first keptFindings of each are kept whole, in line order, and the rest only counted: a file
// of nothing but bad lines then costs little memory however long it is, and no message shows
// more than the first few anyway.
inline constexpr std::size_t keptFindings = 100;
struct TextReport
{
    std::vector<Failure> errors; // each at its line
    std::vector<Failure> warnings; // the same, for what was read but changed
    std::size_t moreErrors = 0; // past those kept
    std::size_t moreWarnings = 0;
};

// The format of a text table, told from its header or first data line and, where two formats
// share a layout, its file name; and the number of the line that told it.
struct DetectedFormat
{
    InputFormat format = InputFormat::Auto; // Auto: it cannot be told
    std::size_t line = 0; // 0: the text holds no data line to tell it by
};
// A Failure is why it is not a table at all: a GeoLite2 locations file.
Result<DetectedFormat> detectTextFormat(std::string_view text, std::string_view name);
// The format that reads a file detected as format: Tor's two layouts are each a part of csv, so a
// table detected from its first line as one of them still reads whole when its lines mix them.
InputFormat readerOfDetected(InputFormat format);

// Reads every line of a text table: rows into the collector, lines that cannot be read into the
// report. A leading byte order mark, comments, blank lines and one header line are skipped.
TextReport readTextTable(std::string_view name, std::string_view text, const TextRules &rules,
    RowCollector &rows, Progress &progress);

// Reads GeoLite2's "...-Locations-en.csv"; errors go to the report.
GeoLocations readGeoLocations(std::string_view name, std::string_view text, TextReport &report);

// The "Vendor:" and "License:" values of a table's leading comments (Tor's geoip has them), as
// "VENDOR data, licence LICENCE", or nothing.
std::string commentNotice(std::string_view text);

// A field quoted for a message, cut to a readable length.
inline constexpr std::size_t longestQuoted = 48;
std::string shortQuoted(std::string_view field);
