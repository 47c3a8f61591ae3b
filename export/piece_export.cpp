#include "piece_export.h"

#include "address_file.h"
#include "range_table.h"
#include "table_rows.h"
#include "terminal_text.h"
#include "trimmed.h"

#include <algorithm>
#include <future>
#include <memory>
#include <tuple>
#include <utility>

namespace {

bool chosenFamily(Family family, ExportFamilies families)
{
    if (families == ExportFamilies::Both)
        return true;
    // Both sides are false for an IPv6 piece when IPv6 is asked for, so one comparison covers both
    // families.
    return (family == Family::Ipv4) == (families == ExportFamilies::Ipv4);
}

std::string_view formatName(PieceFormat format)
{
    switch (format) {
    case PieceFormat::Mmdb:
        return "a MaxMind DB";
    case PieceFormat::Nginx:
        return "nginx";
    case PieceFormat::Haproxy:
        return "HAProxy";
    case PieceFormat::Csv:
        return "CSV";
    case PieceFormat::Ranges:
        return "the ranges";
    }
    return {};
}

bool hasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string_view valueOf(const PieceCountry &country, PieceValue value)
{
    return value == PieceValue::Code ? country.label : country.name;
}

// What a field holds that the format cannot carry, in words, or nothing. No format carries a
// C0 control or DEL. A MaxMind DB's names are shown to people, so it takes only UTF-8 without C1
// controls; CSV and the ranges go to readers such as DuckDB's read_csv that refuse a whole file
// for one byte that is not UTF-8, and nginx's and HAProxy's values, labels or names, go into
// headers and logs as text.
std::string_view textFault(std::string_view text, bool wantsUtf8, PieceFormat format)
{
    if (format == PieceFormat::Mmdb)
        return terminalText(text) != text ? "a control character or bytes that are not UTF-8" : "";
    if (hasControl(text))
        return "a control character";
    if (wantsUtf8 && wellFormedUtf8(text) != text)
        return "bytes that are not UTF-8";
    return {};
}

bool needsNginxQuotes(std::string_view text);
void appendNginxValue(std::string &out, std::string_view text);

// nginx reads each parameter of its configuration into a buffer of 4,096 bytes, from its first
// byte to the one that ends it: the closing quote of a quoted value, or the ";" after a bare
// one. A longer one stops nginx with "too long parameter".
constexpr std::size_t nginxParameterBytes = 4096;

// HAProxy reads a map file a line at a time into a buffer of tune.bufsize, 16,384 bytes unless
// the configuration says otherwise, which keeps one byte for the terminating NUL; the rest of a
// longer line is read as a line of its own, and is no address.
constexpr std::size_t haproxyLineBytes = 16383;

// The longest "CIDR " before a value: 255.255.255.255/32, and eight groups of four hex digits
// with /128.
std::size_t longestBlockText(Family family)
{
    return family == Family::Ipv4 ? 19 : 44;
}

// Why the format cannot carry the row's fields, or nothing.
std::string fieldProblem(const PieceCountry &country, const PieceExportOptions &options)
{
    const bool names = options.value == PieceValue::Name;
    const bool csv = options.format == PieceFormat::Csv || options.format == PieceFormat::Ranges;
    // nginx and HAProxy write the label as the value unless --value name, and it goes into
    // headers and logs as a name does.
    const bool server
        = options.format == PieceFormat::Nginx || options.format == PieceFormat::Haproxy;
    const std::tuple<std::string_view, std::string_view, bool> fields[]
        = { { "location label", country.label, csv || (server && !names) },
              { "country name", country.name, csv || names } };
    for (const auto &[what, text, wantsUtf8] : fields)
        if (const std::string_view fault = textFault(text, wantsUtf8, options.format);
            !fault.empty())
            return "the " + std::string(what) + " " + ::quoted(text) + " holds "
                + std::string(fault) + ", which " + std::string(formatName(options.format))
                + " cannot carry";
    const std::string_view value = valueOf(country, options.value);
    if (options.format == PieceFormat::Haproxy) {
        if (value.empty() || isSpaceOrTab(value.front()) || isSpaceOrTab(value.back()))
            return "the value " + ::quoted(value)
                + " is empty or starts or ends with a space, which HAProxy's map files drop";
    }
    if (options.format == PieceFormat::Nginx) {
        std::string written;
        appendNginxValue(written, value);
        const std::size_t read = written.size() + (needsNginxQuotes(value) ? 0 : 1);
        if (read > nginxParameterBytes)
            return "the value " + ::quoted(value, 40) + " is " + groupedDigits(read)
                + " bytes long as nginx reads it (with its quotes and escapes, or the \";\" "
                  "after it), more than the "
                + groupedDigits(nginxParameterBytes) + " that nginx takes in one parameter";
    }
    return {};
}

// Why HAProxy cannot read a line of the value for a block of the family, or nothing: every
// block's line must fit, whatever its address.
std::string lineProblem(
    const PieceCountry &country, Family family, const PieceExportOptions &options)
{
    if (options.format != PieceFormat::Haproxy)
        return {};
    const std::string_view value = valueOf(country, options.value);
    const std::size_t longest = haproxyLineBytes - longestBlockText(family);
    if (value.size() <= longest)
        return {};
    return "the value " + ::quoted(value, 40) + " is " + groupedDigits(value.size())
        + " bytes long; HAProxy reads map lines of at most " + groupedDigits(haproxyLineBytes)
        + " bytes, which with an " + (family == Family::Ipv4 ? "IPv4" : "IPv6") + " block leave "
        + groupedDigits(longest) + " for the value";
}

constexpr Uint128 mappedFirst = Uint128 { 0xffff } << 32;

// In a MaxMind DB, ::/96 holds the IPv4 addresses and ::ffff:0:0/96 leads to them.
bool inIpv4Places(const Interval &interval)
{
    // ::/96 starts at zero, so a range touches it exactly when its first address is at most
    // 0xffffffff. ::ffff:0:0/96 lies higher up and needs the full overlap test: a range that ends
    // at ::fffe:ffff:ffff stays below it.
    const Uint128 ipv4Last = 0xffffffffu;
    const Uint128 mappedLast = mappedFirst | ipv4Last;
    return interval.family == Family::Ipv6
        && ((interval.first <= ipv4Last)
            || (interval.first <= mappedLast && interval.last >= mappedFirst));
}

void appendDecimal(std::string &out, Uint128 value)
{
    // The largest value, 2^128 - 1, has 39 digits, so 40 places are enough.
    char digits[40];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
        value /= 10;
    } while (value != 0);
    while (count > 0)
        out.push_back(digits[--count]);
}

