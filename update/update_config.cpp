#include "update_config.h"

#include "config_file.h"
#include "input_format.h"
#include "share.h"
#include "terminal_text.h"
#include "trimmed.h"
#include "whole_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

constexpr std::string_view tableKeys
    = "path, max-change, sync, sync-config, stale-after, connect-timeout, "
      "low-speed-limit, low-speed-time, retries and retry-delay";
constexpr std::string_view sourceKeys = "kind, url, key, format, country, sha256, sha256-url, "
                                        "md5-url, max-size, ca-file, account-id, license-key, "
                                        "geoip-conf and edition";

constexpr std::string_view maxmindUrl
    = "https://download.maxmind.com/geoip/databases/EDITION/download?suffix=tar.gz";

struct Parse final : ConfigParse
{
    UpdateConfig config;
    bool inTable = false; // the [table] section is the current one
    bool sawTable = false;
    std::map<std::string, std::size_t> sectionLines;
    std::map<std::string, std::size_t> keyLines; // the current section's single keys

    std::vector<std::string> geoipConfs; // by source
    std::vector<std::map<std::string, std::size_t>> sourceKeyLines;

    void startSection(std::string_view line) override;
    void key(const std::string &name, std::string_view value) override;
};

bool isNameByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_' || c == '.';
}

void startSection(Parse &parse, std::string_view line)
{
    const std::size_t close = line.find(']');
    // inih would drop what follows the ], which may be a key the admin meant to set.
    const std::string_view rest = trimmed(line.substr(close + 1), isSpaceTabOrCr);
    if (!rest.empty() && !rest.starts_with('#'))
        return parse.fail("the section line goes on after its ] with " + ::quoted(rest, 80)
            + "; a key goes on a line of its own, a comment starts with #");
    const std::string_view inside = trimmed(line.substr(1, close - 1), isSpaceTabOrCr);
    if (!parse.sourceKeyLines.empty())
        parse.sourceKeyLines.back() = parse.keyLines;
    parse.keyLines.clear();
    if (inside == "table") {
        if (parse.sawTable)
            return parse.fail("[table] is given twice (first on line "
                + std::to_string(parse.sectionLines["table"]) + ")");
        parse.sawTable = parse.inTable = true;
        parse.sectionLines["table"] = parse.line;
        return;
    }
    if (!inside.starts_with("source ") && !inside.starts_with("source\t"))
        return parse.fail("a section is [table] or [source NAME], not " + ::quoted(inside, 80));
    const std::string name(trimmed(inside.substr(7), isSpaceTabOrCr));
    if (name.empty() || name.size() > 64
        || std::find_if_not(name.begin(), name.end(), isNameByte) != name.end())
        return parse.fail(
            "the source name " + ::quoted(name, 80) + " is not 1 to 64 letters, digits, -, _ or .");
    if (const auto seen = parse.sectionLines.find("source " + name);
        seen != parse.sectionLines.end())
        return parse.fail("the source " + ::quoted(name) + " is given twice (first on line "
            + std::to_string(seen->second) + ")");
    parse.sectionLines["source " + name] = parse.line;
    parse.inTable = false;
    parse.config.sources.push_back({});
    parse.config.sources.back().name = name;
    parse.config.sources.back().line = parse.line;
    parse.geoipConfs.emplace_back();
    parse.sourceKeyLines.emplace_back();
}

bool setOnce(Parse &parse, const std::string &key)
{
    if (const auto seen = parse.keyLines.find(key); seen != parse.keyLines.end()) {
        parse.fail(key + " is given twice in the section (first on line "
            + std::to_string(seen->second) + ")");
        return false;
    }
    parse.keyLines[key] = parse.line;
    return true;
}

