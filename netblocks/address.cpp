#include "address.h"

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

Uint128 fromBytes(const unsigned char *bytes, std::size_t count)
{
    Uint128 value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void appendIpv4(std::string &out, Uint128 value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto octet = static_cast<unsigned>((value >> shift) & 0xff);
        if (octet >= 100)
            out += static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            out += static_cast<char>('0' + octet / 10 % 10);
        out += static_cast<char>('0' + octet % 10);
        if (shift > 0)
            out += '.';
    }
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

void appendHexWord(std::string &out, unsigned word)
{
    constexpr std::string_view hex = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (word >> shift) & 0xf;
        if (digit != 0 || started || shift == 0) {
            out += hex[digit];
            started = true;
        }
    }
}

// RFC 5952's text, with inet_ntop's "::a.b.c.d" and "::ffff:a.b.c.d" for IPv4 kept in IPv6.
void appendIpv6(std::string &out, Uint128 value)
{
    std::array<unsigned, 8> words {};
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = static_cast<unsigned>(value >> (112 - 16 * i)) & 0xffff;
    const auto [bestBegin, bestLength] = longestZeroRun(words);
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == bestBegin) {
            out += ':';
            i += bestLength - 1;
            if (i == 7)
                out += ':';
            continue;
        }
        if (i > 0)
            out += ':';
        if (i == 6 && bestBegin == 0
            && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            appendIpv4(out, value & ipv4Mask);
            return;
        }
        appendHexWord(out, words[i]);
    }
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
    // inet_pton wants a terminated string; the text is copied so that no byte after it is read.
    // One look at each byte finds both a stray NUL and the colon that tells IPv6.
    std::array<char, longestText> buffer;
    bool ipv6 = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0')
            return std::nullopt;
        ipv6 |= c == ':';
        buffer[i] = c;
    }
    buffer[text.size()] = '\0';
    std::array<unsigned char, 16> bytes;
    if (!ipv6) {
        if (inet_pton(AF_INET, buffer.data(), bytes.data()) != 1)
            return std::nullopt;
        return Address { Family::Ipv4, fromBytes(bytes.data(), 4) };
    }
    if (inet_pton(AF_INET6, buffer.data(), bytes.data()) != 1)
        return std::nullopt;
    return Address { Family::Ipv6, fromBytes(bytes.data(), 16) };
}

std::string addressProblem(std::string_view text)
{
    if (parseAddress(text))
        return {};
    if (text.empty())
        return "is empty";
    if (std::any_of(text.begin(), text.end(), isSpace))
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
    if (address.family == Family::Ipv4)
        appendIpv4(out, address.value);
    else
        appendIpv6(out, address.value);
}

Address unmapped(const Address &address)
{
    if (address.family == Family::Ipv6 && (address.value & ~ipv4Mask) == mappedPrefix)
        return { Family::Ipv4, address.value & ipv4Mask };
    return address;
}
