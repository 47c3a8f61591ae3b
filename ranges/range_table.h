#pragma once

#include "large_allocator.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One range of the address file. Every field is the file's bytes as read: nothing is trimmed,
// decoded or parsed.
struct RangeRow
{
    std::string_view ip1; // first address
    std::string_view ip2; // second address
    std::string_view location2; // location label
    std::string_view location1; // country name
};

// The ranges in file order. The bytes live in one buffer and each row keeps only offsets into it,
// so a table of a million rows costs one allocation for the text and one for the rows.
class RangeTable final
{
    static constexpr std::uint32_t longRow = UINT32_MAX;
    static constexpr std::size_t dashLength = 3; // " - "
    static constexpr std::size_t hashLength = 2; // " #"

public:
    RangeTable() = default;
    // Lines of at least longLine bytes take the slower, roomier form; only tests lower it.
    explicit RangeTable(std::size_t longLine)
        : m_longLine(longLine)
    { }
    RangeTable(const RangeTable &) = delete;
    RangeTable &operator=(const RangeTable &) = delete;
    RangeTable(RangeTable &&) = default;
    RangeTable &operator=(RangeTable &&) = default;

    void appendRow(const RangeRow &row);
    std::size_t rowCount() const { return m_rows.size(); }

    // Inline: the queries call them for every row of the table.
    std::string_view ip1(std::size_t row) const
    {
        const LineBounds b = bounds(row);
        return slice(b.begin, b.ip1End);
    }
    std::string_view ip2(std::size_t row) const
    {
        const LineBounds b = bounds(row);
        return slice(b.ip1End + dashLength, b.ip2End);
    }
    std::string_view location2(std::size_t row) const
    {
        const LineBounds b = bounds(row);
        return slice(b.ip2End + hashLength, b.location2End);
    }
    std::string_view location1(std::size_t row) const
    {
        const LineBounds b = bounds(row);
        return slice(b.location2End + dashLength, b.end);
    }
    // Both addresses as the line holds them: ip1, " - ", ip2.
    std::string_view addresses(std::size_t row) const
    {
        const LineBounds b = bounds(row);
        return slice(b.begin, b.ip2End);
    }
    RangeRow row(std::size_t row) const;

    // Where a range line's fields end. The separators between them have fixed lengths
    // (" - ", " #", " - "), so five offsets describe a row.
    struct LineBounds
    {
        std::size_t begin;
        std::size_t ip1End;
        std::size_t ip2End;
        std::size_t location2End;
        std::size_t end;
    };

    using Bytes = std::vector<char, LargeAllocator<char>>;

    // For the loader: the table keeps a whole file's bytes, and rows split from them are added
    // without copying, by offsets into the bytes that keepBytes returned last.
    std::string_view keepBytes(Bytes bytes);
    void reserveRows(std::size_t count) { m_rows.reserve(m_rows.size() + count); }
    void appendKeptRow(const LineBounds &line)
    {
        append({ m_keptBegin + line.begin, m_keptBegin + line.ip1End, m_keptBegin + line.ip2End,
            m_keptBegin + line.location2End, m_keptBegin + line.end });
    }

private:
    // A row in 24 bytes: where its line begins, and where each field ends counted from there.
    // A line too long for 32-bit counts has end == longRow and its bounds in m_longRows.
    struct Row
    {
        std::size_t begin;
        std::uint32_t ip1End;
        std::uint32_t ip2End;
        std::uint32_t location2End;
        std::uint32_t end;
    };

    void append(const LineBounds &line)
    {
        // Called once per line of a large file: kept inline.
        const auto relative
            = [&line](std::size_t at) { return static_cast<std::uint32_t>(at - line.begin); };
        if (line.end - line.begin < m_longLine) [[likely]]
            m_rows.push_back({ line.begin, relative(line.ip1End), relative(line.ip2End),
                relative(line.location2End), relative(line.end) });
        else
            appendLong(line);
    }
    void appendLong(const LineBounds &line);
    LineBounds bounds(std::size_t row) const
    {
        const Row &r = m_rows[row];
        if (r.end == longRow) [[unlikely]]
            return longBounds(row);
        return { r.begin, r.begin + r.ip1End, r.begin + r.ip2End, r.begin + r.location2End,
            r.begin + r.end };
    }
    LineBounds longBounds(std::size_t row) const;
    std::string_view slice(std::size_t from, std::size_t to) const
    {
        return std::string_view(m_bytes.data() + from, to - from);
    }

    std::size_t m_longLine = longRow;
    Bytes m_bytes;
    std::size_t m_keptBegin = 0;
    std::vector<Row, LargeAllocator<Row>> m_rows;
    std::vector<std::pair<std::size_t, LineBounds>> m_longRows; // by row number
};
