/*
 * Imports MaxMind DB files and tells the binary formats apart. readMmdb() opens the file through
 * libmaxminddb and hands it to a TreeWalk, which goes through the search tree from its root, turns
 * each data record into a block of addresses and adds it to the RowCollector with its country.
 * Countries are decoded once per record and kept, since many blocks point at the same one. The
 * library's functions are reached through mmdb(), whose loaded status must be tested first.
 */
#include "binary_formats.h"

#include "cidr.h"
#include "progress.h"
#include "text_formats.h"

#include "shared_library.h"

#include <maxminddb.h>

#include <unordered_map>
#include <vector>

namespace {

// libmaxminddb's functions, loaded on the first mmdb import.
struct Mmdb
{
    decltype(&MMDB_open) open = nullptr;
    decltype(&MMDB_close) close = nullptr;
    decltype(&MMDB_read_node) readNode = nullptr;
    decltype(&MMDB_aget_value) agetValue = nullptr;
    decltype(&MMDB_strerror) strerror = nullptr;
    Status loaded = Done {}; // or why it cannot be loaded
};

const Mmdb &mmdb()
{
    static const Mmdb loaded = [] {
        static SharedLibrary library("libmaxminddb.so.0");
        Mmdb functions;
        library.bind(functions.open, "MMDB_open");
        library.bind(functions.close, "MMDB_close");
        library.bind(functions.readNode, "MMDB_read_node");
        library.bind(functions.agetValue, "MMDB_aget_value");
        library.bind(functions.strerror, "MMDB_strerror");
        functions.loaded = library.loaded();
        return functions;
    }();
    return loaded;
}

constexpr std::string_view mmdbMarker = "\xAB\xCD\xEFMaxMind.com";

// Either text may be empty. A code that isCountryCode() refuses is cleared while the name stays.
struct Country
{
    std::string code;
    std::string name;
};

// The prefixes under which an IPv6 tree may repeat its IPv4 part: IPv4-mapped, Teredo and 6to4.
bool isAliasPlace(Uint128 prefix, unsigned length)
{
    // Shifting by 112 moves 16 bits to the top of the address, so 0x2001 with length 32 means
    // 2001:0::/32. The length must match as well, so longer prefixes inside these places do not
    // count.
    return (length == 96 && prefix == mappedFirst)
        || (length == 32 && prefix == Uint128 { 0x2001 } << 112)
        || (length == 16 && prefix == Uint128 { 0x2002 } << 112);
}

Failure damagedTree()
{
    return { {}, "its search tree is damaged" };
}

// Walks depth first with a stack of its own. It holds references to the open database, which must
// stay open until run() is over, and serves for one walk only, as m_visited is never reset. The IP
// version must be 4 or 6, which readMmdb() makes sure of.
class TreeWalk final
{
public:
    TreeWalk(MMDB_s &db, RowCollector &rows, Progress &progress, std::string_view name)
        : m_db(db)
        , m_rows(rows)
        , m_progress(progress)
        , m_name(name)
        , m_bits(db.metadata.ip_version == 6 ? 128 : 32)
        , m_visited(db.metadata.node_count)
        , m_ipv4Root(ipv4Root(db))
    { }

    Status run()
    {
        std::vector<Step> stack { { true, 0, {}, {}, 0 } };
        std::size_t visited = 0;
        while (!stack.empty()) {
            const Step step = stack.back();
            stack.pop_back();
            if (!step.isNode) {
                const Country *country = countryOf(step.entry);
                // countryOf() has stored the reason in m_recordProblem when it returns null.
                if (!country)
                    return Failure { {}, m_recordProblem };
                addBlock(step.prefix, step.length, *country);
                continue;
            }
            // Reaching a node twice means a loop or a shared subtree. Either counts as damage,
            // which is why push() has to leave out the IPv4 aliases. A tree with no nodes fails
            // here at once, on node 0.
            if (step.node >= m_visited.size() || m_visited[step.node])
                return damagedTree();
            m_visited[step.node] = true;
            if ((++visited & 0xFFFF) == 0)
                m_progress.update(m_name, visited, m_visited.size(), "nodes");
            MMDB_search_node_s node {};
            if (mmdb().readNode(&m_db, step.node, &node) != MMDB_SUCCESS)
                return damagedTree();
            const unsigned length = step.length + 1;
            // The right side goes on the stack first, so the lower addresses come first.
            if (!push(stack, node.right_record_type, node.right_record, node.right_record_entry,
                    withBit(step.prefix, step.length + 128 - m_bits), length)
                || !push(stack, node.left_record_type, node.left_record, node.left_record_entry,
                    step.prefix, length))
                return damagedTree();
        }
        return Done {};
    }

private:
    // isNode tells whether node or entry is in use. The length counts bits of the tree, up to 32
    // or 128, while the prefix is already a number of the 128-bit space.
    struct Step
    {
        bool isNode;
        std::uint32_t node;
        MMDB_entry_s entry;
        Uint128 prefix;
        unsigned length;
    };

