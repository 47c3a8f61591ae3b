#include "table_writer.h"

#include "country_names.h"
#include "line_format.h"

#include <algorithm>
#include <thread>

void sortRows(std::vector<ImportedRow> &rows)
{
    const auto before = [](const ImportedRow &a, const ImportedRow &b) {
        return a.ipv6 != b.ipv6 ? !a.ipv6 : a.first < b.first;
    };
    if (!std::is_sorted(rows.begin(), rows.end(), before))
        std::stable_sort(rows.begin(), rows.end(), before);
}

std::size_t countOverlapsAcrossInputs(const std::vector<ImportedRow> &rows)
{
    // The furthest reach of the rows so far, and the furthest of another input than that one's.
    struct Reach
    {
        Uint128 last = 0;
        int input = -1;
    };
    std::size_t overlaps = 0;
    Reach best, other;
    bool ipv6 = false;
    for (const ImportedRow &row : rows) {
        if (row.ipv6 != ipv6) {
            best = other = {};
            ipv6 = row.ipv6;
        }
        const int input = row.input;
        const Reach &rival = best.input == input ? other : best;
        if (rival.input >= 0 && rival.last >= row.first)
            ++overlaps;
        if (best.input < 0 || row.last > best.last) {
            if (best.input != input)
                other = best;
            best = { row.last, input };
        } else if (input != best.input && (other.input < 0 || row.last > other.last)) {
            other = { row.last, input };
        }
    }
    return overlaps;
}

namespace {

// Written out, an IPv4 address starts with its first octet, and an IPv6 address with the leading
// hex digit of its first group, or with "::" or "0:" when that group is zero.
bool shown(bool ipv6, Uint128 address)
{
    if (!ipv6)
        return (address >> 24) != 0;
    auto group = static_cast<unsigned>(address >> 112);
    if (group == 0)
        return false;
    while (group > 0xF)
        group >>= 4;
    return group <= 9;
}

// The first address after a skipped one that the viewer shows, or 0 when none follows.
Uint128 nextShown(bool ipv6, Uint128 address)
{
    if (!ipv6)
        return Uint128 { 1 } << 24;
    const auto group = static_cast<unsigned>(address >> 112);
    // 0 is written "::", 0xa-0xf "a:", 0xa0-0xff "a0:", 0xa00-0xfff "a00:"; 0xa000 on, letters.
    for (const unsigned next : { 0x1u, 0x10u, 0x100u, 0x1000u }) {
        if (group < next)
            return Uint128 { next } << 112;
    }
    return 0;
}

} // namespace

void splitAtFirstShown(std::vector<ImportedRow> &rows)
{
    const auto needsSplit = [](const ImportedRow &row) {
        if (shown(row.ipv6, row.first))
            return false;
        const Uint128 next = nextShown(row.ipv6, row.first);
        return next != 0 && row.last >= next;
    };
    if (std::none_of(rows.begin(), rows.end(), needsSplit))
        return;
    std::vector<ImportedRow> split;
    split.reserve(rows.size() + 8);
    for (ImportedRow row : rows) {
        while (needsSplit(row)) {
            const Uint128 next = nextShown(row.ipv6, row.first);
            ImportedRow head = row;
            head.last = next - 1;
            split.push_back(head);
            row.first = next;
        }
        split.push_back(row);
    }
    // A tail now starts after rows of other inputs that it overlapped.
    sortRows(split);
    rows = std::move(split);
}

std::size_t countHiddenFromViewer(const std::vector<ImportedRow> &rows)
{
    return static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [](const auto &row) { return !shown(row.ipv6, row.first); }));
}

const std::string &RowNames::nameFor(const CountryCode &code)
{
    // Rows of one country tend to come together.
    if (m_lastName && code == m_lastCode)
        return *m_lastName;
    m_lastCode = code;
    if (const auto known = m_cache.find(code); known != m_cache.end())
        return *(m_lastName = &known->second);
    std::string name;
    if (isUnknownCode(code.text())) {
        name = "Unknown";
    } else {
        const auto own = m_own.find(code.text());
        name = m_names.nameFor(code.text(), own == m_own.end() ? "" : own->second);
    }
    return *(m_lastName = &m_cache.emplace(code, std::move(name)).first->second);
}

void RowNames::prepare(const std::vector<ImportedRow> &rows)
{
    const CountryCode *last = nullptr;
    for (const ImportedRow &row : rows) {
        if (!last || row.code != *last)
            nameFor(row.code);
        last = &row.code;
    }
}

namespace {

void appendRowLine(std::string &out, const ImportedRow &row, std::string_view name)
{
    thread_local std::string addresses;
    addresses.clear();
    const Family family = row.ipv6 ? Family::Ipv6 : Family::Ipv4;
    appendAddress(addresses, { family, row.first });
    const std::size_t middle = addresses.size();
    appendAddress(addresses, { family, row.last });
    const std::string_view text(addresses);
    line_format::appendLine(
        out, { text.substr(0, middle), text.substr(middle), row.code.text(), name });
}

// The lines of rows[begin, end), into out.
void rowLines(const std::vector<ImportedRow> &rows, std::size_t begin, std::size_t end,
    const RowNames &names, std::string &out)
{
    out.clear();
    out.reserve((end - begin) * 48);
    CountryCode lastCode;
    const std::string *lastName = nullptr;
    for (std::size_t i = begin; i < end; ++i) {
        const ImportedRow &row = rows[i];
        // Rows of one country tend to come together.
        if (!lastName || row.code != lastCode) {
            lastCode = row.code;
            lastName = &names.known(row.code);
        }
        appendRowLine(out, row, *lastName);
    }
}

} // namespace

bool writeTable(std::string_view comment, const std::vector<ImportedRow> &rows, RowNames &names,
    unsigned threads, const std::function<bool(std::string_view)> &write)
{
    constexpr std::size_t pieceRows = 1 << 15; // about 1.5 MB of lines
    names.prepare(rows);
    if (!write("# " + std::string(comment) + "\r\n"))
        return false;
    // Waves of pieces, each made while the one before is written.
    const std::size_t wave = std::max(1u, threads);
    const std::size_t waveRows = wave * pieceRows;
    std::vector<std::string> made(wave), writing(wave);
    const auto makeWave = [&](std::size_t begin, std::vector<std::string> &pieces) {
        std::vector<std::thread> helpers;
        const auto make = [&, begin](std::size_t piece) {
            const std::size_t from = std::min(rows.size(), begin + piece * pieceRows);
            rowLines(rows, from, std::min(rows.size(), from + pieceRows), names, pieces[piece]);
        };
        for (std::size_t piece = 1; piece < wave; ++piece)
            helpers.emplace_back(make, piece);
        make(0);
        for (std::thread &helper : helpers)
            helper.join();
    };
    if (threads <= 1) {
        for (std::size_t begin = 0; begin < rows.size(); begin += pieceRows) {
            rowLines(rows, begin, std::min(rows.size(), begin + pieceRows), names, made[0]);
            if (!write(made[0]))
                return false;
        }
        return true;
    }
    if (!rows.empty())
        makeWave(0, made);
    for (std::size_t begin = 0; begin < rows.size(); begin += waveRows) {
        std::swap(made, writing);
        std::thread next;
        if (begin + waveRows < rows.size())
            next = std::thread(makeWave, begin + waveRows, std::ref(made));
        bool ok = true;
        for (const std::string &piece : writing)
            ok = ok && write(piece);
        if (next.joinable())
            next.join();
        if (!ok)
            return false;
    }
    return true;
}
