#pragma once

#include "failure.h"

#include <string>

#include <cstddef>

// libloc trusts the offsets in the file it opens: a cut or damaged database makes it read past
// its mappings or walk its tree forever. This checks every offset and the tree first, and gives
// the number of networks, or why libloc cannot read the file safely; the caller, which knows
// what fd is, names the place.
Result<std::size_t> checkLocationDatabase(int fd);
