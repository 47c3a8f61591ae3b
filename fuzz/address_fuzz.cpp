// Loads arbitrary bytes as an address file and checks the load (every field of every row, and
// every skipped line), the country query and the unlisted-country check against simple,
// independent readings of the same bytes.

#include "address_file.h"
#include "country_catalogue.h"
#include "country_query.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Stops with abort, so that a libFuzzer run keeps the input that broke the property; unlike
// assert, the check stays in when NDEBUG is defined.
void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// The reference reading of an address file: byte by byte into std::string lines, each split
// with std::string::find, sharing nothing with the loader.
struct ReferenceRow
{
    std::string ip1, ip2, location2, location1;
};

struct ReferenceSkip
{
    std::size_t number;
    std::string line; // without its line end
};

struct Reference
{
    std::vector<ReferenceRow> rows;
    std::vector<ReferenceSkip> skipped;
};

void readLine(const std::string &line, std::size_t number, Reference &reference)
{
    if (line.empty() || line[0] < '1' || line[0] > '9')
        return;
    const std::size_t a = line.find(" - ");
    if (a == std::string::npos)
        return reference.skipped.push_back({ number, line });
    const std::size_t b = line.find(" #", a + 3);
    if (b == std::string::npos)
        return reference.skipped.push_back({ number, line });
    const std::size_t c = line.find(" - ", b + 2);
    if (c == std::string::npos)
        return reference.skipped.push_back({ number, line });
    reference.rows.push_back({ line.substr(0, a), line.substr(a + 3, b - a - 3),
        line.substr(b + 2, c - b - 2), line.substr(c + 3) });
}

Reference readReference(std::string text)
{
    // Left in place, the mark would be the first line's first character, and readLine would pass
    // that line over.
    if (text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF')
        text.erase(0, 3);
    Reference reference;
    std::string line;
    std::size_t number = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            readLine(line, ++number, reference);
            line.clear();
            // CR LF ends one line. Without this step the LF would end a second, empty line, and
            // the later numbers would be too high.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += text[i];
        }
    }
    // A last line may lack its line end.
    if (!line.empty())
        readLine(line, ++number, reference);
    return reference;
}

void checkLoad(
    const std::string &text, const RangeTable &table, const std::vector<MalformedLine> &malformed)
{
    const Reference reference = readReference(text);
    require(table.rowCount() == reference.rows.size(), "not one row per complete range line");
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const ReferenceRow &expected = reference.rows[row];
        require(table.ip1(row) == expected.ip1, "a first address differs");
        require(table.ip2(row) == expected.ip2, "a second address differs");
        require(table.location2(row) == expected.location2, "a location label differs");
        require(table.location1(row) == expected.location1, "a country name differs");
    }
    require(malformed.size() == reference.skipped.size(), "not one report per malformed line");
    for (std::size_t i = 0; i < malformed.size(); ++i) {
        require(
            malformed[i].number == reference.skipped[i].number, "a skipped line's number differs");
        // The reason is read from the line alone, so the loader must hand it the whole line.
        require(malformed[i].reason == skipReason(reference.skipped[i].line),
            "a skipped line's reason differs from its own line's");
    }
}

// Compares whole texts, so row order, spacing and the CR LF ends count too; a caption that no row
// has must give an empty text.
void checkQuery(const RangeTable &table, std::string_view caption)
{
    const std::string text = countryRangesText(table, caption);
    std::string expected;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (table.location1(row) == caption) {
            expected.append(table.ip1(row)).append(" - ").append(table.ip2(row)).append(" ");
            expected.append(table.location2(row)).append("\r\n");
        }
    }
    require(text == expected, "the query's text is not one line per matching row");
}

// Walks the table and the reported rows together: if just rows 0 and 2 are unlisted, the report
// must be exactly 0, 2, and next ends at 2.
void checkUnlisted(const RangeTable &table)
{
    const auto rows = unlistedCountryRows(table);
    std::size_t next = 0;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        bool found = false;
        for (std::size_t j = 0; j < CountryCatalogue::entryCount(); ++j)
            found = found || table.location1(row) == CountryCatalogue::caption(j);
        if (!found) {
            require(next < rows.size() && rows[next] == row,
                "an unlisted name is missing or out of order");
            ++next;
        }
    }
    require(next == rows.size(), "a listed name was reported as unlisted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    RangeTable table;
    const auto malformed = loadAddressText(table, text);
    checkLoad(text, table, malformed);
    // The input's length picks the caption, so inputs of different sizes try different countries.
    checkQuery(table, CountryCatalogue::caption(size % CountryCatalogue::entryCount()));
    // A catalogue caption may match no row, while the first row's own name matches at least that
    // row.
    if (table.rowCount() > 0)
        checkQuery(table, table.location1(0));
    checkUnlisted(table);
    return 0;
}
