#include "text_formats.h"

#include "address_file.h"
#include "cidr.h"
#include "line_format.h"
#include "progress.h"
#include "table_rows.h"
#include "terminal_text.h"
#include "trimmed.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace {

// A line's comma-separated fields. A field in double quotes may hold commas, and "" stands for
// one quote. Spaces around a field are dropped. The registries' statistics separate their
// fields by '|' and quote none.
class Fields final
{
public:
    // False when a quote is not closed or text follows it.
    bool split(std::string_view line, char separator = ',')
    {
        m_views.clear();
        if (separator != ',' || line.find('"') == std::string_view::npos) {
            for (std::size_t begin = 0;;) {
                const std::size_t end = line.find(separator, begin);
                m_views.push_back(trimmed(line.substr(begin, end - begin), isSpaceOrTab));
                if (end == std::string_view::npos)
                    return true;
                begin = end + 1;
            }
        }
        return splitQuoted(line);
    }
    std::size_t size() const { return m_views.size(); }
    std::string_view operator[](std::size_t i) const { return m_views[i]; }
    std::string_view front() const { return m_views.front(); }

private:
    bool splitQuoted(std::string_view line)
    {
        m_unquoted.assign(1, {});
        bool quotedField = false;
        bool inQuotes = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            std::string &field = m_unquoted.back();
            if (inQuotes) {
                if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else if (c == '"') {
                    inQuotes = false;
                } else {
                    field += c;
                }
            } else if (c == ',') {
                m_unquoted.emplace_back();
                quotedField = false;
            } else if (c == '"' && field.empty() && !quotedField) {
                inQuotes = quotedField = true;
            } else if (c == ' ' || c == '\t') {
                if (!field.empty() && !quotedField)
                    field += c;
            } else if (quotedField) {
                return false;
            } else {
                field += c;
            }
        }
        for (const std::string &field : m_unquoted)
            m_views.push_back(quotedFieldEnd(field));
        return !inQuotes;
    }

    static std::string_view quotedFieldEnd(std::string_view field)
    {
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
            field.remove_suffix(1);
        return field;
    }

    std::vector<std::string_view> m_views;
    std::deque<std::string> m_unquoted; // the fields of a line with quotes, as they read
};

bool isComment(std::string_view line)
{
    std::size_t first = 0;
    while (first < line.size() && isSpaceOrTab(line[first]))
        ++first;
    return first == line.size() || line[first] == '#';
}