    // Returns false only for a damaged tree. Empty records and aliases return true with nothing
    // pushed, so their addresses get no row from this link.
    bool push(std::vector<Step> &stack, std::uint8_t type, std::uint64_t record, MMDB_entry_s entry,
        Uint128 prefix, unsigned length) const
    {
        // Only a link to the IPv4 subtree is an alias; a tree may hold its own data there.
        if (m_bits == 128 && type == MMDB_RECORD_TYPE_SEARCH_NODE && record == m_ipv4Root
            && isAliasPlace(prefix, length))
            return true;
        if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
            // At this length all bits of the address are used up, so only data or nothing may
            // follow. It also keeps the shift in withBit() from going below 0.
            if (length >= m_bits)
                return false;
            stack.push_back({ true, static_cast<std::uint32_t>(record), {}, prefix, length });
        } else if (type == MMDB_RECORD_TYPE_DATA) {
            stack.push_back({ false, 0, entry, prefix, length });
        } else if (type != MMDB_RECORD_TYPE_EMPTY) {
            return false;
        }
        return true;
    }

    // The node that ::/96 leads to, where an IPv6 tree keeps the IPv4 addresses, or none.
    static std::uint64_t ipv4Root(MMDB_s &db)
    {
        // Follows the left link, a zero bit, 96 times. If the path ends sooner there is no such
        // node, and UINT64_MAX says so: records have at most 32 bits, so none can equal it.
        std::uint64_t node = 0;
        for (int depth = 0; db.metadata.ip_version == 6 && depth < 96; ++depth) {
            MMDB_search_node_s read {};
            if (mmdb().readNode(&db, static_cast<std::uint32_t>(node), &read) != MMDB_SUCCESS
                || read.left_record_type != MMDB_RECORD_TYPE_SEARCH_NODE)
                return UINT64_MAX;
            node = read.left_record;
        }
        return db.metadata.ip_version == 6 ? node : UINT64_MAX;
    }

    // Sets the bit after the first length bits, with length from 0 to 127. For the root of an IPv4
    // tree the caller passes 0 + 96, which sets bit 31: the right half starts at 128.0.0.0.
    static Uint128 withBit(Uint128 prefix, unsigned length)
    {
        return prefix | Uint128 { 1 } << (127 - length);
    }

    // The tree's prefixes are numbers of the 128-bit space, IPv4 ones in its low 32 bits.
    void addBlock(Uint128 prefix, unsigned length, const Country &country)
    {
        const Interval block = blockInterval({ { Family::Ipv6, prefix }, length + (128 - m_bits) });
        const Uint128 first = block.first;
        const Uint128 last = block.last;
        if (m_bits == 32) {
            m_rows.add(first, last, false, country.code, country.name);
            return;
        }
        // In an IPv6 tree, ::/96 holds the IPv4 addresses.
        if (first <= largestIpv4)
            m_rows.add(first, std::min(last, largestIpv4), false, country.code, country.name);
        // A block may hold addresses of both families and then gives two rows: ::/95 becomes all
        // of IPv4, then 2^32 to 2^33 - 1 as IPv6.
        if (last > largestIpv4)
            m_rows.add(std::max(first, largestIpv4 + 1), last, true, country.code, country.name);
    }

