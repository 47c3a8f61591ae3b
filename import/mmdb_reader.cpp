#include "binary_formats.h"

#include "cidr.h"
#include "progress.h"
#include "text_formats.h"

#include "shared_library.h"

#include <maxminddb.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <thread>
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

struct Country
{
    std::string code;
    std::string name;
    std::uint32_t ownLabel = 0; // RowCollector::ownLabel's number, when the record keeps one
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
    return { .reason = "its search tree is damaged" };
}

// The node that ::/96 leads to, where an IPv6 tree keeps the IPv4 addresses, or none.
std::uint64_t ipv4Root(MMDB_s &db)
{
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

// Walks the search tree in address order and adds a range for each data record it reaches.
// Most trees reach each node on one way only, and are read in one pass with a bit a node. A tree
// in which two records lead to one subtree, which libmaxminddb and the other readers answer from
// as well, is found out on the way and read again: each node that more than one record leads to
// is then walked once for each depth it is reached at, its ranges kept, and wherever it is
// reached again at that depth those ranges are repeated under the new prefix rather than walked
// again. The work is so bounded by the nodes and the ranges made, and both are bounded in turn,
// so that a crafted tree of few nodes cannot make a table without end.
class TreeWalk final
{
public:
    // 32 bytes: the walk's stack moves one for each record of the tree.
    struct Step
    {
        Uint128 prefix;
        std::uint32_t node; // a node's number, or a data record's offset
        std::uint8_t length;
        enum Kind : std::uint8_t { Node, Data, Close } kind;
    };

    // progress null: the walk shows none.
    TreeWalk(MMDB_s &db, RowCollector &rows, Progress *progress, std::string_view name,
        std::uint64_t ipv4Root)
        : m_db(db)
        , m_rows(rows)
        , m_progress(progress)
        , m_name(name)
        , m_bits(db.metadata.ip_version == 6 ? 128 : 32)
        , m_nodeCount(db.metadata.node_count)
        , m_ipv4Root(ipv4Root)
    { }

    Status run()
    {
        m_visited.assign(visitedWords(), 0);
        Status walked = walk();
        if (walked || !m_foundShared)
            return walked;
        m_visited = {};
        m_rows.restartInput();
        return walkShared();
    }

    // The ranges of the steps, which lie in address order, walked as run() walks the tree in its
    // first pass, but only from them: false when a node is reached twice. visited, a bit by
    // node, holds the nodes reached before, and gets those reached now.
    Status walkFrom(std::vector<Step> steps, std::vector<std::uint64_t> &visited)
    {
        m_visited.swap(visited);
        m_start = std::move(steps);
        std::reverse(m_start.begin(), m_start.end());
        Status walked = walk();
        m_visited.swap(visited);
        return walked;
    }

    // Whether a walk from steps reached a node twice: its ranges are then not the tree's.
    bool foundShared() const { return m_foundShared; }
    // Reads the tree again with the shared subtrees of a tree that has them.
    Status walkShared()
    {
        if (Status found = findShared(); !found)
            return found;
        m_sharing = true;
        m_start.clear();
        return walk();
    }

    // The steps of a node: its two records as walk() takes them, lower addresses first; false
    // when they cannot be read.
    bool expand(const Step &step, std::vector<Step> &into)
    {
        MMDB_search_node_s node {};
        if (step.node >= m_nodeCount || mmdb().readNode(&m_db, step.node, &node) != MMDB_SUCCESS)
            return false;
        std::vector<Step> both;
        const unsigned length = step.length + 1;
        if (!push(both, node.right_record_type, node.right_record, node.right_record_entry,
                withBit(step.prefix, step.length + 128 - m_bits), length)
            || !push(both, node.left_record_type, node.left_record, node.left_record_entry,
                step.prefix, length))
            return false;
        into.insert(into.end(), both.rbegin(), both.rend());
        return true;
    }

private:
    std::size_t visitedWords() const { return (std::size_t { m_nodeCount } + 63) / 64; }
    // A range kept while the subtree of a shared node is walked.
    struct Kept
    {
        Uint128 prefix;
        unsigned length;
        const Country *country;
    };
    // The ranges of a shared node's subtree at one depth: m_kept[begin, end), made under base.
    struct Subtree
    {
        std::size_t begin = 0;
        std::size_t end = 0;
        Uint128 base = 0;
        bool leadsToIpv4 = false; // a record in it leads to the IPv4 part
    };

    static std::uint64_t subtreeKey(std::uint32_t node, unsigned length)
    {
        return std::uint64_t { node } << 8 | length;
    }

    Status walk()
    {
        std::vector<Step> stack = m_start;
        if (stack.empty())
            stack.push_back({ 0, 0, 0, Step::Node });
        std::size_t visited = 0;
        // Beyond these, sharing makes more work than any country database needs.
        const std::size_t visitLimit = 2 * (std::size_t { m_nodeCount } + 1) + 1024;
        m_rangeLimit = 8 * (std::size_t { m_nodeCount } + 1) + (std::size_t { 1 } << 20);
        m_ranges = 0;
        while (!stack.empty()) {
            Step step = stack.back();
            stack.pop_back();
            // A node's left record is taken at once rather than through the stack, as far down
            // as it leads: the order is the same, without a step stored and read back at once.
            for (bool descend = true; descend;) {
                descend = false;
                if (step.kind == Step::Data) {
                    const Country *country = countryOf(MMDB_entry_s { &m_db, step.node });
                    if (!country)
                        return Failure { .reason
                            = m_recordProblem(networkText(step.prefix, step.length)) };
                    if (Status added = addRange(step.prefix, step.length, country); !added)
                        return added;
                    break;
                }
                if (step.kind == Step::Close) {
                    m_subtrees[m_open.back()].end = m_kept.size();
                    m_open.pop_back();
                    break;
                }
                if (step.node >= m_nodeCount)
                    return damagedTree();
                if (!m_sharing) {
                    std::uint64_t &word = m_visited[step.node / 64];
                    const std::uint64_t bit = std::uint64_t { 1 } << (step.node % 64);
                    if (word & bit) {
                        m_foundShared = true;
                        return damagedTree();
                    }
                    word |= bit;
                } else if (m_shared[step.node]) {
                    const std::uint64_t key = subtreeKey(step.node, step.length);
                    const auto [subtree, fresh] = m_subtrees.try_emplace(key);
                    if (!fresh) {
                        if (Status repeated = repeat(subtree->second, step.prefix); !repeated)
                            return repeated;
                        break;
                    }
                    subtree->second = { m_kept.size(), m_kept.size(), step.prefix, false };
                    m_open.push_back(key);
                    stack.push_back({ 0, 0, 0, Step::Close });
                }
                if (++visited > visitLimit)
                    return Failure { .reason
                        = "its search tree shares subtrees at so many depths that it would take "
                          "more than "
                            + std::to_string(visitLimit) + " steps to read" };
                if ((visited & 0xFFFF) == 0 && m_progress)
                    m_progress->update(
                        m_name, std::min<std::size_t>(visited, m_nodeCount), m_nodeCount, "nodes");
                MMDB_search_node_s node {};
                if (mmdb().readNode(&m_db, step.node, &node) != MMDB_SUCCESS)
                    return damagedTree();
                const unsigned length = step.length + 1;
                // The right side goes on the stack, so the lower addresses come first.
                std::optional<Step> left;
                if (!push(stack, node.right_record_type, node.right_record, node.right_record_entry,
                        withBit(step.prefix, step.length + 128 - m_bits), length)
                    || !stepOf(left, node.left_record_type, node.left_record,
                        node.left_record_entry, step.prefix, length))
                    return damagedTree();
                if (left) {
                    step = *left;
                    descend = true;
                }
            }
        }
        return Done {};
    }

    // Whether a search node record at the place is a link to the IPv4 subtree that stands for
    // it: only that is an alias, since a tree may hold its own data there.
    bool isAlias(std::uint8_t type, std::uint64_t record, Uint128 prefix, unsigned length) const
    {
        return m_bits == 128 && type == MMDB_RECORD_TYPE_SEARCH_NODE && record == m_ipv4Root
            && isAliasPlace(prefix, length);
    }

    bool push(std::vector<Step> &stack, std::uint8_t type, std::uint64_t record, MMDB_entry_s entry,
        Uint128 prefix, unsigned length)
    {
        std::optional<Step> step;
        if (!stepOf(step, type, record, entry, prefix, length))
            return false;
        if (step)
            stack.push_back(*step);
        return true;
    }

    // The step a record leads to, into step: none for an empty record or an alias; false when
    // the record cannot be read.
    bool stepOf(std::optional<Step> &step, std::uint8_t type, std::uint64_t record,
        MMDB_entry_s entry, Uint128 prefix, unsigned length)
    {
        // Ranges kept under one prefix are repeated under others, where the IPv4 part may not
        // stand for the same addresses.
        if (m_bits == 128 && type == MMDB_RECORD_TYPE_SEARCH_NODE && record == m_ipv4Root) {
            for (const std::uint64_t key : m_open)
                m_subtrees[key].leadsToIpv4 = true;
        }
        if (isAlias(type, record, prefix, length))
            return true;
        if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
            if (length >= m_bits)
                return false;
            step = Step { prefix, static_cast<std::uint32_t>(record),
                static_cast<std::uint8_t>(length), Step::Node };
        } else if (type == MMDB_RECORD_TYPE_DATA) {
            step = Step { prefix, entry.offset, static_cast<std::uint8_t>(length), Step::Data };
        } else if (type != MMDB_RECORD_TYPE_EMPTY) {
            return false;
        }
        return true;
    }

    // Marks the nodes that more than one record leads to, walking each node once, in the order
    // of walk(), so that each is first reached at the prefix walk() first reaches it at.
    Status findShared()
    {
        if (m_nodeCount == 0)
            return damagedTree();
        std::vector<std::uint8_t> arrivals(m_nodeCount, 0);
        struct Place
        {
            std::uint32_t node;
            Uint128 prefix;
            unsigned length;
        };
        std::vector<Place> stack { { 0, 0, 0 } };
        arrivals[0] = 1;
        while (!stack.empty()) {
            const Place place = stack.back();
            stack.pop_back();
            MMDB_search_node_s node {};
            if (mmdb().readNode(&m_db, place.node, &node) != MMDB_SUCCESS)
                return damagedTree();
            const unsigned length = place.length + 1;
            const std::pair<std::uint64_t, Uint128> sides[] = {
                { node.right_record_type == MMDB_RECORD_TYPE_SEARCH_NODE ? node.right_record
                                                                         : UINT64_MAX,
                    withBit(place.prefix, place.length + 128 - m_bits) },
                { node.left_record_type == MMDB_RECORD_TYPE_SEARCH_NODE ? node.left_record
                                                                        : UINT64_MAX,
                    place.prefix },
            };
            for (const auto &[record, prefix] : sides) {
                if (record == UINT64_MAX
                    || isAlias(MMDB_RECORD_TYPE_SEARCH_NODE, record, prefix, length))
                    continue;
                if (record >= m_nodeCount || length >= m_bits)
                    return damagedTree();
                std::uint8_t &count = arrivals[record];
                if (count == 0)
                    stack.push_back({ static_cast<std::uint32_t>(record), prefix, length });
                count = static_cast<std::uint8_t>(std::min(count + 1, 2));
            }
        }
        m_shared.assign(m_nodeCount, false);
        for (std::size_t node = 0; node < arrivals.size(); ++node)
            m_shared[node] = arrivals[node] > 1;
        return Done {};
    }

    // The ranges of a shared subtree again, under another prefix of its depth.
    Status repeat(const Subtree &subtree, Uint128 base)
    {
        if (subtree.leadsToIpv4)
            return Failure { .reason
                = "its search tree shares a subtree that leads to its IPv4 addresses, which "
                  "cannot be read as ranges" };
        const std::size_t begin = subtree.begin;
        const std::size_t end = subtree.end;
        const Uint128 from = subtree.base;
        for (std::size_t i = begin; i < end; ++i) {
            const Kept kept = m_kept[i]; // m_kept may grow as it is read
            if (Status added = addRange(kept.prefix - from + base, kept.length, kept.country);
                !added)
                return added;
        }
        return Done {};
    }

    Status addRange(Uint128 prefix, unsigned length, const Country *country)
    {
        if (++m_ranges > m_rangeLimit)
            return Failure { .reason
                = "its search tree shares subtrees so widely that it would make more than "
                    + std::to_string(m_rangeLimit) + " ranges" };
        if (!m_open.empty())
            m_kept.push_back({ prefix, length, country });
        addBlock(prefix, length, *country);
        return Done {};
    }

    // Sets the bit after the first length bits, with length from 0 to 127. For the root of an IPv4
    // tree the caller passes 0 + 96, which sets bit 31: the right half starts at 128.0.0.0.
    static Uint128 withBit(Uint128 prefix, unsigned length)
    {
        return prefix | Uint128 { 1 } << (127 - length);
    }

    // The network of a place in the tree, as a reader of the database would name it: in an
    // IPv6 tree, ::/96 holds the IPv4 addresses.
    std::string networkText(Uint128 prefix, unsigned length) const
    {
        if (m_bits == 32)
            return formatBlock({ { Family::Ipv4, prefix }, length });
        if (length >= 96 && prefix <= largestIpv4)
            return formatBlock({ { Family::Ipv4, prefix }, length - 96 });
        return formatBlock({ { Family::Ipv6, prefix }, length });
    }

    // The tree's prefixes are numbers of the 128-bit space, IPv4 ones in its low 32 bits.
    void addBlock(Uint128 prefix, unsigned length, const Country &country)
    {
        const Interval block = blockInterval({ { Family::Ipv6, prefix }, length + (128 - m_bits) });
        const Uint128 first = block.first;
        const Uint128 last = block.last;
        const auto add = [&](Uint128 from, Uint128 to, bool ipv6) {
            if (country.ownLabel != 0)
                m_rows.addLabelled(from, to, ipv6, country.ownLabel);
            else
                m_rows.add(from, to, ipv6, country.code, country.name);
        };
        if (m_bits == 32) {
            add(first, last, false);
            return;
        }
        // In an IPv6 tree, ::/96 holds the IPv4 addresses.
        if (first <= largestIpv4)
            add(first, std::min(last, largestIpv4), false);
        if (last > largestIpv4)
            add(std::max(first, largestIpv4 + 1), last, true);
    }

    // The text at path, nothing when the record has none there (or no text), or why the record
    // cannot be read.
    static Result<std::optional<std::string>> textAt(MMDB_entry_s &entry, const char *const *path)
    {
        MMDB_entry_data_s data {};
        const int status = mmdb().agetValue(&entry, &data, path);
        if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR)
            return std::optional<std::string>();
        if (status != MMDB_SUCCESS)
            return Failure { .reason = "a data record is damaged" };
        if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
            return std::optional<std::string>();
        return std::optional<std::string>(std::string(data.utf8_string, data.data_size));
    }

    const Country *countryOf(MMDB_entry_s entry)
    {
        // Neighbouring blocks mostly share their record.
        if (m_last && entry.offset == m_lastOffset)
            return m_last;
        m_lastOffset = entry.offset;
        if (const auto known = m_countries.find(entry.offset); known != m_countries.end())
            return m_last = &known->second;
        static const char *const countryCode[] = { "country", "iso_code", nullptr };
        static const char *const registeredCode[] = { "registered_country", "iso_code", nullptr };
        static const char *const plainCode[] = { "country_code", nullptr };
        static const char *const countryName[] = { "country", "names", "en", nullptr };
        static const char *const registeredName[]
            = { "registered_country", "names", "en", nullptr };
        // iptxt's own exports keep the row's label beside the country.
        static const char *const ownLabel[] = { "iptxt", "label", nullptr };
        Country country;
        // Whether the record could not be read at the path looked up last.
        std::optional<Failure> damaged;
        const auto text = [&](const char *const *path) {
            Result<std::optional<std::string>> read = textAt(entry, path);
            damaged = read ? std::nullopt : std::optional<Failure>(read.failure());
            return read ? std::move(*read).value_or("") : std::string();
        };
        Result<std::optional<std::string>> label = textAt(entry, ownLabel);
        if (!label) {
            damaged = label.failure();
        } else if (*label) {
            country.code = **label;
            country.name = text(countryName);
        } else {
            country.code = text(countryCode);
            country.name = text(countryName);
            if (country.code.empty() && !damaged) {
                country.code = text(registeredCode);
                country.name = text(registeredName);
            }
            if (country.code.empty() && !damaged)
                country.code = text(plainCode);
        }
        if (damaged) {
            m_recordProblem = [reason = damaged->reason](const std::string &network) {
                return "at " + network + ": " + reason;
            };
            return nullptr;
        }
        for (const std::string *text : { &country.code, &country.name }) {
            if (holdsControlCharacter(*text)) {
                m_recordProblem = [quoted = shortQuoted(*text)](const std::string &) {
                    return "a country record holds a control character: " + quoted;
                };
                return nullptr;
            }
        }
        if (*label)
            country.ownLabel = m_rows.ownLabel(country.code, country.name);
        else if (!isCountryCode(country.code))
            country.code.clear();
        return m_last = &m_countries.emplace(entry.offset, std::move(country)).first->second;
    }

    MMDB_s &m_db;
    RowCollector &m_rows;
    Progress *m_progress;
    std::string_view m_name;
    unsigned m_bits;
    std::uint32_t m_nodeCount;
    std::vector<std::uint64_t> m_visited; // a bit by node, in the first pass
    std::vector<Step> m_start; // the steps a walk starts from, the first last; else the root
    bool m_foundShared = false; // the first pass reached a node twice
    bool m_sharing = false; // the second pass, which reads shared subtrees
    std::vector<bool> m_shared; // by node: more than one record leads to it
    std::unordered_map<std::uint64_t, Subtree> m_subtrees; // by subtreeKey
    std::vector<std::uint64_t> m_open; // the keys of the shared subtrees being walked
    std::vector<Kept> m_kept;
    std::size_t m_ranges = 0;
    std::size_t m_rangeLimit = 0;
    std::uint64_t m_ipv4Root;
    std::unordered_map<std::uint32_t, Country> m_countries;
    const Country *m_last = nullptr;
    std::uint32_t m_lastOffset = 0;
    // Why the record last read was refused, given the network it was reached for.
    std::function<std::string(const std::string &)> m_recordProblem;
};

