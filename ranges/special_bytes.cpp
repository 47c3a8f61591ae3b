#include "special_bytes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HAVE_X86_SCANS 1
#endif

namespace {

std::uint64_t scanBytes(const char *p)
{
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        const bool separator = p[i] == ' ' && (p[i + 1] == '-' || p[i + 1] == '#');
        const bool end = p[i] == '\r' || (p[i] == '\n' && p[i - 1] != '\r');
        mask |= std::uint64_t(separator || end) << i;
    }
    return mask;
}

#if defined(HAVE_X86_SCANS)

// The intrinsics are spelled out: lambdas would not inherit the target attribute.
__attribute__((target("sse2"))) std::uint64_t scanSse2(const char *p)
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

__attribute__((target("avx2"))) std::uint64_t scanAvx2(const char *p)
{
    const __m256i space = _mm256_set1_epi8(' '), dash = _mm256_set1_epi8('-');
    const __m256i hash = _mm256_set1_epi8('#'), cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; i += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 1));
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i - 1));
        const __m256i separator = _mm256_and_si256(_mm256_cmpeq_epi8(here, space),
            _mm256_or_si256(_mm256_cmpeq_epi8(after, dash), _mm256_cmpeq_epi8(after, hash)));
        const __m256i end = _mm256_or_si256(_mm256_cmpeq_epi8(here, cr),
            _mm256_andnot_si256(_mm256_cmpeq_epi8(before, cr), _mm256_cmpeq_epi8(here, lf)));
        const int bits = _mm256_movemask_epi8(_mm256_or_si256(separator, end));
        mask |= std::uint64_t(static_cast<std::uint32_t>(bits)) << i;
    }
    return mask;
}

#endif

constexpr SpecialBytes::Scan scans[] = {
    scanBytes,
#if defined(HAVE_X86_SCANS)
    scanSse2,
    scanAvx2,
#endif
};

} // namespace

SpecialBytes::Scan SpecialBytes::best()
{
#if defined(HAVE_X86_SCANS)
    return __builtin_cpu_supports("avx2") ? scanAvx2 : scanSse2;
#else
    return scanBytes;
#endif
}

std::size_t SpecialBytes::scanCount()
{
#if defined(HAVE_X86_SCANS)
    return __builtin_cpu_supports("avx2") ? 3 : 2;
#else
    return 1;
#endif
}

SpecialBytes::Scan SpecialBytes::scan(std::size_t index)
{
    return scans[index];
}

SpecialBytes::SpecialBytes(const char *data, std::size_t size, Scan scan)
    : m_data(data)
    , m_size(size)
    , m_scan(scan)
{ }

std::uint64_t SpecialBytes::mask(std::size_t block) const
{
    if (block > 0 && m_size - block > 64)
        return m_scan(m_data + block);
    // The first and the last block, with the byte before and the bytes after padded by bytes
    // that are never special.
    char padded[66] = {};
    if (block > 0)
        padded[0] = m_data[block - 1];
    std::memcpy(padded + 1, m_data + block, std::min<std::size_t>(65, m_size - block));
    return m_scan(padded + 1);
}
