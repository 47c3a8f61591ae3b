#include "table_writer.h"

#include "country_names.h"
#include "line_format.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

void sortRows(ImportedRows &rows)
{
    const auto before = [](const ImportedRow &a, const ImportedRow &b) {
        return a.ipv6 != b.ipv6 ? !a.ipv6 : a.first < b.first;
    };
    if (!std::is_sorted(rows.begin(), rows.end(), before))
        std::stable_sort(rows.begin(), rows.end(), before);
}

std::size_t countOverlapsAcrossInputs(const ImportedRows &rows)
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

namespace {

using Span = std::pair<ImportedRows::const_iterator, ImportedRows::const_iterator>;

// Where the rows whose first address the viewer skips stand among sorted rows: the IPv4 rows
// below 1.0.0.0, and the IPv6 rows whose first group is 0 or starts with a letter. Found by
// halving, since a pass over half a million rows costs more than all the rest of a sort that
// finds them in order.
std::vector<Span> hiddenSpans(const ImportedRows &rows)
{
    const auto firstBelow = [](auto begin, auto end, Uint128 bound) {
        return std::partition_point(
            begin, end, [bound](const ImportedRow &row) { return row.first < bound; });
    };
    const auto ipv6 = std::partition_point(
        rows.begin(), rows.end(), [](const ImportedRow &row) { return !row.ipv6; });
    std::vector<Span> spans { { rows.begin(),
        firstBelow(rows.begin(), ipv6, Uint128 { 1 } << 24) } };
    // Groups 0, 0xa-0xf, 0xa0-0xff, 0xa00-0xfff and 0xa000-0xffff.
    constexpr std::pair<unsigned, unsigned> groups[]
        = { { 0, 1 }, { 0xa, 0x10 }, { 0xa0, 0x100 }, { 0xa00, 0x1000 }, { 0xa000, 0 } };
    for (const auto &[from, to] : groups) {
        const auto begin = firstBelow(ipv6, rows.end(), Uint128 { from } << 112);
        spans.emplace_back(
            begin, to == 0 ? rows.end() : firstBelow(begin, rows.end(), Uint128 { to } << 112));
    }
    return spans;
}

} // namespace

