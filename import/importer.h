#pragma once

#include "input_format.h"

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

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
    unsigned threads = 1; // how many threads may read a large text table and write the table
};

// The whole command: reads every input, converts, writes. Returns the exit status: 0 written,
// 1 an input or the output is wrong (nothing written), 2 the options are wrong.
int runImport(const ImportOptions &options, std::ostream &out, std::ostream &err);
