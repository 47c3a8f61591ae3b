#pragma once

#include "address.h"
#include "cidr.h"
#include "range_table.h"
#include "table.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What a new release of a table changes: each address gets one answer from each table by the
// one-answer rule (answerPieces), and the diff is every piece of address space whose answer's
// country name differs. Rows that were split, joined, reordered or relabelled change nothing as
// long as their addresses keep their country.

// The number that a country name has in a diff; noCountry stands for an address no usable row
// holds.
inline constexpr std::uint32_t noCountry = UINT32_MAX;

// The country names of both tables, each numbered once.
class CountryNames
{
public:
    std::uint32_t number(std::string_view name);
    const std::string &name(std::uint32_t number) const { return m_names[number]; }
    std::size_t size() const { return m_names.size(); }

private:
    std::vector<std::string> m_names;
    std::unordered_map<std::string, std::uint32_t> m_numbers;
};

// One table's answers, kept apart from the table so that a large table's bytes can go before
// the next one is read: by address, the country number of the answering row.
struct TableAnswers
{
    template<typename Value> struct Answer
    {
        Value first;
        Value last;
        std::uint32_t country;
        bool chosen; // its row's country name or label is one of those asked about
    };
    std::vector<Answer<std::uint32_t>> ipv4;
    std::vector<Answer<Uint128>> ipv6;
    std::vector<std::size_t> rows; // every row, usable or not, by country number
    std::size_t rowCount = 0;
    std::vector<bool> matched; // by asked country: whether a row has it as name or label
};

// The table's answers. With countries (names or location labels) given, an answer is chosen
// when its row's name or label is one of them; without, every answer is.
TableAnswers tableAnswers(
    const RangeTable &table, CountryNames &names, const std::vector<std::string> &countries = {});
// The same, letting the table go as soon as its rows are read, before its pieces are made.
TableAnswers tableAnswers(
    RangeTable &&table, CountryNames &names, const std::vector<std::string> &countries = {});
// The same for every row of the table the run opened, which are let go as soon as they are read.
TableAnswers tableAnswers(
    const Table &table, CountryNames &names, const std::vector<std::string> &countries = {});

// One piece of address space whose country changed; either side may be noCountry.
struct ChangedPiece
{
    Interval interval;
    std::uint32_t before = noCountry;
    std::uint32_t after = noCountry;
};

// How much of one family changed country, over the space that either table covers.
struct FamilyShare
{
    Uint128 changed = 0;
    Uint128 covered = 0;
};

struct TableDiff
{
    CountryNames names;
    // In address order, IPv4 first; adjacent pieces of the same pair joined. With countries
    // asked about, only the pieces that either table gives to one of them.
    std::vector<ChangedPiece> changed;
    FamilyShare ipv4; // addresses
    FamilyShare ipv6_64; // IPv6 /64 networks, a network counted once however much of it changed
    std::vector<std::size_t> rowsBefore; // by country number
    std::vector<std::size_t> rowsAfter;
    std::size_t rowCountBefore = 0;
    std::size_t rowCountAfter = 0;
    std::vector<std::string> unmatched; // asked countries that no row of either table has
};

// Compares two tables' answers, which must have been made with the same names and countries.
// firstOnly stops at the first changed piece, for a yes-or-no answer.
TableDiff diffAnswers(const TableAnswers &before, const TableAnswers &after, CountryNames names,
    const std::vector<std::string> &countries = {}, bool firstOnly = false);

// Both steps at once, for two tables in memory.
TableDiff diffTables(const RangeTable &before, const RangeTable &after,
    const std::vector<std::string> &countries = {}, bool firstOnly = false);

// One country's change. Gained: what the new table gives it and the old one gave to another
// country or to none; lost the converse.
struct CountryChange
{
    std::string name;
    Uint128 ipv4Gained = 0;
    Uint128 ipv4Lost = 0;
    Uint128 ipv6Gained64 = 0; // /64 networks touched by the gained pieces
    Uint128 ipv6Lost64 = 0;
    std::size_t rowsBefore = 0; // every row with the name
    std::size_t rowsAfter = 0;

    bool operator==(const CountryChange &) const = default;
};

struct DiffSummary
{
    // Each country whose address set changed, the largest IPv4 change (gained and lost
    // together) first, then by name.
    std::vector<CountryChange> countries;
    // Named "total": gained is what went to some country, lost what some country gave up; a
    // /64 network is counted once; rows are the tables' row counts.
    CountryChange total;
};

DiffSummary diffSummary(const TableDiff &diff);

// What the window shows: every country's change from before to after.
std::vector<CountryChange> countryChanges(const RangeTable &before, const RangeTable &after);

// The addresses that went from one country (or none) to another.
struct CountryFlow
{
    std::optional<std::string> from; // nothing: no country
    std::optional<std::string> to;
    Uint128 ipv4 = 0;
    Uint128 ipv6_64 = 0;

    bool operator==(const CountryFlow &) const = default;
};

// Every flow, the largest IPv4 first, then the largest IPv6, then by names.
std::vector<CountryFlow> countryFlows(const TableDiff &diff);

// The piece's country name, or nothing for no country.
std::optional<std::string> countryName(const TableDiff &diff, std::uint32_t number);
