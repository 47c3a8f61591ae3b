#pragma once

#include "cidr.h"
#include "range_table.h"
#include "table.h"

#include <string>
#include <string_view>
#include <vector>

enum class ExportFormat {
    List, // one CIDR block a line, IPv4 first
    Nftables, // a table for nft -f with one interval set per family
    Ipset, // create and add lines for ipset restore
};

enum class ExportFamilies { Ipv4, Ipv6, Both };

struct ExportOptions
{
    // Country names exactly as the file holds them, or location labels.
    std::vector<std::string> countries;
    ExportFormat format = ExportFormat::List;
    ExportFamilies families = ExportFamilies::Both;
    // The nftables table and the sets are named from it; empty: setNameFor(countries.front()),
    // with its hash when another name or label of the table gives that name too.
    std::string name;
    // Every row's addresses, as the rows hold them, rather than those that the one-answer rule
    // gives the countries.
    bool allRows = false;
    // For the lines that hold a country's bytes: the addresses, merged, that narrower rows of
    // other countries answer for. The lines alone cannot see those rows, so they are told.
    std::vector<Interval> answeredElsewhere {};
};

struct ExportResult
{
    std::string text;
    std::vector<std::string> unmatched; // the countries no row matches; then text is empty
    // No address matched: the list is empty, or the sets are only emptied.
    bool empty = true;
};

// The intervals of the usable rows whose country name or location label equals one of the
// countries, of the families asked for, and the countries that no row matches.
struct CountryIntervals
{
    std::vector<Interval> intervals;
    std::vector<std::string> unmatched;
};
CountryIntervals countryIntervals(
    const RangeTable &table, const std::vector<std::string> &countries, ExportFamilies families);

// The addresses whose one answer (answersBefore) is a usable row whose country name or location
// label equals one of the countries, of the families asked for, merged; unmatched as
// countryIntervals says.
CountryIntervals oneAnswerIntervals(
    const RangeTable &table, const std::vector<std::string> &countries, ExportFamilies families);

// The addresses of merged that are in none of taken, both sorted and merged as mergeIntervals
// gives them.
std::vector<Interval> subtractIntervals(
    const std::vector<Interval> &merged, const std::vector<Interval> &taken);

// The addresses that the one-answer rule gives the countries (with allRows, the union of their
// usable rows), written in the format.
ExportResult exportCountries(const RangeTable &table, const ExportOptions &options);

// What exportCountries gives for every row of the table, with every message the same, once
// answeredElsewhere is taken out of the union of the matching rows; only the lines that hold a
// country's bytes are read.
ExportResult exportCountries(const Table &table, const ExportOptions &options);

// A name that nft and ipset accept, made from a country: "United States" gives
// "united_states". At most maxSetName bytes. With shared, as when another country of the table
// gives the same name ("united states", "United-States"), the name always ends in a hash of the
// whole country, so that the two never share a set.
std::string setNameFor(std::string_view country, bool shared = false);

inline constexpr std::size_t maxSetName = 24;

// Whether nft and ipset accept the text as the name given to exportCountries: a letter, then
// letters, digits and underscores, at most maxSetName bytes.
bool isSetName(std::string_view name);
