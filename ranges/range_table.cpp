#include "range_table.h"

#include <algorithm>

void RangeTable::appendRow(const RangeRow &row)
{
    // Stored in the layout of a range line, so rows given here and rows from a file are alike.
    const auto appendText = [this](std::string_view text) {
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return m_bytes.size();
    };
    const std::size_t begin = m_bytes.size();
    const std::size_t ip1End = appendText(row.ip1);
    appendText(" - ");
    const std::size_t ip2End = appendText(row.ip2);
    appendText(" #");
    const std::size_t location2End = appendText(row.location2);
    appendText(" - ");
    append(LineBounds { begin, ip1End, ip2End, location2End, appendText(row.location1) });
}

std::string_view RangeTable::keepBytes(Bytes bytes)
{
    m_keptBegin = m_bytes.size();
    if (m_bytes.empty())
        m_bytes = std::move(bytes);
    else
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return std::string_view(m_bytes.data(), m_bytes.size()).substr(m_keptBegin);
}

void RangeTable::appendLong(const LineBounds &line)
{
    m_longRows.emplace_back(m_rows.size(), line);
    m_rows.push_back({ line.begin, 0, 0, 0, longRow });
}

RangeTable::LineBounds RangeTable::longBounds(std::size_t row) const
{
    const auto found = std::lower_bound(m_longRows.begin(), m_longRows.end(), row,
        [](const auto &entry, std::size_t wanted) { return entry.first < wanted; });
    return found->second;
}

RangeRow RangeTable::row(std::size_t row) const
{
    return { ip1(row), ip2(row), location2(row), location1(row) };
}