bool allDigits(std::string_view field)
{
    return !field.empty()
        && std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A header names its columns: words, never an address.
bool looksLikeHeader(const Fields &fields)
{
    const std::string_view first = fields.front();
    return !first.empty() && isLetter(first.front())
        && first.find_first_of(".:/") == std::string_view::npos;
}

std::optional<Address> ipv6Address(std::string_view field)
{
    const auto address = parseAddress(field);
    if (!address || address->family != Family::Ipv6)
        return std::nullopt;
    return address;
}

// A row of this program's own table, as the viewer reads it, whose addresses give a range.
bool isOwnTableLine(std::string_view line)
{
    if (!line_format::isRangeLine(line))
        return false;
    const line_format::Split split = line_format::split(line);
    return !split.missing && readRow(split.fields.ip1, split.fields.ip2).fault == RowFault::None;
}

// "2|ripencc|20240101|..." or "2.3|apnic|...": the first line of a registry's statistics.
bool isRirVersionLine(const Fields &fields)
{
    const std::string_view version = fields.front();
    return fields.size() >= 6 && !version.empty() && version.front() >= '0'
        && version.front() <= '9'
        && version.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A line of a registry's statistics, by its separators and its version or record type.
bool isRirLine(std::string_view line)
{
    if (line.find('|') == std::string_view::npos)
        return false;
    Fields fields;
    fields.split(line, '|');
    if (isRirVersionLine(fields))
        return true;
    return fields.size() >= 6 && (fields[2] == "ipv4" || fields[2] == "ipv6" || fields[2] == "asn");
}

bool isIpv6(Family family)
{
    return family == Family::Ipv6;
}

// A block "ADDRESS/PREFIX", or one address, and whether its address had host bits set.
struct ReadBlock
{
    Interval interval;
    bool hostBits = false;
};

std::optional<ReadBlock> parseBlock(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const auto address = parseAddress(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    const unsigned bits = addressBits(address->family);
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        if (!allDigits(digits) || digits.size() > 3)
            return std::nullopt;
        prefix = static_cast<unsigned>(std::stoul(std::string(digits)));
        if (prefix > bits)
            return std::nullopt;
    }
    const Interval interval = blockInterval({ *address, prefix });
    return ReadBlock { interval, interval.first != address->value };
}

std::string hostBitsWarning(std::string_view text, const Interval &interval)
{
    std::string block;
    appendAddress(block, { interval.family, interval.first });
    return shortQuoted(text) + " has host bits set; read as the block " + block
        + std::string(text.substr(text.find('/')));
}

class TableReader final
{
public:
    TableReader(std::string_view name, const TextRules &rules, RowCollector &rows)
        : m_name(name)
        , m_rules(rules)
        , m_rows(&rows)
        , m_ipv6Named(lowerAscii(name).find("ipv6") != std::string::npos)
    { }

    // The same reader, with what its first lines settled, putting rows into rows.
    TableReader withRows(RowCollector &rows) const
    {
        TableReader copy = *this;
        copy.m_rows = &rows;
        return copy;
    }

    std::string_view name() const { return m_name; }
    // A line of this program's own table is read whole: its names may hold commas.
    char separator() const
    {
        switch (m_rules.format) {
        case InputFormat::Rir:
            return '|';
        case InputFormat::Table:
            return '\n';
        default:
            return ',';
        }
    }

    // Whether the lines read so far have settled all that later lines depend on: the header's
    // columns and the family of decimal numbers. The rest of a file can then be read in parts.
    bool settled() const
    {
        const bool decimal
            = m_rules.format == InputFormat::Ip2location || m_rules.format == InputFormat::Dbip;
        return m_rowRead && (!decimal || m_decimalLine != 0);
    }

    // The line about to be read, for the reasons that name the line that decided a file's family.
    void startLine(std::size_t number) { m_line = number; }
    // What was read but is worth a word: host bits masked off a block.
    std::vector<std::string> takeWarnings() { return std::exchange(m_warnings, {}); }

    // Whether the line can be read, or why not.
    Status readLine(const Fields &fields)
    {
        m_rowRead = true;
        switch (m_rules.format) {
        case InputFormat::Tor:
            return readTor(fields);
        case InputFormat::Tor6:
            return readTor6(fields);
        case InputFormat::Geolite2:
            return readGeolite2(fields);
        case InputFormat::Ip2location:
            return readDecimalOrText(fields, 4, 4);
        case InputFormat::Dbip:
            return readDecimalOrText(fields, 3, 4);
        case InputFormat::Cidr:
            return readCidr(fields);
        case InputFormat::Rir:
            return readRir(fields);
        case InputFormat::Table:
            return readOwnTable(fields.front());
        default:
            return readCsv(fields);
        }
    }

    // A header's column positions, for the formats that name their columns, or why it cannot be
    // used.
    Status readHeader(const Fields &fields)
    {
        if (m_rules.format != InputFormat::Geolite2)
            return Done {};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == "network")
                m_network = i;
            else if (fields[i] == "geoname_id")
                m_geoname = i;
            else if (fields[i] == "registered_country_geoname_id")
                m_registered = i;
        }
        if (m_network == npos || m_geoname == npos || m_registered == npos) {
            // A header without one of them reads no line after it: each is refused.
            m_network = m_geoname = m_registered = npos;
            return Failure { .reason
                = "expected the header network,geoname_id,registered_country_geoname_id,..." };
        }
        return Done {};
    }

    bool headerRead() const { return m_network != npos; }

private:
    static constexpr std::size_t npos = std::string::npos;

    static Status checkCodeAndName(std::string_view code, std::string_view name)
    {
        if (!isCountryCode(code))
            return Failure { .reason = "bad country code " + shortQuoted(code) };
        if (holdsControlCharacter(name))
            return Failure { .reason
                = "the country name " + shortQuoted(name) + " holds a control character" };
        return Done {};
    }

    // An interval of a block, with a warning when the block's address had host bits set.
    void noteHostBits(std::string_view text, const ReadBlock &block)
    {
        if (block.hostBits)
            m_warnings.push_back(hostBitsWarning(text, block.interval));
    }

    Status readRange(Address first, Address last, const Fields &fields, std::string_view name)
    {
        if (first.family != last.family)
            return Failure { .reason = "the two addresses are of different kinds" };
        if (first.value > last.value)
            return Failure { .reason = "the first address " + shortQuoted(fields[0])
                    + " comes after the last " + shortQuoted(fields[1]) };
        if (Status checked = checkCodeAndName(fields[2], name); !checked)
            return checked;
        m_rows->add(first.value, last.value, isIpv6(first.family), fields[2], name);
        return Done {};
    }

    std::optional<Address> integerIpv4(std::string_view field) const
    {
        const auto value = allDigits(field) ? parseDecimal(field) : std::nullopt;
        if (!value || *value > largestIpv4)
            return std::nullopt;
        return Address { Family::Ipv4, *value };
    }

    // FIRST and LAST, each read by parse, then the range with its country.
    template<typename Parse>
    Status readAddresses(const Fields &fields, Parse parse, std::string_view name)
    {
        const auto first = parse(fields[0]);
        if (!first)
            return Failure { .reason = "bad address " + shortQuoted(fields[0]) };
        const auto last = parse(fields[1]);
        if (!last)
            return Failure { .reason = "bad address " + shortQuoted(fields[1]) };
        return readRange(*first, *last, fields, name);
    }

    Status readTor(const Fields &fields)
    {
        if (fields.size() != 3)
            return Failure { .reason = "expected 3 fields" };
        return readAddresses(
            fields, [this](std::string_view field) { return integerIpv4(field); }, {});
    }

    Status readTor6(const Fields &fields)
    {
        if (fields.size() != 3)
            return Failure { .reason = "expected 3 fields" };
        return readAddresses(fields, ipv6Address, {});
    }

    std::optional<Address> csvAddress(std::string_view field) const
    {
        return allDigits(field) ? integerIpv4(field) : parseAddress(field);
    }

    Status readCsv(const Fields &fields)
    {
        if (fields.size() != 3 && fields.size() != 4)
            return Failure { .reason = "expected 3 or 4 fields" };
        return readAddresses(
            fields, [this](std::string_view field) { return csvAddress(field); },
            fields.size() == 4 ? fields[3] : std::string_view());
    }

    // A file of decimal numbers is IPv6 when its name says so or its first row reaches past the
    // IPv4 space (or is of IPv6 text); otherwise it is IPv4, and a later number past that space is
    // refused with the line that decided.
    Status readDecimalOrText(const Fields &fields, std::size_t least, std::size_t most)
    {
        if (fields.size() < least || fields.size() > most)
            return Failure { .reason = least == most
                    ? "expected " + std::to_string(least) + " fields"
                    : "expected 3 or 4 fields" };
        const std::string_view name = fields.size() == 4 ? fields[3] : std::string_view();
        if (!allDigits(fields[0]) || !allDigits(fields[1])) {
            if (m_rules.format == InputFormat::Ip2location)
                return Failure { .reason
                    = "bad address " + shortQuoted(allDigits(fields[0]) ? fields[1] : fields[0]) };
            Status read = readAddresses(fields, parseAddress, name);
            // A first row of text addresses decides the family of any decimal rows after it.
            if (read && m_decimalLine == 0) {
                m_decimalLine = m_line;
                m_decimalIpv6 = m_ipv6Named || parseAddress(fields[0])->family == Family::Ipv6;
            }
            return read;
        }
        const auto first = parseDecimal(fields[0]);
        if (!first)
            return Failure { .reason = "bad address " + shortQuoted(fields[0]) };
        const auto last = parseDecimal(fields[1]);
        if (!last)
            return Failure { .reason = "bad address " + shortQuoted(fields[1]) };
        if (*first > *last)
            return Failure { .reason = "the first address " + shortQuoted(fields[0])
                    + " comes after the last " + shortQuoted(fields[1]) };
        if (Status checked = checkCodeAndName(fields[2], name); !checked)
            return checked;
        if (m_decimalLine == 0) {
            m_decimalLine = m_line;
            m_decimalIpv6 = m_ipv6Named || *last > largestIpv4;
        }
        if (m_decimalIpv6) {
            m_rows->addFromIpv6Space(*first, *last, fields[2], name);
            return Done {};
        }
        if (*last > largestIpv4)
            return Failure { .reason = "bad address " + shortQuoted(fields[1]) + ": line "
                    + std::to_string(m_decimalLine)
                    + " made this a file of IPv4 numbers, which end at 4294967295" };
        m_rows->add(*first, *last, false, fields[2], name);
        return Done {};
    }

    Status readCidr(const Fields &fields)
    {
        std::string_view text = fields.size() == 1 ? fields[0] : "";
        text = text.substr(0, text.find('#'));
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        const auto block = parseBlock(text);
        if (!block)
            return Failure { .reason
                = "not a CIDR block: " + shortQuoted(fields.size() == 1 ? fields[0] : "") };
        noteHostBits(text, *block);
        const Interval &interval = block->interval;
        m_rows->add(interval.first, interval.last, isIpv6(interval.family), m_rules.country);
        return Done {};
    }

    // registry|cc|type|start|value|date|status[|opaque-id|...]: an IPv4 record's value counts
    // its addresses, which need not be a power of two; an IPv6 record's is a prefix length. The
    // version line, the summaries and the blocks not in use (available, reserved) say nothing
    // of a country.
    Status readRir(const Fields &fields)
    {
        if (isRirVersionLine(fields) || (fields.size() >= 2 && fields[1] == "*"))
            return Done {};
        if (fields.size() < 7)
            return Failure { .reason = "expected registry|cc|type|start|value|date|status" };
        const std::string_view type = fields[2], status = fields[6];
        if (type == "asn" || status == "available" || status == "reserved")
            return Done {};
        if (status != "allocated" && status != "assigned")
            return Failure { .reason = "unknown status " + shortQuoted(status) };
        if (type != "ipv4" && type != "ipv6")
            return Failure { .reason = "unknown type " + shortQuoted(type) };
        if (!isCountryCode(fields[1]))
            return Failure { .reason = "bad country code " + shortQuoted(fields[1]) };
        const Family family = type == "ipv4" ? Family::Ipv4 : Family::Ipv6;
        const auto start = parseAddress(fields[3]);
        if (!start || start->family != family)
            return Failure { .reason
                = "bad " + std::string(type) + " address " + shortQuoted(fields[3]) };
        const auto value = allDigits(fields[4]) ? parseDecimal(fields[4]) : std::nullopt;
        if (family == Family::Ipv4) {
            if (!value || *value == 0 || *value - 1 > largestIpv4 - start->value)
                return Failure { .reason = "bad count of addresses " + shortQuoted(fields[4])
                        + " from " + shortQuoted(fields[3]) };
            m_rows->add(start->value, start->value + (*value - 1), false, fields[1]);
            return Done {};
        }
        if (!value || *value > 128)
            return Failure { .reason = "bad prefix length " + shortQuoted(fields[4]) };
        const Interval interval = blockInterval({ *start, static_cast<unsigned>(*value) });
        if (interval.first != start->value)
            m_warnings.push_back(
                hostBitsWarning(std::string(fields[3]) + "/" + std::string(fields[4]), interval));
        m_rows->add(interval.first, interval.last, true, fields[1]);
        return Done {};
    }

    // The lines the viewer reads as rows, by its own rules; the lines it skips unread (comments,
    // and lines that start with a letter or 0) are skipped here too. A row that the viewer
    // cannot read, or whose addresses give no range, is an error, as a bad line is everywhere.
    Status readOwnTable(std::string_view line)
    {
        if (!line_format::isRangeLine(line))
            return Done {};
        const line_format::Split split = line_format::split(line);
        if (split.missing)
            return Failure { .reason = std::string(describe(skipReason(line))) };
        const line_format::Fields &fields = split.fields;
        const RowReading row = readRow(fields.ip1, fields.ip2);
        if (row.fault != RowFault::None)
            return Failure { .reason = rowFaultText(row.fault, fields) };
        if (!isCountryCode(fields.location2))
            return Failure { .reason = "the label " + shortQuoted(fields.location2)
                    + " is not a country code, which import keeps of every row" };
        if (holdsControlCharacter(fields.location1))
            return Failure { .reason = "the country name " + shortQuoted(fields.location1)
                    + " holds a control character" };
        const Interval &interval = row.interval;
        m_rows->add(interval.first, interval.last, isIpv6(interval.family), fields.location2,
            fields.location1);
        return Done {};
    }

    static std::string rowFaultText(RowFault fault, const line_format::Fields &fields)
    {
        switch (fault) {
        case RowFault::FirstAddress:
            return "bad address " + shortQuoted(fields.ip1);
        case RowFault::SecondAddress:
            return "bad address " + shortQuoted(fields.ip2);
        case RowFault::MixedFamilies:
            return "the two addresses are of different kinds";
        default:
            return "the first address " + shortQuoted(fields.ip1) + " comes after the last "
                + shortQuoted(fields.ip2);
        }
    }

    Status readGeolite2(const Fields &fields)
    {
        if (!headerRead())
            return Failure { .reason
                = "expected the header network,geoname_id,registered_country_geoname_id,..." };
        const std::size_t needed = std::max({ m_network, m_geoname, m_registered }) + 1;
        if (fields.size() < needed)
            return Failure { .reason = "expected at least " + std::to_string(needed) + " fields" };
        const auto block = parseBlock(fields[m_network]);
        if (!block || fields[m_network].find('/') == std::string_view::npos)
            return Failure { .reason = "not a CIDR block: " + shortQuoted(fields[m_network]) };
        noteHostBits(fields[m_network], *block);
        const std::string_view id
            = fields[m_geoname].empty() ? fields[m_registered] : fields[m_geoname];
        const GeoLocation *location = nullptr;
        if (!id.empty()) {
            const auto found = m_rules.locations->find(id);
            if (found == m_rules.locations->end())
                return Failure { .reason
                    = "geoname_id " + shortQuoted(id) + " is not in the locations file" };
            location = &found->second;
        }
        const std::string_view code = location ? std::string_view(location->code) : "";
        const std::string_view name = location ? std::string_view(location->name) : "";
        const Interval &interval = block->interval;
        // Blocks in ::ffff:0:0/96 are IPv4 addresses written as IPv6 ones.
        if (isIpv6(interval.family))
            m_rows->addFromIpv6Space(interval.first, interval.last, code, name);
        else
            m_rows->add(interval.first, interval.last, false, code, name);
        return Done {};
    }

    std::string_view m_name;
    const TextRules &m_rules;
    RowCollector *m_rows;
    bool m_ipv6Named;
    bool m_rowRead = false;
    std::size_t m_line = 0;
    std::size_t m_decimalLine = 0; // the first line of decimal numbers, which set the family
    bool m_decimalIpv6 = false;
    std::vector<std::string> m_warnings;
    std::size_t m_network = npos;
    std::size_t m_geoname = npos;
    std::size_t m_registered = npos;
};

