#pragma once

#include "failure.h"
#include "range_table.h"
#include "set_contents.h"
#include "sync_config.h"
#include "sync_state.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a sync does to the kernel's sets: it plans each group's sets from the table, reads what
// the kernel holds in them, and loads those that change. It never prints: the command line says
// what happened, from what these functions give back.

// One kernel set that a group keeps, and what becomes of it.
struct PlannedSet
{
    const SyncGroup *group = nullptr;
    Family family = Family::Ipv4;
    std::string name;
    std::vector<Block> blocks;
    bool exists = false;
    bool known = false; // in step as the last sync left it, by the state file
    SetChange change;
    bool refused = false;
    // What keeps sync from filling the set as the admin declared it (nftSetMismatch,
    // ipsetSetMismatch); the set is left as it is.
    std::string mismatch;
};

// The set as messages name it: "nftables inet filter blocked_v4", "ipset blocked_v4".
std::string setPlace(const PlannedSet &set);

// A country of a group that matches no row of the table, as when a release renames a country.
struct UnmatchedCountry
{
    const SyncGroup *group = nullptr;
    const SyncCountry *country = nullptr;
};

struct SyncPlan
{
    std::vector<PlannedSet> sets;
    // In the configuration's order. A group with one of them has no sets above, so that its
    // sets stay as they are while every other group is synced.
    std::vector<UnmatchedCountry> unmatched;
};

// The sets of every group with the blocks they are to hold. The plan points into config.
SyncPlan planSync(const SyncConfig &config, const RangeTable &table);

// Reads what the kernel holds in each set, unless the state shows that an nftables set still
// holds what the last sync left in it, and refuses the sets that sync cannot fill or whose change
// goes past the group's max-change (unless forceChange). mark: the namespace's nftables mark
// before the sets are read; a state or a mark that could not be had makes every set read back.
Status compareWithKernel(std::vector<PlannedSet> &sets, bool forceChange,
    const Result<SyncState> &state, const Result<NftablesMark> &mark);

// Whether the set is to be loaded: it is not refused, and is missing or changes.
bool needsLoad(const PlannedSet &set);

// Loads every nftables set that needs it in one nft transaction, and leaves in directory the
// state for the next sync. start: the mark that compareWithKernel was given. A failure's reason
// says why nft refused the load, and then no nftables set was changed.
Status loadNftSets(const std::vector<PlannedSet> &sets, const std::string &directory,
    const Result<NftablesMark> &start);

// Loads each ipset that needs it with an ipset restore of its own, in order, and tells loaded of
// each as soon as it is swapped in, or why it was not (a failure's reason), so that a set that
// fails leaves those before it changed and those after it still to load. False when one failed.
bool loadIpsets(const std::vector<PlannedSet> &sets,
    const std::function<void(const PlannedSet &, const Status &)> &loaded);

// Where syncs keep their lock and state: systemd's RUNTIME_DIRECTORY, or /run/plexora.
std::string syncRuntimeDirectory();

// Holds the lock that keeps two syncs apart until the process ends. A failure's reason names
// the directory or the lock file and what the system said.
Status lockSyncs(const std::string &directory);
