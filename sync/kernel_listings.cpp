#include "kernel_listings.h"

#include "firewall_sets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace {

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

Failure notNftListing()
{
    return Failure { .reason
        = "the set's listing by nft -j is not one of addresses of its family" };
}

Failure notIpsetListing()
{
    return Failure { .reason = "the set's listing by ipset is not one of addresses of its family" };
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

Result<std::vector<Interval>> nftSetElements(std::string_view json, Family family)
{
    const nlohmann::json listing = nlohmann::json::parse(json, nullptr, false);
    if (!listing.is_object() || !listing.value("nftables", nlohmann::json()).is_array())
        return notNftListing();
    for (const nlohmann::json &item : listing["nftables"]) {
        if (!item.is_object() || !item.contains("set"))
            continue;
        std::vector<Interval> elements;
        const nlohmann::json &set = item["set"];
        if (!set.is_object())
            return notNftListing();
        if (!set.contains("elem"))
            return elements;
        if (!set["elem"].is_array())
            return notNftListing();
        for (const nlohmann::json &element : set["elem"]) {
            const std::optional<Interval> interval = jsonElement(element, family);
            if (!interval)
                return notNftListing();
            elements.push_back(*interval);
        }
        return elements;
    }
    return notNftListing();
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
        if (!type.is_string() || type.get<std::string>() != nftAddressType(family)) {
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
        .append(nftAddressType(family))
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

Result<std::vector<Interval>> ipsetMembers(std::string_view listing, Family family)
{
    constexpr std::string_view heading = "Members:\n";
    const std::size_t members = listing.find(heading);
    if (members == std::string_view::npos)
        return notIpsetListing();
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
            return notIpsetListing();
        elements.push_back(*interval);
    }
    return elements;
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
