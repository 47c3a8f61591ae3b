#pragma once

#include <string>

#include <cstddef>

struct LocationCheck
{
    std::string error; // empty when libloc can read the file safely
    std::size_t networks = 0;
};

// libloc trusts the offsets in the file it opens: a cut or damaged database makes it read past
// its mappings or walk its tree forever. This checks every offset and the tree first.
LocationCheck checkLocationDatabase(int fd);
