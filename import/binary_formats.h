#pragma once

#include "imported_rows.h"
#include "input_format.h"

#include <string>
#include <string_view>

class Progress;

// What reading a binary database ended with: the reason it failed, or the notice that names
// the data and its licence.
struct BinaryReport
{
    std::string error; // empty when the database was read
    std::string notice;
};

// The format that a file's first and last bytes show, or Auto for none.
InputFormat detectBinaryFormat(std::string_view head, std::string_view tail);
// How many bytes from the end of a file the mmdb marker may be.
inline constexpr std::size_t mmdbMetadataSpan = 128 * 1024;

// path is opened by the library; name is for messages. Both walk the whole database once.
BinaryReport readMmdb(
    const std::string &path, std::string_view name, RowCollector &rows, Progress &progress);
BinaryReport readLibloc(int fd, std::string_view name, RowCollector &rows, Progress &progress);
