#include "mmdb_writer.h"

#include <algorithm>
#include <bit>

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
    appendControl(out, DataType::Map, 2);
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
    appendString(out, "iptxt");
    appendControl(out, DataType::Map, 1);
    appendString(out, "label");
    appendString(out, country.label);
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

// A record while the tree is built: a node's number, a country with dataFlag, or empty.
constexpr std::uint32_t emptyRecord = UINT32_MAX;
constexpr std::uint32_t dataFlag = std::uint32_t { 1 } << 31;

constexpr Uint128 mappedBase = Uint128 { 0xffff } << 32;
constexpr Uint128 mappedLast = mappedBase | 0xffffffffu;
constexpr Uint128 sixToFourBase = Uint128 { 0x2002 } << 112;
constexpr Uint128 sixToFourLast = sixToFourBase | (~Uint128 { 0 } >> 16);

// How many leading bits a and b share.
unsigned commonBits(Uint128 a, Uint128 b)
{
    const Uint128 differ = a ^ b;
    const auto high = static_cast<std::uint64_t>(differ >> 64);
    if (high != 0)
        return static_cast<unsigned>(std::countl_zero(high));
    return 64 + static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(differ)));
}

// The bit of base that chooses a node's record at depth.
unsigned bitAt(Uint128 base, unsigned depth)
{
    return static_cast<unsigned>(base >> (127 - depth)) & 1;
}

// Puts a node's two records at out, big-endian, in recordSize bits each; gives the bytes taken.
std::size_t putRecords(char *out, std::uint64_t left, std::uint64_t right, unsigned recordSize)
{
    const auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            *out++ = static_cast<char>(value >> (8 * i));
    };
    if (recordSize == 28) {
        put(left & 0xFFFFFF, 3);
        *out++ = static_cast<char>(((left >> 24) << 4) | (right >> 24));
        put(right & 0xFFFFFF, 3);
        return 7;
    }
    put(left, static_cast<int>(recordSize / 8));
    put(right, static_cast<int>(recordSize / 8));
    return recordSize / 4;
}

Failure tooLarge()
{
    return { .reason = "the table needs more nodes than a MaxMind DB can hold" };
}

} // namespace

MmdbTree::MmdbTree()
{
    newNode(); // the root
}

MmdbTree::Node &MmdbTree::node(std::uint32_t number)
{
    return m_blocks[number >> blockBits][number & ((1U << blockBits) - 1)];
}

std::uint32_t MmdbTree::newNode()
{
    if (m_count >= dataFlag) {
        m_tooLarge = true; // the records could not tell a node from a country
        return 0;
    }
    if ((m_count & ((1U << blockBits) - 1)) == 0)
        m_blocks.push_back(std::make_unique_for_overwrite<Node[]>(std::size_t { 1 } << blockBits));
    node(m_count) = { { emptyRecord, emptyRecord } };
    return m_count++;
}

// The node at depth on the way to base, made with those above it where they are missing. The
// ranges come in address order, so the way there mostly starts as the way to the place before.
std::uint32_t MmdbTree::nodeAt(Uint128 base, unsigned depth)
{
    unsigned at = std::min({ commonBits(base, m_pathBase), m_pathDepth, depth });
    for (; at < depth; ++at) {
        std::uint32_t &record = node(m_path[at]).records[bitAt(base, at)];
        if (record == emptyRecord)
            record = newNode();
        m_path[at + 1] = record;
    }
    m_pathBase = base;
    m_pathDepth = depth;
    return m_path[depth];
}

// Sets the record of the block of prefix bits from base.
void MmdbTree::setRecord(Uint128 base, unsigned prefix, std::uint32_t record)
{
    if (prefix == 0) {
        node(0) = { { record, record } };
        return;
    }
    node(nodeAt(base, prefix - 1)).records[bitAt(base, prefix - 1)] = record;
}

// Points ::ffff:0:0/96 and 2002::/16 at the IPv4 subtree once the ranges have passed them, so
// that the nodes keep the order of the addresses they lead to.
void MmdbTree::addAliasesBefore(Uint128 first)
{
    if (!m_ipv4Root)
        return;
    if (!m_mappedDone && first > mappedLast) {
        setRecord(mappedBase, 96, *m_ipv4Root);
        m_mappedDone = true;
    }
    if (!m_sixToFourDone && first > sixToFourLast) {
        if (!m_sixToFourHeld)
            setRecord(sixToFourBase, 16, *m_ipv4Root);
        m_sixToFourDone = true;
    }
}

void MmdbTree::add(const Interval &interval, std::uint32_t country)
{
    if (m_holding && m_heldCountry == country && m_held.family == interval.family
        && m_held.last + 1 == interval.first) {
        m_held.last = interval.last;
        return;
    }
    flush();
    m_holding = true;
    m_held = interval;
    m_heldCountry = country;
}

// Puts the range held into the tree as its CIDR blocks.
void MmdbTree::flush()
{
    if (!m_holding)
        return;
    m_holding = false;
    const std::uint32_t record = dataFlag | m_heldCountry;
    std::vector<Block> &blocks = m_heldBlocks;
    blocks.clear();
    appendBlocks(m_held, blocks);
    for (const Block &block : blocks) {
        const Uint128 base = block.first.value;
        if (block.first.family == Family::Ipv4) {
            if (!m_ipv4Root)
                m_ipv4Root = nodeAt(0, 96);
            if (block.prefix == 0)
                node(*m_ipv4Root) = { { record, record } };
            else
                setRecord(base, 96 + block.prefix, record);
            continue;
        }
        addAliasesBefore(base);
        const Interval addresses = blockInterval(block);
        if (addresses.first <= sixToFourLast && addresses.last >= sixToFourBase)
            m_sixToFourHeld = true;
        setRecord(base, block.prefix, record);
    }
}

Status MmdbTree::write(
    std::span<const MmdbCountry> countries, const MmdbMetadata &metadata, const ByteSink &sink)
{
    flush();
    addAliasesBefore(~Uint128 { 0 });
    if (m_tooLarge)
        return tooLarge();
    std::string data;
    std::vector<std::uint64_t> offsets;
    for (const MmdbCountry &country : countries) {
        offsets.push_back(data.size());
        appendCountry(data, country);
    }
    const std::uint64_t nodeCount = m_count;
    const std::uint64_t largest = nodeCount + 16 + data.size();
    const unsigned recordSize = largest < (1U << 24) ? 24 : largest < (1U << 28) ? 28 : 32;
    if (largest > UINT32_MAX)
        return tooLarge();
    const auto value = [&](std::uint32_t record) -> std::uint64_t {
        if (record == emptyRecord)
            return nodeCount;
        if (record & dataFlag)
            return nodeCount + 16 + offsets[record & ~dataFlag];
        return record;
    };

    // The nodes go out a chunk at a time, so that the file is never all in memory.
    constexpr std::size_t chunk = 1 << 20;
    std::string out(chunk + 8, '\0');
    std::size_t filled = 0;
    for (std::uint32_t number = 0; number < m_count; ++number) {
        const Node &written = node(number);
        filled += putRecords(
            out.data() + filled, value(written.records[0]), value(written.records[1]), recordSize);
        if (filled >= chunk) {
            if (Status written = sink({ out.data(), filled }); !written)
                return written;
            filled = 0;
        }
    }
    out.resize(filled);
    out.append(16, '\0');
    out.append(data);
    out.append(metadataBytes(metadata, m_count, recordSize));
    return sink(out);
}