std::optional<std::string_view> firstDataLine(line_format::Lines &lines)
{
    while (const auto line = lines.next()) {
        if (!isComment(*line))
            return line;
    }
    return std::nullopt;
}

Failure lineError(std::string_view name, std::size_t number, std::string_view reason)
{
    return { .reason = std::string(reason),
        .place = { .name = std::string(name), .line = number } };
}

} // namespace

std::string shortQuoted(std::string_view field)
{
    return quoted(field, longestQuoted);
}

namespace {

// A large table's first lines, up to a line feed after about 64 KiB: enough to tell it by and
// to find its notice, without a search through all of it for a first CR that is not there.
std::string_view leadingLines(std::string_view text)
{
    constexpr std::size_t size = 1 << 16;
    const std::size_t feed = text.size() <= size ? std::string_view::npos : text.find('\n', size);
    return feed == std::string_view::npos ? text : text.substr(0, feed + 1);
}

Result<DetectedFormat> detectIn(std::string_view text, std::string_view name);

} // namespace

Result<DetectedFormat> detectTextFormat(std::string_view text, std::string_view name)
{
    const std::string_view head = leadingLines(text);
    Result<DetectedFormat> detected = detectIn(head, name);
    // Nothing to tell from in the first lines: then from all of them.
    if (detected && detected->line == 0 && head.size() < text.size())
        return detectIn(text, name);
    return detected;
}

