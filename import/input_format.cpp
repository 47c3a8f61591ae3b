#include "input_format.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<InputFormat, std::string_view>, 11> names { {
    { InputFormat::Tor, "tor" },
    { InputFormat::Tor6, "tor6" },
    { InputFormat::Csv, "csv" },
    { InputFormat::Geolite2, "geolite2" },
    { InputFormat::Ip2location, "ip2location" },
    { InputFormat::Dbip, "dbip" },
    { InputFormat::Mmdb, "mmdb" },
    { InputFormat::Libloc, "libloc" },
    { InputFormat::Cidr, "cidr" },
    { InputFormat::Rir, "rir" },
    { InputFormat::Table, "table" },
} };

} // namespace

std::string_view formatName(InputFormat format)
{
    for (const auto &[each, name] : names) {
        if (each == format)
            return name;
    }
    return "auto";
}

std::map<std::string, InputFormat> formatsByName()
{
    // Auto has no entry in names and is put in by hand.
    std::map<std::string, InputFormat> formats { { "auto", InputFormat::Auto } };
    for (const auto &[format, name] : names)
        formats.emplace(name, format);
    return formats;
}

std::string formatNames()
{
    std::string text;
    for (const auto &[format, name] : names)
        text.append(text.empty() ? "" : ", ").append(name);
    return text;
}

std::string lowerAscii(std::string_view text)
{
    // Only A to Z change; the bytes of UTF-8 letters stay as they are, whatever the locale.
    std::string result(text);
    for (char &c : result) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string noticeOf(Source source)
{
    for (const SourceNotice &notice : sourceNotices) {
        if (notice.source == source)
            return std::string(notice.attribution) + ", licence " + std::string(notice.licence);
    }
    return {};
}

std::optional<Source> sourceNamedIn(std::string_view name)
{
    const std::string lower = lowerAscii(name);
    const auto has
        = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    // The words must be in lower case, as the name is lowered first, and the first match wins:
    // "dbip-geolite2.csv" counts as Geolite2.
    if (has("geolite2"))
        return Source::Geolite2;
    if (has("ip2location"))
        return Source::Ip2location;
    if (has("dbip") || has("db-ip"))
        return Source::Dbip;
    if (has("geo-whois-asn"))
        return Source::Nro;
    return std::nullopt;
}

std::string vendorNotice(std::string_view vendor, std::string_view licence)
{
    if (vendor.empty() && licence.empty())
        return {};
    // A missing vendor leaves plain "data": the licence "CC0" alone gives "data, licence CC0".
    return (vendor.empty() ? std::string("data") : std::string(vendor) + " data")
        + (licence.empty() ? std::string() : ", licence " + std::string(licence));
}
