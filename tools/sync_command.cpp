#include "commands.h"

#include "importable.h"
#include "kernel_listings.h"
#include "set_sync.h"
#include "sync_config.h"
#include "terminal_text.h"
#include "usage.h"

#include <CLI/CLI.hpp>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace {

// iptxt sync: brings the kernel's country sets to what the table says.
struct SyncChoice
{
    std::string config = "/etc/plexora/sync.conf";
    bool dryRun = false;
    bool forceChange = false;
};

std::string elements(std::size_t count)
{
    return groupedDigits(count) + (count == 1 ? " element" : " elements");
}

std::string percent(double share)
{
    char text[32];
    // A share of 0.1234 becomes "12.3 %".
    std::snprintf(text, sizeof text, "%.3g %%", share * 100);
    return text;
}

// "iptxt sync: PLACE: REASON", or without the place when the failure names none.
void reportProblem(const Failure &failure, std::string_view after = {})
{
    std::cerr << failureMessage("iptxt sync", failure) << after << '\n';
}

// Each country that no row of the table has is named at its line, with the groups whose sets
// are left as they are.
void reportUnmatched(const SyncConfig &config, const SyncPlan &plan, const RangeTable &table)
{
    for (const UnmatchedCountry &unmatched : plan.unmatched) {
        const std::string &name = unmatched.country->name;
        const std::string hint = countryHint(table, name);
        std::cerr << terminalText(config.path) << ":" << unmatched.country->line
                  << ": no row of the table has the country or label " << ::quoted(name, 80)
                  << (hint.empty() ? "" : "; " + hint) << "; the sets of [" << unmatched.group->name
                  << "] are left as they are\n";
    }
}

std::string mismatchText(const PlannedSet &set)
{
    if (set.group->backend == SyncBackend::Ipset)
        return set.mismatch + "; sync fills sets of type hash:net family "
            + (set.family == Family::Ipv4 ? "inet" : "inet6")
            + " with no other options: destroy it and create it as \""
            + ipsetSetCreation(set.name, set.family) + "\"";
    return set.mismatch + "; sync fills sets of type "
        + (set.family == Family::Ipv4 ? "ipv4_addr" : "ipv6_addr")
        + " with flags interval only: declare it as \"" + nftSetDeclaration(set.name, set.family)
        + "\"";
}

std::string changeText(const PlannedSet &set)
{
    const SetChange &change = set.change;
    std::string text = elements(change.elementsBefore) + " before, "
        + groupedDigits(change.elementsAfter) + " after";
    if (!set.exists)
        return text + " (a new set)";
    // Of a set that held nothing, no share can be told, and "0 %" would read as no change.
    if (change.addressesBefore == 0)
        return "filled (" + elements(change.elementsAfter) + ")";
    return text + " (" + percent(change.share()) + " of its addresses changed)";
}

std::string refusalText(const PlannedSet &set)
{
    if (!set.mismatch.empty())
        return mismatchText(set) + "; left as it is";
    const std::string reason = set.change.addressesAfter == 0
        ? "the table leaves it empty, and it holds " + elements(set.change.elementsBefore)
        : percent(set.change.share()) + " of its addresses would change, over max-change "
            + percent(set.group->maxChange.value_or(1));
    return reason + "; left as it is (--force-change loads it)";
}

void report(const std::vector<PlannedSet> &sets)
{
    for (const PlannedSet &set : sets) {
        std::cout << setPlace(set) << ": ";
        if (set.refused)
            std::cout << "would be refused: " << refusalText(set) << '\n';
        else if (!needsLoad(set))
            std::cout << "in sync, " << elements(set.change.elementsAfter) << '\n';
        else
            std::cout << "would change: " << changeText(set) << '\n';
    }
}

// Each country of the configuration that no row has as written but that is an alias of a code
// labelling rows becomes the code, with a note at its line, as is one that matched rows but may
// be meant as another country.
void matchConfigCountries(SyncConfig &config, const RangeTable &table)
{
    for (SyncGroup &group : config.groups) {
        std::vector<std::string> names;
        for (const SyncCountry &country : group.countries)
            names.push_back(country.name);
        const TypedCountries typed = matchTypedCountries(table, names);
        for (std::size_t i = 0; i < group.countries.size(); ++i) {
            if (!typed.notes[i].empty())
                std::cerr << terminalText(config.path) << ":" << group.countries[i].line
                          << ": note: " << typed.notes[i] << '\n';
            group.countries[i].name = typed.queries[i];
        }
    }
}

// Whether this process may change the kernel's sets, and read them: nft and ipset need
// CAP_NET_ADMIN, which a root may lack (capsh --drop) and a user may hold in a namespace of their
// own. The kernel is asked itself; libcap would be loaded into every run of iptxt for this one
// question.
bool mayAdministerNetwork()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true; // let nft and ipset say what they lack
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

