#pragma once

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
};

std::string_view formatName(InputFormat format);
std::optional<InputFormat> formatFromName(std::string_view name);
// "tor, tor6, csv, ...", for usage texts and errors.
std::string formatNames();

// What the first comment line says of the free databases whose files carry no notice of their
// own.
inline constexpr std::string_view geolite2Notice = "GeoLite2 data by MaxMind, licence CC BY-SA 4.0";
inline constexpr std::string_view ip2locationNotice = "IP2Location LITE data, licence CC BY-SA 4.0";
inline constexpr std::string_view dbipNotice = "DB-IP Lite data, licence CC BY 4.0";

// ASCII letters in lower case, for the hints that file names and database types give.
std::string lowerAscii(std::string_view text);
