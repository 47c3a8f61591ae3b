#include "sync_config.h"

#include "config_values.h"
#include "export.h"
#include "firewall_sets.h"
#include "terminal_text.h"
#include "trimmed.h"
#include "whole_file.h"

#include <ini.h>

#include <algorithm>
#include <map>
#include <optional>

namespace {

// inih is given a line buffer of this many bytes; a longer line is refused, not split.
constexpr int longestLine = 8192;

constexpr std::string_view keyList = "backend, table, family, country, except and max-change";

// What the reader, the handler and the checks after them share.
struct Parse
{
    std::string path;
    // A view into the file's bytes, which readSyncConfig keeps alive while it parses.
    std::string_view text;
    std::size_t at = 0;
    // Counted from 1: nextLine raises it before it looks at the line, so in the handlers it is the
    // line being read.
    std::size_t line = 0;
    // Once this is set, nextLine returns no more lines and onKey reports an error to inih.
    std::optional<Failure> failure;
    SyncConfig config;
    std::map<std::string, std::size_t> groupLines;
    // Grows together with config.groups, so the same index means the same group in both.
    std::vector<std::map<std::string, std::size_t>> keyLines; // each group's single keys

    Failure problem(std::size_t where, std::string reason) const
    {
        return { path + ":" + std::to_string(where), std::move(reason) };
    }
    void fail(std::string reason) { failure = problem(line, std::move(reason)); }
};

// A [name] line starts a group here, where its line number is known; inih calls the handler
// for key lines only.
void startGroup(Parse &parse, std::string_view line)
{
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos)
        return; // inih refuses the line
    // In "[home]" the bracket closes at 5, so four characters from 1 on give "home".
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

// inih's fgets: the next line of the text, checked before inih sees it.
char *nextLine(char *buffer, int size, void *stream)
{
    Parse &parse = *static_cast<Parse *>(stream);
    if (parse.failure || parse.at >= parse.text.size())
        return nullptr;
    std::size_t end = parse.text.find('\n', parse.at);
    end = end == std::string_view::npos ? parse.text.size() : end + 1;
    const std::string_view line = parse.text.substr(parse.at, end - parse.at);
    parse.at = end;
    ++parse.line;
    if (line.size() + 1 >= static_cast<std::size_t>(size)) {
        parse.fail("the line is longer than " + std::to_string(size - 3) + " bytes");
        return nullptr;
    }
    const std::string_view content = line.substr(0, line.find_last_not_of("\r\n") + 1);
    for (const char c : content)
        if (isConfigControl(static_cast<unsigned char>(c))) {
            parse.fail("the line holds the control character " + terminalText(std::string(1, c)));
            return nullptr;
        }
    const std::string_view text = trimmed(content, isConfigSpace);
    if (text.starts_with('['))
        startGroup(parse, text);
    if (parse.failure)
        return nullptr;
    line.copy(buffer, line.size());
    buffer[line.size()] = '\0';
    return buffer;
}

// The CIDR blocks of an except file: one a line, # comments and blank lines allowed.
Status readExceptFile(const std::string &path, std::vector<Interval> &out)
{
    const Result<FileBytes> bytes = readRegularFile(path);
    if (!bytes)
        return bytes.failure();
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
        line = trimmed(line.substr(0, line.find('#')), isConfigSpace);
        if (line.empty())
            continue;
        const Result<Interval> interval = exceptionInterval(line);
        if (!interval.ok())
            return Failure { path + ":" + std::to_string(number),
                ::quoted(line, 80) + " is " + interval.failure().reason };
        out.push_back(*interval);
    }
    return Done {};
}

bool setOnce(Parse &parse, const std::string &key)
{
    // Needs a started group, which onKey makes sure of before it calls this.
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
        space == std::string_view::npos ? "" : trimmed(value.substr(space), isConfigSpace));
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
    // "4" clears ipv6, "6" clears ipv4, and "both" leaves the two set.
    group.ipv4 = value != "6";
    group.ipv6 = value != "4";
}

