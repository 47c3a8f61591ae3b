#include "address.h"

#include "trimmed.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace {

// Longer text cannot be an address: the longest IPv6 form with an IPv4 tail has 45 bytes.
constexpr std::size_t longestText = INET6_ADDRSTRLEN;

constexpr Uint128 mappedPrefix = Uint128 { 0xffff } << 32;
constexpr Uint128 ipv4Mask = 0xffffffffu;

// The writers below fill a buffer that appendAddress appends at once: a large list has hundreds
// of thousands of addresses, and appending a byte at a time checked the string's room each time.
char *writeIpv4(char *out, Uint128 value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto octet = static_cast<unsigned>((value >> shift) & 0xff);
        if (octet >= 100)
            *out++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            *out++ = static_cast<char>('0' + octet / 10 % 10);
        *out++ = static_cast<char>('0' + octet % 10);
        if (shift > 0)
            *out++ = '.';
    }
    return out;
}

// The first longest run of at least two zero words, which is written as "::": its start, or 8
// when there is none, and its length.
std::pair<std::size_t, std::size_t> longestZeroRun(const std::array<unsigned, 8> &words)
{
    std::size_t bestBegin = 8, bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && words[end] == 0)
            ++end;
        if (end - i > bestLength && end - i >= 2) {
            bestBegin = i;
            bestLength = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    return { bestBegin, bestLength };
}

char *writeHexWord(char *out, unsigned word)
{
    constexpr std::string_view hex = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (word >> shift) & 0xf;
        if (digit != 0 || started || shift == 0) {
            *out++ = hex[digit];
            started = true;
        }
    }
    return out;
}

// RFC 5952's text, with inet_ntop's "::a.b.c.d" and "::ffff:a.b.c.d" for IPv4 kept in IPv6.
char *writeIpv6(char *out, Uint128 value)
{
    std::array<unsigned, 8> words {};
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = static_cast<unsigned>(value >> (112 - 16 * i)) & 0xffff;
    const auto [bestBegin, bestLength] = longestZeroRun(words);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestBegin) {
            *out++ = ':';
            i += bestLength - 1;
            if (i == 7)
                *out++ = ':';
            continue;
        }
        if (i > 0)
            *out++ = ':';
        if (i == 6 && bestBegin == 0
            && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff)))
            return writeIpv4(out, value & ipv4Mask);
        out = writeHexWord(out, words[i]);
    }
    return out;
}

// Dotted IPv4 read here, with inet_pton's rules: four parts of 0 to 255, digits only, no
// leading zeros. A table has hundreds of thousands of them, and inet_pton's copy and its
// checks of every form took half the time of a check.
std::optional<std::uint32_t> parseDottedQuad(std::string_view text)
{
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        if (i == text.size() || text[i] < '0' || text[i] > '9')
            return std::nullopt;
        unsigned part = static_cast<unsigned>(text[i++] - '0');
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (part == 0)
                return std::nullopt;
            part = part * 10 + static_cast<unsigned>(text[i] - '0');
            if (part > 255)
                return std::nullopt;
        }
        value = value << 8 | part;
        if (++parts == 4)
            break;
        if (i == text.size() || text[i] != '.')
            return std::nullopt;
        ++i;
    }
    if (i != text.size())
        return std::nullopt;
    return value;
}

