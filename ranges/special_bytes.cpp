#include "special_bytes.h"

#include <algorithm>
#include <cstring>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The bit mask of the 64-byte block at p; reads p[-1] to p[64].
#if defined(__SSE2__)

std::uint64_t scan(const char *p)
{
    const __m128i space = _mm_set1_epi8(' '), dash = _mm_set1_epi8('-'), hash = _mm_set1_epi8('#');
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i - 1));
        const __m128i separator = _mm_and_si128(_mm_cmpeq_epi8(here, space),
            _mm_or_si128(_mm_cmpeq_epi8(after, dash), _mm_cmpeq_epi8(after, hash)));
        const __m128i end = _mm_or_si128(_mm_cmpeq_epi8(here, cr),
            _mm_andnot_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(here, lf)));
        const int bits = _mm_movemask_epi8(_mm_or_si128(separator, end));
        mask |= std::uint64_t(static_cast<std::uint32_t>(bits)) << i;
    }
    return mask;
}

#else

std::uint64_t scan(const char *p)
{
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        const bool separator = p[i] == ' ' && (p[i + 1] == '-' || p[i + 1] == '#');
        const bool end = p[i] == '\r' || (p[i] == '\n' && p[i - 1] != '\r');
        mask |= std::uint64_t(separator || end) << i;
    }
    return mask;
}

#endif

} // namespace

SpecialBytes::SpecialBytes(const char *data, std::size_t size)
    : m_data(data)
    , m_size(size)
{ }

std::uint64_t SpecialBytes::mask(std::size_t block) const
{
    if (block > 0 && m_size - block > 64)
        return scan(m_data + block);
    // The first and the last block, with the byte before and the bytes after padded by bytes
    // that are never special.
    char padded[66] = {};
    if (block > 0)
        padded[0] = m_data[block - 1];
    std::memcpy(padded + 1, m_data + block, std::min<std::size_t>(65, m_size - block));
    return scan(padded + 1);
}

namespace {

#if defined(__SSE2__)

// Where needle, of two bytes or more, first occurs at or after from, trying 64 places at a time
// by their first and last bytes while a whole block of them fits; npos when none does, with from
// at the first place left untried.
std::size_t findInBlocks(std::string_view text, std::string_view needle, std::size_t &from)
{
    const std::size_t last = needle.size() - 1;
    const __m128i first = _mm_set1_epi8(needle.front()), final = _mm_set1_epi8(needle.back());
    for (; from + last + 64 <= text.size(); from += 64) {
        const char *const p = text.data() + from;
        std::uint64_t bits = 0;
        for (int i = 0; i < 64; i += 16) {
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + last));
            const int both = _mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, final)));
            bits |= std::uint64_t(static_cast<std::uint32_t>(both)) << i;
        }
        for (; bits != 0; bits &= bits - 1) {
            const std::size_t at = from + static_cast<std::size_t>(__builtin_ctzll(bits));
            if (std::memcmp(text.data() + at + 1, needle.data() + 1, last - 1) == 0)
                return at;
        }
    }
    return std::string_view::npos;
}

#else

std::size_t findInBlocks(std::string_view, std::string_view, std::size_t &)
{
    return std::string_view::npos;
}

#endif

} // namespace

std::size_t findBytes(std::string_view text, std::string_view needle, std::size_t from)
{
    if (needle.size() < 2 || from > text.size())
        return text.find(needle, from);
    if (text.size() - from < needle.size())
        return std::string_view::npos;
    if (const std::size_t at = findInBlocks(text, needle, from); at != std::string_view::npos)
        return at;
    // The tail that is too short for a block, or the whole text without SSE2.
    const void *const hit
        = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - text.data())
               : std::string_view::npos;
}
