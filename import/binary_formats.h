#pragma once

#include "failure.h"
#include "imported_rows.h"
#include "input_format.h"

#include <string>
#include <string_view>

class Progress;

// The format that a file's first and last bytes show, or Auto for none.
InputFormat detectBinaryFormat(std::string_view head, std::string_view tail);
// How many bytes from the end of a file the mmdb marker may be.
inline constexpr std::size_t mmdbMetadataSpan = 128 * 1024;

// path is opened by the library; name is for messages, and where a failure lies. Both walk the
// whole database once, and give the notice that names its data and their licence, or why it
// could not be read. An mmdb's tree is walked on up to `threads` threads.
Result<std::string> readMmdb(const std::string &path, std::string_view name, RowCollector &rows,
    Progress &progress, unsigned threads = 1);
Result<std::string> readLibloc(
    int fd, std::string_view name, RowCollector &rows, Progress &progress);
