#include "sync_config.h"

#include "address.h"
#include "config_file.h"
#include "export.h"
#include "firewall_sets.h"
#include "kernel_listings.h"
#include "set_contents.h"
#include "share.h"
#include "terminal_text.h"
#include "trimmed.h"
#include "whole_file.h"

#include <map>
#include <optional>

namespace {

constexpr std::string_view keyList = "backend, table, family, country, except, max-change and rows";

// What the reader, the handler and the checks after them share.
struct Parse final : ConfigParse
{
    SyncConfig config;
    std::map<std::string, std::size_t> groupLines;
    std::vector<std::map<std::string, std::size_t>> keyLines; // each group's single keys

    void startSection(std::string_view line) override;
    void key(const std::string &name, std::string_view value) override;
};

// A [name] line starts a group here, where its line number is known; inih calls the handler
// for key lines only.
void startGroup(Parse &parse, std::string_view line)
{
    const std::size_t close = line.find(']');
    // inih would drop what follows the ], which may be a key the admin meant to set.
    const std::string_view rest = trimmed(line.substr(close + 1), isSpaceTabOrCr);
    if (!rest.empty() && !rest.starts_with('#'))
        return parse.fail("the [group] line goes on after its ] with " + ::quoted(rest, 80)
            + "; a key goes on a line of its own, a comment starts with #");
    const std::string name(line.substr(1, close - 1));
    // The group names its sets, GROUP_v4 and GROUP_v6; with the suffix nft never takes them
    // for a keyword.
    if (!isSetName(name + "_v4"))
        return parse.fail("the group " + ::quoted(name) + " is not a set name: a letter, then "
            + "letters, digits or _, at most " + std::to_string(maxSetName - 3) + " in all");
    if (const auto seen = parse.groupLines.find(name); seen != parse.groupLines.end())
        return parse.fail("the group " + ::quoted(name) + " is given twice (first on line "
            + std::to_string(seen->second) + ")");
    parse.groupLines[name] = parse.line;
    parse.keyLines.emplace_back();
    parse.config.groups.push_back({});
    parse.config.groups.back().name = name;
    parse.config.groups.back().line = parse.line;
}

// The CIDR blocks of the except file at path, which the current line of parse names: one a
// line, # comments and blank lines allowed. A file that cannot be read is a failure of that line.
void readExceptFile(Parse &parse, const std::string &path, std::vector<Interval> &out)
{
    const Result<FileBytes> bytes = readRegularFile(path);
    if (!bytes)
        return parse.fail(
            "cannot read the except file " + ::quoted(path) + ": " + bytes.failure().reason);
    std::string_view text(bytes->data(), bytes->size());
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        line = trimmed(line.substr(0, line.find('#')), isSpaceTabOrCr);
        if (line.empty())
            continue;
        const Result<Interval> interval = exceptionInterval(line);
        if (!interval.ok()) {
            parse.failure
                = Failure { .reason = ::quoted(line, 80) + ": " + interval.failure().reason,
                      .place = { .name = path, .line = number } };
            return;
        }
        out.push_back(*interval);
    }
}

bool setOnce(Parse &parse, const std::string &key)
{
    std::map<std::string, std::size_t> &lines = parse.keyLines.back();
    if (const auto seen = lines.find(key); seen != lines.end()) {
        parse.fail(key + " is given twice in the group (first on line "
            + std::to_string(seen->second) + ")");
        return false;
    }
    lines[key] = parse.line;
    return true;
}

void setBackend(Parse &parse, SyncGroup &group, std::string_view value)
{
    if (value != "nftables" && value != "ipset")
        return parse.fail("backend is nftables or ipset, not " + ::quoted(value));
    group.backend = value == "ipset" ? SyncBackend::Ipset : SyncBackend::Nftables;
}

void setTable(Parse &parse, SyncGroup &group, std::string_view value)
{
    const std::size_t space = value.find_first_of(" \t");
    const std::string family(value.substr(0, space));
    const std::string name(
        space == std::string_view::npos ? "" : trimmed(value.substr(space), isSpaceTabOrCr));
    if (!isNftFamily(family) || !isNftTableName(name))
        return parse.fail("table is a family (ip, ip6, inet, arp, bridge or netdev) and a name of "
                          "letters, digits, _, - or ., such as \"inet filter\", not "
            + ::quoted(value)
            + (isNftKeyword(name) ? " (" + ::quoted(name) + " is a word of nft's language)" : ""));
    group.tableFamily = family;
    group.table = name;
}