bool needsNginxQuotes(std::string_view text)
{
    // Without quotes an empty value would leave nothing between the block and the semicolon.
    if (text.empty())
        return true;
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up count as plain, so UTF-8 letters alone bring no quotes, while a
        // space, as in "New Zealand", does.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || byte >= 0x80;
        return !plain;
    });
}

// nginx reads a quoted string with \" and \\ as the characters themselves.
void appendNginxValue(std::string &out, std::string_view text)
{
    if (!needsNginxQuotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A field as RFC 4180 quotes it: in double quotes, with its own doubled, when it holds a
// comma or a double quote.
void appendCsvField(std::string &out, std::string_view text)
{
    // Line breaks need no test here: take refuses a field that holds a control character before
    // its piece is kept. The field "Korea, Republic of" gets quotes for its comma.
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == ',' || c == '"'; })) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// Whether the piece at i goes on the run of the piece before it: neighbours that give the same
// text are written as one.
bool continuesRun(std::span<const CountryPiece> pieces, std::span<const PieceCountry> countries,
    std::size_t i, const PieceExportOptions &options)
{
    // Reads the piece before, so i must be at least 1; runLines starts at i + 1 and runStart tests
    // i > 0 for this.
    const CountryPiece &before = pieces[i - 1];
    const CountryPiece &piece = pieces[i];
    if (piece.interval.family != before.interval.family
        || piece.interval.first != before.interval.last + 1)
        return false;
    if (before.country == piece.country)
        return true;
    // These two formats write a single value, so countries with different numbers can still give
    // the same text: with names asked for, two labels that share a name become one run. CSV and
    // ranges write both fields, and different numbers mean that at least one field differs.
    if (options.format == PieceFormat::Nginx || options.format == PieceFormat::Haproxy)
        return valueOf(countries[before.country], options.value)
            == valueOf(countries[piece.country], options.value);
    return false;
}

