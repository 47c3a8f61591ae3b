#include "display_text.h"

#include <QUtf8StringView>

#include <algorithm>
#include <array>

namespace {

// 0x80 to 0x9F; 0x81, 0x8D, 0x8F, 0x90 and 0x9D are undefined and map to themselves.
constexpr std::array<char16_t, 32> windows1252High { 0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026,
    0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018,
    0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D,
    0x017E, 0x0178 };

bool isValidUtf8(std::string_view bytes)
{
    return QUtf8StringView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8();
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
    // The line is longer than cut, so line[cut] exists. A UTF-8 character has at most three
    // continuation bytes, which bounds the steps back: if C3 A9 straddles the limit, cut moves
    // from A9 to C3 and the character is left out whole.
    for (int back = 0; back < 3 && continuationByte(line[cut]); ++back)
        --cut;
    return decodeLine(line.substr(0, cut))
        + QStringLiteral(u" \u2026 [%1 more bytes not shown]").arg(line.size() - cut);
}

bool isDirectionControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E
        || c == 0x200F || c == 0x061C;
}

bool hasLongLine(std::string_view bytes)
{
    // Once the bytes left fit the limit, no line among them can exceed it.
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

QString fromWindows1252(std::string_view bytes)
{
    // Each byte becomes exactly one UTF-16 unit, so the size is known beforehand and the loop
    // fills all of it.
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
    // The cap keeps a huge input from reserving more than 16,777,216 characters up front; the
    // string still grows past that when needed.
    text.reserve(static_cast<qsizetype>(std::min(bytes.size(), std::size_t(1) << 24)));
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(0, take);
        // For "abc\r\n" the search gives 2 and body is 3. For a bare line ending it gives npos,
        // and adding 1 wraps to 0, an empty body.
        const std::size_t body = line.find_last_not_of("\r\n") + 1;
        text += shownLine(line.substr(0, body));
        text += QString::fromLatin1(line.data() + body, static_cast<qsizetype>(line.size() - body));
        bytes.remove_prefix(take);
    }
    return text;
}

QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString withVisibleDirectionControls(const QString &text)
{
    if (std::none_of(
            text.begin(), text.end(), [](QChar c) { return isDirectionControl(c.unicode()); }))
        return text;
    QString shown;
    shown.reserve(text.size() + 16);
    for (const QChar c : text) {
        // The number is padded to four digits and put in capitals, so 0x202E shows as <U+202E> and
        // 0x061C as <U+061C>.
        if (isDirectionControl(c.unicode()))
            shown += QStringLiteral("<U+%1>").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
        else
            shown += c;
    }
    return shown;
}

QString shownName(const QString &name)
{
    if (name.isEmpty() || (!name.front().isSpace() && !name.back().isSpace()))
        return name;
    return u'"' + name + u'"';
}
