#include "range_table.h"

#include <cassert>

namespace {
constexpr std::size_t dashLength = 3; // " - "
constexpr std::size_t hashLength = 2; // " #"
} // namespace

void RangeTable::appendRow(const RangeRow &row)
{
    // Stored in the layout of a range line, so rows given here and rows from a file are alike.
    const std::size_t begin = m_bytes.size();
    m_bytes.append(row.ip1).append(" - ");
    const std::size_t ip1End = begin + row.ip1.size();
    m_bytes.append(row.ip2).append(" #");
    const std::size_t ip2End = m_bytes.size() - hashLength;
    m_bytes.append(row.location2).append(" - ");
    const std::size_t location2End = m_bytes.size() - dashLength;
    m_bytes.append(row.location1);
    m_rows.push_back({ begin, ip1End, ip2End, location2End, m_bytes.size() });
}

std::string_view RangeTable::keepBytes(std::string bytes)
{
    const std::size_t begin = m_bytes.size();
    if (m_bytes.empty())
        m_bytes = std::move(bytes);
    else
        m_bytes.append(bytes);
    return std::string_view(m_bytes).substr(begin);
}

void RangeTable::appendKeptRow(const RangeRow &row)
{
    const auto offset
        = [this](const char *p) { return static_cast<std::size_t>(p - m_bytes.data()); };
    const std::size_t begin = offset(row.ip1.data());
    assert(row.location1.data() + row.location1.size() <= m_bytes.data() + m_bytes.size());
    m_rows.push_back({ begin, begin + row.ip1.size(), offset(row.ip2.data()) + row.ip2.size(),
        offset(row.location2.data()) + row.location2.size(),
        offset(row.location1.data()) + row.location1.size() });
}

std::string_view RangeTable::slice(std::size_t from, std::size_t to) const
{
    return std::string_view(m_bytes.data() + from, to - from);
}

std::string_view RangeTable::ip1(std::size_t row) const
{
    const Row &r = m_rows[row];
    return slice(r.begin, r.ip1End);
}

std::string_view RangeTable::ip2(std::size_t row) const
{
    const Row &r = m_rows[row];
    return slice(r.ip1End + dashLength, r.ip2End);
}

std::string_view RangeTable::location2(std::size_t row) const
{
    const Row &r = m_rows[row];
    return slice(r.ip2End + hashLength, r.location2End);
}

std::string_view RangeTable::location1(std::size_t row) const
{
    const Row &r = m_rows[row];
    return slice(r.location2End + dashLength, r.end);
}

RangeRow RangeTable::row(std::size_t row) const
{
    return { ip1(row), ip2(row), location2(row), location1(row) };
}
