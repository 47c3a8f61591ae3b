#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What a finding of check is about. The first six break a reader of the table; the last two
// are notes, which a user may want to know about but which every reader takes.
enum class FindingKind {
    Skipped, // a line the viewer skips that is not blank or a comment
    BadAddress, // an address that does not parse
    MixedFamilies, // one address is IPv4, the other IPv6
    Reversed, // the first address is after the last
    Duplicate, // the same line as an earlier one
    Overlap, // a row that overlaps an earlier row of another country
    PseudoCode, // a location label such as AP or EU, which stands for no country
    NoButton, // a country name that no button of the viewer carries
};

// Whether a finding of the kind is a note rather than a problem.
bool isNote(FindingKind kind);

// The kind as one lower-case word, for machine-readable output: "bad_address".
std::string_view kindName(FindingKind kind);

// One thing found on a line of an address file; the message quotes the file's bytes made safe
// for a terminal.
struct Problem
{
    std::size_t line = 0; // 1-based
    FindingKind kind = FindingKind::Skipped;
    std::string message; // "overlaps line 12 (Germany)"
    // The rows the finding stands for: a note of a pseudo-code label or of a name no button
    // carries is given once, at its first row, for all of its rows.
    std::size_t rows = 1;
    // For one row of such a note, given when each row is asked for: the line of that note;
    // 0 for every other finding.
    std::size_t noteLine = 0;

    bool operator==(const Problem &) const = default;
};

struct CheckReport
{
    std::vector<Problem> problems; // problems and notes, in line order
    std::size_t lines = 0; // lines in the text
    std::size_t rows = 0; // range lines the viewer reads
};

inline constexpr std::size_t checkPartBytes = std::size_t { 1 } << 20;

// Every finding of an address file's text, in line order:
// lines the viewer skips that are not blank or a comment, addresses that do not parse,
// reversed ranges, mixed families, exact duplicates of an earlier line, rows overlapping an
// earlier row of another country; and the notes: each pseudo-code label and each country name
// that no button carries, once, at its first line, with the count of its rows. With eachRow,
// each of a note's rows too, after the note when they share a line. A text longer than
// partBytes is read in parts of about that size on several threads at once.
CheckReport checkAddressText(
    std::string_view text, std::size_t partBytes = checkPartBytes, bool eachRow = false);
