#include "range_table.h"

#include <stdexcept>

void RangeTable::appendRow(const RangeRow &row)
{
    // Stored as a range line, so rows given here and rows from a file are alike. The fields are
    // taken back by their lengths: a field may hold a separator.
    std::string line;
    line_format::appendLine(line, row);
    if (line.size() > largestFile)
        throw std::length_error("a range line of 4 GiB or more");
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
    // Bytes after a mapped file's go with a copy of them, in one buffer.
    if (!m_mapped.text().empty()) {
        m_bytes.assign(m_text.begin(), m_text.end());
        m_mapped = MappedFile();
    }
    const std::size_t keptBegin = m_bytes.size();
    if (m_bytes.empty())
        m_bytes = std::move(bytes);
    else
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    m_text = std::string_view(m_bytes.data(), m_bytes.size());
    return m_text.substr(keptBegin);
}

std::string_view RangeTable::keep(MappedFile file)
{
    if (!m_text.empty())
        return keep(FileBytes(file.text().begin(), file.text().end()));
    m_mapped = std::move(file);
    m_text = m_mapped.text();
    return m_text;
}

std::size_t lineNumberAt(std::string_view text, std::size_t offset)
{
    line_format::Lines lines(text);
    while (const auto line = lines.next()) {
        if (lines.offsetOf(*line) + line->size() >= offset)
            return lines.number();
    }
    return lines.number() + 1;
}

std::size_t lineNumber(const RangeTable &table, std::size_t row)
{
    const std::string_view bytes = table.bytes();
    return lineNumberAt(bytes, static_cast<std::size_t>(table.ip1(row).data() - bytes.data()));
}
