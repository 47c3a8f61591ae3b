#pragma once

#include "failure.h"
#include <cstddef>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What /etc/plexora/update.conf says: the table an update owns, and the sources it is made of,
// in import order.

enum class SourceKind {
    Url, // any file that import reads, with an optional checksum
    Ipfire, // IPFire's location database, signed
    Rir, // a registry's delegated statistics, with its .md5
    Geolite2, // MaxMind's GeoLite2 Country, with an account
};

struct UpdateSource
{
    std::string name;
    std::size_t line = 0; // of its [source NAME]
    SourceKind kind = SourceKind::Url;
    std::vector<std::string> urls; // mirrors; for IPFire tried in random order
    std::string key; // the public key of a signed libloc database
    std::string sha256; // the file's digest, in lower-case hexadecimal
    std::string sha256Url; // where its digest is published
    std::string md5Url;
    std::string format; // import --format; empty: told from the bytes
    std::string country; // import --country, for a list of CIDR blocks
    std::uint64_t maxSize = std::uint64_t { 1 } << 30;
    std::string caFile;
    std::string accountId; // GeoLite2's account, from GeoIP.conf or the keys
    std::string licenseKey;
    std::string edition = "GeoLite2-Country";
};

struct UpdateConfig
{
    std::string path;
    std::string table = "/var/lib/plexora/ip.txt";
    // The share of the addresses an update may change: 0.1 for 10 %; none for max-change = none.
    std::optional<double> maxChange = 0.1;
    bool sync = false;
    std::string syncConfig = "/etc/plexora/sync.conf"; // what the sync after an install reads
    std::int64_t staleAfter = 30 * 86400; // seconds
    long connectTimeout = 30; // seconds
    long lowSpeedLimit = 1024; // bytes a second
    long lowSpeedTime = 60; // seconds
    int attempts = 3;
    long retryDelay = 2000; // milliseconds
    std::vector<UpdateSource> sources;
};

// Reads /etc/plexora/update.conf, and geoipupdate's GeoIP.conf for a GeoLite2 source without
// its own account.
Result<UpdateConfig> readUpdateConfig(const std::string &path);
