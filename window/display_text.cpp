#include "display_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// 0x80 to 0x9F; 0x81, 0x8D, 0x8F, 0x90 and 0x9D are undefined and map to themselves.
constexpr std::array<char16_t, 32> windows1252High { 0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026,
    0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018,
    0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D,
    0x017E, 0x0178 };

bool asciiWord(const unsigned char *p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed sequence at p, or 0.
std::size_t sequenceLength(const unsigned char *p, std::size_t left)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(p[1]) || !continuation(p[2]))
            return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))
            return 0; // overlong, or a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
            return 0; // overlong, or past U+10FFFF
        return 4;
    }
    return 0;
}

QString decodeLine(std::string_view line)
{
    if (isValidUtf8(line))
        return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    return fromWindows1252(line);
}

bool continuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A line without its ending, cut after longestShownLine bytes at a character's start.
QString shownLine(std::string_view line)
{
    if (line.size() <= longestShownLine)
        return decodeLine(line);
    std::size_t cut = longestShownLine;
    for (int back = 0; back < 3 && continuationByte(line[cut]); ++back)
        --cut;
    return decodeLine(line.substr(0, cut))
        + QStringLiteral(u" \u2026 [%1 more bytes not shown]").arg(line.size() - cut);
}

bool hasLongLine(std::string_view bytes)
{
    while (bytes.size() > longestShownLine) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos)
            return true;
        const std::size_t body = end > 0 && bytes[end - 1] == '\r' ? end - 1 : end;
        if (body > longestShownLine)
            return true;
        bytes.remove_prefix(end + 1);
    }
    return false;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        if (left >= 8 && asciiWord(p)) {
            p += 8;
            left -= 8;
            continue;
        }
        const std::size_t length = sequenceLength(p, left);
        if (length == 0)
            return false;
        p += length;
        left -= length;
    }
    return true;
}

QString fromWindows1252(std::string_view bytes)
{
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar *out = text.data();
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        *out++ = QChar(c >= 0x80 && c <= 0x9F ? windows1252High[c - 0x80] : char16_t(c));
    }
    return text;
}

QString displayText(std::string_view bytes)
{
    if (!hasLongLine(bytes) && isValidUtf8(bytes))
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Some line is not UTF-8 or too long; decide line by line, so one odd row leaves the others
    // alone.
    QString text;
    text.reserve(static_cast<qsizetype>(std::min(bytes.size(), std::size_t(1) << 24)));
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(0, take);
        const std::size_t body = line.find_last_not_of("\r\n") + 1;
        text += shownLine(line.substr(0, body));
        text += QString::fromLatin1(line.data() + body, static_cast<qsizetype>(line.size() - body));
        bytes.remove_prefix(take);
    }
    return text;
}
