#pragma once

#include <cstddef>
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
public:
    RangeTable() = default;
    RangeTable(const RangeTable &) = delete;
    RangeTable &operator=(const RangeTable &) = delete;
    RangeTable(RangeTable &&) = default;
    RangeTable &operator=(RangeTable &&) = default;

    void appendRow(const RangeRow &row);
    std::size_t rowCount() const { return m_rows.size(); }

    std::string_view ip1(std::size_t row) const;
    std::string_view ip2(std::size_t row) const;
    std::string_view location2(std::size_t row) const;
    std::string_view location1(std::size_t row) const;
    RangeRow row(std::size_t row) const;

    // For the loader: the table keeps a whole file's bytes, and rows split from them are added
    // without copying. Each view of appendKeptRow must lie inside the bytes returned by keepBytes,
    // in the order and with the separators of a range line.
    std::string_view keepBytes(std::string bytes);
    void reserveRows(std::size_t count) { m_rows.reserve(m_rows.size() + count); }
    void appendKeptRow(const RangeRow &row);

private:
    // Field boundaries as offsets into m_bytes; the separators between the fields have fixed
    // lengths (" - ", " #", " - "), so five numbers describe a row.
    struct Row
    {
        std::size_t begin;
        std::size_t ip1End;
        std::size_t ip2End;
        std::size_t location2End;
        std::size_t end;
    };

    std::string_view slice(std::size_t from, std::size_t to) const;

    std::string m_bytes;
    std::vector<Row> m_rows;
};
