#pragma once

#include "cidr.h"
#include "failure.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

enum class SyncBackend { Nftables, Ipset };

// A country line of the configuration, kept with its line for the message when no row has it.
struct SyncCountry
{
    std::string name;
    std::size_t line = 0;
};

// One [group] of /etc/plexora/sync.conf: the sets GROUP_v4 and GROUP_v6 and what they hold.
struct SyncGroup
{
    std::string name;
    std::size_t line = 0; // of its [name]
    SyncBackend backend = SyncBackend::Nftables;
    std::string tableFamily = "inet"; // nftables only
    std::string table = "filter";
    bool ipv4 = true;
    bool ipv6 = true;
    std::vector<SyncCountry> countries;
    std::vector<Interval> exceptions;
    // The share of a set's addresses an update may change, (added + removed) / before: 0.1 for
    // 10 %; none for max-change = none, which lifts the guard from the group.
    std::optional<double> maxChange = 0.1;
    // rows = all: the sets hold every address of the countries' rows, rather than those whose
    // one answer is one of their rows.
    bool allRows = false;
};

struct SyncConfig
{
    std::string path;
    std::vector<SyncGroup> groups;
};

// Reads the configuration and every except file it names.
Result<SyncConfig> readSyncConfig(const std::string &path);
