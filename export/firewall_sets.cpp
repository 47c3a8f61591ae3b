#include "firewall_sets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

namespace {

// The keywords of nft's parser (the token names of nftables 1.0.6), and the words its scanner
// reads as operators. Many are taken as names in some places and refused in others, and which
// ones differs between versions, so every one of them is kept out of the names written here.
// One text, each word between spaces, in order: as an array of 339 pointers they were relocated,
// two pages written, at every start of iptxt, which seldom asks.
constexpr std::string_view nftKeywords
    = " a-rwnd abort accept ackseq add addr ah all and arp asconf asconf-ack auto-merge "
      "avgpkt bridge burst bypass bytes cfi cgroup cgroupv2 chain chains checksum chunk "
      "classid code comment comp constant continue cookie-ack cookie-echo count counter "
      "counters cpi cpu create csumcov ct cum-tsn-ack cwr daddr data day dccp define dei "
      "delete describe device devices direction dnat doff dport drop dscp dst dup dynamic "
      "echo ecn ecne element elements eol eq error esp ether event exists expectation "
      "expiration expires export exthdr fanout fastopen fib flags flow flowlabel flowtable "
      "flowtables flush forward-tsn frag frag-off fully-random fwd gateway gc-interval ge "
      "get goto group gt handle hbh hdrlength heartbeat heartbeat-ack helper helpers hlen "
      "hook hooks hoplimit hour htype ibriport ibrname icmp icmpv6 icmpx id igmp iif "
      "iifgroup iifname iiftype import in inc include index inet init init-ack init-tag "
      "initial-tsn insert interval ip ip6 ipsec jhash json jump l3proto label last-entry le "
      "left length level limit limits list ll log lowest-tsn lshift lsrr lt map maps mark "
      "masquerade max-delay md5sig memory meta meter meters mh minute missing mod monitor "
      "more-fragments mptcp mrt mss mtu name ne netdev new-cum-tsn nexthdr nexthop nftrace "
      "nh nop not notrack num num-dup-tsns num-gap-ack-blocks num-inbound-streams "
      "num-outbound-streams number numgen obriport obrname offload offset oif oifgroup "
      "oifname oiftype operation option options or original osf out over packets "
      "param-problem pcp performance persistent pkttype plen policy port position ppid "
      "prefix priority proto-dst proto-src protocol ptr ptype queue queue-threshold quota "
      "quotas ra random rate redefine redirect reject rename replace reply reqid reserved "
      "reserved2 reset return right rr rshift rt rt0 rt2 rtclassid rule rules ruleset sack "
      "sack-permitted sack0 sack1 sack2 sack3 saddr sctp secmark secmarks second seed "
      "seg-left seq seqno set sets shutdown shutdown-ack shutdown-complete sid size skgid "
      "skuid snaplen snat socket spi spnum sport srh ssn ssrr state status stream string "
      "subtype symhash synproxy synproxys table tables tag tcp th time timeout timestamp to "
      "tproxy trace transparent tsecr tsn tsval ttl type typeof udp udplite undefine until "
      "update urgptr used value version vlan vm vmap vtag week wildcard window with wscale "
      "xml xor xt zone ";

long double countOf(const Interval &interval)
{
    return static_cast<long double>(interval.last - interval.first) + 1;
}

long double countOf(const std::vector<Interval> &intervals)
{
    long double count = 0;
    for (const Interval &interval : intervals)
        count += countOf(interval);
    return count;
}

// a less b: both disjoint and sorted, as mergeIntervals makes them.
std::vector<Interval> subtract(const std::vector<Interval> &a, const std::vector<Interval> &b)
{
    std::vector<Interval> result;
    std::size_t j = 0;
    for (Interval piece : a) {
        while (j < b.size()
            && (b[j].family < piece.family
                || (b[j].family == piece.family && b[j].last < piece.first)))
            ++j;
        bool whole = true;
        for (std::size_t k = j;
             k < b.size() && b[k].family == piece.family && b[k].first <= piece.last; ++k) {
            if (b[k].first > piece.first)
                result.push_back({ piece.family, piece.first, b[k].first - 1 });
            if (b[k].last >= piece.last) {
                whole = false;
                break;
            }
            piece.first = b[k].last + 1;
        }
        if (whole)
            result.push_back(piece);
    }
    return result;
}

std::vector<Interval> ofFamily(std::vector<Interval> intervals, Family family)
{
    std::erase_if(intervals, [family](const Interval &i) { return i.family != family; });
    return intervals;
}

std::optional<Interval> parseElement(std::string_view text, Family family)
{
    const std::size_t slash = text.find('/');
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        const std::optional<Address> first = parseAddress(text.substr(0, dash));
        const std::optional<Address> last = parseAddress(text.substr(dash + 1));
        if (!first || !last || first->family != family || last->family != family
            || last->value < first->value)
            return std::nullopt;
        return Interval { family, first->value, last->value };
    }
    const std::optional<Address> address = parseAddress(text.substr(0, slash));
    if (!address || address->family != family)
        return std::nullopt;
    unsigned prefix = addressBits(family);
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error]
            = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (error != std::errc() || end != digits.end() || prefix > addressBits(family))
            return std::nullopt;
    }
    return blockInterval({ *address, prefix });
}