void addExcept(Parse &parse, SyncGroup &group, std::string_view value)
{
    // No address or CIDR block begins with a slash, so a leading one marks a file.
    if (value.starts_with('/')) {
        if (const Status read = readExceptFile(std::string(value), group.exceptions); !read) {
            // A failure that names just the path gets the configuration's line, where the path is
            // written. A bad line inside the file is named by path and number already and is
            // passed on as it is.
            if (read.failure().what == value)
                return parse.fail("cannot read the except file " + ::quoted(value) + ": "
                    + read.failure().reason);
            parse.failure = read.failure();
        }
        return;
    }
    const Result<Interval> interval = exceptionInterval(value);
    if (!interval.ok())
        return parse.fail("except is a CIDR block, an address or the absolute path of a file of "
                          "them; "
            + ::quoted(value, 80) + " is " + interval.failure().reason);
    group.exceptions.push_back(*interval);
}

// The section name that inih passes is ignored, because startGroup has already put the current
// group at the end of the list. Returning 0 tells inih that the line is in error.
int onKey(void *user, const char *, const char *key, const char *rawValue)
{
    Parse &parse = *static_cast<Parse *>(user);
    if (parse.config.groups.empty()) {
        parse.fail("a key before the first [group]");
        return 0;
    }
    SyncGroup &group = parse.config.groups.back();
    const std::string name(key);
    const std::string_view value(rawValue);
    if (value.empty()) {
        parse.fail(name + " has no value");
        return 0;
    }
    // When setOnce finds a repeated key it returns false and the chain runs on to its last branch,
    // which the failure check keeps from replacing the message with "unknown key".
    if (name == "backend" && setOnce(parse, name))
        setBackend(parse, group, value);
    else if (name == "table" && setOnce(parse, name))
        setTable(parse, group, value);
    else if (name == "family" && setOnce(parse, name))
        setFamily(parse, group, value);
    else if (name == "max-change" && setOnce(parse, name)) {
        const std::optional<double> share = shareOf(value);
        if (!share)
            parse.fail(
                "max-change is a share from 0% to 100%, such as 10%, not " + ::quoted(value));
        // The 0 is stored only along with a failure, so no configuration with it is returned.
        group.maxChange = share.value_or(0);
    } else if (name == "country")
        group.countries.push_back({ std::string(value), parse.line });
    else if (name == "except")
        addExcept(parse, group, value);
    else if (!parse.failure)
        parse.fail("unknown key " + ::quoted(name) + "; the keys are " + std::string(keyList));
    return parse.failure ? 0 : 1;
}

// Keys may come in any order within a group, so a missing key or a clash between two can be seen
// only after the whole file is read.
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
    const Result<FileBytes> bytes = readRegularFile(path);
    if (!bytes)
        return bytes.failure();
    Parse parse;
    parse.path = path;
    parse.config.path = path;
    parse.text = { bytes->data(), bytes->size() };
    if (parse.text.starts_with("\xEF\xBB\xBF"))
        parse.text.remove_prefix(3);
    // "#" starts a comment, also after a value; a value is one line.
    static char commentPrefixes[] = "#;";
    // Only # starts a comment after a value, so a semicolon there stays part of the value.
    static char inlinePrefixes[] = "#";
    // These settings are global variables of inih and apply to the whole process. The prefix
    // arrays are static because inih keeps the pointers after this function returns.
    ini_start_comment_prefixes = commentPrefixes;
    ini_inline_comment_prefixes = inlinePrefixes;
    ini_allow_inline_comments = true;
    // An indented line is therefore read as a key of its own and not as more of the value before
    // it.
    ini_allow_multiline = false;
    ini_allow_no_value = false;
    ini_stop_on_first_error = true;
    ini_use_stack = false;
    ini_allow_realloc = false;
    // inih passes this number to nextLine as size, so the length check there follows it.
    ini_max_line = longestLine;
    const int bad = ini_parse_stream(nextLine, &parse, onKey, &parse);
    // Looked at before bad: a stop in nextLine seems to inih like the end of the file, and an
    // error from onKey has a more exact reason here than inih's line number.
    if (parse.failure)
        return *parse.failure;
    if (bad != 0)
        return parse.problem(
            static_cast<std::size_t>(bad), "not a [group], a key = value line or a # comment");
    // keyLines[i] belongs to groups[i], as startGroup adds to both at once.
    for (std::size_t i = 0; i < parse.config.groups.size(); ++i)
        if (const Status checked = checkGroup(parse, parse.config.groups[i], parse.keyLines[i]);
            !checked)
            return checked.failure();
    return parse.config;
}