namespace {

Result<DetectedFormat> detectIn(std::string_view text, std::string_view name)
{
    line_format::Lines lines(line_format::withoutByteOrderMark(text));
    auto line = firstDataLine(lines);
    Fields fields;
    const auto at = [&lines](InputFormat format) {
        return DetectedFormat { format, lines.number() };
    };
    // Nothing to tell from (line 0): reading it as csv says what is wrong.
    const DetectedFormat nothing { InputFormat::Csv, 0 };
    if (line && isRirLine(*line))
        return at(InputFormat::Rir);
    if (line && isOwnTableLine(*line))
        return at(InputFormat::Table);
    if (!line || !fields.split(*line))
        return nothing;
    if (fields.front() == "network" && fields.size() >= 3)
        return at(InputFormat::Geolite2);
    if (fields.front() == "geoname_id")
        return Failure { .reason = "a GeoLite2 locations file, not a table",
            .place = { .name = std::string(name) } };
    if (looksLikeHeader(fields)) {
        line = firstDataLine(lines);
        if (!line || !fields.split(*line))
            return nothing;
    }
    const bool dbipNamed = lowerAscii(name).find("dbip") != std::string::npos;
    const std::string_view first = fields.front();
    const bool quotedLine = line->find('"') != std::string_view::npos;
    if (fields.size() == 1)
        return at(parseBlock(first.substr(0, first.find_first_of(" \t#"))) ? InputFormat::Cidr
                                                                           : InputFormat::Auto);
    if (allDigits(first) && fields.size() == 4 && quotedLine)
        return at(InputFormat::Ip2location);
    if (allDigits(first) && fields.size() == 3) {
        const auto value = parseDecimal(first);
        return at(
            dbipNamed || !value || *value > largestIpv4 ? InputFormat::Dbip : InputFormat::Tor);
    }
    if (fields.size() == 3 && ipv6Address(first))
        return at(dbipNamed ? InputFormat::Dbip : InputFormat::Tor6);
    if ((fields.size() == 3 || fields.size() == 4) && parseAddress(first))
        return at(dbipNamed ? InputFormat::Dbip : InputFormat::Csv);
    if (fields.size() == 4 && allDigits(first))
        return at(InputFormat::Csv);
    return at(InputFormat::Auto);
}

} // namespace