// A whole number, at most limit, with an optional unit from units (each with its factor).
std::optional<std::uint64_t> amountOf(std::string_view value,
    const std::vector<std::pair<std::string_view, std::uint64_t>> &units, std::uint64_t limit)
{
    const std::size_t digits = std::min(value.size(), value.find_first_not_of("0123456789"));
    if (digits == 0 || digits > 15)
        return std::nullopt;
    const std::uint64_t number
        = std::strtoull(std::string(value.substr(0, digits)).c_str(), nullptr, 10);
    const std::string_view unit = trimmed(value.substr(digits), isSpaceTabOrCr);
    for (const auto &[name, factor] : units)
        if (unit == name) {
            if (number > limit / factor)
                return std::nullopt;
            return number * factor;
        }
    return std::nullopt;
}

const std::vector<std::pair<std::string_view, std::uint64_t>> sizeUnits { { "", 1 }, { "B", 1 },
    { "KiB", 1024 }, { "MiB", 1024 * 1024 }, { "GiB", 1024 * 1024 * 1024 } };
const std::vector<std::pair<std::string_view, std::uint64_t>> secondUnits { { "", 1 }, { "s", 1 },
    { "min", 60 }, { "h", 3600 }, { "hours", 3600 }, { "day", 86400 }, { "days", 86400 } };
const std::vector<std::pair<std::string_view, std::uint64_t>> millisecondUnits { { "ms", 1 },
    { "", 1000 }, { "s", 1000 } };

