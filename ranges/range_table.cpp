#include "range_table.h"

#include <algorithm>

namespace {
constexpr std::size_t dashLength = 3; // " - "
constexpr std::size_t hashLength = 2; // " #"
} // namespace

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

RangeTable::LineBounds RangeTable::bounds(std::size_t row) const
{
    const Row &r = m_rows[row];
    if (r.end == longRow) [[unlikely]] {
        const auto found = std::lower_bound(m_longRows.begin(), m_longRows.end(), row,
            [](const auto &entry, std::size_t wanted) { return entry.first < wanted; });
        return found->second;
    }
    return { r.begin, r.begin + r.ip1End, r.begin + r.ip2End, r.begin + r.location2End,
        r.begin + r.end };
}

std::string_view RangeTable::slice(std::size_t from, std::size_t to) const
{
    return std::string_view(m_bytes.data() + from, to - from);
}

std::string_view RangeTable::ip1(std::size_t row) const
{
    const LineBounds r = bounds(row);
    return slice(r.begin, r.ip1End);
}

std::string_view RangeTable::ip2(std::size_t row) const
{
    const LineBounds r = bounds(row);
    return slice(r.ip1End + dashLength, r.ip2End);
}

std::string_view RangeTable::location2(std::size_t row) const
{
    const LineBounds r = bounds(row);
    return slice(r.ip2End + hashLength, r.location2End);
}

std::string_view RangeTable::location1(std::size_t row) const
{
    const LineBounds r = bounds(row);
    return slice(r.location2End + dashLength, r.end);
}

RangeRow RangeTable::row(std::size_t row) const
{
    return { ip1(row), ip2(row), location2(row), location1(row) };
}
