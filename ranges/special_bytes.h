#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Where needle first occurs in text at or after from, or npos; text.find(needle, from) in effect.
// On x86 sixty-four places are tried at once by their first and last bytes, which is several
// times as fast as memmem on a real table for a country name.
std::size_t findBytes(std::string_view text, std::string_view needle, std::size_t from = 0);
