// Loads arbitrary bytes as an address file and checks the load, the country query and the
// unlisted-country check against simple, independent readings of the same bytes.

#include "address_file.h"
#include "country_catalogue.h"
#include "country_query.h"
#include "unlisted_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// Byte by byte, with none of the loader's shortcuts.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(begin, i - begin));
            i += text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            begin = i;
        } else {
            ++i;
        }
    }
    if (begin < text.size())
        lines.push_back(text.substr(begin));
    return lines;
}

bool holdsAllSeparators(std::string_view line)
{
    const std::size_t a = line.find(" - ");
    if (a == std::string_view::npos)
        return false;
    const std::size_t b = line.find(" #", a + 3);
    return b != std::string_view::npos && line.find(" - ", b + 2) != std::string_view::npos;
}

std::string joined(const RangeRow &row)
{
    std::string line(row.ip1);
    line.append(" - ").append(row.ip2).append(" #").append(row.location2).append(" - ");
    return line.append(row.location1);
}

void checkLoad(
    std::string_view text, const RangeTable &table, const std::vector<MalformedLine> &malformed)
{
    std::size_t row = 0;
    std::size_t bad = 0;
    const auto lines = linesOf(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        if (line.empty() || line[0] < '1' || line[0] > '9')
            continue;
        if (holdsAllSeparators(line)) {
            require(row < table.rowCount(), "a range line gave no row");
            require(joined(table.row(row)) == line, "the fields joined are not the line");
            require(table.location2(row).find(" - ") == std::string_view::npos,
                "the label holds a \" - \"");
            ++row;
        } else {
            require(bad < malformed.size() && malformed[bad].number == n + 1,
                "a malformed line was not reported with its number");
            ++bad;
        }
    }
    require(row == table.rowCount(), "more rows than range lines");
    require(bad == malformed.size(), "more malformed lines reported than there are");
}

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

void checkUnlisted(const RangeTable &table)
{
    const auto names = unlistedCountryNames(table);
    std::size_t next = 0;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        bool found = false;
        for (std::size_t j = 0; j < CountryCatalogue::entryCount(); ++j)
            found = found || table.location1(row) == CountryCatalogue::caption(j);
        if (!found) {
            require(next < names.size() && names[next] == table.location1(row),
                "an unlisted name is missing or out of order");
            ++next;
        }
    }
    require(next == names.size(), "a listed name was reported as unlisted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    RangeTable table;
    const auto malformed = loadAddressText(table, text);
    checkLoad(text, table, malformed);
    checkQuery(table, CountryCatalogue::caption(size % CountryCatalogue::entryCount()));
    if (table.rowCount() > 0)
        checkQuery(table, table.location1(0));
    checkUnlisted(table);
    return 0;
}
