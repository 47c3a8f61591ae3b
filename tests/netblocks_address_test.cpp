/*
 * Checks how addresses are read and written, first on a table of chosen texts and then on random
 * ones, with the C library's inet_pton and inet_ntop as the measure. Random text goes through both
 * parseAddress and inet_pton, which must agree on whether it is an address and on its number.
 * Random numbers go through formatAddress and appendAddress, which must give inet_ntop's text. The
 * generators have fixed seeds, so a failing input comes up again on the next run. No state passes
 * from one test to another, so they can run in any order.
 */
#include "address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

struct ParseCase
{
    const char *name;
    std::string text;
    std::optional<std::string> formatted; // nothing: not an address
    // Compared only when the text is an address, so refused texts leave the default.
    Family family = Family::Ipv4;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failure would show the struct's raw bytes.
void PrintTo(const ParseCase &c, std::ostream *out)
{
    *out << c.name;
}

class AddressParsing : public testing::TestWithParam<ParseCase>
{
};

TEST_P(AddressParsing, ReadsWhatInetPtonReads)
{
    const ParseCase &c = GetParam();
    const std::optional<Address> address = parseAddress(c.text);
    // Ends the test on a mismatch: an address read where none was expected would otherwise go on
    // to dereference an empty c.formatted.
    ASSERT_EQ(address.has_value(), c.formatted.has_value());
    if (address) {
        EXPECT_EQ(formatAddress(*address), *c.formatted);
        EXPECT_EQ(address->family, c.family);
        EXPECT_EQ(addressProblem(c.text), "");
    } else {
        EXPECT_NE(addressProblem(c.text), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AddressParsing,
    testing::Values(ParseCase { "dotted", "192.0.2.1", "192.0.2.1" },
        ParseCase { "zero", "0.0.0.0", "0.0.0.0" },
        ParseCase { "largest_ipv4", "255.255.255.255", "255.255.255.255" },
        ParseCase { "part_over_255", "256.0.0.1", std::nullopt },
        ParseCase { "leading_zero", "192.0.2.01", std::nullopt },
        ParseCase { "leading_zero_first_part", "010.0.0.1", std::nullopt },
        ParseCase { "three_parts", "192.0.2", std::nullopt },
        ParseCase { "two_parts", "127.1", std::nullopt },
        ParseCase { "integer", "3221225985", std::nullopt },
        ParseCase { "hex_ipv4", "0xc0.0.2.1", std::nullopt },
        ParseCase { "zone_id", "fe80::1%eth0", std::nullopt },
        ParseCase { "zone_id_number", "fe80::1%2", std::nullopt },
        ParseCase { "upper_case_hex", "2001:DB8::ABCD", "2001:db8::abcd", Family::Ipv6 },
        ParseCase { "all_zero", "::", "::", Family::Ipv6 },
        ParseCase { "loopback", "::1", "::1", Family::Ipv6 },
        ParseCase { "ipv4_mapped", "::ffff:192.0.2.1", "::ffff:192.0.2.1", Family::Ipv6 },
        ParseCase { "ipv4_mapped_upper", "::FFFF:192.0.2.1", "::ffff:192.0.2.1", Family::Ipv6 },
        ParseCase { "largest_ipv6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Family::Ipv6 },
        ParseCase {
            "full_form", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", Family::Ipv6 },
        ParseCase { "two_double_colons", "1::2::3", std::nullopt },
        ParseCase { "nine_groups", "1:2:3:4:5:6:7:8:9", std::nullopt },
        ParseCase { "group_of_five_digits", "12345::1", std::nullopt },
        ParseCase { "space_before", " 192.0.2.1", std::nullopt },
        ParseCase { "space_after", "192.0.2.1 ", std::nullopt },
        ParseCase { "tab_inside_ipv6", "2001:db8::\t1", std::nullopt },
        ParseCase { "trailing_cr", "192.0.2.1\r", std::nullopt },
        ParseCase { "embedded_nul",
            std::string("192.0.2.1\0"
                        "9",
                11),
            std::nullopt },
        ParseCase { "empty", "", std::nullopt },
        ParseCase { "very_long", std::string(1000, '1'), std::nullopt },
        ParseCase { "prefix_length", "192.0.2.0/24", std::nullopt },
        ParseCase { "word", "localhost", std::nullopt },
        ParseCase { "arabic_digits", "\xD9\xA1.2.3.4", std::nullopt }),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(AddressValue, IpvFourMappedBecomesIpvFourAndOthersStay)
{
    const Address mapped = *parseAddress("::ffff:192.0.2.1");
    EXPECT_EQ(unmapped(mapped), *parseAddress("192.0.2.1"));
    // Here zeros stand ahead of the last 32 bits instead of ffff, and the address after it misses
    // the mapped prefix by one bit. Both must come back unchanged.
    const Address compatible = *parseAddress("::192.0.2.1");
    EXPECT_EQ(unmapped(compatible), compatible);
    const Address near = *parseAddress("::fffe:192.0.2.1");
    EXPECT_EQ(unmapped(near), near);
}

TEST(AddressValue, NumbersAndOrder)
{
    EXPECT_EQ(parseAddress("1.2.3.4")->value, Uint128 { 0x01020304 });
    // Four groups of 16 bits follow the 1, hence a shift by 64.
    EXPECT_EQ(parseAddress("::1:0:0:0:0")->value, Uint128 { 1 } << 64);
    // As bare numbers these are 4294967295 and 0, so the order has to look at the family before
    // the value.
    EXPECT_LT(*parseAddress("255.255.255.255"), *parseAddress("::"));
    EXPECT_LT(*parseAddress("10.0.0.1"), *parseAddress("10.0.0.2"));
}

TEST(AddressValue, ProblemsSayWhat)
{
    // The messages are compared in full, so new wording in addressProblem has to be entered here
    // as well.
    EXPECT_EQ(addressProblem("fe80::1%eth0"), "has a zone id (%...), which a table cannot hold");
    EXPECT_EQ(
        addressProblem("192.0.2"), "is not an IPv4 address: it needs four parts, as in 192.0.2.1");
    EXPECT_EQ(addressProblem(" 1.2.3.4"), "holds a space, a tab or a line end");
}

// Addresses are written without inet_ntop, but must read exactly as it writes them.
std::string inetNtop(const Address &address)
{
    const bool ipv4 = address.family == Family::Ipv4;
    std::array<unsigned char, 16> bytes {};
    const std::size_t count = ipv4 ? 4 : 16;
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(address.value >> (8 * (count - 1 - i)));
    std::array<char, INET6_ADDRSTRLEN> text {};
    inet_ntop(ipv4 ? AF_INET : AF_INET6, bytes.data(), text.data(), text.size());
    return text.data();
}

TEST(AddressText, IsWhatInetNtopWrites)
{
    // EXPECT_EQ records a failure and goes on, so the result is returned too. The random loop uses
    // it to stop at the first bad value instead of reporting thousands.
    const auto check = [](const Address &address) {
        // The "x" must survive, which shows that the address is added to the text and does not
        // replace it.
        std::string appended = "x";
        appendAddress(appended, address);
        EXPECT_EQ(appended, "x" + inetNtop(address));
        EXPECT_EQ(formatAddress(address), inetNtop(address));
        return formatAddress(address) == inetNtop(address);
    };
    const Uint128 high = Uint128 { 1 } << 64;
    for (const Uint128 value : std::vector<Uint128> { 0, 1, 0xffff01020304u, 0x01020304u, 0x10000u,
             0xfffe01020304u, 0x20010db800000000u * high, 0x20010db800000000u * high + 1,
             ~Uint128 { 0 }, 0x0001000000000000u * high + 0x0000000100000000u })
        check({ Family::Ipv6, value });
    // 9 and 10, and 99 and 100, are where a part gains a digit.
    for (const Uint128 value : std::vector<Uint128> {
             0, 1, 9, 10, 99, 100, 255, 0x0a000001, 0xc0000201, 0x7f000001, 0xffffffffu })
        check({ Family::Ipv4, value });
    // Random words, each zero half the time, so every shape of zero run comes up.
    std::mt19937_64 random(12345);
    for (int n = 0; n < 100000; ++n) {
        Uint128 value = 0;
        for (int word = 0; word < 8; ++word)
            value = value << 16 | (random() & 1 ? random() & 0xffff : 0);
        // The last two words serve again as an IPv4 address, so one draw tests both families.
        if (!check({ Family::Ipv6, value }) || !check({ Family::Ipv4, value & 0xffffffffu }))
            break;
    }
}

} // namespace

namespace {

// Dotted text is read without inet_pton; inet_pton, on the same bytes, is the oracle. Words are
// drawn from digits and dots mostly, with a few other bytes, in every length up to 18.
TEST(AddressParsing, DottedTextIsReadAsInetPtonReadsIt)
{
    std::mt19937 random(2026);
    const std::string bytes = "0123456789.....0125 x\t-+\xff";
    for (int n = 0; n < 300000; ++n) {
        std::string text(random() % 19, '.');
        for (char &c : text)
            c = bytes[random() % bytes.size()];
        // The first part runs up to 299 and the last up to 259, so some of these land just above
        // 255.
        if (random() % 4 == 0) // a real address now and then, often with one change
            text = std::to_string(random() % 300) + "." + std::to_string(random() % 256) + "."
                + std::to_string(random() % 256) + "." + std::to_string(random() % 260);
        std::array<unsigned char, 4> expected {};
        // The drawn bytes include no NUL, so c_str() shows inet_pton the same text that
        // parseAddress gets.
        const bool valid = inet_pton(AF_INET, text.c_str(), expected.data()) == 1;
        const std::optional<Address> address = parseAddress(text);
        ASSERT_EQ(address.has_value(), valid) << '"' << text << '"';
        if (valid) {
            const Uint128 value = Uint128 { expected[0] } << 24 | Uint128 { expected[1] } << 16
                | Uint128 { expected[2] } << 8 | expected[3];
            ASSERT_EQ(address->value, value) << text;
            ASSERT_EQ(address->family, Family::Ipv4) << text;
        }
    }
}

} // namespace

namespace {

// IPv6 text is read without inet_pton too. Words are drawn from hex digits, colons and dots,
// with runs of "::" and dotted tails, so that every branch of the grammar comes up often.
TEST(AddressParsing, ColonTextIsReadAsInetPtonReadsIt)
{
    std::mt19937 random(6);
    const std::vector<std::string> pieces { "0", "1", "f", "F", "ab", "ffff", "0db8", "12345", ":",
        ":", "::", ".", "1.2.3.4", "255.0.0.1", "01.2.3.4", "g", "%", " " };
    std::size_t valid = 0;
    for (int n = 0; n < 300000; ++n) {
        std::string text;
        // Up to 11 pieces are joined. None is added once the text has 46 characters, but the last
        // one can carry it past that.
        for (std::size_t count = random() % 12; text.size() < 46 && count > 0; --count)
            text += pieces[random() % pieces.size()];
        // A text without a colon could be a valid IPv4 address, which inet_pton refuses when asked
        // for AF_INET6.
        if (text.find(':') == std::string::npos)
            text.insert(random() % (text.size() + 1), ":");
        std::array<unsigned char, 16> expected {};
        const bool parsed = inet_pton(AF_INET6, text.c_str(), expected.data()) == 1;
        const std::optional<Address> address = parseAddress(text);
        // INET6_ADDRSTRLEN is 46 and counts the closing NUL, so the longest text expected to be
        // read has 45 characters.
        ASSERT_EQ(address.has_value(), parsed && text.size() < INET6_ADDRSTRLEN)
            << '"' << text << '"';
        if (!address)
            continue;
        Uint128 value = 0;
        for (const unsigned char byte : expected)
            value = value << 8 | byte;
        ASSERT_EQ(address->value, value) << text;
        ASSERT_EQ(address->family, Family::Ipv6) << text;
        ++valid;
    }
    // If nearly all texts were refused, the comparisons of value and family above would hardly run
    // and the test would prove little.
    EXPECT_GT(valid, 1000u);
}

} // namespace