// The tree cut into about `threads` runs of subtrees in address order, each walked on a thread
// of its own into rows of its own, which are then joined in order; nothing when the tree cannot
// be cut so (a node that more than one record leads to, a node that cannot be read), and the
// whole tree is then walked on one thread. A writer numbers the nodes of each subtree after its
// root, so that the numbers tell how large a subtree is: the largest are cut first. Numbers that
// tell nothing make parts of other sizes, never other ranges.
std::optional<Status> walkInParts(MMDB_s &db, RowCollector &rows, Progress &progress,
    std::string_view name, unsigned threads, std::uint64_t ipv4Root)
{
    using Step = TreeWalk::Step;
    const std::uint32_t nodeCount = db.metadata.node_count;
    TreeWalk top(db, rows, nullptr, name, ipv4Root);
    struct Place
    {
        Step step;
        std::uint64_t end; // the number after the last node of its subtree, as far as known
    };
    const auto size = [](const Place &place) -> std::uint64_t {
        if (place.step.kind != Step::Node)
            return 1;
        return place.end > place.step.node ? place.end - place.step.node : 1;
    };
    // The subtrees cut so far, each with the places its node was cut into, and the largest of
    // those not cut yet at the top of a heap.
    struct Cut
    {
        Place place;
        std::size_t firstChild = 0;
        std::size_t children = 0;
    };
    std::vector<Cut> cuts { { { { 0, 0, 0, Step::Node }, nodeCount } } };
    std::priority_queue<std::pair<std::uint64_t, std::size_t>> largest;
    largest.push({ size(cuts[0].place), 0 });
    std::vector<std::uint64_t> cut((std::size_t { nodeCount } + 63) / 64, 0);
    const std::uint64_t small = nodeCount / (32 * std::uint64_t { threads }) + 1;
    for (int made = 0; made < 4096 && !largest.empty() && largest.top().first > small; ++made) {
        const std::size_t at = largest.top().second;
        largest.pop();
        const Place place = cuts[at].place;
        if (place.step.node >= nodeCount)
            return std::nullopt;
        std::uint64_t &word = cut[place.step.node / 64];
        const std::uint64_t bit = std::uint64_t { 1 } << (place.step.node % 64);
        if (word & bit)
            return std::nullopt;
        word |= bit;
        std::vector<Step> children;
        if (!top.expand(place.step, children))
            return std::nullopt;
        cuts[at].firstChild = cuts.size();
        cuts[at].children = children.size();
        for (std::size_t k = 0; k < children.size(); ++k) {
            std::uint64_t end = place.end;
            if (k + 1 < children.size() && children[k].kind == Step::Node
                && children[k + 1].kind == Step::Node && children[k + 1].node > children[k].node)
                end = std::min<std::uint64_t>(end, children[k + 1].node);
            cuts.push_back({ { children[k], end } });
            if (children[k].kind == Step::Node)
                largest.push({ size(cuts.back().place), cuts.size() - 1 });
        }
    }
    // The places not cut, in address order.
    std::vector<Place> places;
    std::vector<std::size_t> pending { 0 };
    while (!pending.empty()) {
        const Cut &next = cuts[pending.back()];
        pending.pop_back();
        if (next.children == 0 && next.firstChild == 0) {
            places.push_back(next.place);
            continue;
        }
        for (std::size_t k = next.children; k-- > 0;)
            pending.push_back(next.firstChild + k);
    }
    std::uint64_t total = 0;
    for (const Place &place : places)
        total += size(place);
    // More parts than threads, each taken by the next thread free: the work of a subtree is
    // known only roughly from its nodes.
    const std::uint64_t partCount = 4 * std::uint64_t { threads };
    std::vector<std::vector<Step>> parts(1);
    std::vector<std::uint64_t> partSizes(1, 0);
    for (const Place &place : places) {
        if (partSizes.back() >= total / partCount && parts.size() < partCount) {
            parts.emplace_back();
            partSizes.push_back(0);
        }
        parts.back().push_back(place.step);
        partSizes.back() += size(place);
    }
    if (parts.size() < 2)
        return std::nullopt;
    std::vector<RowCollector> collectors;
    collectors.reserve(parts.size());
    std::vector<std::unique_ptr<TreeWalk>> walks;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        collectors.push_back(rows.forPart(partSizes[i] / 2));
        walks.push_back(std::make_unique<TreeWalk>(db, collectors.back(), nullptr, name, ipv4Root));
    }
    std::vector<Status> walked(parts.size(), Done {});
    const std::size_t workers = std::min<std::size_t>(threads, parts.size());
    // A bit by node for each thread, of the nodes its parts reached.
    std::vector<std::vector<std::uint64_t>> visited(workers);
    std::atomic<std::size_t> next = 0;
    std::atomic<std::uint64_t> done = 0;
    const auto work = [&](std::size_t worker) {
        visited[worker].assign(cut.size(), 0);
        for (std::size_t i; (i = next++) < parts.size();) {
            walked[i] = walks[i]->walkFrom(std::move(parts[i]), visited[worker]);
            done += partSizes[i];
            if (worker == 0)
                progress.update(name, std::min<std::uint64_t>(done, nodeCount), nodeCount, "nodes");
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t worker = 1; worker < workers; ++worker)
            helpers.emplace_back(work, worker);
        work(0);
    }
    // A node reached from two parts, or twice in one, is shared: then the tree is read as one.
    bool shared = false;
    for (const std::unique_ptr<TreeWalk> &walk : walks)
        shared = shared || walk->foundShared();
    for (const std::vector<std::uint64_t> &reached : visited) {
        for (std::size_t w = 0; w < reached.size() && w < cut.size(); ++w) {
            shared = shared || (cut[w] & reached[w]) != 0;
            cut[w] |= reached[w];
        }
    }
    if (shared)
        return std::nullopt;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!walked[i])
            return walked[i];
        // Each part's rows are let go once they are joined, so that the peak holds them once.
        RowCollector part = std::move(collectors[i]);
        rows.absorb(std::move(part));
    }
    return Done {};
}