    // A path that the record lacks is normal and gives an empty text with a success status, as
    // does a value that is not a string. Other errors stay in status for the caller.
    static std::string textAt(MMDB_entry_s &entry, const char *const *path, int &status)
    {
        MMDB_entry_data_s data {};
        status = mmdb().agetValue(&entry, &data, path);
        if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
            status = MMDB_SUCCESS;
            return {};
        }
        if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
            return {};
        // The library's string has no closing zero byte, so its length must be passed.
        return std::string(data.utf8_string, data.data_size);
    }

    const Country *countryOf(MMDB_entry_s entry)
    {
        // Neighbouring blocks mostly share their record.
        if (m_last && entry.offset == m_lastOffset)
            return m_last;
        m_lastOffset = entry.offset;
        // Pointers to the elements of an unordered_map stay valid when it grows, so m_last and the
        // results handed out may point into it.
        if (const auto known = m_countries.find(entry.offset); known != m_countries.end())
            return m_last = &known->second;
        // MMDB_aget_value() needs the null at the end of each path to know where it stops.
        static const char *const countryCode[] = { "country", "iso_code", nullptr };
        static const char *const registeredCode[] = { "registered_country", "iso_code", nullptr };
        static const char *const plainCode[] = { "country_code", nullptr };
        static const char *const countryName[] = { "country", "names", "en", nullptr };
        static const char *const registeredName[]
            = { "registered_country", "names", "en", nullptr };
        Country country;
        int status = MMDB_SUCCESS;
        country.code = textAt(entry, countryCode, status);
        country.name = textAt(entry, countryName, status);
        // Without a code under "country" both texts are taken from "registered_country", so code
        // and name belong together. The flat "country_code" comes last and brings no name.
        if (country.code.empty() && status == MMDB_SUCCESS) {
            country.code = textAt(entry, registeredCode, status);
            country.name = textAt(entry, registeredName, status);
        }
        if (country.code.empty() && status == MMDB_SUCCESS)
            country.code = textAt(entry, plainCode, status);
        if (status != MMDB_SUCCESS) {
            m_recordProblem = "a data record is damaged";
            return nullptr;
        }
        for (const std::string *text : { &country.code, &country.name }) {
            if (holdsControlCharacter(*text)) {
                m_recordProblem
                    = "a country record holds a control character: " + shortQuoted(*text);
                return nullptr;
            }
        }
        if (!isCountryCode(country.code))
            country.code.clear();
        return m_last = &m_countries.emplace(entry.offset, std::move(country)).first->second;
    }

    MMDB_s &m_db;
    RowCollector &m_rows;
    Progress &m_progress;
    std::string_view m_name;
    unsigned m_bits;
    std::vector<bool> m_visited;
    std::uint64_t m_ipv4Root;
    std::unordered_map<std::uint32_t, Country> m_countries;
    const Country *m_last = nullptr;
    std::uint32_t m_lastOffset = 0;
    std::string m_recordProblem;
};

// Tries a source recognised in the database type or file name, then the English description, then
// the bare type, which may be empty.
std::string noticeOf(const MMDB_s &db, std::string_view name)
{
    const std::string type = db.metadata.database_type ? db.metadata.database_type : "";
    if (const auto source = sourceNamedIn(type + " " + std::string(name)))
        return noticeOf(*source);
    for (std::size_t i = 0; i < db.metadata.description.count; ++i) {
        const MMDB_description_s *description = db.metadata.description.descriptions[i];
        if (description && description->language && description->description
            && std::string_view(description->language) == "en")
            return description->description;
    }
    return type;
}

} // namespace

// The head decides first, and without the version byte: a libloc file of another version is still
// taken for Libloc, and checkLocationDatabase() then refuses it with a fitting message. The marker
// is sought in the tail because a MaxMind DB keeps its metadata at the end.
InputFormat detectBinaryFormat(std::string_view head, std::string_view tail)
{
    if (head.starts_with("LOCDBXX"))
        return InputFormat::Libloc;
    if (tail.find(mmdbMarker) != std::string_view::npos)
        return InputFormat::Mmdb;
    return InputFormat::Auto;
}

Result<std::string> readMmdb(
    const std::string &path, std::string_view name, RowCollector &rows, Progress &progress)
{
    if (!mmdb().loaded)
        return mmdb().loaded.failure();
    MMDB_s db {};
    const int status = mmdb().open(path.c_str(), MMDB_MODE_MMAP, &db);
    if (status != MMDB_SUCCESS) {
        const bool noFile
            = status == MMDB_INVALID_METADATA_ERROR || status == MMDB_UNKNOWN_DATABASE_FORMAT_ERROR;
        return Failure { {},
            noFile ? "not a MaxMind DB file, or a damaged one" : mmdb().strerror(status) };
    }
    // Starts as a failure, so an IP version other than 4 or 6 is refused without a walk.
    Status walked = Failure { {}, "not a MaxMind DB file, or a damaged one" };
    if (db.metadata.ip_version == 4 || db.metadata.ip_version == 6) {
        rows.expect(db.metadata.node_count / 2);
        walked = TreeWalk(db, rows, progress, name).run();
    }
    // Built before the close, which frees the metadata it reads. The walk's result is looked at
    // only afterwards, so that the database is closed either way.
    std::string notice = noticeOf(db, name);
    mmdb().close(&db);
    if (!walked)
        return walked.failure();
    return notice;
}
