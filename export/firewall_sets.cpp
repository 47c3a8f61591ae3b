#include "firewall_sets.h"

#include <algorithm>
#include <bit>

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

} // namespace

std::string nftablesReplacement(
    const NftSetPlace &place, Family family, const std::vector<Block> &blocks)
{
    const std::string where = place.family + " " + place.table;
    const std::string set = where + " " + place.set;
    std::string text = "add table " + where + "\n";
    text.append("add set ").append(set).append(" { type ").append(nftAddressType(family));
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
    // Leaves room for growth, at least 65536 elements or a quarter of the count, then rounds up to
    // a power of two, so that nearby counts mostly give the same limit. 0 gives 65536; 100000
    // gives 165536, rounded to 262144.
    return std::bit_ceil(count + std::max(least, count / 4));
}

std::string ipsetTemporaryName(std::string_view set)
{
    // ipset names hold at most 31 characters. A name of maxSetName, 24, with the "_v4" that
    // exports append and these four comes to exactly 31, so none of the three can grow alone.
    return std::string(set).append("-new");
}

std::string ipsetReplacement(
    std::string_view set, Family family, const std::vector<Block> &blocks, bool createLive)
{
    const std::vector<Block> chosen = withoutWholeSpace(blocks);
    const std::string temporary = ipsetTemporaryName(set);
    // The limit is taken after the whole space was split, when the count is final. Both sets are
    // created from this one text, so they agree in type and family, which swap requires.
    const std::string kind = std::string(" hash:net family ")
                                 .append(family == Family::Ipv4 ? "inet" : "inet6")
                                 .append(" maxelem ")
                                 .append(std::to_string(ipsetMaxElements(chosen.size())));
    std::string text;
    // swap needs the live set to exist. With -exist, ipset accepts one that is already there with
    // the same parameters.
    if (createLive)
        text.append("create ").append(set).append(kind).append(" -exist\n");
    // Clears a temporary set left by an interrupted run, which would make the create below fail;
    // -exist lets the line pass when there is none.
    text.append("destroy ").append(temporary).append(" -exist\n");
    text.append("create ").append(temporary).append(kind).push_back('\n');
    for (const Block &block : chosen)
        text.append("add ")
            .append(temporary)
            .append(" ")
            .append(formatBlock(block))
            .push_back('\n');
    // The live set keeps its old elements until this line and then changes at once. The temporary
    // name now holds the old contents, which the last line destroys.
    text.append("swap ").append(temporary).append(" ").append(set).push_back('\n');
    text.append("destroy ").append(temporary).push_back('\n');
    return text;
}

bool isNftKeyword(std::string_view word)
{
    std::string lower(word);
    for (char &c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The spaces around the word make it match whole words, so "coun" is not found inside "count".
    // A text that itself holds a space is turned away first, or "add addr" would match across two
    // neighbours. Case is folded, so "Accept" counts as a keyword.
    return !lower.empty() && lower.find(' ') == std::string::npos
        && nftKeywords.find(" " + lower + " ") != std::string_view::npos;
}

std::string_view nftAddressType(Family family)
{
    return family == Family::Ipv4 ? "ipv4_addr" : "ipv6_addr";
}