// Walks the tree on up to `threads` threads, giving the ranges a walk on one gives.
Status walkTree(
    MMDB_s &db, RowCollector &rows, Progress &progress, std::string_view name, unsigned threads)
{
    const std::uint64_t root = ipv4Root(db);
    if (threads > 1) {
        if (std::optional<Status> walked = walkInParts(db, rows, progress, name, threads, root))
            return *walked;
    }
    return TreeWalk(db, rows, &progress, name, root).run();
}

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

Result<std::string> readMmdb(const std::string &path, std::string_view name, RowCollector &rows,
    Progress &progress, unsigned threads)
{
    if (!mmdb().loaded)
        return named(mmdb().loaded.failure(), std::string(name));
    MMDB_s db {};
    const int status = mmdb().open(path.c_str(), MMDB_MODE_MMAP, &db);
    if (status != MMDB_SUCCESS) {
        const bool noFile
            = status == MMDB_INVALID_METADATA_ERROR || status == MMDB_UNKNOWN_DATABASE_FORMAT_ERROR;
        return Failure { .reason
            = noFile ? "not a MaxMind DB file, or a damaged one" : mmdb().strerror(status),
            .place = { .name = std::string(name) } };
    }
    Status walked = Failure { .reason = "not a MaxMind DB file, or a damaged one" };
    if (db.metadata.ip_version == 4 || db.metadata.ip_version == 6) {
        rows.expect(db.metadata.node_count / 2);
        walked = walkTree(db, rows, progress, name, threads);
    }
    std::string notice = noticeOf(db, name);
    mmdb().close(&db);
    if (!walked)
        return named(walked.failure(), std::string(name));
    return notice;
}