int runSync(const TableSource &source, const SyncChoice &choice)
{
    // Before the configuration, which a user may not be allowed to read either: the one thing
    // to tell them is that sync is root's.
    if (!mayAdministerNetwork()) {
        std::cerr << (choice.dryRun
                ? "iptxt sync needs root (CAP_NET_ADMIN) to read the kernel's sets, also for "
                  "--dry-run"
                : "iptxt sync needs root (CAP_NET_ADMIN) to change the kernel's sets")
                  << (::geteuid() == 0 ? "; this root process lacks it"
                                       : "; run it as root (sudo iptxt sync)")
                  << '\n';
        return 1;
    }
    Result<SyncConfig> config = readSyncConfig(choice.config);
    if (!config.ok()) {
        std::cerr << failureMessage("iptxt", config.failure()) << '\n';
        return 2;
    }
    // The lock comes before the table: a sync that reads an older table slowly must not load it
    // over the newer one that a sync started after it has loaded.
    const std::string directory = syncRuntimeDirectory();
    if (!choice.dryRun)
        if (const Status locked = lockSyncs(directory); !locked) {
            reportProblem(locked.failure());
            return 1;
        }
    const Result<Table> table = openTableSource(source);
    if (!table) {
        report(table.failure());
        return 1;
    }
    const RangeTable rows = table->allRows();
    if (Status importable = refuseImportable(*table, rows.rowCount()); !importable) {
        report(importable.failure());
        return 1;
    }
    matchConfigCountries(*config, rows);
    SyncPlan plan = planSync(*config, rows);
    reportUnmatched(*config, plan, rows);
    std::vector<PlannedSet> &sets = plan.sets;
    const Result<NftablesMark> start = nftablesMark();
    if (const Status compared
        = compareWithKernel(sets, choice.forceChange, readSyncState(directory), start);
        !compared) {
        reportProblem(compared.failure());
        return 1;
    }
    const bool refused = !plan.unmatched.empty()
        || std::any_of(sets.begin(), sets.end(), [](const PlannedSet &set) { return set.refused; });
    if (choice.dryRun) {
        report(sets);
        return refused ? 1 : 0;
    }
    for (const PlannedSet &set : sets)
        if (set.refused)
            std::cerr << "iptxt sync: " << setPlace(set) << ": refused: " << refusalText(set)
                      << '\n';
    const Status nftLoaded = loadNftSets(sets, directory, start);
    if (!nftLoaded)
        reportProblem(nftLoaded.failure(), "; no nftables set was changed");
    else
        for (const PlannedSet &set : sets)
            if (set.group->backend == SyncBackend::Nftables && needsLoad(set))
                std::cerr << "iptxt sync: " << setPlace(set) << ": " << changeText(set) << '\n';
    const bool ipsetLoaded = loadIpsets(sets, [](const PlannedSet &set, const Status &loaded) {
        if (loaded)
            std::cerr << "iptxt sync: " << setPlace(set) << ": " << changeText(set) << '\n';
        else
            reportProblem(loaded.failure(), "; left as it is");
    });
    return refused || !nftLoaded || !ipsetLoaded ? 1 : 0;
}

// The command line.

constexpr std::string_view syncFooter = R"(
Brings the kernel's sets to what the table says, as CONFIG's groups describe them (see
iptxt(1) and /etc/plexora/sync.conf). Each [GROUP] keeps the sets GROUP_v4 and GROUP_v6: with
nftables an interval set in the group's table, replaced in one nft -f transaction; with ipset a
hash:net set, filled under another name and swapped in. A set holds the addresses whose one
answer, as lookup --one gives it, is a row of the group's countries (rows = all: every address
of those rows). Loopback and the except lines are never in a set. A set whose addresses would change by more than max-change, (added + removed) /
before, is left as it is unless --force-change is given; one that would become empty always
counts as such a change, max-change = 100% refuses nothing else, and none turns the guard off
for the group. Only the sets that CONFIG names are touched, and no rule ever is. Every change
is logged on stderr, one line per set. Two syncs never run at once: each waits for a lock under
/run/plexora.
Exit status: 0 every set is in sync, 1 a set was refused or nft or ipset failed, 2 bad usage or
a bad configuration (then nothing is touched).

Examples:
  iptxt sync --dry-run
  iptxt sync --config /etc/plexora/sync.conf
  systemctl enable --now plexora-sync.service plexora-sync.path)";

Run addSyncOptions(CLI::App &app, TableSource &table)
{
    auto choice = std::make_shared<SyncChoice>();
    addTableOption(app, table);
    app.add_option(
           "--config", choice->config, "the configuration (default: /etc/plexora/sync.conf)")
        ->type_name("FILE");
    app.add_flag("--dry-run", choice->dryRun, "print what would change, per set; touch nothing");
    app.add_flag("--force-change", choice->forceChange,
        "load sets even when more than max-change of their addresses change");
    app.footer(std::string(syncFooter));
    return [&table, choice] { return runSync(table, *choice); };
}

} // namespace

int runSyncOf(const std::string &table, const std::string &config)
{
    SyncChoice choice;
    choice.config = config;
    return runSync(TableSource { table }, choice);
}

const Command syncCommand {
    .name = "sync",
    .description = "keep the kernel's nftables sets or ipsets in step with the table",
    .addOptions = addSyncOptions,
};