void splitAtFirstShown(ImportedRows &rows)
{
    const auto needsSplit = [](const ImportedRow &row) {
        if (shown(row.ipv6, row.first))
            return false;
        const Uint128 next = nextShown(row.ipv6, row.first);
        return next != 0 && row.last >= next;
    };
    const std::vector<Span> spans = hiddenSpans(rows);
    if (std::none_of(spans.begin(), spans.end(),
            [&](const Span &span) { return std::any_of(span.first, span.second, needsSplit); }))
        return;
    ImportedRows split;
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

std::size_t countHiddenFromViewer(const ImportedRows &rows)
{
    std::size_t hidden = 0;
    for (const auto &[begin, end] : hiddenSpans(rows))
        hidden += static_cast<std::size_t>(end - begin);
    return hidden;
}

const std::string &RowNames::nameFor(const CountryCode &code)
{
    // Rows of one country tend to come together.
    if (m_lastName && code == m_lastCode)
        return *m_lastName;
    m_lastCode = code;
    std::uint32_t &slot = m_slots[code.slot()];
    if (slot != 0)
        return *(m_lastName = &m_cache[slot - 1]);
    std::string name;
    if (isUnknownCode(code.text())) {
        name = "Unknown";
    } else {
        const auto own = m_own.find(code.text());
        name = m_names.nameFor(code.text(), own == m_own.end() ? "" : own->second);
    }
    m_cache.push_back(std::move(name));
    slot = static_cast<std::uint32_t>(m_cache.size());
    return *(m_lastName = &m_cache.back());
}

void RowNames::prepare(const std::vector<CountryCode> &codes)
{
    for (const CountryCode &code : codes)
        nameFor(code);
}

namespace {

void appendRowLine(
    std::string &out, const ImportedRow &row, std::string_view label, std::string_view name)
{
    thread_local std::string addresses;
    addresses.clear();
    const Family family = row.ipv6 ? Family::Ipv6 : Family::Ipv4;
    appendAddress(addresses, { family, row.first });
    const std::size_t middle = addresses.size();
    appendAddress(addresses, { family, row.last });
    const std::string_view text(addresses);
    line_format::appendLine(out, { text.substr(0, middle), text.substr(middle), label, name });
}

// The lines of rows[begin, end), into out.
void rowLines(const ImportedRows &rows, std::size_t begin, std::size_t end, const RowNames &names,
    std::string &out)
{
    out.clear();
    out.reserve((end - begin) * 48);
    CountryCode lastCode;
    const std::string *lastName = nullptr;
    for (std::size_t i = begin; i < end; ++i) {
        const ImportedRow &row = rows[i];
        if (row.ownLabel != 0) {
            const OwnLabel &own = names.ownLabel(row.ownLabel);
            appendRowLine(out, row, own.label, own.name);
            continue;
        }
        // Rows of one country tend to come together.
        if (!lastName || row.code != lastCode) {
            lastCode = row.code;
            lastName = &names.known(row.code);
        }
        appendRowLine(out, row, row.code.text(), *lastName);
    }
}

// Makes the pieces of a table on worker threads, each piece claimed in order, and hands them out
// in order as each is made: the disk starts on the first piece while the others are made. At most
// `held` pieces are made ahead of the one being written.
class PieceMaker final
{
public:
    PieceMaker(
        const ImportedRows &rows, const RowNames &names, std::size_t pieceRows, unsigned threads)
        : m_rows(rows)
        , m_names(names)
        , m_pieceRows(pieceRows)
        , m_pieces((rows.size() + pieceRows - 1) / pieceRows)
        , m_held(2 * std::size_t { threads })
        , m_made(m_held)
        , m_ready(m_pieces, false)
    {
        for (unsigned i = 0; i < threads; ++i)
            m_workers.emplace_back([this] { work(); });
    }
    ~PieceMaker()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread &worker : m_workers)
            worker.join();
    }
    PieceMaker(const PieceMaker &) = delete;
    PieceMaker &operator=(const PieceMaker &) = delete;

    std::size_t pieces() const { return m_pieces; }
    // Piece `piece`, once made; valid until done(piece).
    const std::string &wait(std::size_t piece)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready[piece]; });
        return m_made[piece % m_held];
    }
    // The piece is written: its room may hold a later one.
    void done(std::size_t piece)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_written = piece + 1;
        }
        m_changed.notify_all();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(
                lock, [&] { return m_stop || m_next >= m_pieces || m_next < m_written + m_held; });
            if (m_stop || m_next >= m_pieces)
                return;
            const std::size_t piece = m_next++;
            lock.unlock();
            const std::size_t begin = piece * m_pieceRows;
            rowLines(m_rows, begin, std::min(m_rows.size(), begin + m_pieceRows), m_names,
                m_made[piece % m_held]);
            lock.lock();
            m_ready[piece] = true;
            m_changed.notify_all();
        }
    }

    const ImportedRows &m_rows;
    const RowNames &m_names;
    const std::size_t m_pieceRows;
    const std::size_t m_pieces;
    const std::size_t m_held;
    std::vector<std::string> m_made;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<bool> m_ready; // by piece
    std::size_t m_next = 0; // the next piece to make
    std::size_t m_written = 0; // the pieces written so far
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

} // namespace

bool writeTable(std::string_view comment, const ImportedRows &rows, const RowNames &names,
    unsigned threads, const std::function<bool(std::string_view)> &write)
{
    constexpr std::size_t pieceRows = 1 << 14; // about 750 KB of lines
    if (!write("# " + std::string(comment) + "\r\n"))
        return false;
    if (threads <= 1) {
        std::string piece;
        for (std::size_t begin = 0; begin < rows.size(); begin += pieceRows) {
            rowLines(rows, begin, std::min(rows.size(), begin + pieceRows), names, piece);
            if (!write(piece))
                return false;
        }
        return true;
    }
    PieceMaker maker(rows, names, pieceRows, threads);
    for (std::size_t piece = 0; piece < maker.pieces(); ++piece) {
        if (!write(maker.wait(piece)))
            return false;
        maker.done(piece);
    }
    return true;
}
