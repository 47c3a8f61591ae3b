#pragma once

#include "answer_pieces.h"
#include "export.h"
#include "failure.h"
#include "mmdb_writer.h"
#include "range_table.h"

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

// The pieces of the table that the options choose: those whose answering row has one of the
// countries, of the families asked for. Fails, before anything is written, when a chosen row
// holds what the format cannot carry; the Failure's what is then the row's line number.
Result<std::vector<AnswerPiece>> piecesToWrite(
    const RangeTable &table, const PieceExportOptions &options);

// Writes the pieces (as piecesToWrite gives them) in the options' format, through sink.
// Neighbouring pieces that give the same value are written as one.
Status writePieces(const RangeTable &table, std::span<const AnswerPiece> pieces,
    const PieceExportOptions &options, const ByteSink &sink);

// description.en of a MaxMind DB made from the table: its name, and its first comment line.
std::string mmdbDescription(std::string_view tableName, const RangeTable &table);