void setFamily(Parse &parse, SyncGroup &group, std::string_view value)
{
    if (value != "4" && value != "6" && value != "both")
        return parse.fail("family is 4, 6 or both, not " + ::quoted(value));
    group.ipv4 = value != "6";
    group.ipv6 = value != "4";
}

// The percent sign is required here: in a file beside nftables.conf, a bare 0.1 could as well
// be meant as a tenth.
void setMaxChange(Parse &parse, SyncGroup &group, std::string_view value)
{
    if (value == "none") {
        group.maxChange.reset();
        return;
    }
    const Result<double> percent = percentOf(value);
    if (!value.ends_with('%') || !percent)
        return parse.fail(
            "max-change is " + std::string(shareForm) + ", or none, not " + ::quoted(value));
    group.maxChange = *percent / 100;
}

void setRows(Parse &parse, SyncGroup &group, std::string_view value)
{
    if (value != "answer" && value != "all")
        return parse.fail("rows is answer or all, not " + ::quoted(value));
    group.allRows = value == "all";
}

void addExcept(Parse &parse, SyncGroup &group, std::string_view value)
{
    if (value.starts_with('/'))
        return readExceptFile(parse, std::string(value), group.exceptions);
    const Result<Interval> interval = exceptionInterval(value);
    if (!interval.ok()) {
        // A value that is no address at all may be meant for something else, such as a file.
        if (!parseAddress(value.substr(0, value.find('/'))))
            return parse.fail("except " + ::quoted(value, 80)
                + ": not a CIDR block, an address or the absolute path of a file of them");
        return parse.fail("except " + ::quoted(value, 80) + ": " + interval.failure().reason);
    }
    group.exceptions.push_back(*interval);
}

void onKey(Parse &parse, const std::string &name, std::string_view value)
{
    if (parse.config.groups.empty())
        return parse.fail("a key before the first [group]");
    SyncGroup &group = parse.config.groups.back();
    if (value.empty())
        return parse.fail(name + " has no value");
    if (name == "backend" && setOnce(parse, name))
        setBackend(parse, group, value);
    else if (name == "table" && setOnce(parse, name))
        setTable(parse, group, value);
    else if (name == "family" && setOnce(parse, name))
        setFamily(parse, group, value);
    else if (name == "max-change" && setOnce(parse, name))
        setMaxChange(parse, group, value);
    else if (name == "rows" && setOnce(parse, name))
        setRows(parse, group, value);
    else if (name == "country")
        group.countries.push_back({ std::string(value), parse.line });
    else if (name == "except")
        addExcept(parse, group, value);
    else if (!parse.failure)
        parse.fail("unknown key " + ::quoted(name) + "; the keys are " + std::string(keyList));
}

void Parse::startSection(std::string_view line)
{
    startGroup(*this, line);
}

void Parse::key(const std::string &name, std::string_view value)
{
    onKey(*this, name, value);
}

Status checkGroup(
    const Parse &parse, const SyncGroup &group, const std::map<std::string, std::size_t> &keys)
{
    if (!keys.contains("backend"))
        return parse.problem(group.line,
            "the group " + ::quoted(group.name) + " has no backend = nftables or ipset");
    if (group.backend == SyncBackend::Ipset && keys.contains("table"))
        return parse.problem(keys.at("table"), "table applies to the nftables backend only");
    if (group.countries.empty())
        return parse.problem(group.line, "the group " + ::quoted(group.name) + " names no country");
    return Done {};
}

} // namespace

Result<SyncConfig> readSyncConfig(const std::string &path)
{
    Parse parse;
    parse.config.path = path;
    if (const Status read
        = readConfigFile(path, parse, "a [group], a key = value line or a # comment");
        !read)
        return read.failure();
    for (std::size_t i = 0; i < parse.config.groups.size(); ++i)
        if (const Status checked = checkGroup(parse, parse.config.groups[i], parse.keyLines[i]);
            !checked)
            return checked.failure();
    return parse.config;
}
