#pragma once

#include "answer_pieces.h"
#include "export.h"
#include "failure.h"
#include "large_allocator.h"
#include "mmdb_writer.h"
#include "range_table.h"
#include "table.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The formats that servers and pipelines read, each written from the one-answer pieces, so that
// every address has at most one country.
enum class PieceFormat {
    Mmdb, // a MaxMind DB
    Nginx, // CIDR VALUE; lines for include inside geo { }
    Haproxy, // CIDR VALUE lines for map_ip
    Csv, // network,code,country
    Ranges, // first,last,family,code,country with decimal addresses
};

// What nginx and haproxy lines give for a block: the row's location label or its country name.
enum class PieceValue { Code, Name };

struct PieceExportOptions
{
    // Country names exactly as the file holds them, or location labels; empty: every country.
    std::vector<std::string> countries;
    PieceFormat format = PieceFormat::Csv;
    ExportFamilies families = ExportFamilies::Both;
    PieceValue value = PieceValue::Code;
    MmdbMetadata metadata; // for Mmdb
};

// The countries that no row of the table has as its country name or location label.
std::vector<std::string> unmatchedCountries(
    const RangeTable &table, const std::vector<std::string> &countries);

// A row's location label and country name, which are all that a format writes of it.
struct PieceCountry
{
    std::string label;
    std::string name;
};

// A piece of address space and the country of the row that answers for it.
struct CountryPiece
{
    Interval interval;
    std::uint32_t country = 0;
};

// What an export writes, chosen from a table's one-answer pieces as they come in address order,
// IPv4 first: those whose answering row has one of the options' countries, of the families
// asked for. A MaxMind DB's tree is built as the pieces come; the text formats keep the pieces.
class PieceChooser final
{
public:
    explicit PieceChooser(PieceExportOptions options);

    // The number of the country of a row with this label and name: the same for the same two.
    std::uint32_t countryOf(std::string_view label, std::string_view name);
    // The same with countryHash(label, name), which a thread may work out beforehand.
    std::uint32_t countryOf(std::string_view label, std::string_view name, std::size_t hash);
    static std::size_t countryHash(std::string_view label, std::string_view name);
    // Room for so many pieces, so that the list of a large table is not copied as it grows.
    void reserve(std::size_t pieces);
    // Takes the next piece, if the options choose it. Fails when the format cannot carry the
    // piece's row, with the reason alone: the caller knows where the row stands.
    Status take(const Interval &interval, std::uint32_t country);
    // Writes what was taken in the options' format, through sink. Neighbouring pieces that give
    // the same value are written as one.
    Status write(const ByteSink &sink);

    // Whether every one of the options' countries is the label or name of a country that
    // countryOf was given.
    bool allMatched() const;
    // Whether no piece was taken, so that what write gives holds no address.
    bool empty() const { return m_pieces.empty() && m_mmdbCountries.empty(); }
    void setMetadata(MmdbMetadata metadata) { m_options.metadata = std::move(metadata); }

private:
    struct Known
    {
        PieceCountry fields;
        std::size_t hash = 0;
        bool chosen = false;
        bool checked = false;
        std::uint32_t mmdbCountry = UINT32_MAX;
    };

    std::uint32_t add(std::string_view label, std::string_view name, std::size_t hash);
    bool isKnown(std::uint32_t number, std::string_view label, std::string_view name,
        std::size_t hash) const;
    void grow();

    PieceExportOptions m_options;
    std::vector<Known> m_known;
    std::vector<std::uint32_t> m_slots; // an open-addressing index into m_known
    std::uint32_t m_last = UINT32_MAX; // neighbouring rows mostly name the same country
    std::vector<bool> m_matched; // by the options' countries
    bool m_ipv4 = false; // an IPv4 piece was taken
    std::vector<CountryPiece, LargeAllocator<CountryPiece>> m_pieces;
    std::vector<MmdbCountry> m_mmdbCountries;
    MmdbTree m_tree;
};

// The export of a table read whole. Fails, before anything is written, when a chosen row holds
// what the format cannot carry, at the row's line.
Result<PieceChooser> choosePieces(const RangeTable &table, const PieceExportOptions &options);

// The export of a table file, read a part at a time from its descriptor, so that memory stays near
// what the export itself needs: the first comment line (for mmdbDescription) and what to write.
// Nothing when the export cannot be made this way: the rows are not in address order, a
// country matches no row, or the table is standard input or cannot be read so. Loading the table
// whole (choosePieces, unmatchedCountries) then makes the export or says why not. Fails, at the
// table's name and the row's line, when the export could be made so but a chosen row holds what
// the format cannot carry: the row that choosePieces would name, found without a second reading.
struct StreamedExport
{
    PieceChooser chooser;
    std::optional<std::string> firstComment;
};
Result<std::optional<StreamedExport>> streamPieces(
    const Table &table, const PieceExportOptions &options);

// The text of a table's first comment line, after its "#" and leading blanks; nothing without
// one. The text is whole lines, without a byte order mark.
std::optional<std::string_view> firstCommentLine(std::string_view text);

// description.en of a MaxMind DB made from a table: its name, and its first comment line.
std::string mmdbDescription(std::string_view tableName, std::optional<std::string_view> comment);
std::string mmdbDescription(std::string_view tableName, const RangeTable &table);
