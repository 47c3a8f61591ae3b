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
