#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One thing wrong with a line of an address file; the message quotes the file's bytes made
// safe for a terminal.
struct Problem
{
    std::size_t line = 0; // 1-based
    std::string message; // "overlaps line 12 (Germany)"

    bool operator==(const Problem &) const = default;
};

struct CheckReport
{
    std::vector<Problem> problems; // in line order
    std::size_t lines = 0; // lines in the text
    std::size_t rows = 0; // range lines the viewer reads
};

// Every problem of an address file's text, in line order:
// lines the viewer skips that are not blank or a comment, addresses that do not parse,
// reversed ranges, mixed families, exact duplicates of an earlier line, rows overlapping an
// earlier row of another country, location labels that are pseudo-codes, and each country
// name that no button carries, once, at its first line.
CheckReport checkAddressText(std::string_view text);

// "3 problems on 2 of 120 lines" or "no problems in 120 lines"
std::string checkSummary(const CheckReport &report);
