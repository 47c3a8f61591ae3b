#include "mmdb_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The data types of the format that these files use.
enum class DataType : unsigned {
    String = 2,
    Map = 7,
    Uint16 = 5,
    Uint32 = 6,
    Uint64 = 9,
    Array = 11,
};

void appendControl(std::string &out, DataType type, std::size_t size)
{
    const auto code = static_cast<unsigned>(type);
    // Types above 7 are extended: a zero type in the control byte, then the type less 7.
    unsigned control = code <= 7 ? code << 5 : 0;
    std::string extra;
    if (size < 29) {
        control |= static_cast<unsigned>(size);
    } else if (size < 29 + 256) {
        control |= 29;
        extra.push_back(static_cast<char>(size - 29));
    } else if (size < 285 + 65536) {
        control |= 30;
        extra.push_back(static_cast<char>((size - 285) >> 8));
        extra.push_back(static_cast<char>(size - 285));
    } else {
        control |= 31;
        for (int shift = 16; shift >= 0; shift -= 8)
            extra.push_back(static_cast<char>((size - 65821) >> shift));
    }
    out.push_back(static_cast<char>(control));
    if (code > 7)
        out.push_back(static_cast<char>(code - 7));
    out.append(extra);
}

void appendString(std::string &out, std::string_view text)
{
    appendControl(out, DataType::String, text.size());
    out.append(text);
}

// An unsigned integer in the fewest big-endian bytes; zero takes none.
void appendUnsigned(std::string &out, DataType type, std::uint64_t value)
{
    std::size_t bytes = 0;
    while (bytes < 8 && (value >> (8 * bytes)) != 0)
        ++bytes;
    appendControl(out, type, bytes);
    for (std::size_t i = bytes; i > 0; --i)
        out.push_back(static_cast<char>(value >> (8 * (i - 1))));
}

void appendCountry(std::string &out, const MmdbCountry &country)
{
    appendControl(out, DataType::Map, 1);
    appendString(out, "country");
    appendControl(out, DataType::Map, country.isoCode.empty() ? 1 : 2);
    if (!country.isoCode.empty()) {
        appendString(out, "iso_code");
        appendString(out, country.isoCode);
    }
    appendString(out, "names");
    appendControl(out, DataType::Map, 1);
    appendString(out, "en");
    appendString(out, country.name);
}

std::string metadataBytes(
    const MmdbMetadata &metadata, std::uint32_t nodeCount, unsigned recordSize)
{
    std::string out = "\xAB\xCD\xEFMaxMind.com";
    appendControl(out, DataType::Map, 9);
    appendString(out, "binary_format_major_version");
    appendUnsigned(out, DataType::Uint16, 2);
    appendString(out, "binary_format_minor_version");
    appendUnsigned(out, DataType::Uint16, 0);
    appendString(out, "build_epoch");
    appendUnsigned(out, DataType::Uint64, metadata.buildEpoch);
    appendString(out, "database_type");
    appendString(out, metadata.databaseType);
    appendString(out, "description");
    appendControl(out, DataType::Map, 1);
    appendString(out, "en");
    appendString(out, metadata.description);
    appendString(out, "ip_version");
    appendUnsigned(out, DataType::Uint16, 6);
    appendString(out, "languages");
    appendControl(out, DataType::Array, 1);
    appendString(out, "en");
    appendString(out, "node_count");
    appendUnsigned(out, DataType::Uint32, nodeCount);
    appendString(out, "record_size");
    appendUnsigned(out, DataType::Uint16, recordSize);
    return out;
}

constexpr std::uint32_t noCountry = UINT32_MAX;

// The address space, IPv4 at ::/96, cut into runs that each answer one country (or none) from
// first up to the next run's first.
struct Run
{
    Uint128 first;
    std::uint32_t country;
};

std::vector<Run> runsOf(std::span<const MmdbRange> ranges)
{
    std::vector<Run> runs { { 0, noCountry } };
    const auto add = [&runs](Uint128 first, std::uint32_t country) {
        if (runs.back().first == first)
            runs.back().country = country;
        else if (runs.back().country != country)
            runs.push_back({ first, country });
        if (runs.size() > 1 && runs[runs.size() - 2].country == runs.back().country)
            runs.pop_back();
    };
    for (const MmdbRange &range : ranges) {
        add(range.interval.first, range.country);
        if (range.interval.last != ~Uint128 { 0 })
            add(range.interval.last + 1, noCountry);
    }
    return runs;
}

// A record while the tree is built: a node's number, a country with dataFlag, or empty.
constexpr std::uint32_t emptyRecord = UINT32_MAX;
constexpr std::uint32_t dataFlag = std::uint32_t { 1 } << 31;

struct Node
{
    std::uint32_t left;
    std::uint32_t right;
};

// A place in the tree that must be a node: the IPv4 subtree's root, or a prefix that leads to it.
struct Anchor
{
    unsigned depth;
    Uint128 base;
    bool alias;
};

bool samePrefix(Uint128 a, Uint128 b, unsigned depth)
{
    return depth == 0 || ((a ^ b) >> (128 - depth)) == 0;
}

class TreeBuilder final
{
public:
    TreeBuilder(std::span<const Run> runs, std::vector<Anchor> anchors)
        : m_runs(runs)
        , m_anchors(std::move(anchors))
    { }

