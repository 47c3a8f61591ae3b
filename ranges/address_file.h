#pragma once

#include "range_table.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The three separators of a range line, in the order the line must hold them.
enum class MissingSeparator {
    FirstDash, // " - " after the first address
    Hash, // " #" after the second address
    SecondDash, // " - " after the location label
};

// A line that starts like a range (a digit 1 to 9) but lacks a separator; it gives no row.
struct MalformedLine
{
    std::size_t number = 0; // 1-based
    MissingSeparator missing = MissingSeparator::FirstDash;

    bool operator==(const MalformedLine &) const = default;
};

// The file could not be opened or read; the texts are ready to show a user.
struct LoadFailure
{
    std::string path;
    std::string reason; // the operating system's text

    std::string message() const;
};

struct LoadResult
{
    std::vector<MalformedLine> malformed;
    std::optional<LoadFailure> failure;
};

inline constexpr std::string_view addressFileName = "ip.txt";

std::filesystem::path addressFilePath(const std::filesystem::path &programDirectory);

// A range line starts with one of the digits 1 to 9; every other line, empty ones included,
// is skipped without a word.
bool isRangeLine(std::string_view line);

// Appends a row for every range line of text to table. A range line is split at its first
// " - ", then the first " #" after that, then the first " - " after that; the country name
// keeps any further " - ".
std::vector<MalformedLine> loadAddressText(RangeTable &table, std::string_view text);

// Reads the whole file and appends its rows; on failure the table is left as it was.
LoadResult loadAddressFile(RangeTable &table, const std::filesystem::path &path);

std::string_view describe(MissingSeparator missing);

// "ip.txt:17: no " #" after the second address; line skipped"
std::string warningText(std::string_view fileName, const MalformedLine &line);