std::optional<Interval> jsonElement(const nlohmann::json &element, Family family)
{
    if (element.is_string())
        return parseElement(element.get<std::string>(), family);
    if (!element.is_object())
        return std::nullopt;
    if (element.contains("elem"))
        return jsonElement(element["elem"].value("val", nlohmann::json()), family);
    if (element.contains("prefix")) {
        const nlohmann::json &prefix = element["prefix"];
        if (!prefix.is_object() || !prefix.value("addr", nlohmann::json()).is_string()
            || !prefix.value("len", nlohmann::json()).is_number_unsigned())
            return std::nullopt;
        return parseElement(
            prefix["addr"].get<std::string>() + "/" + std::to_string(prefix["len"].get<unsigned>()),
            family);
    }
    if (element.contains("range")) {
        const nlohmann::json &range = element["range"];
        if (!range.is_array() || range.size() != 2 || !range[0].is_string()
            || !range[1].is_string())
            return std::nullopt;
        return parseElement(
            range[0].get<std::string>() + "-" + range[1].get<std::string>(), family);
    }
    return std::nullopt;
}

std::string_view typeOf(Family family)
{
    return family == Family::Ipv4 ? "ipv4_addr" : "ipv6_addr";
}

// hash:net takes prefixes from /1 up, so the whole space goes in as its two halves.
std::vector<Block> withoutWholeSpace(const std::vector<Block> &blocks)
{
    std::vector<Block> result;
    for (const Block &block : blocks) {
        if (block.prefix != 0) {
            result.push_back(block);
            continue;
        }
        const Uint128 half = Uint128 { 1 } << (addressBits(block.first.family) - 1);
        result.push_back({ { block.first.family, 0 }, 1 });
        result.push_back({ { block.first.family, half }, 1 });
    }
    return result;
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

Result<Interval> exceptionInterval(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    const std::optional<Address> first = parseAddress(address);
    if (!first)
        return Failure { std::string(text), "the address " + addressProblem(address) };
    const unsigned bits = addressBits(first->family);
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error]
            = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
            || prefix > bits)
            return Failure { std::string(text),
                "the prefix length must be 0 to " + std::to_string(bits) };
    }
    const Interval interval = blockInterval({ *first, prefix });
    if (interval.first != first->value)
        return Failure { std::string(text),
            "host bits are set; the block is "
                + formatBlock({ { first->family, interval.first }, prefix }) };
    // lookup answers for ::ffff:a.b.c.d as for a.b.c.d, and a packet from such an address is
    // matched as IPv4, so a block of them excepts those IPv4 addresses.
    if (const Address v4 = unmapped(*first); v4.family == Family::Ipv4 && prefix >= 96)
        return blockInterval({ v4, prefix - 96 });
    return interval;
}

std::vector<Interval> loopbackIntervals()
{
    return { { Family::Ipv4, 0x7f000000, 0x7fffffff }, { Family::Ipv6, 1, 1 } };
}

std::vector<Block> setBlocks(
    const std::vector<Interval> &wanted, const std::vector<Interval> &exceptions, Family family)
{
    std::vector<Interval> out = ofFamily(exceptions, family);
    const std::vector<Interval> loopback = ofFamily(loopbackIntervals(), family);
    out.insert(out.end(), loopback.begin(), loopback.end());
    return cidrBlocks(subtract(mergeIntervals(ofFamily(wanted, family)), mergeIntervals(out)));
}

double SetChange::share() const
{
    if (addressesBefore == 0)
        return 0;
    return static_cast<double>(addressesChanged / addressesBefore);
}

bool SetChange::over(double maxShare) const
{
    if (addressesBefore > 0 && addressesAfter == 0)
        return true;
    // A limit of all its addresses is one on no growth: a set may grow many times over.
    return maxShare < 1 && share() > maxShare;
}

