#include "range_table.h"

#include <stdexcept>

void RangeTable::appendRow(const RangeRow &row)
{
    // Stored as a range line, so rows given here and rows from a file are alike. The fields are
    // taken back by their lengths: a field may hold a separator.
    std::string line;
    line_format::appendLine(line, row);
    std::string_view rest = keep(FileBytes(line.begin(), line.end()));
    const auto take = [&rest](std::size_t size, std::string_view separator) {
        const std::string_view field = rest.substr(0, size);
        rest.remove_prefix(size + separator.size());
        return field;
    };
    const std::string_view ip1 = take(row.ip1.size(), line_format::dash);
    const std::string_view ip2 = take(row.ip2.size(), line_format::hash);
    const std::string_view location2 = take(row.location2.size(), line_format::dash);
    appendKeptRow({ ip1, ip2, location2, take(row.location1.size(), line_format::lineEnd) });
}

std::string_view RangeTable::keep(FileBytes bytes)
{
    const std::size_t keptBegin = m_bytes.size();
    if (m_bytes.empty())
        m_bytes = std::move(bytes);
    else
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return std::string_view(m_bytes.data(), m_bytes.size()).substr(keptBegin);
}

void RangeTable::appendKeptRow(const RangeRow &fields)
{
    const char *const base = m_bytes.data();
    const char *const begin = fields.ip1.data();
    const auto endOf
        = [begin](std::string_view field) { return field.data() + field.size() - begin; };
    const std::ptrdiff_t end = endOf(fields.location1);
    if (end > std::ptrdiff_t(UINT32_MAX))
        throw std::length_error("a range line of 4 GiB or more");
    const auto offset
        = [&endOf](std::string_view field) { return static_cast<std::uint32_t>(endOf(field)); };
    m_rows.push_back({ static_cast<std::size_t>(begin - base), offset(fields.ip1),
        offset(fields.ip2), offset(fields.location2), static_cast<std::uint32_t>(end) });
}

RangeRow RangeTable::row(std::size_t row) const
{
    return { ip1(row), ip2(row), location2(row), location1(row) };
}