InputFormat readerOfDetected(InputFormat format)
{
    return format == InputFormat::Tor || format == InputFormat::Tor6 ? InputFormat::Csv : format;
}

// A last line without its line end whose fields stop short was cut off in the middle: the file
// is not whole, even when what is left reads as a row.
bool cutShort(
    std::string_view text, std::string_view line, const Fields &fields, std::size_t fieldsBefore)
{
    const bool last = line.data() + line.size() == text.data() + text.size();
    if (!last || text.ends_with('\n') || text.ends_with('\r'))
        return false;
    return line.ends_with(',') || (fieldsBefore > 0 && fields.size() < fieldsBefore);
}

namespace {

// What reading some of a table's lines gave, with line numbers counted from the first of them.
struct PartReport
{
    using Found = std::vector<std::pair<std::size_t, std::string>>;
    // Keeps a finding of line number when fewer than keptFindings are kept, counts it otherwise.
    static void add(Found &found, std::size_t &more, std::size_t number, std::string reason)
    {
        if (found.size() < keptFindings)
            found.emplace_back(number, std::move(reason));
        else
            ++more;
    }
    void error(std::size_t number, std::string reason)
    {
        add(errors, moreErrors, number, std::move(reason));
    }
    void warning(std::size_t number, std::string reason)
    {
        add(warnings, moreWarnings, number, std::move(reason));
    }

