#pragma once

#include "address.h"
#include "large_allocator.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Tables give addresses as numbers of their family's space; an IPv6 table keeps IPv4 addresses in
// ::ffff:0:0/96, from mappedFirst to mappedLast.
inline constexpr Uint128 largestIpv4 = 0xffffffffu;
inline constexpr Uint128 largestIpv6 = ~Uint128 { 0 };
inline constexpr Uint128 mappedFirst = Uint128 { 0xffff } << 32;
inline constexpr Uint128 mappedLast = mappedFirst | largestIpv4;

// A decimal number of at most 128 bits, digits only.
std::optional<Uint128> parseDecimal(std::string_view text);

// A country code as a table gives it: two characters, or one of the shorter marks of an unknown
// country ("-", or nothing at all).
struct CountryCode
{
    std::array<char, 2> chars {};
    std::uint8_t size = 0;

    std::string_view text() const { return { chars.data(), size }; }
    auto operator<=>(const CountryCode &) const = default;
    // Asked for every row: by its three bytes, without the library call of an array's compare.
    bool operator==(const CountryCode &other) const
    {
        return chars[0] == other.chars[0] && chars[1] == other.chars[1] && size == other.size;
    }
    // Every code by its size and both bytes, below codeSlots: a table of codes is indexed by it.
    std::size_t slot() const
    {
        return std::size_t { size } << 16 | std::size_t { std::uint8_t(chars[0]) } << 8
            | std::uint8_t(chars[1]);
    }
};

inline constexpr std::size_t codeSlots = std::size_t(3) << 16;

// ZZ, ??, --, - and an empty code: the tables' ways of saying they do not know the country.
bool isUnknownCode(std::string_view code);
// Two letters, or a letter and a digit (GeoIP's old A1, A2, O1), or an unknown mark.
bool isCountryCode(std::string_view code);
// A C0 control (line ends among them), DEL, or a C1 control written in UTF-8: bytes that would let
// a database's name forge a line of the table or command a terminal. Such a record is refused.
bool holdsControlCharacter(std::string_view text);

struct ImportedRow
{
    Uint128 first = 0;
    Uint128 last = 0;
    bool ipv6 = false;
    CountryCode code; // upper case
    std::uint16_t input = 0; // which input it came from
    // 1 + the index of the row's own label and name in RowCollector::ownLabels(), written as
    // they are in place of the code and its name; 0 for a row named by its code.
    std::uint32_t ownLabel = 0;
};

// The rows of an import: tens of megabytes for a large database, filled as they come, so that
// huge pages spare most of their page faults (see LargeAllocator).
using ImportedRows = std::vector<ImportedRow, LargeAllocator<ImportedRow>>;

// A label and country name as a row of an address file gave them.
struct OwnLabel
{
    std::string label;
    std::string name;

    auto operator<=>(const OwnLabel &) const = default;
};

// Collects the rows of all inputs, leaving out those of unknown countries unless asked to keep
// them, and remembers each code's first English name a table gives.
class RowCollector final
{
public:
    explicit RowCollector(bool keepUnknown)
        : m_keepUnknown(keepUnknown)
    { }

    // The input the rows that follow come from. Tree formats ask for neighbouring blocks of one
    // country to be joined into one range.
    void startInput(std::uint16_t input, bool joinNeighbours);
    void add(Uint128 first, Uint128 last, bool ipv6, std::string_view code,
        std::string_view ownName = {});
    // The number of a row's own label and name, as an export of iptxt's kept them, for
    // addLabelled: the same number for the same two.
    std::uint32_t ownLabel(std::string_view label, std::string_view name);
    // A row that keeps its own label and name; it is of an unknown country when the label is an
    // unknown mark.
    void addLabelled(Uint128 first, Uint128 last, bool ipv6, std::uint32_t ownLabel);
    // Remembers a table's own name for a code, if it is the first for that code.
    void nameCountry(std::string_view code, std::string_view ownName);
    // A range of the IPv6 number space in which ::ffff:0:0/96 stands for IPv4: the part inside
    // that block is added as IPv4.
    void addFromIpv6Space(
        Uint128 first, Uint128 last, std::string_view code, std::string_view ownName = {});

    // An empty collector for a part of the current input, read beside the others: absorb() then
    // adds what it collected as if it had been read here, after what is here.
    RowCollector forPart(std::size_t expected) const;
    void absorb(RowCollector &&part);

    // Room for about this many more rows, so that a large table is not copied as it grows.
    void expect(std::size_t more) { m_rows.reserve(m_rows.size() + more); }
    ImportedRows &rows() { return m_rows; }
    const std::map<std::string, std::string, std::less<>> &ownNames() const { return m_ownNames; }
    // By ImportedRow::ownLabel - 1.
    const std::vector<OwnLabel> &ownLabels() const { return m_ownLabels; }
    std::size_t unknownLeftOut() const { return m_unknownLeftOut; }
    // Whether the rows came in sortRows' order (IPv4 first, each family by first address), as
    // most tables give them: then they need no sort.
    bool inOrder() const { return m_inOrder; }
    // Every code of the rows, each once: what the rows need names for.
    const std::vector<CountryCode> &codes() const { return m_codes; }
    std::uint16_t input() const { return m_input; }
    // Rows seen for the current input, kept or not.
    std::size_t seenInInput() const { return m_seenInInput; }
    // Forgets what the current input added, so that it can be read again from its start.
    void restartInput();

private:
    void rememberName(std::string_view upperCode, std::string_view ownName);
    void addRow(const ImportedRow &row);
    void noteCode(const CountryCode &code);
    // Keeps track of the order and the codes as a row is added after the rows so far.
    void noteRow(const ImportedRow &row);

    bool m_keepUnknown;
    bool m_joinNeighbours = false;
    std::uint16_t m_input = 0;
    std::size_t m_inputBegin = 0;
    std::size_t m_unknownLeftOut = 0;
    std::size_t m_unknownBeforeInput = 0; // m_unknownLeftOut when the input started
    bool m_inOrderBeforeInput = true;
    std::size_t m_seenInInput = 0;
    ImportedRows m_rows;
    std::map<std::string, std::string, std::less<>> m_ownNames;
    CountryCode m_lastNamed; // the code of the last row that came with a name
    bool m_lastNamedSet = false;
    bool m_inOrder = true;
    std::vector<CountryCode> m_codes;
    std::vector<bool> m_codeSeen; // by a code's size and both bytes; sized when first asked
    std::vector<OwnLabel> m_ownLabels;
    std::map<OwnLabel, std::uint32_t> m_ownLabelNumbers;
};
