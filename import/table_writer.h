#pragma once

#include "imported_rows.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CountryNames;

// IPv4 rows first, then IPv6, each by first address; rows that start together keep their order.
void sortRows(ImportedRows &rows);
// Rows that overlap an earlier row (in sorted order) of another input.
std::size_t countOverlapsAcrossInputs(const ImportedRows &rows);
// A row whose first address the viewer skips (0.0.0.0/8, "::", "0:", a letter) but which runs on
// into addresses that it shows is split where they begin, so that the part it shows is kept:
// 0.0.0.0/1 becomes 0.0.0.0 - 0.255.255.255 and 1.0.0.0 - 127.255.255.255. The rows are in
// sortRows' order, and stay so.
void splitAtFirstShown(ImportedRows &rows);
// Rows whose first address does not begin with a digit 1 to 9: lines the viewer skips. The rows
// are in sortRows' order.
std::size_t countHiddenFromViewer(const ImportedRows &rows);

// Names every code the same way wherever its rows come from.
class RowNames final
{
public:
    // ownLabels are RowCollector::ownLabels(), by ImportedRow::ownLabel - 1.
    RowNames(const CountryNames &names, const std::map<std::string, std::string, std::less<>> &own,
        const std::vector<OwnLabel> &ownLabels)
        : m_names(names)
        , m_own(own)
        , m_ownLabels(ownLabels)
    { }
    const std::string &nameFor(const CountryCode &code);
    // Names every code of the rows (RowCollector::codes()), so that known() can then be asked
    // from several threads.
    void prepare(const std::vector<CountryCode> &codes);
    // The name of a code that prepare() has seen.
    const std::string &known(const CountryCode &code) const
    {
        return m_cache.at(m_slots[code.slot()] - 1);
    }
    const OwnLabel &ownLabel(std::uint32_t number) const { return m_ownLabels.at(number - 1); }

private:
    const CountryNames &m_names;
    const std::map<std::string, std::string, std::less<>> &m_own;
    const std::vector<OwnLabel> &m_ownLabels;
    // By CountryCode::slot(), m_cache's index + 1: a row's name is one index away, as each row
    // of a large table asks for it.
    std::vector<std::uint32_t> m_slots = std::vector<std::uint32_t>(codeSlots);
    std::deque<std::string> m_cache; // the names asked for, each once
    CountryCode m_lastCode;
    const std::string *m_lastName = nullptr;
};

// Writes the comment line and every row as address file lines, in pieces of about a megabyte,
// through write, in order; names has prepared every code of rows. The pieces are made on up to
// `threads` threads at once, since making the text of the addresses is most of the work of
// writing. Returns false as soon as write does.
bool writeTable(std::string_view comment, const ImportedRows &rows, const RowNames &names,
    unsigned threads, const std::function<bool(std::string_view)> &write);