void appendBlockLine(std::string &out, const Block &block, const PieceCountry &country,
    const PieceExportOptions &options)
{
    appendAddress(out, block.first);
    out.push_back('/');
    appendDecimal(out, block.prefix);
    // The default case is CSV. Ranges go through appendRangeLine, and a MaxMind DB is written by
    // the tree without coming here.
    switch (options.format) {
    case PieceFormat::Nginx:
        out.push_back(' ');
        appendNginxValue(out, valueOf(country, options.value));
        out.append(";\n");
        return;
    case PieceFormat::Haproxy:
        out.push_back(' ');
        out.append(valueOf(country, options.value)).push_back('\n');
        return;
    default:
        out.push_back(',');
        appendCsvField(out, country.label);
        out.push_back(',');
        appendCsvField(out, country.name);
        out.append("\r\n");
        return;
    }
}

void appendRangeLine(std::string &out, const Interval &interval, const PieceCountry &country)
{
    appendDecimal(out, interval.first);
    out.push_back(',');
    appendDecimal(out, interval.last);
    out.append(interval.family == Family::Ipv4 ? ",4," : ",6,");
    appendCsvField(out, country.label);
    out.push_back(',');
    appendCsvField(out, country.name);
    out.append("\r\n");
}

// The lines of the runs that start in pieces [from, to).
std::string runLines(std::span<const CountryPiece> pieces, std::span<const PieceCountry> countries,
    std::size_t from, std::size_t to, const PieceExportOptions &options)
{
    std::string out;
    // A guess of 48 bytes for a piece; the string grows when the lines turn out longer.
    out.reserve((to - from) * 48);
    std::vector<Block> blocks;
    for (std::size_t i = from; i < to;) {
        Interval interval = pieces[i].interval;
        const PieceCountry &country = countries[pieces[i].country];
        std::size_t next = i + 1;
        for (; next < pieces.size() && continuesRun(pieces, countries, next, options); ++next)
            interval.last = pieces[next].interval.last;
        if (options.format == PieceFormat::Ranges) {
            appendRangeLine(out, interval, country);
        } else {
            blocks.clear();
            appendBlocks(interval, blocks);
            for (const Block &block : blocks)
                appendBlockLine(out, block, country, options);
        }
        i = next;
    }
    return out;
}

std::string_view headerOf(PieceFormat format)
{
    if (format == PieceFormat::Csv)
        return "network,code,country\r\n";
    if (format == PieceFormat::Ranges)
        return "first,last,family,code,country\r\n";
    return {};
}

// Formatting is most of a large export's time, so the pieces are formatted in parts on several
// threads, each part from the first run that starts in it, then written in order.
Status writeText(std::span<const CountryPiece> pieces, std::span<const PieceCountry> countries,
    const PieceExportOptions &options, const ByteSink &sink)
{
    // Moves a cut that falls inside a run forward to the start of the next one. With pieces 4, 5
    // and 6 in one run and a cut at 5, the part before gets to = 7 and the part after starts at 7,
    // so the run is written once and whole. A part that lies wholly inside a run becomes empty.
    const auto runStart = [&](std::size_t i) {
        while (i > 0 && i < pieces.size() && continuesRun(pieces, countries, i, options))
            ++i;
        return i;
    };
    // The parts are all formatted before the first byte goes to the sink, so the whole text is in
    // memory at this point.
    const std::vector<std::string> parts
        = readInParts<std::string>(pieces.size(), [&](std::size_t from, std::size_t to) {
              return runLines(pieces, countries, runStart(from), runStart(to), options);
          });
    const std::string_view header = headerOf(options.format);
    if (!header.empty())
        if (Status written = sink(header); !written)
            return written;
    for (const std::string &part : parts)
        if (!part.empty())
            if (Status written = sink(part); !written)
                return written;
    return Done {};
}

