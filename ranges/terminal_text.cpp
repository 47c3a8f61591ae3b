/*
 * Turns raw bytes and large numbers into text fit to show. terminalText and wellFormedUtf8 both
 * step through the bytes by sequenceLength and write what they reject as \xNN; terminalText
 * rejects control characters as well as malformed UTF-8. quoted builds on terminalText, and
 * groupedDigits on decimalText.
 */
#include "terminal_text.h"

namespace {

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of bytes, or 0.
std::size_t sequenceLength(std::string_view bytes)
{
    // bytes must not be empty, as the first byte is read unchecked.
    const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char c = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms, so they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        high = c == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text gives 0 and is not
    // read past it.
    if (bytes.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!continuation(at(i)))
            return 0;
    }
    return length;
}

void appendEscaped(std::string &out, unsigned char c)
{
    constexpr char digits[] = "0123456789ABCDEF";
    out.append("\\x").push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
}

} // namespace

std::string terminalText(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto c = static_cast<unsigned char>(bytes.front());
        const std::size_t length = sequenceLength(bytes);
        // U+0080 to U+009F, C2 80 to C2 9F: the C1 controls, which some terminals obey.
        const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[1]) < 0xA0;
        // Line feed and escape are caught here too: byte 1B comes out as \x1B, and the pair C2 9B
        // as \xC2\x9B.
        if (length == 0 || c < 0x20 || c == 0x7F || c1) {
            for (std::size_t i = 0; i < (length == 0 ? 1 : length); ++i)
                appendEscaped(out, static_cast<unsigned char>(bytes[i]));
            // A malformed sequence gives up just its first byte, so a good character after it is
            // kept: C3 41 becomes \xC3A.
            bytes.remove_prefix(length == 0 ? 1 : length);
            continue;
        }
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}

// Control characters pass through unchanged, unlike in terminalText.
std::string wellFormedUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = sequenceLength(bytes);
        if (length == 0) {
            appendEscaped(out, static_cast<unsigned char>(bytes.front()));
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}

std::string quoted(std::string_view bytes, std::size_t longest)
{
    // longest counts input bytes, not shown characters. A cut inside a sequence shows its leading
    // bytes escaped.
    if (bytes.size() > longest)
        return "\"" + terminalText(bytes.substr(0, longest)) + "...\"";
    return "\"" + terminalText(bytes) + "\"";
}

std::string decimalText(Uint128 value)
{
    std::string digits;
    // Digits come out lowest first and are reversed at the end. The body runs once even for 0,
    // which gives "0".
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return { digits.rbegin(), digits.rend() };
}

std::string groupedDigits(Uint128 value)
{
    std::string digits = decimalText(value);
    // Works from the right, so a comma put in does not shift the places still to come: 1234567
    // becomes 1234,567, then 1,234,567.
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}
