#pragma once

#include "failure.h"
#include "table.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A file given as a table that holds no range line, but that import reads: what it looks like,
// in words ("a GeoLite2 CSV"), and the command that makes a table of it.
struct ImportableFile
{
    std::string kind;
    std::string command;
};

// What import would make of the bytes of the file named name (as the user gave it, for the
// command and for the hints its name gives), or nothing when it would not read them either.
std::optional<ImportableFile> importableFile(std::string_view bytes, std::string_view name);

// A table that holds no row, but that import reads, is one given by mistake: the failure that
// says so and how to import it, the table's name leading the sentence. Done for every other
// table.
Status refuseImportable(const Table &table, std::size_t rows);