    Found errors;
    Found warnings;
    std::size_t moreErrors = 0;
    std::size_t moreWarnings = 0;
    std::size_t lines = 0;
    std::size_t fields = 0; // of its last data line
};

// Where the text after line begins.
std::size_t afterLine(std::string_view text, std::string_view line)
{
    std::size_t end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    if (end < text.size() && text[end] == '\r')
        ++end;
    if (end < text.size() && text[end] == '\n' && text[end - 1] != '\n')
        ++end;
    return end;
}

struct PartRead
{
    TableReader &reader;
    std::string_view text; // the whole table
    bool mayBeHeader; // whether its first data line may be the table's header
    std::size_t fieldsBefore; // the fields of the data line before it
    bool untilSettled; // stop once the reader has settled
    std::atomic<std::uint64_t> &done; // bytes read, of all parts
    Progress *progress; // only the part that shows progress
};

// Reads the lines of part, into read.reader and report. Returns where it stopped in part.
std::size_t readPart(std::string_view part, PartRead read, PartReport &report)
{
    line_format::Lines lines(part);
    Fields fields;
    std::size_t stop = part.size();
    std::size_t counted = 0; // of part's bytes, those added to read.done
    while (const auto line = lines.next()) {
        report.lines = lines.number();
        if ((lines.number() & 0xFFFF) == 0) {
            const std::size_t at = lines.offsetOf(*line);
            const std::uint64_t done = read.done += at - std::exchange(counted, at);
            if (read.progress)
                read.progress->update(read.reader.name(), done, read.text.size(), "bytes");
        }
        if (isComment(*line))
            continue;
        const std::size_t number = lines.number();
        if (!fields.split(*line, read.reader.separator())) {
            report.error(number, "a quoted field is not closed");
            continue;
        }
        if (read.reader.separator() == ','
            && cutShort(read.text, *line, fields, read.fieldsBefore)) {
            report.error(number, "the last line is cut short: its fields stop without a line end");
            continue;
        }
        read.fieldsBefore = report.fields = fields.size();
        read.reader.startLine(number);
        const Status lineRead = std::exchange(read.mayBeHeader, false) && looksLikeHeader(fields)
            ? read.reader.readHeader(fields)
            : read.reader.readLine(fields);
        if (!lineRead)
            report.error(number, lineRead.failure().reason);
        for (std::string &warning : read.reader.takeWarnings())
            report.warning(number, std::move(warning));
        if (read.untilSettled && read.reader.settled()) {
            stop = afterLine(part, *line);
            break;
        }
    }
    return stop;
}

// Cuts text into about `parts` pieces of at least a megabyte, each after a line feed.
std::vector<std::string_view> pieces(std::string_view text, unsigned parts)
{
    constexpr std::size_t least = 1 << 20;
    const std::size_t count
        = std::max<std::size_t>(1, std::min<std::size_t>(parts, text.size() / least));
    std::vector<std::string_view> result;
    std::size_t begin = 0;
    for (std::size_t i = 1; i < count && begin < text.size(); ++i) {
        const std::size_t feed = text.find('\n', std::max(begin, text.size() / count * i));
        if (feed == std::string_view::npos)
            break;
        result.push_back(text.substr(begin, feed + 1 - begin));
        begin = feed + 1;
    }
    result.push_back(text.substr(begin));
    return result;
}

void addReport(
    std::string_view name, std::size_t firstLine, const PartReport &part, TextReport &report)
{
    const auto keep = [&](const PartReport::Found &found, std::size_t more,
                          std::vector<Failure> &kept, std::size_t &counted) {
        for (const auto &[line, reason] : found) {
            if (kept.size() < keptFindings)
                kept.push_back(lineError(name, firstLine + line, reason));
            else
                ++counted;
        }
        counted += more;
    };
    keep(part.errors, part.moreErrors, report.errors, report.moreErrors);
    keep(part.warnings, part.moreWarnings, report.warnings, report.moreWarnings);
}

} // namespace

