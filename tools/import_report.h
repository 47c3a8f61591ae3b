#pragma once

#include <iosfwd>

struct ImportOptions;

// iptxt import's messages and exit status: runs the import and says how it went, on err (and
// on out, "Wrote N ranges to FILE."). Returns 0 when written, 1 when an input or the output is
// wrong (nothing written), 2 when the options are.
int runImport(const ImportOptions &options, std::ostream &out, std::ostream &err);