bool isIsoCode(std::string_view label)
{
    // Tests the shape alone: two capital ASCII letters, whether or not such a code is assigned. A
    // label such as "uk" fails.
    return label.size() == 2
        && std::all_of(label.begin(), label.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::size_t hashOf(std::string_view label, std::string_view name)
{
    const std::hash<std::string_view> hash;
    // The factor makes the order count, so that a label and a name that change places do not share
    // a hash by construction. Overflow wraps, which does no harm to a hash.
    return hash(label) * 31 + hash(name);
}

// Marks a free slot. Slots otherwise hold indexes into m_known.
constexpr std::uint32_t noSlot = UINT32_MAX;

} // namespace

std::vector<std::string> unmatchedCountries(
    const RangeTable &table, const std::vector<std::string> &countries)
{
    std::vector<bool> seen(countries.size(), false);
    // A wanted country may match either field, and every row counts, also one whose addresses
    // cannot be used. PieceChooser::add and Streamer::take follow the same rule, so both paths
    // agree on what is unmatched.
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        for (std::size_t i = 0; i < countries.size(); ++i)
            if (table.location1(row) == countries[i] || table.location2(row) == countries[i])
                seen[i] = true;
    std::vector<std::string> unmatched;
    for (std::size_t i = 0; i < countries.size(); ++i)
        if (!seen[i])
            unmatched.push_back(countries[i]);
    return unmatched;
}

// The list of countries is read from m_options because options has been moved from by then;
// m_options therefore has to be declared before m_matched. The 64 slots are a power of two, which
// the masks in countryOf and grow rely on.
PieceChooser::PieceChooser(PieceExportOptions options)
    : m_options(std::move(options))
    , m_slots(64, noSlot)
    , m_matched(m_options.countries.size(), false)
{ }

bool PieceChooser::allMatched() const
{
    // True as well when no countries were asked for, since the list is then empty.
    return std::find(m_matched.begin(), m_matched.end(), false) == m_matched.end();
}

std::size_t PieceChooser::countryHash(std::string_view label, std::string_view name)
{
    // Lets the reading thread compute the hash ahead of time. It must stay the same function that
    // countryOf uses, or equal pairs would get two numbers.
    return hashOf(label, name);
}

std::uint32_t PieceChooser::countryOf(std::string_view label, std::string_view name)
{
    return countryOf(label, name, hashOf(label, name));
}

std::uint32_t PieceChooser::countryOf(
    std::string_view label, std::string_view name, std::size_t hash)
{
    // Neighbouring rows often share a country, so the last answer is tried before the table.
    if (m_last != UINT32_MAX && isKnown(m_last, label, name, hash))
        return m_last;
    const std::size_t mask = m_slots.size() - 1;
    // Open addressing: from the hash's slot the search steps on until it meets the pair or a free
    // slot, wrapping at the end. It ends because at most half of the slots are in use between
    // calls.
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t number = m_slots[slot];
        if (number == noSlot) {
            m_slots[slot] = add(label, name, hash);
            m_last = m_slots[slot];
            // The 33rd pair makes 66 > 64 and doubles the table to 128. Growing moves slots but
            // not numbers, so m_last and the numbers already handed out stay valid.
            if (m_known.size() * 2 > m_slots.size())
                grow();
            return m_last;
        }
        if (isKnown(number, label, name, hash))
            return m_last = number;
    }
}