// Each byte's value as a hex digit, or noDigit: one look-up per byte, where three range tests
// on hex text that mixes digits and letters at random were mispredicted often.
constexpr std::uint8_t noDigit = 16;
constexpr std::array<std::uint8_t, 256> hexDigits = [] {
    std::array<std::uint8_t, 256> digits {};
    digits.fill(noDigit);
    for (int c = 0; c < 10; ++c)
        digits['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        digits['a' + c] = static_cast<std::uint8_t>(10 + c);
        digits['A' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return digits;
}();

// IPv6 text read here by inet_pton's own steps (glibc's inet_pton6): groups of one to four hex
// digits, one "::" for a run of zero groups, and a dotted IPv4 tail in place of the last two.
// Read a group at a time: the digits, then the byte that ends them.
std::optional<Uint128> parseIpv6(std::string_view text)
{
    std::array<std::uint16_t, 8> groups {};
    std::size_t filled = 0;
    std::size_t gap = SIZE_MAX; // where "::" stands, in groups
    std::size_t i = 0;
    if (text.front() == ':' && (text.size() < 2 || text[1] != ':'))
        return std::nullopt;
    if (text.front() == ':')
        i = 1;
    while (i < text.size()) {
        const std::size_t token = i;
        unsigned value = 0;
        for (unsigned digit;
             i < text.size() && (digit = hexDigits[static_cast<unsigned char>(text[i])]) != noDigit;
             ++i) {
            if (i - token == 4)
                return std::nullopt;
            value = value << 4 | digit;
        }
        const std::size_t digits = i - token;
        if (i == text.size()) {
            if (filled == 8)
                return std::nullopt;
            groups[filled++] = static_cast<std::uint16_t>(value);
            break;
        }
        const char c = text[i++];
        if (c == ':') {
            if (digits == 0) {
                if (gap != SIZE_MAX)
                    return std::nullopt;
                gap = filled;
                continue;
            }
            if (i == text.size() || filled == 8)
                return std::nullopt;
            groups[filled++] = static_cast<std::uint16_t>(value);
            continue;
        }
        if (c != '.' || filled > 6)
            return std::nullopt;
        const std::optional<std::uint32_t> ipv4 = parseDottedQuad(text.substr(token));
        if (!ipv4)
            return std::nullopt;
        groups[filled++] = static_cast<std::uint16_t>(*ipv4 >> 16);
        groups[filled++] = static_cast<std::uint16_t>(*ipv4);
        break;
    }
    if (gap != SIZE_MAX) {
        if (filled == 8)
            return std::nullopt;
        const std::size_t moved = filled - gap;
        std::copy_backward(groups.begin() + static_cast<std::ptrdiff_t>(gap),
            groups.begin() + static_cast<std::ptrdiff_t>(filled), groups.end());
        std::fill(groups.begin() + static_cast<std::ptrdiff_t>(gap),
            groups.end() - static_cast<std::ptrdiff_t>(moved), 0);
        filled = 8;
    }
    if (filled != 8)
        return std::nullopt;
    const auto half = [&groups](std::size_t from) {
        return std::uint64_t { groups[from] } << 48 | std::uint64_t { groups[from + 1] } << 32
            | std::uint64_t { groups[from + 2] } << 16 | groups[from + 3];
    };
    return Uint128 { half(0) } << 64 | half(4);
}

} // namespace

bool operator<(const Address &a, const Address &b)
{
    if (a.family != b.family)
        return a.family < b.family;
    return a.value < b.value;
}

std::optional<Address> parseAddress(std::string_view text)
{
    if (text.empty() || text.size() >= longestText)
        return std::nullopt;
    if (text.find(':') == std::string_view::npos) {
        const std::optional<std::uint32_t> ipv4 = parseDottedQuad(text);
        if (!ipv4)
            return std::nullopt;
        return Address { Family::Ipv4, *ipv4 };
    }
    const std::optional<Uint128> ipv6 = parseIpv6(text);
    if (!ipv6)
        return std::nullopt;
    return Address { Family::Ipv6, *ipv6 };
}

std::string addressProblem(std::string_view text)
{
    if (parseAddress(text))
        return {};
    if (text.empty())
        return "is empty";
    if (std::any_of(text.begin(), text.end(), isAsciiWhitespace))
        return "holds a space, a tab or a line end";
    if (text.size() >= longestText)
        return "is too long for an IP address";
    if (text.find(':') != std::string_view::npos) {
        if (text.find('%') != std::string_view::npos)
            return "has a zone id (%...), which a table cannot hold";
        return "is not an IPv6 address";
    }
    if (std::count(text.begin(), text.end(), '.') != 3)
        return "is not an IPv4 address: it needs four parts, as in 192.0.2.1";
    return "is not an IPv4 address: each part is 0 to 255, without leading zeros";
}

std::string formatAddress(const Address &address)
{
    std::string text;
    appendAddress(text, address);
    return text;
}

void appendAddress(std::string &out, const Address &address)
{
    char text[longestText];
    const char *const end = address.family == Family::Ipv4 ? writeIpv4(text, address.value)
                                                           : writeIpv6(text, address.value);
    out.append(text, static_cast<std::size_t>(end - text));
}

Address unmapped(const Address &address)
{
    if (address.family == Family::Ipv6 && (address.value & ~ipv4Mask) == mappedPrefix)
        return { Family::Ipv4, address.value & ipv4Mask };
    return address;
}