SetChange compareSets(const std::vector<Interval> &now, const std::vector<Block> &after)
{
    std::vector<Interval> next;
    next.reserve(after.size());
    for (const Block &block : after)
        next.push_back(blockInterval(block));
    const std::vector<Interval> before = mergeIntervals(now);
    next = mergeIntervals(std::move(next));
    SetChange change;
    change.elementsBefore = now.size();
    change.elementsAfter = after.size();
    change.addressesBefore = countOf(before);
    change.addressesAfter = countOf(next);
    change.addressesChanged = countOf(subtract(before, next)) + countOf(subtract(next, before));
    return change;
}

std::optional<std::vector<Interval>> nftSetElements(std::string_view json, Family family)
{
    const nlohmann::json listing = nlohmann::json::parse(json, nullptr, false);
    if (!listing.is_object() || !listing.value("nftables", nlohmann::json()).is_array())
        return std::nullopt;
    for (const nlohmann::json &item : listing["nftables"]) {
        if (!item.is_object() || !item.contains("set"))
            continue;
        std::vector<Interval> elements;
        const nlohmann::json &set = item["set"];
        if (!set.is_object())
            return std::nullopt;
        if (!set.contains("elem"))
            return elements;
        if (!set["elem"].is_array())
            return std::nullopt;
        for (const nlohmann::json &element : set["elem"]) {
            const std::optional<Interval> interval = jsonElement(element, family);
            if (!interval)
                return std::nullopt;
            elements.push_back(*interval);
        }
        return elements;
    }
    return std::nullopt;
}

std::string nftSetMismatch(std::string_view json, Family family, std::size_t elements)
{
    const nlohmann::json listing = nlohmann::json::parse(json, nullptr, false);
    if (!listing.is_object() || !listing.value("nftables", nlohmann::json()).is_array())
        return {};
    for (const nlohmann::json &item : listing["nftables"]) {
        if (!item.is_object() || !item.contains("set") || !item["set"].is_object())
            continue;
        const nlohmann::json &set = item["set"];
        const nlohmann::json type = set.value("type", nlohmann::json());
        if (!type.is_string() || type.get<std::string>() != typeOf(family)) {
            std::string words;
            for (const nlohmann::json &part :
                type.is_array() ? type : nlohmann::json::array({ type }))
                words += (words.empty() ? "" : " . ")
                    + (part.is_string() ? part.get<std::string>() : part.dump());
            return "the set is of type " + words;
        }
        const nlohmann::json statements = set.value("stmt", nlohmann::json::array());
        for (const nlohmann::json &statement : statements)
            if (statement.is_object() && !statement.empty())
                return "the set is declared with \"" + statement.begin().key() + "\"";
        for (const char *key : { "timeout", "gc-interval" })
            if (set.contains(key))
                return std::string("the set is declared with \"") + key + "\"";
        // nft lists one flag as a word and several as an array.
        const nlohmann::json given = set.value("flags", nlohmann::json::array());
        const nlohmann::json flags = given.is_array() ? given : nlohmann::json::array({ given });
        bool interval = false;
        for (const nlohmann::json &flag : flags) {
            if (flag == "interval")
                interval = true;
            else
                return "the set is declared with \""
                    + (flag.is_string() ? flag.get<std::string>() : flag.dump()) + "\"";
        }
        if (!interval)
            return "the set is declared without flags interval";
        // The kernel refuses the element past a declared size, and with it the whole transaction,
        // so that every other set of the sync would stay as it was.
        const nlohmann::json size = set.value("size", nlohmann::json());
        if (size.is_number_unsigned() && size.get<std::uint64_t>() < elements)
            return "the set is declared with size " + std::to_string(size.get<std::uint64_t>())
                + ", fewer than the " + std::to_string(elements) + " elements it is to hold";
        return {};
    }
    return {};
}

std::string nftSetDeclaration(std::string_view set, Family family)
{
    return std::string("set ")
        .append(set)
        .append(" { type ")
        .append(typeOf(family))
        .append("; flags interval; }");
}