bool PieceChooser::isKnown(
    std::uint32_t number, std::string_view label, std::string_view name, std::size_t hash) const
{
    const Known &known = m_known[number];
    // The hash goes first, so that the strings are compared only when they are likely to be equal.
    return known.hash == hash && known.fields.label == label && known.fields.name == name;
}

std::uint32_t PieceChooser::add(std::string_view label, std::string_view name, std::size_t hash)
{
    const std::vector<std::string> &countries = m_options.countries;
    // Whether a pair is exported is settled once, here, and take just reads the flag. An empty
    // list chooses everything.
    bool chosen = countries.empty();
    // The loop goes on after a match, because one pair can satisfy two entries, such as a code and
    // a name of the same country, and both have to be marked.
    for (std::size_t i = 0; i < countries.size(); ++i) {
        if (countries[i] == label || countries[i] == name) {
            chosen = true;
            m_matched[i] = true;
        }
    }
    m_known.push_back({ { std::string(label), std::string(name) }, hash, chosen });
    return static_cast<std::uint32_t>(m_known.size() - 1);
}

void PieceChooser::grow()
{
    // The slots are emptied and filled again from m_known, as the wider mask sends hashes to other
    // places. The pairs are known to be distinct, so finding a free slot is enough.
    m_slots.assign(m_slots.size() * 2, noSlot);
    const std::size_t mask = m_slots.size() - 1;
    for (std::uint32_t number = 0; number < m_known.size(); ++number) {
        std::size_t slot = m_known[number].hash & mask;
        while (m_slots[slot] != noSlot)
            slot = (slot + 1) & mask;
        m_slots[slot] = number;
    }
}

void PieceChooser::reserve(std::size_t pieces)
{
    // For a MaxMind DB the pieces go straight to the tree and m_pieces stays empty.
    if (m_options.format != PieceFormat::Mmdb)
        m_pieces.reserve(pieces);
}

Status PieceChooser::take(const Interval &interval, std::uint32_t country)
{
    Known &known = m_known[country];
    if (!chosenFamily(interval.family, m_options.families) || !known.chosen)
        return Done {};
    const bool mmdb = m_options.format == PieceFormat::Mmdb;
    if (mmdb && m_ipv4 && inIpv4Places(interval))
        return Failure { .reason
            = "its IPv6 range lies in ::/96 or ::ffff:0:0/96, where a MaxMind DB keeps the IPv4 "
              "addresses; export the families apart with --family" };
    m_ipv4 = m_ipv4 || interval.family == Family::Ipv4;
    if (!known.checked) {
        if (std::string problem = fieldProblem(known.fields, m_options); !problem.empty())
            return Failure { .reason = std::move(problem) };
        known.checked = true;
    }
    if (std::string problem = lineProblem(known.fields, interval.family, m_options);
        !problem.empty())
        return Failure { .reason = std::move(problem) };
    if (!mmdb) {
        m_pieces.push_back({ interval, country });
        return Done {};
    }
    if (known.mmdbCountry == UINT32_MAX) {
        known.mmdbCountry = static_cast<std::uint32_t>(m_mmdbCountries.size());
        m_mmdbCountries.push_back({ isIsoCode(known.fields.label) ? known.fields.label : "",
            known.fields.name, known.fields.label });
    }
    m_tree.add(interval, known.mmdbCountry);
    return Done {};
}

Status PieceChooser::write(const ByteSink &sink)
{
    if (m_options.format == PieceFormat::Mmdb)
        return m_tree.write(m_mmdbCountries, m_options.metadata, sink);
    std::vector<PieceCountry> countries;
    // Pairs that were not chosen are copied too, since the pieces refer to countries by their
    // index in m_known and leaving some out would shift the rest.
    countries.reserve(m_known.size());
    for (const Known &known : m_known)
        countries.push_back(known.fields);
    return writeText(m_pieces, countries, m_options, sink);
}

