/*
 * Converts IP addresses between text and a 128-bit number kept in two 64-bit halves, and finds
 * neighbours and block ends. The parsers give an Address or nothing; the append functions add text
 * to the end of the caller's string. An IPv4 address sits in the low 32 bits of lo, so the block
 * functions add 96 to its prefix and share one 128-bit mask with IPv6. No state is kept between
 * calls.
 */
#include "address.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace {

constexpr std::uint64_t all = ~std::uint64_t(0);

// The mask of the low bits below a prefix of a 128-bit number, split in its two halves.
Address hostMask(unsigned prefix)
{
    // Shifting a 64-bit half by 64 is undefined, so 128 is answered before the next branch could
    // do it.
    if (prefix >= 128)
        return {};
    // An IPv4 /24 arrives as 120 and gives lo = all >> 56 = 0xFF.
    if (prefix >= 64)
        return { 0, all >> (prefix - 64) };
    return { prefix == 0 ? all : all >> prefix, all };
}

// inet_pton wants a terminated string; an address is never longer than this.
constexpr std::size_t longestText = 64;

} // namespace

Address nextAddress(Address address)
{
    // lo + 1 wraps to 0 exactly when lo is all ones, and then hi takes the carry.
    return { address.lo == all ? address.hi + 1 : address.hi, address.lo + 1 };
}

Address previousAddress(Address address)
{
    return { address.lo == 0 ? address.hi - 1 : address.hi, address.lo - 1 };
}

Address blockFirst(Address address, unsigned prefix, unsigned bits)
{
    const Address mask = hostMask(prefix + (128 - bits));
    return { address.hi & ~mask.hi, address.lo & ~mask.lo };
}

Address blockLast(Address address, unsigned prefix, unsigned bits)
{
    const Address mask = hostMask(prefix + (128 - bits));
    Address last { address.hi | mask.hi, address.lo | mask.lo };
    if (bits == 32)
        last.lo &= 0xFFFFFFFFu;
    return last;
}

std::optional<Address> parseIpv4(std::string_view text)
{
    if (text.size() >= longestText)
        return std::nullopt;
    // Zero-filled and longer than the text, so a terminator follows whatever is copied in.
    std::array<char, longestText> terminated {};
    text.copy(terminated.data(), text.size());
    std::array<unsigned char, 4> bytes {};
    if (inet_pton(AF_INET, terminated.data(), bytes.data()) != 1)
        return std::nullopt;
    return Address { 0,
        std::uint64_t(bytes[0]) << 24 | std::uint64_t(bytes[1]) << 16 | std::uint64_t(bytes[2]) << 8
            | bytes[3] };
}

std::optional<Address> parseIpv6(std::string_view text)
{
    if (text.size() >= longestText)
        return std::nullopt;
    std::array<char, longestText> terminated {};
    text.copy(terminated.data(), text.size());
    std::array<unsigned char, 16> bytes {};
    if (inet_pton(AF_INET6, terminated.data(), bytes.data()) != 1)
        return std::nullopt;
    Address address;
    for (std::size_t i = 0; i < 8; ++i) {
        address.hi = address.hi << 8 | bytes[i];
        address.lo = address.lo << 8 | bytes[i + 8];
    }
    return address;
}

std::optional<Address> parseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 39)
        return std::nullopt;
    // Ten decimal digits at a time: value = value * 10^n + chunk, in 32-bit limbs.
    std::array<std::uint64_t, 4> limbs {}; // least significant first, 32 bits each
    for (std::size_t pos = 0; pos < text.size();) {
        // Nine digits fit in 32 bits, and limb * 10^9 + carry stays below 2^64. A number of 39
        // digits goes in as 9, 9, 9, 9 and 3.
        const std::size_t n = std::min<std::size_t>(9, text.size() - pos);
        std::uint32_t chunk = 0;
        const auto [end, error] = std::from_chars(text.data() + pos, text.data() + pos + n, chunk);
        // from_chars stops at a non-digit without an error, so the end is compared too: "12a" is
        // refused here.
        if (error != std::errc() || end != text.data() + pos + n)
            return std::nullopt;
        std::uint64_t factor = 1;
        for (std::size_t i = 0; i < n; ++i)
            factor *= 10;
        std::uint64_t carry = chunk;
        for (std::uint64_t &limb : limbs) {
            const std::uint64_t product = limb * factor + carry;
            limb = product & 0xFFFFFFFFu;
            carry = product >> 32;
        }
        // A carry out of the top limb means 2^128 or more.
        if (carry != 0)
            return std::nullopt;
        pos += n;
    }
    return Address { limbs[3] << 32 | limbs[2], limbs[1] << 32 | limbs[0] };
}

void appendIpv4(std::string &out, Address address)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto octet = static_cast<unsigned>((address.lo >> shift) & 0xFF);
        if (octet >= 100)
            out += static_cast<char>('0' + octet / 100);
        // Tests the whole octet, not its tens digit, so that 105 keeps its middle zero.
        if (octet >= 10)
            out += static_cast<char>('0' + octet / 10 % 10);
        out += static_cast<char>('0' + octet % 10);
        if (shift > 0)
            out += '.';
    }
}

// inet_ntop's text (RFC 5952, and "::a.b.c.d" / "::ffff:a.b.c.d" for IPv4 kept in IPv6), without
// the printf machinery that makes inet_ntop a fifth of an import's time.
void appendIpv6(std::string &out, Address address)
{
    std::array<unsigned, 8> words {};
    for (std::size_t i = 0; i < 4; ++i) {
        words[i] = static_cast<unsigned>(address.hi >> (48 - 16 * i)) & 0xFFFF;
        words[i + 4] = static_cast<unsigned>(address.lo >> (48 - 16 * i)) & 0xFFFF;
    }
    // The first longest run of at least two zero words becomes "::".
    std::size_t bestBegin = 8, bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && words[end] == 0)
            ++end;
        // Strictly longer, so the first of two equal runs wins.
        if (end - i > bestLength && end - i >= 2) {
            bestBegin = i;
            bestLength = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        // Only one colon is written, as the word after the run brings its own: 2001:db8::1 gets
        // one at i = 2 and one at i = 7. A run that reaches the end has no such word, so the
        // second is added here.
        if (i == bestBegin) {
            out += ':';
            i += bestLength - 1;
            if (i == 7)
                out += ':';
            continue;
        }
        if (i > 0)
            out += ':';
        // A run of exactly 6 means words[6] is not zero, so ::1, whose run is 7, stays
        // hexadecimal.
        if (i == 6 && bestBegin == 0
            && (bestLength == 6 || (bestLength == 5 && words[5] == 0xFFFF))) {
            appendIpv4(out, { 0, address.lo & 0xFFFFFFFFu });
            return;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (words[i] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += hex[digit];
                started = true;
            }
        }
    }
}
