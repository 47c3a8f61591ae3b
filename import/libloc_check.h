#pragma once

#include <string>

// libloc trusts the offsets in the file it opens: a cut or damaged database makes it read past
// its mappings or walk its tree forever. This checks every offset and the tree first. Returns
// the reason the database cannot be read, or nothing.
std::string checkLocationDatabase(int fd);