TextReport readTextTable(std::string_view name, std::string_view text, const TextRules &rules,
    RowCollector &rows, Progress &progress)
{
    TextReport report;
    TableReader reader(name, rules, rows);
    const std::string_view body = line_format::withoutByteOrderMark(text);
    std::atomic<std::uint64_t> done = 0;
    // The lines up to the first row, alone: they settle the header and the decimal family. They
    // are looked for in the first lines; only a table whose first lines do not settle it is read
    // on from there alone, to its end.
    PartReport first;
    const std::string_view head = leadingLines(body);
    // The registries' statistics have no header: a first record that starts with a word is a row.
    const bool mayBeHeader = rules.format != InputFormat::Rir;
    std::size_t rest
        = readPart(head, { reader, text, mayBeHeader, 0, true, done, &progress }, first);
    if (!reader.settled() && head.size() < body.size()) {
        PartReport more;
        readPart(body.substr(head.size()),
            { reader, text, mayBeHeader && first.fields == 0, first.fields, false, done,
                &progress },
            more);
        addReport(name, 0, first, report);
        addReport(name, first.lines, more, report);
        return report;
    }
    addReport(name, 0, first, report);
    const std::vector<std::string_view> parts = pieces(body.substr(rest), rules.threads);
    std::vector<PartReport> reports(parts.size());
    std::vector<RowCollector> collectors;
    collectors.reserve(parts.size());
    std::vector<TableReader> readers;
    readers.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        collectors.push_back(rows.forPart(i == 0 ? 0 : parts[i].size() / 24));
        readers.push_back(reader.withRows(i == 0 ? rows : collectors.back()));
    }
    const auto readOne = [&](std::size_t i) {
        readPart(parts[i],
            { readers[i], text, false, first.fields, false, done, i == 0 ? &progress : nullptr },
            reports[i]);
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < parts.size(); ++i)
        helpers.emplace_back(readOne, i);
    readOne(0);
    for (std::thread &helper : helpers)
        helper.join();
    std::size_t line = first.lines;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            rows.absorb(std::move(collectors[i]));
        addReport(name, line, reports[i], report);
        line += reports[i].lines;
    }
    return report;
}

