#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The one definition of the address file's line format, for every reader and writer:
//   FIRST - LAST #LABEL - COUNTRY NAME
// Lines end in CR LF; a lone CR or a lone LF also ends one, and the last may have no ending.

namespace line_format {

inline constexpr std::string_view dash = " - ";
inline constexpr std::string_view hash = " #";
inline constexpr std::string_view lineEnd = "\r\n";
inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// One range line's four fields, each the line's bytes as they stand.
struct Fields
{
    std::string_view ip1; // first address
    std::string_view ip2; // second address
    std::string_view location2; // location label
    std::string_view location1; // country name
};

// The separators of a range line, in the order the line must hold them.
enum class MissingSeparator {
    FirstDash, // " - " after the first address
    Hash, // " #" after the second address
    SecondDash, // " - " after the location label
};

// A range line starts with one of the digits 1 to 9; every other line is skipped unread.
inline bool isRangeLine(std::string_view line)
{
    return !line.empty() && line.front() >= '1' && line.front() <= '9';
}

// Splits at the first " - ", then the first " #" after it, then the first " - " after that;
// the country name keeps any further " - ".
struct Split
{
    Fields fields;
    std::optional<MissingSeparator> missing; // set when the line lacks a separator
};

inline Split split(std::string_view line)
{
    Split result;
    const std::size_t ip1End = line.find(dash);
    if (ip1End == std::string_view::npos)
        return { {}, MissingSeparator::FirstDash };
    const std::size_t ip2Begin = ip1End + dash.size();
    const std::size_t ip2End = line.find(hash, ip2Begin);
    if (ip2End == std::string_view::npos)
        return { {}, MissingSeparator::Hash };
    const std::size_t labelBegin = ip2End + hash.size();
    const std::size_t labelEnd = line.find(dash, labelBegin);
    if (labelEnd == std::string_view::npos)
        return { {}, MissingSeparator::SecondDash };
    result.fields = { line.substr(0, ip1End), line.substr(ip2Begin, ip2End - ip2Begin),
        line.substr(labelBegin, labelEnd - labelBegin), line.substr(labelEnd + dash.size()) };
    return result;
}

// Appends one range line with its CR LF.
inline void appendLine(std::string &out, const Fields &fields)
{
    out.append(fields.ip1).append(dash).append(fields.ip2).append(hash);
    out.append(fields.location2).append(dash).append(fields.location1).append(lineEnd);
}

// The text without one leading UTF-8 byte order mark.
inline std::string_view withoutByteOrderMark(std::string_view text)
{
    return text.starts_with(byteOrderMark) ? text.substr(byteOrderMark.size()) : text;
}

// Hands out the lines of a text in order, without their endings. The next CR and the next LF
// are each searched for again only once they fall behind, so a file of lone LFs costs one pass.
class Lines final
{
public:
    explicit Lines(std::string_view text)
        : m_text(text)
        , m_nextCr(text.find('\r'))
        , m_nextLf(text.find('\n'))
    { }

    // The next line, or nothing at the end of the text.
    std::optional<std::string_view> next()
    {
        if (m_pos >= m_text.size())
            return std::nullopt;
        if (m_nextCr < m_pos)
            m_nextCr = m_text.find('\r', m_pos);
        if (m_nextLf < m_pos)
            m_nextLf = m_text.find('\n', m_pos);
        const std::size_t end = std::min({ m_nextCr, m_nextLf, m_text.size() });
        const std::string_view line = m_text.substr(m_pos, end - m_pos);
        const bool crLf = end == m_nextCr && end + 1 == m_nextLf;
        m_pos = end + (crLf ? 2 : 1);
        ++m_number;
        return line;
    }
    // The 1-based number of the line next() returned last.
    std::size_t number() const { return m_number; }
    // Where the line next() returned last begins in the text.
    std::size_t offsetOf(std::string_view line) const
    {
        return static_cast<std::size_t>(line.data() - m_text.data());
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_nextCr;
    std::size_t m_nextLf;
    std::size_t m_number = 0;
};

} // namespace line_format
