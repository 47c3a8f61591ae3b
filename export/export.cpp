#include "export.h"

#include "cidr.h"
#include "table_rows.h"

#include <algorithm>

namespace {

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool wanted(Family family, ExportFamilies families)
{
    if (families == ExportFamilies::Both)
        return true;
    return (family == Family::Ipv4) == (families == ExportFamilies::Ipv4);
}

struct Matched
{
    std::vector<Interval> intervals;
    std::vector<std::string> unmatched;
};

Matched match(const RangeTable &table, const ExportOptions &options)
{
    std::vector<bool> seen(options.countries.size(), false);
    Matched matched;
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        bool hit = false;
        for (std::size_t i = 0; i < options.countries.size(); ++i) {
            const std::string &country = options.countries[i];
            if (table.location1(row) == country || table.location2(row) == country)
                hit = seen[i] = true;
        }
        if (!hit)
            continue;
        const std::optional<Interval> interval = usableInterval(table, row);
        if (interval && wanted(interval->family, options.families))
            matched.intervals.push_back(*interval);
    }
    for (std::size_t i = 0; i < options.countries.size(); ++i)
        if (!seen[i])
            matched.unmatched.push_back(options.countries[i]);
    return matched;
}

std::vector<Block> familyBlocks(const std::vector<Block> &blocks, Family family)
{
    std::vector<Block> chosen;
    std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(chosen),
        [family](const Block &block) { return block.first.family == family; });
    return chosen;
}

std::string listText(const std::vector<Block> &blocks)
{
    std::string text;
    for (const Block &block : blocks)
        text.append(formatBlock(block)).push_back('\n');
    return text;
}

std::string_view suffixOf(Family family)
{
    return family == Family::Ipv4 ? "_v4" : "_v6";
}

void appendNftSet(
    std::string &text, std::string_view name, Family family, const std::vector<Block> &blocks)
{
    text.append("\tset ").append(name).append(suffixOf(family)).append(" {\n");
    text.append(family == Family::Ipv4 ? "\t\ttype ipv4_addr\n" : "\t\ttype ipv6_addr\n");
    text.append("\t\tflags interval\n");
    if (!blocks.empty()) {
        text.append("\t\telements = {\n");
        for (const Block &block : blocks)
            text.append("\t\t\t").append(formatBlock(block)).append(",\n");
        text.append("\t\t}\n");
    }
    text.append("\t}\n");
}

std::vector<Family> familiesOf(ExportFamilies families)
{
    switch (families) {
    case ExportFamilies::Ipv4:
        return { Family::Ipv4 };
    case ExportFamilies::Ipv6:
        return { Family::Ipv6 };
    case ExportFamilies::Both:
        break;
    }
    return { Family::Ipv4, Family::Ipv6 };
}

std::string nftablesText(
    const std::vector<Block> &blocks, std::string_view name, ExportFamilies families)
{
    std::string text = "table inet ";
    text.append(name).append(" {\n");
    for (const Family family : familiesOf(families))
        appendNftSet(text, name, family, familyBlocks(blocks, family));
    text.append("}\n");
    return text;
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

// ipset's default maxelem; a larger set needs its own.
constexpr std::size_t defaultMaxElements = 65536;

std::string ipsetText(
    const std::vector<Block> &blocks, std::string_view name, ExportFamilies families)
{
    std::string text;
    for (const Family family : familiesOf(families)) {
        const std::vector<Block> chosen = withoutWholeSpace(familyBlocks(blocks, family));
        const std::string set = std::string(name).append(suffixOf(family));
        const std::size_t maxElements = std::max(defaultMaxElements, chosen.size());
        text.append("create ").append(set).append(" hash:net family ");
        text.append(family == Family::Ipv4 ? "inet" : "inet6");
        text.append(" maxelem ").append(std::to_string(maxElements)).push_back('\n');
        for (const Block &block : chosen)
            text.append("add ").append(set).append(" ").append(formatBlock(block)).push_back('\n');
    }
    return text;
}

} // namespace

ExportResult exportCountries(const RangeTable &table, const ExportOptions &options)
{
    Matched matched = match(table, options);
    if (!matched.unmatched.empty())
        return { {}, std::move(matched.unmatched) };
    const std::vector<Block> blocks = cidrBlocks(std::move(matched.intervals));
    const std::string name = options.name.empty() && !options.countries.empty()
        ? setNameFor(options.countries.front())
        : options.name;
    switch (options.format) {
    case ExportFormat::List:
        break;
    case ExportFormat::Nftables:
        return { nftablesText(blocks, name, options.families), {} };
    case ExportFormat::Ipset:
        return { ipsetText(blocks, name, options.families), {} };
    }
    return { listText(blocks), {} };
}

std::string setNameFor(std::string_view country)
{
    std::string name;
    for (const char c : country) {
        if (name.size() == maxSetName)
            break;
        if (isLetter(c) || isDigit(c))
            name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        else if (!name.empty() && name.back() != '_')
            name.push_back('_');
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    if (name.empty() || !isLetter(name.front()))
        name.insert(0, "c_");
    if (name.size() > maxSetName)
        name.resize(maxSetName);
    return name;
}

bool isSetName(std::string_view name)
{
    if (name.empty() || name.size() > maxSetName || !isLetter(name.front()))
        return false;
    return std::all_of(
        name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
}
