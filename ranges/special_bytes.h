#pragma once

#include <cstddef>
#include <cstdint>

// The positions that shape an address file: each CR, each LF that does not follow a CR, and each
// space followed by "-" or "#", where a separator may start. The loader asks for them 64 bytes
// at a time, so it touches every other byte only in bulk and a line costs a handful of steps
// whatever its length.
class SpecialBytes final
{
public:
    // The bit mask of a 64-byte block at p; reads p[-1] to p[64].
    using Scan = std::uint64_t (*)(const char *p);

    // The fastest scan this processor has, and every scan it can run (for tests).
    static Scan best();
    static std::size_t scanCount();
    static Scan scan(std::size_t index);

    SpecialBytes(const char *data, std::size_t size, Scan scan = best());

    // Bit i stands for position block + i; block is a multiple of 64 below the text's size.
    std::uint64_t mask(std::size_t block) const;

private:
    const char *m_data;
    std::size_t m_size;
    Scan m_scan;
};