bool isHexDigest(std::string_view value, std::size_t length)
{
    return value.size() == length
        && value.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool isWebUrl(std::string_view value)
{
    return (value.starts_with("https://") || value.starts_with("http://"))
        && value.find_first_of(" \t") == std::string_view::npos;
}

void setTableKey(Parse &parse, const std::string &name, std::string_view value)
{
    UpdateConfig &config = parse.config;
    const auto number = [&](const auto &units, std::uint64_t limit,
                            std::string_view form) -> std::optional<std::uint64_t> {
        const std::optional<std::uint64_t> amount = amountOf(value, units, limit);
        if (!amount)
            parse.fail(name + " is " + std::string(form) + ", not " + ::quoted(value, 80));
        return amount;
    };
    if (!setOnce(parse, name))
        return;
    if (name == "path") {
        if (!value.starts_with('/'))
            return parse.fail("path is the table's absolute path, not " + ::quoted(value, 80));
        config.table = value;
    } else if (name == "max-change") {
        // As in sync.conf: the percent sign is required, and none lifts the guard.
        if (value == "none") {
            config.maxChange.reset();
            return;
        }
        const Result<double> percent = percentOf(value);
        if (!value.ends_with('%') || !percent)
            return parse.fail(
                "max-change is " + std::string(shareForm) + ", or none, not " + ::quoted(value));
        config.maxChange = *percent / 100;
    } else if (name == "sync") {
        if (value != "yes" && value != "no")
            return parse.fail("sync is yes or no, not " + ::quoted(value, 80));
        config.sync = value == "yes";
    } else if (name == "sync-config") {
        if (!value.starts_with('/'))
            return parse.fail("sync-config is an absolute path, not " + ::quoted(value, 80));
        config.syncConfig = value;
    } else if (name == "stale-after") {
        if (const auto seconds
            = number(secondUnits, 100ULL * 365 * 86400, "a time such as 30 days"))
            config.staleAfter = static_cast<std::int64_t>(*seconds);
    } else if (name == "connect-timeout" || name == "low-speed-time") {
        if (const auto seconds
            = number(secondUnits, 86400, "a time of at most a day, such as 30 s"))
            (name == "connect-timeout" ? config.connectTimeout : config.lowSpeedTime)
                = static_cast<long>(std::max<std::uint64_t>(*seconds, 1));
    } else if (name == "low-speed-limit") {
        if (const auto bytes = number(sizeUnits, 1ULL << 30, "bytes a second, such as 1 KiB"))
            config.lowSpeedLimit = static_cast<long>(*bytes);
    } else if (name == "retries") {
        if (const auto count
            = number(std::vector<std::pair<std::string_view, std::uint64_t>> { { "", 1 } }, 10,
                "a number of retries from 0 to 10"))
            config.attempts = static_cast<int>(*count) + 1;
    } else if (name == "retry-delay") {
        if (const auto ms = number(millisecondUnits, 3600 * 1000, "a time such as 2 s or 500 ms"))
            config.retryDelay = static_cast<long>(*ms);
    } else
        parse.fail("unknown key " + ::quoted(name, 80) + " in [table]; its keys are "
            + std::string(tableKeys));
}

void setSourceKey(Parse &parse, const std::string &name, std::string_view value)
{
    UpdateSource &source = parse.config.sources.back();
    if (name == "url") {
        if (!isWebUrl(value))
            return parse.fail("url is an http:// or https:// URL, not " + ::quoted(value, 80));
        source.urls.emplace_back(value);
        return;
    }
    if (!setOnce(parse, name))
        return;
    if (name == "kind") {
        static const std::map<std::string_view, SourceKind> kinds { { "url", SourceKind::Url },
            { "ipfire", SourceKind::Ipfire }, { "rir", SourceKind::Rir },
            { "geolite2", SourceKind::Geolite2 } };
        const auto kind = kinds.find(value);
        if (kind == kinds.end())
            return parse.fail("kind is ipfire, rir, geolite2 or url, not " + ::quoted(value, 80));
        source.kind = kind->second;
    } else if (name == "key" || name == "ca-file" || name == "geoip-conf") {
        if (!value.starts_with('/'))
            return parse.fail(name + " is an absolute path, not " + ::quoted(value, 80));
        (name == "key"              ? source.key
                : name == "ca-file" ? source.caFile
                                    : parse.geoipConfs.back())
            = value;
    } else if (name == "sha256") {
        if (!isHexDigest(value, 64))
            return parse.fail("sha256 is 64 hexadecimal digits, not " + ::quoted(value, 80));
        source.sha256 = value;
        for (char &c : source.sha256)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (name == "sha256-url" || name == "md5-url") {
        if (!isWebUrl(value))
            return parse.fail(name + " is an http:// or https:// URL, not " + ::quoted(value, 80));
        (name == "md5-url" ? source.md5Url : source.sha256Url) = value;
    } else if (name == "format") {
        if (!formatsByName().contains(std::string(value)))
            return parse.fail(
                "format is one of import's --format names, not " + ::quoted(value, 80));
        source.format = value;
    } else if (name == "country")
        source.country = value;
    else if (name == "max-size") {
        const std::optional<std::uint64_t> size = amountOf(value, sizeUnits, 64ULL << 30);
        if (!size || *size == 0)
            return parse.fail(
                "max-size is a size such as 1 GiB or 200 MiB, not " + ::quoted(value, 80));
        source.maxSize = *size;
    } else if (name == "account-id")
        source.accountId = value;
    else if (name == "license-key")
        source.licenseKey = value;
    else if (name == "edition") {
        if (std::find_if_not(value.begin(), value.end(), isNameByte) != value.end())
            return parse.fail(
                "edition is a name such as GeoLite2-Country, not " + ::quoted(value, 80));
        source.edition = value;
    } else
        parse.fail("unknown key " + ::quoted(name, 80) + " in a source; its keys are "
            + std::string(sourceKeys));
}

void onKey(Parse &parse, const std::string &name, std::string_view value)
{
    if (!parse.inTable && parse.config.sources.empty())
        parse.fail("a key before the first [table] or [source NAME]");
    else if (value.empty())
        parse.fail(name + " has no value");
    else if (parse.inTable)
        setTableKey(parse, name, value);
    else
        setSourceKey(parse, name, value);
}

void Parse::startSection(std::string_view line)
{
    ::startSection(*this, line);
}

void Parse::key(const std::string &name, std::string_view value)
{
    onKey(*this, name, value);
}

// geoipupdate's GeoIP.conf: "AccountID 123" and "LicenseKey KEY", # comments.
Status readGeoipConf(const std::string &path, UpdateSource &source)
{
    const Result<FileBytes> bytes = readRegularFile(path);
    if (!bytes)
        return bytes.failure();
    std::string_view text(bytes->data(), bytes->size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = trimmed(text.substr(at, end - at), isSpaceTabOrCr);
        at = end + 1;
        if (line.empty() || line.starts_with('#'))
            continue;
        const std::size_t space = line.find_first_of(" \t");
        if (space == std::string_view::npos)
            continue;
        const std::string_view word = line.substr(0, space);
        const std::string value(trimmed(line.substr(space), isSpaceTabOrCr));
        if (word == "AccountID" && source.accountId.empty())
            source.accountId = value;
        else if (word == "LicenseKey" && source.licenseKey.empty())
            source.licenseKey = value;
    }
    return Done {};
}

std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Status checkSource(Parse &parse, std::size_t index)
{
    UpdateSource &source = parse.config.sources[index];
    const std::map<std::string, std::size_t> &keys = parse.sourceKeyLines[index];
    const std::string named = "the source " + ::quoted(source.name);
    if (source.kind == SourceKind::Geolite2) {
        const std::string conf
            = parse.geoipConfs[index].empty() ? "/etc/GeoIP.conf" : parse.geoipConfs[index];
        if (source.accountId.empty() || source.licenseKey.empty()) {
            const Status read = readGeoipConf(conf, source);
            if (!read && (keys.contains("geoip-conf") || read.failure().systemError != ENOENT))
                return parse.problem(
                    keys.contains("geoip-conf") ? keys.at("geoip-conf") : source.line,
                    "cannot read " + ::quoted(conf) + ": " + read.failure().reason);
        }
        if (source.accountId.empty() || source.licenseKey.empty())
            return parse.problem(source.line,
                named
                    + " (GeoLite2) has no account: account-id = and license-key =, or AccountID "
                      "and LicenseKey in "
                    + conf);
        if (source.urls.empty())
            source.urls.push_back(replaced(std::string(maxmindUrl), "EDITION", source.edition));
        if (source.sha256.empty() && source.sha256Url.empty())
            source.sha256Url = source.urls.front() + ".sha256";
    }
    if (source.urls.empty())
        return parse.problem(source.line, named + " has no url =");
    if (source.kind == SourceKind::Ipfire && source.key.empty())
        source.key = "/var/lib/location/signing-key.pem";
    if (source.kind == SourceKind::Rir) {
        if (source.md5Url.empty() && source.sha256.empty() && source.sha256Url.empty())
            source.md5Url = source.urls.front() + ".md5";
    }
    const int checksums
        = !source.sha256.empty() + !source.sha256Url.empty() + !source.md5Url.empty();
    if (checksums > 1)
        return parse.problem(
            source.line, named + " gives more than one of sha256, sha256-url and md5-url");
    if (!source.key.empty() && ::access(source.key.c_str(), R_OK) != 0)
        return parse.problem(keys.contains("key") ? keys.at("key") : source.line,
            "cannot read the key " + ::quoted(source.key) + ": " + std::strerror(errno));
    if (!source.caFile.empty() && ::access(source.caFile.c_str(), R_OK) != 0)
        return parse.problem(keys.at("ca-file"),
            "cannot read the ca-file " + ::quoted(source.caFile) + ": " + std::strerror(errno));
    return Done {};
}

} // namespace

Result<UpdateConfig> readUpdateConfig(const std::string &path)
{
    Parse parse;
    parse.config.path = path;
    if (const Status read = readConfigFile(
            path, parse, "a [table], a [source NAME], a key = value line or a # comment");
        !read)
        return read.failure();
    if (!parse.sourceKeyLines.empty())
        parse.sourceKeyLines.back() = parse.keyLines;
    if (parse.config.sources.empty())
        return Failure { .reason = "names no [source NAME]; nothing to update from",
            .place = { .name = path } };
    // One import reads every source: its --format and --country are one for all.
    for (const UpdateSource &source : parse.config.sources)
        for (const UpdateSource &other : parse.config.sources)
            if (!source.country.empty() && !other.country.empty()
                && source.country != other.country)
                return parse.problem(
                    other.line, "country = differs between sources; one import reads them all");
    for (std::size_t i = 0; i < parse.config.sources.size(); ++i)
        if (const Status checked = checkSource(parse, i); !checked)
            return checked.failure();
    return parse.config;
}
