#pragma once

#include "line_format.h"
#include "whole_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// One range of the address file. Every field is the file's bytes as read: nothing is trimmed,
// decoded or parsed.
using RangeRow = line_format::Fields;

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

    // Copies the row's fields to the end of the table. A row of 4 GiB or more throws
    // std::length_error.
    void appendRow(const RangeRow &row);
    std::size_t rowCount() const { return m_rows.size(); }
    // Every byte the rows were taken from, in order: a loaded text whole, byte order mark and
    // skipped lines too.
    std::string_view bytes() const { return m_text; }

    // Inline: the queries call them for every row of the table.
    std::string_view ip1(std::size_t row) const
    {
        const Row &r = m_rows[row];
        return slice(r.begin, r.begin + r.ip1End);
    }
    std::string_view ip2(std::size_t row) const
    {
        const Row &r = m_rows[row];
        return slice(r.begin + r.ip1End + line_format::dash.size(), r.begin + r.ip2End);
    }
    std::string_view location2(std::size_t row) const
    {
        const Row &r = m_rows[row];
        return slice(r.begin + r.ip2End + line_format::hash.size(), r.begin + r.location2End);
    }
    std::string_view location1(std::size_t row) const
    {
        const Row &r = m_rows[row];
        return slice(r.begin + r.location2End + line_format::dash.size(), r.begin + r.end);
    }
    // Both addresses as the line holds them: ip1, " - ", ip2.
    std::string_view addresses(std::size_t row) const
    {
        const Row &r = m_rows[row];
        return slice(r.begin, r.begin + r.ip2End);
    }

private:
    // The address file loader fills the table through the private members below.
    friend class RangeTableFiller;

    // A row in 24 bytes: where its line begins, and where each field ends counted from there.
    // The separators between the fields have fixed lengths, so these five offsets describe it.
    struct Row
    {
        std::size_t begin;
        std::uint32_t ip1End;
        std::uint32_t ip2End;
        std::uint32_t location2End;
        std::uint32_t end;
    };

    // Keeps a whole text's bytes; returns the view of them that appendKeptRow takes fields from.
    std::string_view keep(FileBytes bytes);
    // The same for a mapped file, which a table that holds no bytes yet keeps mapped.
    std::string_view keep(MappedFile file);
    // A row whose fields are views into this table's bytes, as split from a kept text of at
    // most largestFile bytes. Inline: the loader calls it for every line of a large file.
    void appendKeptRow(const RangeRow &fields)
    {
        const char *const begin = fields.ip1.data();
        const auto end = [begin](std::string_view field) {
            return static_cast<std::uint32_t>(field.data() + field.size() - begin);
        };
        m_rows.push_back({ static_cast<std::size_t>(begin - m_text.data()), end(fields.ip1),
            end(fields.ip2), end(fields.location2), end(fields.location1) });
    }
    std::string_view slice(std::size_t from, std::size_t to) const
    {
        return std::string_view(m_text.data() + from, to - from);
    }

    // The bytes are either read into m_bytes or mapped; m_text is the one in use. Neither moves
    // its bytes when the table is moved.
    FileBytes m_bytes;
    MappedFile m_mapped;
    std::string_view m_text;
    std::vector<Row, LargeAllocator<Row>> m_rows;
};

// The 1-based number of the line of text that holds the byte at offset, counting line ends as
// the loader does: CR LF, a lone CR or a lone LF. An offset at the end of the text, after a line
// end, is the line that would come next.
std::size_t lineNumberAt(std::string_view text, std::size_t offset);

// The number of the row's line among the table's bytes: for a table loaded from one file, the
// row's line number in that file. Counted on each call, through the bytes before the row.
std::size_t lineNumber(const RangeTable &table, std::size_t row);