    // The record for the block of 2^(128 - depth) addresses from base, which runs [a, b] touch.
    std::uint32_t build(unsigned depth, Uint128 base, std::size_t a, std::size_t b)
    {
        bool split = false;
        for (const Anchor &anchor : m_anchors) {
            if (anchor.depth == depth && anchor.base == base) {
                if (anchor.alias)
                    return m_ipv4Root;
                split = true;
            } else if (anchor.depth > depth && samePrefix(anchor.base, base, depth)) {
                split = true;
            }
        }
        if (a == b && !split) {
            const std::uint32_t country = m_runs[a].country;
            return country == noCountry ? emptyRecord : dataFlag | country;
        }
        if (m_nodes.size() >= dataFlag)
            m_tooLarge = true;
        if (m_tooLarge)
            return emptyRecord;
        const auto number = static_cast<std::uint32_t>(m_nodes.size());
        if (depth == 96 && base == 0)
            m_ipv4Root = number;
        m_nodes.push_back({ emptyRecord, emptyRecord });
        const Uint128 middle = base | Uint128 { 1 } << (127 - depth);
        const std::size_t leftEnd = containing(middle - 1, a, b);
        const std::size_t rightStart = containing(middle, a, b);
        const std::uint32_t left = build(depth + 1, base, a, leftEnd);
        const std::uint32_t right = build(depth + 1, middle, rightStart, b);
        m_nodes[number] = { left, right };
        return number;
    }

    const std::vector<Node> &nodes() const { return m_nodes; }
    bool tooLarge() const { return m_tooLarge; }

private:
    // The run of [a, b] that holds the address.
    std::size_t containing(Uint128 address, std::size_t a, std::size_t b) const
    {
        const auto after = std::upper_bound(m_runs.begin() + static_cast<std::ptrdiff_t>(a),
            m_runs.begin() + static_cast<std::ptrdiff_t>(b) + 1, address,
            [](Uint128 value, const Run &run) { return value < run.first; });
        return static_cast<std::size_t>(after - m_runs.begin()) - 1;
    }

    std::span<const Run> m_runs;
    std::vector<Anchor> m_anchors;
    std::vector<Node> m_nodes;
    std::uint32_t m_ipv4Root = emptyRecord;
    bool m_tooLarge = false;
};

constexpr Uint128 mappedBase = Uint128 { 0xffff } << 32;
constexpr Uint128 sixToFourBase = Uint128 { 0x2002 } << 112;

std::vector<Anchor> anchorsFor(std::span<const MmdbRange> ranges)
{
    const bool ipv4 = !ranges.empty() && ranges.front().interval.family == Family::Ipv4;
    if (!ipv4)
        return {};
    std::vector<Anchor> anchors { { 96, 0, false }, { 96, mappedBase, true } };
    if (!holds6to4(ranges))
        anchors.push_back({ 16, sixToFourBase, true });
    return anchors;
}

void appendRecords(std::string &out, std::uint64_t left, std::uint64_t right, unsigned recordSize)
{
    const auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<char>(value >> (8 * i)));
    };
    if (recordSize == 28) {
        put(left & 0xFFFFFF, 3);
        out.push_back(static_cast<char>(((left >> 24) << 4) | (right >> 24)));
        put(right & 0xFFFFFF, 3);
        return;
    }
    put(left, static_cast<int>(recordSize / 8));
    put(right, static_cast<int>(recordSize / 8));
}

Status sinkFailure()
{
    return Failure { {}, std::strerror(errno) };
}

} // namespace

bool holds6to4(std::span<const MmdbRange> ranges)
{
    const Uint128 last = sixToFourBase | (~Uint128 { 0 } >> 16);
    return std::any_of(ranges.begin(), ranges.end(), [last](const MmdbRange &range) {
        return range.interval.family == Family::Ipv6 && range.interval.first <= last
            && range.interval.last >= sixToFourBase;
    });
}

Status writeMmdb(std::span<const MmdbRange> ranges, std::span<const MmdbCountry> countries,
    const MmdbMetadata &metadata, const ByteSink &sink)
{
    const std::vector<Run> runs = runsOf(ranges);
    TreeBuilder builder(runs, anchorsFor(ranges));
    const std::uint32_t root = builder.build(0, 0, 0, runs.size() - 1);
    if (builder.tooLarge())
        return Failure { {}, "the table needs more nodes than a MaxMind DB can hold" };
    // A tree of one leaf still needs its one node.
    std::vector<Node> single;
    if (builder.nodes().empty())
        single.push_back({ root, root });
    const std::vector<Node> &nodes = builder.nodes().empty() ? single : builder.nodes();

    std::string data;
    std::vector<std::uint64_t> offsets;
    for (const MmdbCountry &country : countries) {
        offsets.push_back(data.size());
        appendCountry(data, country);
    }
    const std::uint64_t nodeCount = nodes.size();
    const std::uint64_t largest = nodeCount + 16 + data.size();
    const unsigned recordSize = largest < (1U << 24) ? 24 : largest < (1U << 28) ? 28 : 32;
    if (largest > UINT32_MAX)
        return Failure { {}, "the table needs more nodes than a MaxMind DB can hold" };
    const auto value = [&](std::uint32_t record) -> std::uint64_t {
        if (record == emptyRecord)
            return nodeCount;
        if (record & dataFlag)
            return nodeCount + 16 + offsets[record & ~dataFlag];
        return record;
    };

    constexpr std::size_t chunk = 1 << 20;
    std::string out;
    out.reserve(chunk + 16);
    for (const Node &node : nodes) {
        appendRecords(out, value(node.left), value(node.right), recordSize);
        if (out.size() >= chunk) {
            if (!sink(out))
                return sinkFailure();
            out.clear();
        }
    }
    out.append(16, '\0');
    out.append(data);
    out.append(metadataBytes(metadata, static_cast<std::uint32_t>(nodeCount), recordSize));
    if (!sink(out))
        return sinkFailure();
    return Done {};
}
