#include "imported_rows.h"

namespace {

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether a comes before b in sortRows' order.
bool before(const ImportedRow &a, const ImportedRow &b)
{
    return a.ipv6 != b.ipv6 ? !a.ipv6 : a.first < b.first;
}

} // namespace

std::optional<Uint128> parseDecimal(std::string_view text)
{
    // 2^128 - 1 has 39 digits.
    if (text.empty() || text.size() > 39)
        return std::nullopt;
    Uint128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, since Uint128 would wrap silently. The largest value ends in
        // 455: with ...1145 so far, the digit 5 passes, but 6 lowers the limit to ...1144 and is
        // refused.
        if (value > (largestIpv6 - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isUnknownCode(std::string_view code)
{
    // Asked once for every block of a database: by its characters, not by string compares.
    switch (code.size()) {
    case 0:
        return true;
    case 1:
        return code[0] == '-';
    case 2: {
        // Setting bit 0x20 folds Z onto z, so ZZ, zz and mixed case match in one test.
        const char a = code[0], b = code[1];
        return (a == '-' && b == '-') || (a == '?' && b == '?')
            || ((a | 0x20) == 'z' && (b | 0x20) == 'z');
    }
    default:
        return false;
    }
}

bool isCountryCode(std::string_view code)
{
    if (isUnknownCode(code))
        return true;
    return code.size() == 2 && letter(code[0])
        && (letter(code[1]) || (code[1] >= '0' && code[1] <= '9'));
}

bool holdsControlCharacter(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A byte from 0x80 to 0x9F counts only after 0xC2. Elsewhere it may belong to an ordinary
        // letter, as in É, which is C3 89.
        const bool c1 = byte == 0xC2 && i + 1 < text.size()
            && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (byte < 0x20 || byte == 0x7F || c1)
            return true;
    }
    return false;
}

void RowCollector::startInput(std::uint16_t input, bool joinNeighbours)
{
    m_input = input;
    m_joinNeighbours = joinNeighbours;
    m_inputBegin = m_rows.size();
    m_seenInInput = 0;
    m_unknownBeforeInput = m_unknownLeftOut;
    m_inOrderBeforeInput = m_inOrder;
}

void RowCollector::add(
    Uint128 first, Uint128 last, bool ipv6, std::string_view code, std::string_view ownName)
{
    ++m_seenInInput;
    if (isUnknownCode(code) && !m_keepUnknown) {
        ++m_unknownLeftOut;
        return;
    }
    CountryCode stored;
    stored.size = static_cast<std::uint8_t>(std::min<std::size_t>(code.size(), 2));
    for (std::size_t i = 0; i < stored.size; ++i)
        stored.chars[i] = upper(code[i]);
    // A code named once keeps its name: neighbouring blocks of one country need not look again.
    if (!ownName.empty() && !(m_lastNamedSet && stored == m_lastNamed)) {
        rememberName(stored.text(), ownName);
        m_lastNamed = stored;
        m_lastNamedSet = true;
    }
    addRow({ first, last, ipv6, stored, m_input });
}

std::uint32_t RowCollector::ownLabel(std::string_view label, std::string_view name)
{
    OwnLabel own { std::string(label), std::string(name) };
    if (const auto known = m_ownLabelNumbers.find(own); known != m_ownLabelNumbers.end())
        return known->second;
    m_ownLabels.push_back(own);
    const auto number = static_cast<std::uint32_t>(m_ownLabels.size());
    m_ownLabelNumbers.emplace(std::move(own), number);
    return number;
}

void RowCollector::addLabelled(Uint128 first, Uint128 last, bool ipv6, std::uint32_t ownLabel)
{
    ++m_seenInInput;
    const std::string_view label = m_ownLabels.at(ownLabel - 1).label;
    if (isUnknownCode(label) && !m_keepUnknown) {
        ++m_unknownLeftOut;
        return;
    }
    // The code only sorts the row among the others; the line is written with the label.
    CountryCode stored;
    if (isCountryCode(label)) {
        stored.size = static_cast<std::uint8_t>(label.size());
        for (std::size_t i = 0; i < stored.size; ++i)
            stored.chars[i] = upper(label[i]);
    }
    addRow({ first, last, ipv6, stored, m_input, ownLabel });
}

// Joins the row to the one before when the input asks for it and they touch, and are of one
// label and name.
void RowCollector::addRow(const ImportedRow &row)
{
    if (m_joinNeighbours && m_rows.size() > m_inputBegin) {
        ImportedRow &previous = m_rows.back();
        if (previous.ipv6 == row.ipv6 && previous.code == row.code
            && previous.ownLabel == row.ownLabel && previous.last < row.first
            && previous.last + 1 == row.first) {
            previous.last = row.last;
            return;
        }
    }
    noteRow(row);
    m_rows.push_back(row);
}

void RowCollector::restartInput()
{
    m_rows.resize(m_inputBegin);
    m_unknownLeftOut = m_unknownBeforeInput;
    m_seenInInput = 0;
    m_inOrder = m_inOrderBeforeInput;
}

void RowCollector::noteRow(const ImportedRow &row)
{
    if (m_rows.empty()) {
        noteCode(row.code);
        return;
    }
    const ImportedRow &previous = m_rows.back();
    m_inOrder = m_inOrder && !before(row, previous);
    // Rows of one country tend to come together.
    if (!(row.code == previous.code))
        noteCode(row.code);
}

void RowCollector::noteCode(const CountryCode &code)
{
    if (m_codeSeen.empty())
        m_codeSeen.resize(codeSlots);
    if (m_codeSeen[code.slot()])
        return;
    m_codeSeen[code.slot()] = true;
    m_codes.push_back(code);
}

RowCollector RowCollector::forPart(std::size_t expected) const
{
    RowCollector part(m_keepUnknown);
    part.startInput(m_input, m_joinNeighbours);
    part.expect(expected);
    return part;
}

void RowCollector::absorb(RowCollector &&part)
{
    m_unknownLeftOut += part.m_unknownLeftOut;
    m_seenInInput += part.m_seenInInput;
    for (auto &[code, name] : part.m_ownNames)
        m_ownNames.try_emplace(code, std::move(name));
    for (const CountryCode &code : part.m_codes)
        noteCode(code);
    m_inOrder = m_inOrder && part.m_inOrder
        && (part.m_rows.empty() || m_rows.empty() || !before(part.m_rows.front(), m_rows.back()));
    // The part numbered its own labels from 1.
    if (!part.m_ownLabels.empty()) {
        std::vector<std::uint32_t> numbers;
        for (const OwnLabel &own : part.m_ownLabels)
            numbers.push_back(ownLabel(own.label, own.name));
        for (ImportedRow &row : part.m_rows) {
            if (row.ownLabel != 0)
                row.ownLabel = numbers[row.ownLabel - 1];
        }
    }
    auto from = part.m_rows.begin();
    if (m_joinNeighbours && from != part.m_rows.end() && m_rows.size() > m_inputBegin) {
        ImportedRow &previous = m_rows.back();
        if (previous.ipv6 == from->ipv6 && previous.code == from->code
            && previous.ownLabel == from->ownLabel && previous.last < from->first
            && previous.last + 1 == from->first) {
            previous.last = from->last;
            ++from;
        }
    }
    m_rows.insert(m_rows.end(), from, part.m_rows.end());
}

void RowCollector::nameCountry(std::string_view code, std::string_view ownName)
{
    std::string key(code);
    // Keys are upper case as in add(), or "au" and "AU" would hold two names.
    for (char &c : key)
        c = upper(c);
    rememberName(key, ownName);
}

void RowCollector::rememberName(std::string_view upperCode, std::string_view ownName)
{
    if (!ownName.empty() && !isUnknownCode(upperCode))
        m_ownNames.try_emplace(std::string(upperCode), ownName);
}

void RowCollector::addFromIpv6Space(
    Uint128 first, Uint128 last, std::string_view code, std::string_view ownName)
{
    if (first < mappedFirst)
        add(first, std::min(last, mappedFirst - 1), true, code, ownName);
    if (last >= mappedFirst && first <= mappedLast) {
        const Uint128 from = std::max(first, mappedFirst);
        const Uint128 to = std::min(last, mappedLast);
        add(from & largestIpv4, to & largestIpv4, false, code, ownName);
    }
    if (last > mappedLast)
        add(std::max(first, mappedLast + 1), last, true, code, ownName);
}
