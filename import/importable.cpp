#include "importable.h"

#include "binary_formats.h"
#include "text_formats.h"

#include <algorithm>

namespace {

// The name as a shell takes it: quoted when it holds anything but the plainest characters.
std::string shellWord(std::string_view name)
{
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("._/-+:@%,=").find(c) != std::string_view::npos;
    });
    if (plain)
        return std::string(name);
    std::string word = "'";
    for (const char c : name)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Compressed and archived files import reads as what they hold.
std::string_view packedKind(std::string_view head)
{
    if (head.starts_with("\x1F\x8B"))
        return "a gzip file";
    if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06"))
        return "a zip archive";
    if (head.starts_with("\xFD"
                         "7zXZ"))
        return "an xz file";
    if (head.starts_with("BZh"))
        return "a bzip2 file";
    return {};
}

std::string_view textKind(InputFormat format)
{
    switch (format) {
    case InputFormat::Tor:
        return "Tor's geoip file";
    case InputFormat::Tor6:
        return "Tor's geoip6 file";
    case InputFormat::Csv:
        return "a CSV of ranges";
    case InputFormat::Geolite2:
        return "a GeoLite2 CSV";
    case InputFormat::Ip2location:
        return "an IP2Location CSV";
    case InputFormat::Dbip:
        return "a DB-IP CSV";
    case InputFormat::Cidr:
        return "a list of CIDR blocks";
    case InputFormat::Rir:
        return "a registry's delegated statistics";
    default:
        return {};
    }
}

std::string_view kindOf(std::string_view bytes, std::string_view name, InputFormat &format)
{
    const std::string_view head = bytes.substr(0, 16);
    if (const std::string_view packed = packedKind(head); !packed.empty())
        return packed;
    const std::string_view tail
        = bytes.substr(bytes.size() - std::min(bytes.size(), mmdbMetadataSpan));
    format = detectBinaryFormat(head, tail);
    if (format == InputFormat::Mmdb)
        return "a MaxMind DB";
    if (format == InputFormat::Libloc)
        return "an IPFire location database";
    const Result<DetectedFormat> detected = detectTextFormat(bytes, name);
    if (!detected) {
        format = InputFormat::Geolite2;
        return "a GeoLite2 locations file";
    }
    format = detected->format;
    return detected->line == 0 ? std::string_view() : textKind(format);
}

} // namespace

std::optional<ImportableFile> importableFile(std::string_view bytes, std::string_view name)
{
    InputFormat format = InputFormat::Auto;
    const std::string_view kind = kindOf(bytes, name, format);
    if (kind.empty())
        return std::nullopt;
    const std::string word = shellWord(name);
    std::string command = "iptxt import -o table.txt " + word;
    if (format == InputFormat::Cidr)
        command = "iptxt import --country CC -o table.txt " + word;
    else if (kind == "a GeoLite2 locations file")
        command
            = "iptxt import -o table.txt --locations " + word + " GeoLite2-Country-Blocks-*.csv";
    return ImportableFile { std::string(kind), std::move(command) };
}
