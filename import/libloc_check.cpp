#include "libloc_check.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

// The file's layout, version 1: an 8-byte magic, then the header, with big-endian numbers.
constexpr std::size_t magicSize = 8;
// 4192 bytes in all. The 13 numbers that run() reads start 8 bytes in; the rest only counts
// towards the least length of a file, 4200 bytes with the magic.
constexpr std::size_t headerSize = 8 + 13 * 4 + 2 * 2 + 2 * 2048 + 32;
constexpr std::size_t nodeSize = 12; // zero, one, network
constexpr std::size_t networkSize = 12; // country code, ASN, flags, padding
constexpr std::size_t countrySize = 8; // code, continent, name
constexpr std::uint32_t noNetwork = 0xFFFFFFFFu;
constexpr std::size_t dropEvery = 1 << 16;

std::uint32_t be32(const unsigned char *at)
{
    // The cast comes before the shift, as a byte of 0x80 or more shifted by 24 would overflow an
    // int. The bytes 00 01 02 03 give 66051.
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8
        | at[3];
}

struct Section
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class Check final
{
public:
    Check(const unsigned char *bytes, std::size_t size)
        : m_bytes(bytes)
        , m_size(size)
    { }

    Status run()
    {
        if (m_size < magicSize + headerSize || std::memcmp(m_bytes, "LOCDBXX\x01", 8) != 0)
            return Failure { .reason = "not a location database of version 1, or a cut one" };
        const unsigned char *header = m_bytes + magicSize;
        const auto field = [&](int i) { return be32(header + 8 + 4 * i); };
        const std::uint32_t vendor = field(0), description = field(1), licence = field(2);
        m_networks = { field(5), field(6) };
        m_tree = { field(7), field(8) };
        m_countries = { field(9), field(10) };
        m_pool = { field(11), field(12) };
        const Section as { field(3), field(4) };
        for (const Section &section : { as, m_networks, m_tree, m_countries, m_pool }) {
            if (section.offset > m_size || section.length > m_size - section.offset)
                return Failure { .reason
                    = "a section reaches past its end: the file is cut or damaged" };
        }
        if (m_tree.length < nodeSize || m_tree.length % nodeSize || m_networks.length % networkSize
            || m_countries.length % countrySize)
            return Failure { .reason = "its sections have wrong sizes" };
        for (const std::uint32_t text : { vendor, description, licence }) {
            if (!validString(text))
                return Failure { .reason = "its string pool is damaged" };
        }
        for (std::uint64_t at = 0; at < m_countries.length; at += countrySize) {
            if (!validString(be32(m_bytes + m_countries.offset + at + 4)))
                return Failure { .reason = "its country list is damaged" };
        }
        return checkTree();
    }

    std::size_t networks() const { return m_networks.length / networkSize; }

private:
    // The offset counts from the start of the pool, and the closing zero byte must come before the
    // pool ends. run() has bounded m_pool by then.
    bool validString(std::uint32_t offset) const
    {
        if (offset >= m_pool.length)
            return false;
        const auto *begin = m_bytes + m_pool.offset + offset;
        return std::memchr(begin, 0, m_pool.length - offset) != nullptr;
    }

    // Every node is reached once, no deeper than an address has bits, and points only at nodes
    // and networks that exist: so the walk of the library ends, and reads only the file.
    Status checkTree() const
    {
        const std::uint64_t nodes = m_tree.length / nodeSize;
        const std::uint64_t networks = m_networks.length / networkSize;
        std::vector<bool> seen(nodes);
        struct Step
        {
            std::uint32_t node;
            unsigned depth;
        };
        std::vector<Step> stack { { 0, 0 } };
        seen[0] = true;
        for (std::size_t count = 1; !stack.empty(); ++count) {
            const Step step = stack.back();
            stack.pop_back();
            // Pages of the file seen so far need not stay in memory.
            if (count % dropEvery == 0)
                madvise(const_cast<unsigned char *>(m_bytes), m_size, MADV_DONTNEED);
            const unsigned char *node
                = m_bytes + m_tree.offset + std::uint64_t(step.node) * nodeSize;
            const std::uint32_t network = be32(node + 8);
            if (network != noNetwork && network >= networks)
                return Failure { .reason = "its network tree is damaged" };
            for (const std::uint32_t child : { be32(node), be32(node + 4) }) {
                if (child == 0)
                    continue;
                if (child >= nodes || seen[child] || step.depth >= 128)
                    return Failure { .reason = "its network tree is damaged" };
                seen[child] = true;
                stack.push_back({ child, step.depth + 1 });
            }
        }
        return Done {};
    }

    const unsigned char *m_bytes;
    std::size_t m_size;
    Section m_networks, m_tree, m_countries, m_pool;
};

} // namespace

Result<std::size_t> checkLocationDatabase(int fd)
{
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0 || status.st_size <= 0)
        return Failure { .reason = "not a location database of version 1, or a cut one" };
    const auto size = static_cast<std::size_t>(status.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return Failure { .reason = "cannot read it" };
    Check check(static_cast<const unsigned char *>(map), size);
    const Status checked = check.run();
    munmap(map, size);
    if (!checked)
        return checked.failure();
    return check.networks();
}
