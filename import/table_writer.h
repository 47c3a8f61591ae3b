#pragma once

#include "imported_rows.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CountryNames;

// IPv4 rows first, then IPv6, each by first address; rows that start together keep their order.
void sortRows(std::vector<ImportedRow> &rows);
// Rows that overlap an earlier row (in sorted order) of another input.
std::size_t countOverlapsAcrossInputs(const std::vector<ImportedRow> &rows);
// A row whose first address the viewer skips (0.0.0.0/8, "::", "0:", a letter) but which runs on
// into addresses that it shows is split where they begin, so that the part it shows is kept:
// 0.0.0.0/1 becomes 0.0.0.0 - 0.255.255.255 and 1.0.0.0 - 127.255.255.255. Sorted rows stay so.
void splitAtFirstShown(std::vector<ImportedRow> &rows);
// Rows whose first address does not begin with a digit 1 to 9: lines the viewer skips.
std::size_t countHiddenFromViewer(const std::vector<ImportedRow> &rows);

// Names every code the same way wherever its rows come from.
class RowNames final
{
public:
    RowNames(const CountryNames &names, const std::map<std::string, std::string, std::less<>> &own)
        : m_names(names)
        , m_own(own)
    { }
    const std::string &nameFor(const CountryCode &code);

private:
    const CountryNames &m_names;
    const std::map<std::string, std::string, std::less<>> &m_own;
    std::map<CountryCode, std::string> m_cache;
    CountryCode m_lastCode;
    const std::string *m_lastName = nullptr;
};

// Writes the comment line and every row as address file lines, in pieces, through write.
// Returns false as soon as write does.
template<typename Write>
bool writeTable(
    std::string_view comment, const std::vector<ImportedRow> &rows, RowNames &names, Write &&write);

void appendRowLine(std::string &out, const ImportedRow &row, RowNames &names);

template<typename Write>
bool writeTable(
    std::string_view comment, const std::vector<ImportedRow> &rows, RowNames &names, Write &&write)
{
    constexpr std::size_t chunk = 1 << 20;
    std::string buffer;
    buffer.reserve(chunk + 256);
    buffer.append("# ").append(comment).append("\r\n");
    for (const ImportedRow &row : rows) {
        appendRowLine(buffer, row, names);
        if (buffer.size() >= chunk) {
            if (!write(std::string_view(buffer)))
                return false;
            buffer.clear();
        }
    }
    return write(std::string_view(buffer));
}
