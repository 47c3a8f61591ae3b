#pragma once

#include <cstddef>
#include <cstdint>

// The positions that shape an address file: each CR, each LF that does not follow a CR, and each
// space followed by "-" or "#", where a separator may start. The loader asks for them 64 bytes
// at a time, so it touches every other byte only in bulk and a line costs a handful of steps
// whatever its length. On x86 the bytes are compared sixteen at a time; searching line by line
// with memchr instead takes over half as long again on a real table.
class SpecialBytes final
{
public:
    SpecialBytes(const char *data, std::size_t size);

    // Bit i stands for position block + i; block is a multiple of 64 below the text's size.
    std::uint64_t mask(std::size_t block) const;

private:
    const char *m_data;
    std::size_t m_size;
};
