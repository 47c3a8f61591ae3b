#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

enum class InputFormat {
    Auto, // told from each file: magic bytes, header or first data line
    Tor, // Tor's geoip: LOW,HIGH,CC with integer IPv4 addresses
    Tor6, // Tor's geoip6: FIRST,LAST,CC with IPv6 text
    Csv, // first,last,CC[,name]; dotted, integer or IPv6 addresses
    Geolite2, // GeoLite2-Country blocks CSV, joined with its locations file
    Ip2location, // IP2Location LITE DB1: "from","to","CC","name" with decimal addresses
    Dbip, // DB-IP Lite country CSV: start,end,CC with text or decimal addresses
    Mmdb, // MaxMind DB file
    Libloc, // IPFire's location database
    Cidr, // one CIDR block a line, every one of the country given with --country
    Rir, // a registry's delegated statistics: registry|cc|type|start|value|date|status|...
    Table, // this program's own table: FIRST - LAST #LABEL - Country name
};

std::string_view formatName(InputFormat format);
// Every format by its name, "auto" among them: the choices of --format.
std::map<std::string, InputFormat> formatsByName();
// "tor, tor6, csv, ...", for usage texts and errors.
std::string formatNames();

// The free databases whose files carry no notice of their own, each with the attribution its
// licence asks for and the licence its current licence file names. The table's first line gives
// them as "ATTRIBUTION, licence LICENCE".
enum class Source {
    Geolite2,
    Ip2location,
    Dbip,
    Nro, // ip-location-db's geo-whois-asn lists, from the NRO's statistics
};

struct SourceNotice
{
    Source source;
    std::string_view attribution;
    std::string_view licence;
};

inline constexpr SourceNotice sourceNotices[] = {
    { Source::Geolite2,
        "This product includes GeoLite2 Data created by MaxMind, available from "
        "https://www.maxmind.com/",
        "GeoLite2 End User License Agreement" },
    { Source::Ip2location,
        "This site or product includes IP2Location LITE data available from "
        "https://lite.ip2location.com",
        "Creative Commons Attribution-ShareAlike 4.0 International" },
    { Source::Dbip, "IP Geolocation by DB-IP (https://db-ip.com)",
        "Creative Commons Attribution 4.0 International" },
    { Source::Nro, "Data of the Number Resource Organization (NRO), nro.net",
        "Creative Commons Attribution 4.0 International" },
};

// The notice of a file that names its vendor and licence itself (Tor's geoip, a location
// database): "VENDOR data, licence LICENCE", or nothing when it names neither.
std::string vendorNotice(std::string_view vendor, std::string_view licence);
// "ATTRIBUTION, licence LICENCE" for the source.
std::string noticeOf(Source source);
// The source a file's name or a database's type names ("dbip", "geo-whois-asn", "GeoLite2"), if
// any: its notice then goes on the first line.
std::optional<Source> sourceNamedIn(std::string_view name);

// ASCII letters in lower case, for the hints that file names and database types give.
std::string lowerAscii(std::string_view text);