Result<PieceChooser> choosePieces(const RangeTable &table, const PieceExportOptions &options)
{
    PieceChooser chooser(options);
    for (const AnswerPiece &piece : answerPieces(table)) {
        const std::uint32_t country
            = chooser.countryOf(table.location2(piece.row), table.location1(piece.row));
        if (Status taken = chooser.take(piece.interval, country); !taken.ok())
            return Failure { .reason = taken.failure().reason,
                .place = { .line = lineNumber(table, piece.row) } };
    }
    return chooser;
}

namespace {

// A row as a thread reads it: its addresses, and its fields as views into the part.
struct ReadRow
{
    Interval interval;
    std::string_view label;
    std::string_view name;
    std::size_t hash = 0; // countryHash of label and name
    std::uint32_t line = 0; // counted from 1 in the part
    bool usable = false;
};

// The shortest line that gives a row: "1 -  # - " and its line end.
constexpr std::size_t shortestRow = 10;

// A part's text, which its rows' fields point into, and its rows.
struct ReadPart
{
    std::string_view text;
    std::vector<ReadRow> rows;
    std::size_t lines = 0;
};

// Runs on the reading thread and touches nothing but its part, so it needs no lock. The part is
// owned by one side at a time: handed over here and given back through the future.
std::unique_ptr<ReadPart> readPart(std::unique_ptr<ReadPart> part)
{
    // Clearing keeps the capacity that Streamer::read reserved.
    part->rows.clear();
    // Counting starts at 1 and the number after the last line comes back, so the part's line count
    // is one less. Rows with bad addresses are kept, marked unusable, because their countries
    // still count as seen.
    const std::size_t next
        = visitAddressRows(part->text, 1, [&](const RangeRow &row, std::size_t line) {
              const RowReading reading = readRow(row.ip1, row.ip2);
              part->rows.push_back({ reading.interval, row.location2, row.location1,
                  PieceChooser::countryHash(row.location2, row.location1),
                  static_cast<std::uint32_t>(line), reading.fault == RowFault::None });
          });
    part->lines = next - 1;
    return part;
}

// Feeds the rows of a file read in parts to the sweep, and the sweep's pieces to the chooser,
// until something means the file must be loaded whole. After a piece the format cannot carry,
// the rest is still read, though nothing more is taken: only a file wholly in address order with
// every country matched is refused here, since the whole table would report the same row; any
// other is left to the whole table, which says what it must say first.
class Streamer final
{
public:
    Streamer(const PieceExportOptions &options, const std::string &tableName)
        : m_chooser(options)
        , m_sweep([this](const Interval &interval, std::size_t line, std::uint32_t country) {
            if (!m_ok || m_refusal)
                return;
            if (Status taken = m_chooser.take(interval, country); !taken.ok())
                m_refusal = Failure { .reason = taken.failure().reason,
                    .place = { .name = m_tableName, .line = line } };
        })
        , m_tableName(tableName)
    { }

    // Parsing the addresses is most of a stream's time: another thread reads each part while
    // this one takes the part before it. The part must stay in place until the next call.
    bool read(std::string_view part)
    {
        if (!m_firstComment)
            if (const std::optional<std::string_view> comment = firstCommentLine(part))
                m_firstComment = std::string(*comment);
        // Two ReadParts take turns: the first two calls make one each, and from the third call on
        // the one that takePart set aside is used again.
        std::unique_ptr<ReadPart> next
            = m_spare ? std::move(m_spare) : std::make_unique<ReadPart>();
        next->text = part;
        // Room for the densest part, taken here and not on the reading thread, whose own heap
        // would keep what the list leaves behind as it grows; pages never filled cost nothing.
        next->rows.reserve(part.size() / shortestRow + 1);
        // The new part is started before the old one is waited for, which is what makes the two
        // overlap. Taking the old part first would leave the threads working by turns.
        std::future<std::unique_ptr<ReadPart>> reading
            = std::async(std::launch::async, readPart, std::move(next));
        if (m_reading.valid())
            takePart(m_reading.get());
        m_reading = std::move(reading);
        return m_ok;
    }