std::string ipsetSetMismatch(std::string_view listing, Family family)
{
    const auto field = [listing](std::string_view name) -> std::optional<std::string_view> {
        for (std::size_t at = 0; at < listing.size();) {
            std::size_t end = listing.find('\n', at);
            end = end == std::string_view::npos ? listing.size() : end;
            const std::string_view line = listing.substr(at, end - at);
            at = end + 1;
            if (line.starts_with(name))
                return line.substr(name.size());
            if (line == "Members:")
                break;
        }
        return std::nullopt;
    };
    const std::optional<std::string_view> type = field("Type: ");
    if (!type)
        return {};
    if (*type != "hash:net")
        return "the set is of type " + std::string(*type);
    std::string_view header = field("Header: ").value_or("");
    const auto word = [&header] {
        const std::size_t start = std::min(header.size(), header.find_first_not_of(' '));
        header.remove_prefix(start);
        const std::string_view found = header.substr(0, header.find(' '));
        header.remove_prefix(found.size());
        return found;
    };
    // The options that sync's own sets have, each with its value.
    constexpr std::array<std::string_view, 5> own { "family", "hashsize", "maxelem", "bucketsize",
        "initval" };
    for (std::string_view option = word(); !option.empty(); option = word()) {
        if (std::find(own.begin(), own.end(), option) == own.end())
            return "the set is declared with \"" + std::string(option) + "\"";
        const std::string_view value = word();
        if (option == "family" && value != (family == Family::Ipv4 ? "inet" : "inet6"))
            return "the set is of family " + std::string(value);
    }
    return {};
}

std::string ipsetSetCreation(std::string_view set, Family family)
{
    return std::string("ipset create ")
        .append(set)
        .append(" hash:net family ")
        .append(family == Family::Ipv4 ? "inet" : "inet6");
}

std::optional<std::vector<Interval>> ipsetMembers(std::string_view listing, Family family)
{
    constexpr std::string_view heading = "Members:\n";
    const std::size_t members = listing.find(heading);
    if (members == std::string_view::npos)
        return std::nullopt;
    std::vector<Interval> elements;
    for (std::size_t at = members + heading.size(); at < listing.size();) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string_view::npos)
            end = listing.size();
        const std::string_view line = listing.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            break; // a listing of several sets puts a blank line between them
        const std::optional<Interval> interval
            = parseElement(line.substr(0, line.find(' ')), family);
        if (!interval)
            return std::nullopt;
        elements.push_back(*interval);
    }
    return elements;
}

std::string nftablesReplacement(
    const NftSetPlace &place, Family family, const std::vector<Block> &blocks)
{
    const std::string where = place.family + " " + place.table;
    const std::string set = where + " " + place.set;
    std::string text = "add table " + where + "\n";
    text.append("add set ").append(set).append(" { type ").append(typeOf(family));
    text.append("; flags interval; }\n");
    text.append("flush set ").append(set).push_back('\n');
    if (blocks.empty())
        return text;
    text.append("add element ").append(set).append(" {\n");
    for (const Block &block : blocks)
        text.append("\t").append(formatBlock(block)).append(",\n");
    text.append("}\n");
    return text;
}

std::size_t ipsetMaxElements(std::size_t count)
{
    constexpr std::size_t least = 65536;
    return std::bit_ceil(count + std::max(least, count / 4));
}

std::string ipsetTemporaryName(std::string_view set)
{
    return std::string(set).append("-new");
}

std::string ipsetReplacement(
    std::string_view set, Family family, const std::vector<Block> &blocks, bool createLive)
{
    const std::vector<Block> chosen = withoutWholeSpace(blocks);
    const std::string temporary = ipsetTemporaryName(set);
    const std::string kind = std::string(" hash:net family ")
                                 .append(family == Family::Ipv4 ? "inet" : "inet6")
                                 .append(" maxelem ")
                                 .append(std::to_string(ipsetMaxElements(chosen.size())));
    std::string text;
    if (createLive)
        text.append("create ").append(set).append(kind).append(" -exist\n");
    text.append("destroy ").append(temporary).append(" -exist\n");
    text.append("create ").append(temporary).append(kind).push_back('\n');
    for (const Block &block : chosen)
        text.append("add ")
            .append(temporary)
            .append(" ")
            .append(formatBlock(block))
            .push_back('\n');
    text.append("swap ").append(temporary).append(" ").append(set).push_back('\n');
    text.append("destroy ").append(temporary).push_back('\n');
    return text;
}

bool isNftKeyword(std::string_view word)
{
    std::string lower(word);
    for (char &c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return !lower.empty() && lower.find(' ') == std::string::npos
        && nftKeywords.find(" " + lower + " ") != std::string_view::npos;
}

bool isNftTableName(std::string_view name)
{
    constexpr std::size_t longest = 64;
    if (name.empty() || name.size() > longest || !isLetter(name.front()) || isNftKeyword(name))
        return false;
    return std::all_of(name.begin(), name.end(),
        [](char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-' || c == '.'; });
}

bool isNftFamily(std::string_view family)
{
    constexpr std::array<std::string_view, 6> families { "arp", "bridge", "inet", "ip", "ip6",
        "netdev" };
    return std::find(families.begin(), families.end(), family) != families.end();
}
