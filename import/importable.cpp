#include "importable.h"

#include "binary_formats.h"
#include "compressed.h"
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

// Compressed and archived files, which import reads as what they hold.
std::string packedKind(std::string_view head)
{
    const std::string_view packing = packingOf(head);
    if (packing.empty())
        return {};
    const bool archive = packing == "zip" || packing == "tar";
    return std::string(archive       ? "a "
                   : packing == "xz" ? "an "
                                     : "a ")
        + std::string(packing) + (archive ? " archive" : " file");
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

std::string kindOf(std::string_view bytes, std::string_view name, InputFormat &format)
{
    if (std::string packed = packedKind(bytes.substr(0, packingSpan)); !packed.empty())
        return packed;
    const std::string_view head = bytes.substr(0, 16);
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
    return std::string(detected->line == 0 ? std::string_view() : textKind(format));
}

} // namespace

std::optional<ImportableFile> importableFile(std::string_view bytes, std::string_view name)
{
    InputFormat format = InputFormat::Auto;
    const std::string kind = kindOf(bytes, name, format);
    if (kind.empty())
        return std::nullopt;
    const std::string word = shellWord(name);
    std::string command = "iptxt import -o table.txt " + word;
    if (format == InputFormat::Cidr)
        command = "iptxt import --country CC -o table.txt " + word;
    else if (kind == "a GeoLite2 locations file")
        command
            = "iptxt import -o table.txt --locations " + word + " GeoLite2-Country-Blocks-*.csv";
    return ImportableFile { kind, std::move(command) };
}

Status refuseImportable(const Table &table, std::size_t rows)
{
    if (rows > 0)
        return Done {};
    const std::optional<ImportableFile> importable = importableFile(
        table.mappedText(), table.isStandardInput() ? std::string_view("-") : table.name());
    if (!importable)
        return Done {};
    // The name leads the sentence, with no colon after it.
    return Failure { .reason = table.name() + " holds no ranges; it looks like " + importable->kind
            + ": " + importable->command };
}