// A finding of a reader that is not read in parts: kept as addReport keeps those of the parts.
void addError(TextReport &report, Failure failure)
{
    if (report.errors.size() < keptFindings)
        report.errors.push_back(std::move(failure));
    else
        ++report.moreErrors;
}

GeoLocations readGeoLocations(std::string_view name, std::string_view text, TextReport &report)
{
    GeoLocations locations;
    line_format::Lines lines(line_format::withoutByteOrderMark(text));
    Fields fields;
    std::size_t id = std::string::npos, code = std::string::npos, country = std::string::npos;
    while (const auto line = lines.next()) {
        if (isComment(*line))
            continue;
        if (!fields.split(*line)) {
            addError(report, lineError(name, lines.number(), "a quoted field is not closed"));
            continue;
        }
        if (id == std::string::npos) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                id = fields[i] == "geoname_id" ? i : id;
                code = fields[i] == "country_iso_code" ? i : code;
                country = fields[i] == "country_name" ? i : country;
            }
            if (id == std::string::npos || code == std::string::npos
                || country == std::string::npos) {
                addError(report,
                    lineError(name, lines.number(),
                        "expected the header geoname_id,...,country_iso_code,country_name,..."));
                return locations;
            }
            continue;
        }
        if (fields.size() <= std::max({ id, code, country })) {
            addError(report, lineError(name, lines.number(), "too few fields"));
            continue;
        }
        if (!isCountryCode(fields[code])) {
            addError(report,
                lineError(name, lines.number(), "bad country code " + shortQuoted(fields[code])));
            continue;
        }
        if (holdsControlCharacter(fields[country])) {
            addError(report,
                lineError(name, lines.number(),
                    "the country name " + shortQuoted(fields[country])
                        + " holds a control character"));
            continue;
        }
        locations.insert_or_assign(std::string(fields[id]),
            GeoLocation { std::string(fields[code]), std::string(fields[country]) });
    }
    if (id == std::string::npos)
        addError(report, { .reason = "no locations", .place = { .name = std::string(name) } });
    return locations;
}

std::string commentNotice(std::string_view text)
{
    // Only the leading comments are read; past the first lines only when they are all comments.
    const std::string_view head = leadingLines(text);
    bool allComments = true;
    // "# License:   CC BY-SA 4.0"
    const auto value = [&](std::string_view from, std::string_view key) {
        line_format::Lines lines(line_format::withoutByteOrderMark(from));
        while (const auto line = lines.next()) {
            if (!isComment(*line)) {
                allComments = false;
                break;
            }
            const std::size_t at = line->find(key);
            if (at == std::string_view::npos)
                continue;
            const std::string_view rest = line->substr(at + key.size());
            const std::size_t begin = rest.find_first_not_of(" \t");
            if (begin != std::string_view::npos)
                return std::string(rest.substr(begin));
        }
        return std::string();
    };
    std::string vendor = value(head, "Vendor:");
    std::string licence = value(head, "License:");
    if (allComments && head.size() < text.size()) {
        vendor = value(text, "Vendor:");
        licence = value(text, "License:");
    }
    return vendorNotice(vendor, licence);
}
