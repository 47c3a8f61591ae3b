#pragma once

#include "failure.h"
#include "whole_file.h"

#include <string>
#include <string_view>
#include <vector>

// Compressed inputs, told by their first bytes rather than their names: DB-IP ships .csv.gz,
// IP2Location and GeoLite2 ship .zip. Each member is unpacked whole into memory, as a plain text
// input is read whole, and never past largestFile.
enum class Packing {
    None,
    Gzip,
    Zip,
};

Packing packingOf(std::string_view head);

struct Member
{
    std::string name; // the name inside the archive; for gzip, the file's name without .gz
    FileBytes bytes;
};

// Every member, or the reason (what empty) one could not be unpacked. fd is read from its start
// when bytes is empty (a regular file); a pipe's bytes, already read, are given in bytes. name is
// the input's name, for the member of a gzip file.
Result<std::vector<Member>> unpack(
    Packing packing, int fd, const FileBytes &bytes, std::string_view name);
