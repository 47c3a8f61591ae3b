#pragma once

#include "failure.h"
#include "line_format.h"
#include "range_table.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Why a line that starts like a range (a digit 1 to 9) gives no row: the separator it lacks,
// and what the line holds in its place where that tells the fix.
enum class SkipReason {
    FirstDash, // no " - " after the first address
    FirstDashSpaces, // "1.0.0.0-1.0.0.1": a "-" without its spaces after the first address
    CidrBlock, // "1.2.12.0/24 #FR - France": a CIDR block where the range belongs
    Hash, // no " #" after the second address
    HashSpace, // "1.0.0.1#DE": a "#" without its space after the second address
    SecondDash, // no " - " after the location label
    SecondDashSpaces, // "#DE-Germany": a "-" without its spaces after the location label
};

// The reason a range line that line_format::split finds a separator missing in gives no row,
// as its text shows it. The split takes the first " - " it meets for the one after the first
// address, so "1.2.5.0 1.2.5.255 #FR - France" lacks a " #" to the split; the line's " #"
// before that dash shows that what it lacks is the first " - ".
SkipReason skipReason(std::string_view line);

// The reason in words, the same in the viewer's warnings and tooltip and in iptxt check.
std::string_view describe(SkipReason reason);

// A line that starts like a range (a digit 1 to 9) but lacks a separator; it gives no row.
struct MalformedLine
{
    std::size_t number = 0; // 1-based
    SkipReason reason = SkipReason::FirstDash;

    bool operator==(const MalformedLine &) const = default;
};

inline constexpr std::string_view addressFileName = "ip.txt";

std::filesystem::path addressFilePath(const std::filesystem::path &programDirectory);

// Appends a row for every range line of text to table, after one leading UTF-8 byte order mark
// if there is one. A text of 4 GiB or more throws std::length_error.
std::vector<MalformedLine> loadAddressText(RangeTable &table, std::string_view text);

// Appends, in file order, the rows that loadAddressText would append from lines, whole lines
// of a table (a part that Table::textInParts gives), whose line holds one of the needles; the
// other lines are never split. A byte order mark at its start is a line's bytes, as it is in the
// whole text. A reader that wants only the rows with some field equal to a needle reads a large
// table this way in a fraction of the time.
void loadRowsContaining(
    RangeTable &table, std::string_view lines, const std::vector<std::string> &needles);

inline constexpr std::size_t textPartBytes = std::size_t { 2 } << 20;

// A failure to open a table, as one sentence for a user, the table by its place's name: "The
// address file /opt/ip.txt cannot be read: No such file or directory." for what the system
// refused, "The address file /opt/ip.txt is a directory." for what the loader does not read.
// Control characters and bytes that are not UTF-8 in the name are shown as \xNN.
std::string loadFailureMessage(const Failure &failure);

// The rows of text, which holds whole lines of an address file from line number firstLine on,
// as loadAddressText would read them: visit gets each with its line's number, and nothing is
// kept. Gives the number of the line after the text.
std::size_t visitAddressRows(std::string_view text, std::size_t firstLine,
    const std::function<void(const RangeRow &, std::size_t line)> &visit);

// "ip.txt:17: no " #" after the second address; line skipped"
std::string warningText(std::string_view fileName, const MalformedLine &line);

// The warnings for the skipped lines, each ending in a line end: the first `shown` of them, then
// one line that counts the rest, so that a file of nothing but bad lines does not flood a
// terminal.
std::string skippedLinesText(
    std::string_view fileName, const std::vector<MalformedLine> &lines, std::size_t shown = 20);