    void reserve(std::size_t pieces) { m_chooser.reserve(pieces); }

    Result<std::optional<StreamedExport>> finish()
    {
        if (m_reading.valid())
            takePart(m_reading.get());
        m_sweep.finish();
        if (!m_ok || !m_chooser.allMatched())
            return std::optional<StreamedExport> {};
        if (m_refusal)
            return *m_refusal;
        return std::optional<StreamedExport> { StreamedExport {
            std::move(m_chooser), std::move(m_firstComment) } };
    }

private:
    void takePart(std::unique_ptr<ReadPart> part)
    {
        // Rows are taken in file order on the calling thread, so the chooser and the sweep are
        // never used by two threads at once.
        for (const ReadRow &row : part->rows)
            if (m_ok)
                take(row);
        m_line += part->lines;
        m_spare = std::move(part); // its memory serves the next part
    }

    void take(const ReadRow &row)
    {
        // The country is looked up even when the row is unusable, so that it counts as matched.
        const std::uint32_t country = m_chooser.countryOf(row.label, row.name, row.hash);
        if (row.usable && !m_sweep.add(row.interval, m_line + row.line - 1, country))
            m_ok = false;
    }

    PieceChooser m_chooser;
    PieceSweep m_sweep;
    const std::string &m_tableName;
    std::optional<Failure> m_refusal; // of the first piece the format cannot carry
    std::size_t m_line = 1; // the number of the part's first line
    // The part being read, or not valid before the first read. A future from std::async waits in
    // its destructor, so an early return from streamPieces does not leave a thread reading text
    // that is gone.
    std::future<std::unique_ptr<ReadPart>> m_reading;
    std::unique_ptr<ReadPart> m_spare;
    std::optional<std::string> m_firstComment;
    bool m_ok = true;
};

} // namespace

Result<std::optional<StreamedExport>> streamPieces(
    const Table &table, const PieceExportOptions &options)
{
    if (table.isStandardInput() || !table.identity())
        return std::optional<StreamedExport> {};
    // Before the streamer, which may still read the last parts while it goes.
    Table::LinesRead parts = table.linesReadInParts();
    Streamer streamer(options, table.name());
    // About a piece for each line of a usual table, whose lines are some 50 bytes long; beyond
    // what a large real table needs, the list grows as it must.
    streamer.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(table.identity()->size / 40, 1 << 22)));
    for (;;) {
        const Result<std::string_view> part = parts.next();
        if (!part.ok())
            return std::optional<StreamedExport> {};
        if (part->empty())
            return streamer.finish();
        if (!streamer.read(*part))
            return std::optional<StreamedExport> {};
    }
}

std::optional<std::string_view> firstCommentLine(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view line = text.substr(0, end);
        if (line.starts_with('#')) {
            line.remove_prefix(1);
            while (!line.empty() && isSpaceOrTab(line.front()))
                line.remove_prefix(1);
            return line;
        }
        text.remove_prefix(std::min(text.size(), end + 1));
    }
    return std::nullopt;
}

std::string mmdbDescription(std::string_view tableName, std::optional<std::string_view> comment)
{
    // Both texts go through terminalText, as either may hold bytes that the fields of a record
    // would be refused for. The name "geo.txt" with the comment "May table" gives "geo.txt: May
    // table".
    std::string description = terminalText(tableName);
    if (comment)
        description.append(": ").append(terminalText(*comment));
    return description;
}

std::string mmdbDescription(std::string_view tableName, const RangeTable &table)
{
    // The byte order mark goes first, or a '#' right behind it would not stand at the start of its
    // line and the comment would be missed.
    return mmdbDescription(
        tableName, firstCommentLine(line_format::withoutByteOrderMark(table.bytes())));
}
