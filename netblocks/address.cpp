#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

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
    std::array<unsigned char, 16> bytes {};
    const bool ipv4 = address.family == Family::Ipv4;
    const std::size_t count = ipv4 ? 4 : 16;
    Uint128 value = address.value;
    for (std::size_t i = count; i-- > 0; value >>= 8)
        bytes[i] = static_cast<unsigned char>(value & 0xff);
    std::array<char, longestText> text {};
    inet_ntop(ipv4 ? AF_INET : AF_INET6, bytes.data(), text.data(), text.size());
    return text.data();
}

Address unmapped(const Address &address)
{
    if (address.family == Family::Ipv6 && (address.value & ~ipv4Mask) == mappedPrefix)
        return { Family::Ipv4, address.value & ipv4Mask };
    return address;
}
