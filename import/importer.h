#pragma once

#include "failure.h"
#include "input_format.h"

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

class Progress;

// Turns IP-to-country tables into the viewer's address file, one line per range:
// "FIRST - LAST #CC - Country name" with CR LF.

struct ImportOptions
{
    std::vector<std::filesystem::path> inputs; // "-" is standard input
    std::filesystem::path output = "ip.txt"; // "-" is standard output
    std::filesystem::path isoCodes = "/usr/share/iso-codes/json/iso_3166-1.json";
    std::filesystem::path locations; // GeoLite2's locations file; found beside the blocks if empty
    InputFormat format = InputFormat::Auto;
    std::string source; // the first line's comment; empty: named from the inputs
    std::string country; // the code of every block of a cidr list
    bool force = false; // replace an existing output file
    bool keepUnknown = false; // write rows of unknown countries, named "Unknown"
    bool progress = false; // show how far it is on err, which is a terminal
    unsigned threads
        = 1; // how many threads may read a large text table or an mmdb tree and write the table
};

// What the command line may add to a failure: the importer itself names none of its options.
enum class Advice {
    None,
    Format, // the format could not be told
    Locations, // GeoLite2 blocks without their locations file, or the file given as an input
    Country, // a list of CIDR blocks without a country
    KeepUnknown, // every row was of an unknown country
    Root, // the output's directory may be written by root alone
};

struct ImportFailure
{
    Failure failure;
    Advice advice = Advice::None;
};

// How an import went. The table is written only when nothing failed and every line was read.
struct ImportReport
{
    std::vector<ImportFailure> failures; // inputs, archives, databases, the output
    std::vector<Failure> badLines; // each at its line, and each keeps the table from being written
    std::vector<Failure> warnings; // lines read but changed: blocks with host bits set
    std::vector<Failure> skipped; // at an archive: the members of it that are not tables
    // Inputs with bad lines whose format was told from one line, and which line.
    std::vector<Failure> toldFormats;
    // When written:
    std::size_t rows = 0;
    std::size_t unknownLeftOut = 0; // rows of unknown countries not written
    std::size_t hiddenFromViewer = 0; // rows whose first address the viewer skips
    std::size_t overlapsAcrossInputs = 0;
    std::size_t moreBadLines = 0; // past the first ones in badLines, only counted
    std::size_t moreWarnings = 0;

    bool written() const { return failures.empty() && badLines.empty(); }
};

// Whether the options themselves can be used, before anything is read.
Status checkOptions(const ImportOptions &options);

// Reads every input, converts, and writes the table: to out when the output is "-". progress
// shows how far it is. Nothing is written when anything fails.
ImportReport importTables(const ImportOptions &options, std::ostream &out, Progress &progress);
