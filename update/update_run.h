#pragma once

#include "failure.h"
#include "update_config.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// One run of an update: every source fetched and verified, one import of them all into a new
// table beside the old, the change guarded, and the new table installed in one rename. A line
// for each source and one for the table go to log; the caller chooses where they are shown.

struct UpdateOptions
{
    std::filesystem::path stateDirectory = "/var/lib/plexora/update";
    std::string userAgent = "iptxt";
    bool dryRun = false; // everything but the install and the state
    bool forceChange = false; // installs a table over max-change
    std::vector<std::string> allowMissing; // sources the run may go on without
};

enum class UpdateEnd {
    Installed,
    Current, // every source as the installed table was made from
    DryRun,
    SourceFailed,
    Refused, // the guard, or a table that holds no address
    Failed, // the import, or the install
};

struct UpdateOutcome
{
    UpdateEnd end = UpdateEnd::Failed;
    std::string newTable; // kept beside the old one after a refusal
};

using UpdateLog = std::function<void(const std::string &line)>;

UpdateOutcome runUpdate(
    const UpdateConfig &config, const UpdateOptions &options, const UpdateLog &log);

// One line a source for --status, and one for the table, at now.
std::vector<std::string> updateStatus(
    const UpdateConfig &config, const std::filesystem::path &stateDirectory, std::int64_t now);

// Builds the lookups' index cache for the table just installed, where lookups find it: for a
// table under /var/lib/plexora, run as root, the system-wide one that every user reads; else
// the cache of the user who runs the update.
Status buildInstalledIndex(const std::string &table);
