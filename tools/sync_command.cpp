#include "commands.h"

#include "export.h"
#include "firewall_sets.h"
#include "process_runner.h"
#include "sync_config.h"
#include "sync_state.h"
#include "terminal_text.h"
#include "usage.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

namespace {

// iptxt sync: brings the kernel's country sets to what the table says.
struct SyncChoice
{
    std::string config = "/etc/plexora/sync.conf";
    bool dryRun = false;
    bool forceChange = false;
};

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
    // Why sync cannot fill the set as the admin declared it, with the fix; the set is left as it
    // is.
    std::string mismatch;
};

std::string nftPlaceOf(const PlannedSet &set)
{
    return set.group->tableFamily + " " + set.group->table + " " + set.name;
}

std::string placeOf(const PlannedSet &set)
{
    if (set.group->backend == SyncBackend::Ipset)
        return "ipset " + set.name;
    return "nftables " + set.group->tableFamily + " " + set.group->table + " " + set.name;
}

std::string elements(std::size_t count)
{
    return groupedDigits(count) + (count == 1 ? " element" : " elements");
}

std::string percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %%", share * 100);
    return text;
}

// nft and ipset live in /usr/sbin, which a user's PATH may lack. With asFile, the input goes to
// the tool as the path of a file, its last argument, rather than on its standard input.
ProcessRun runTool(std::vector<std::string> argv, std::string_view input = {}, bool asFile = false)
{
    const auto run
        = [&] { return asFile ? runProcessOnFile(argv, input) : runProcess(argv, input); };
    ProcessRun first = run();
    if (!first.started && argv[0].find('/') == std::string::npos) {
        argv[0] = "/usr/sbin/" + argv[0];
        ProcessRun again = run();
        if (again.started)
            return again;
    }
    return first;
}

std::string toolProblem(const std::string &tool, const ProcessRun &run)
{
    if (!run.started)
        return "cannot run " + tool + ": " + run.started.failure().reason;
    std::string text = run.err.empty() ? run.out : run.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return tool + " failed (exit status " + std::to_string(run.status) + "): " + terminalText(text);
}

// The sets of every group with the blocks they are to hold. A group with a country that matches
// no row, as when a release renames a country, is named and has no sets here, so that its sets
// stay as they are while every other group is synced; failed tells that one was.
std::vector<PlannedSet> plan(const SyncConfig &config, const RangeTable &table, bool &failed)
{
    std::vector<PlannedSet> sets;
    for (const SyncGroup &group : config.groups) {
        std::vector<std::string> countries;
        for (const SyncCountry &country : group.countries)
            countries.push_back(country.name);
        const CountryIntervals matched = countryIntervals(table, countries, ExportFamilies::Both);
        bool unmatched = false;
        for (const SyncCountry &country : group.countries)
            if (std::find(matched.unmatched.begin(), matched.unmatched.end(), country.name)
                != matched.unmatched.end()) {
                const std::string hint = countryHint(table, country.name);
                std::cerr << terminalText(config.path) << ":" << country.line
                          << ": no row of the table has the country or label "
                          << ::quoted(country.name, 80) << (hint.empty() ? "" : "; " + hint)
                          << "; the sets of [" << group.name << "] are left as they are\n";
                unmatched = true;
            }
        if (unmatched) {
            failed = true;
            continue;
        }
        for (const Family family : { Family::Ipv4, Family::Ipv6 }) {
            if (!(family == Family::Ipv4 ? group.ipv4 : group.ipv6))
                continue;
            PlannedSet set;
            set.group = &group;
            set.family = family;
            set.name = group.name + (family == Family::Ipv4 ? "_v4" : "_v6");
            set.blocks = setBlocks(matched.intervals, group.exceptions, family);
            sets.push_back(std::move(set));
        }
    }
    return sets;
}

std::string mismatchText(const PlannedSet &set, const std::string &problem)
{
    if (set.group->backend == SyncBackend::Ipset)
        return problem + "; sync fills sets of type hash:net family "
            + (set.family == Family::Ipv4 ? "inet" : "inet6")
            + " with no other options: destroy it and create it as \""
            + ipsetSetCreation(set.name, set.family) + "\"";
    return problem + "; sync fills sets of type "
        + (set.family == Family::Ipv4 ? "ipv4_addr" : "ipv6_addr")
        + " with flags interval only: declare it as \"" + nftSetDeclaration(set.name, set.family)
        + "\"";
}

// What the kernel holds now in the set: its elements, or nothing with a message when they
// cannot be read. A missing set holds nothing.
std::optional<std::vector<Interval>> readNftSet(PlannedSet &set)
{
    const ProcessRun run = runTool(
        { "nft", "-j", "list", "set", set.group->tableFamily, set.group->table, set.name });
    if (!run.succeeded()) {
        if (run.started.ok() && run.err.find("No such file or directory") != std::string::npos)
            return std::vector<Interval> {};
        std::cerr << "iptxt sync: " << placeOf(set) << ": " << toolProblem("nft", run) << '\n';
        return std::nullopt;
    }
    if (const std::string problem = nftSetMismatch(run.out, set.family); !problem.empty()) {
        set.exists = true;
        set.mismatch = mismatchText(set, problem);
        return std::vector<Interval> {};
    }
    std::optional<std::vector<Interval>> elements = nftSetElements(run.out, set.family);
    if (!elements)
        std::cerr << "iptxt sync: " << placeOf(set)
                  << ": the set's listing by nft -j is not one of addresses of its family\n";
    set.exists = elements.has_value();
    return elements;
}

std::optional<std::vector<Interval>> readIpset(PlannedSet &set, const std::set<std::string> &names)
{
    if (!names.contains(set.name))
        return std::vector<Interval> {};
    const ProcessRun run = runTool({ "ipset", "list", set.name });
    if (!run.succeeded()) {
        std::cerr << "iptxt sync: " << placeOf(set) << ": " << toolProblem("ipset", run) << '\n';
        return std::nullopt;
    }
    if (const std::string problem = ipsetSetMismatch(run.out, set.family); !problem.empty()) {
        set.exists = true;
        set.mismatch = mismatchText(set, problem);
        return std::vector<Interval> {};
    }
    std::optional<std::vector<Interval>> members = ipsetMembers(run.out, set.family);
    if (!members)
        std::cerr << "iptxt sync: " << placeOf(set)
                  << ": the set's listing by ipset is not one of addresses of its family\n";
    set.exists = members.has_value();
    return members;
}

// The names of the ipsets that exist, when a group uses ipset at all.
std::optional<std::set<std::string>> ipsetNames(const std::vector<PlannedSet> &sets)
{
    std::set<std::string> names;
    if (std::none_of(sets.begin(), sets.end(),
            [](const PlannedSet &set) { return set.group->backend == SyncBackend::Ipset; }))
        return names;
    const ProcessRun run = runTool({ "ipset", "list", "-n" });
    if (!run.succeeded()) {
        std::cerr << "iptxt sync: " << toolProblem("ipset", run) << '\n';
        return std::nullopt;
    }
    for (std::size_t at = 0; at < run.out.size();) {
        std::size_t end = run.out.find('\n', at);
        end = end == std::string::npos ? run.out.size() : end;
        names.insert(run.out.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Whether the set holds what the last sync left in it, which is what it is to hold now: the
// state file says so for this namespace's nftables as they stand.
bool knownInStep(const PlannedSet &set, const std::optional<SyncState> &state,
    const std::optional<NftablesMark> &mark)
{
    if (set.group->backend != SyncBackend::Nftables || !state || !mark || state->mark != *mark)
        return false;
    const auto found = state->fingerprints.find(nftPlaceOf(set));
    return found != state->fingerprints.end() && found->second == fingerprintOf(set.blocks);
}

bool compareWithKernel(std::vector<PlannedSet> &sets, bool forceChange,
    const std::optional<SyncState> &state, const std::optional<NftablesMark> &mark)
{
    const std::optional<std::set<std::string>> names = ipsetNames(sets);
    if (!names)
        return false;
    for (PlannedSet &set : sets) {
        if (knownInStep(set, state, mark)) {
            std::vector<Interval> held;
            for (const Block &block : set.blocks)
                held.push_back(blockInterval(block));
            set.exists = set.known = true;
            set.change = compareSets(held, set.blocks);
            continue;
        }
        const std::optional<std::vector<Interval>> now
            = set.group->backend == SyncBackend::Ipset ? readIpset(set, *names) : readNftSet(set);
        if (!now)
            return false;
        set.change = compareSets(*now, set.blocks);
        set.refused = !set.mismatch.empty()
            || (!forceChange && set.group->maxChange && set.change.over(*set.group->maxChange));
    }
    return true;
}

bool needsLoad(const PlannedSet &set)
{
    return !set.refused && (!set.exists || !set.change.same());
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
        return set.mismatch + "; left as it is";
    const std::string reason = set.change.addressesAfter == 0
        ? "the table leaves it empty, and it holds " + elements(set.change.elementsBefore)
        : percent(set.change.share()) + " of its addresses would change, over max-change "
            + percent(set.group->maxChange.value_or(1));
    return reason + "; left as it is (--force-change loads it)";
}

void report(const std::vector<PlannedSet> &sets)
{
    for (const PlannedSet &set : sets) {
        std::cout << placeOf(set) << ": ";
        if (set.refused)
            std::cout << "would be refused: " << refusalText(set) << '\n';
        else if (!needsLoad(set))
            std::cout << "in sync, " << elements(set.change.elementsAfter) << '\n';
        else
            std::cout << "would change: " << changeText(set) << '\n';
    }
}

bool loadNftables(const std::vector<PlannedSet> &sets)
{
    std::string script;
    for (const PlannedSet &set : sets)
        if (set.group->backend == SyncBackend::Nftables && needsLoad(set))
            script += nftablesReplacement(
                { set.group->tableFamily, set.group->table, set.name }, set.family, set.blocks);
    if (script.empty())
        return true;
    // From a pipe, nft commits what it read when the writer dies, so a kill just after a flush
    // set line would leave that set empty: nft reads a file that is whole before it starts.
    const ProcessRun run = runTool({ "nft", "-f" }, script, true);
    if (run.succeeded())
        return true;
    std::cerr << "iptxt sync: " << toolProblem("nft -f", run) << "; no nftables set was changed\n";
    return false;
}

// Each set has its own ipset restore, and is logged once it is swapped in, so that a set that
// fails leaves those before it changed and said so, and those after it are still loaded.
bool loadIpsets(const std::vector<PlannedSet> &sets)
{
    bool loaded = true;
    for (const PlannedSet &set : sets) {
        if (set.group->backend != SyncBackend::Ipset || !needsLoad(set))
            continue;
        const ProcessRun run = runTool({ "ipset", "restore" },
            ipsetReplacement(set.name, set.family, set.blocks, !set.exists));
        if (run.succeeded()) {
            std::cerr << "iptxt sync: " << placeOf(set) << ": " << changeText(set) << '\n';
            continue;
        }
        // The set was not swapped and keeps its old content; its new one goes.
        runTool({ "ipset", "restore" }, "destroy " + ipsetTemporaryName(set.name) + " -exist\n");
        std::cerr << "iptxt sync: " << placeOf(set) << ": " << toolProblem("ipset restore", run)
                  << "; left as it is\n";
        loaded = false;
    }
    return loaded;
}

std::string runtimeDirectory()
{
    const char *runtime = std::getenv("RUNTIME_DIRECTORY");
    const std::string directory = runtime != nullptr && *runtime != '\0' ? runtime : "/run/plexora";
    return directory.substr(0, directory.find(':'));
}

// Holds the lock that keeps two syncs apart until the process ends.
bool lockSyncs(const std::string &directory)
{
    const std::string path = directory + "/sync.lock";
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        std::cerr << "iptxt sync: cannot make " << terminalText(directory) << ": "
                  << std::strerror(errno) << '\n';
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        std::cerr << "iptxt sync: cannot lock " << terminalText(path) << ": "
                  << std::strerror(errno) << '\n';
        return false;
    }
    return true; // the descriptor stays open, and the lock held, until the process ends
}

// The state to leave for the next sync: the nftables sets now in step, when nothing but this
// sync's own transaction, if it made one, changed nftables since it began to read them.
std::optional<SyncState> stateAfter(const std::vector<PlannedSet> &sets,
    const std::optional<NftablesMark> &start, const std::optional<NftablesMark> &beforeLoad,
    bool loaded)
{
    const std::optional<NftablesMark> now = nftablesMark();
    if (!start || !beforeLoad || !now || *beforeLoad != *start
        || now->namespaceCookie != start->namespaceCookie
        || now->generation != start->generation + (loaded ? 1 : 0))
        return std::nullopt;
    SyncState state { *now, {} };
    for (const PlannedSet &set : sets)
        if (set.group->backend == SyncBackend::Nftables && !set.refused)
            state.fingerprints[nftPlaceOf(set)] = fingerprintOf(set.blocks);
    return state;
}

bool anyNftLoad(const std::vector<PlannedSet> &sets)
{
    return std::any_of(sets.begin(), sets.end(), [](const PlannedSet &set) {
        return set.group->backend == SyncBackend::Nftables && needsLoad(set);
    });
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

int runSync(const TableSource &source, const SyncChoice &choice)
{
    Result<SyncConfig> config = readSyncConfig(choice.config);
    if (!config.ok()) {
        std::cerr << terminalText(config.failure().what) << ": " << config.failure().reason << '\n';
        return 2;
    }
    // The lock comes before the table: a sync that reads an older table slowly must not load it
    // over the newer one that a sync started after it has loaded.
    const std::string directory = runtimeDirectory();
    if (!choice.dryRun && !lockSyncs(directory))
        return 1;
    const Result<OpenedTable> opened = openTable(source);
    if (!opened) {
        report(opened.failure());
        return 1;
    }
    matchConfigCountries(*config, opened->table);
    bool groupFailed = false;
    std::vector<PlannedSet> sets = plan(*config, opened->table, groupFailed);
    const std::optional<NftablesMark> start = nftablesMark();
    if (!compareWithKernel(sets, choice.forceChange, readSyncState(directory), start))
        return 1;
    const bool refused = groupFailed
        || std::any_of(sets.begin(), sets.end(), [](const PlannedSet &set) { return set.refused; });
    if (choice.dryRun) {
        report(sets);
        return refused ? 1 : 0;
    }
    for (const PlannedSet &set : sets)
        if (set.refused)
            std::cerr << "iptxt sync: " << placeOf(set) << ": refused: " << refusalText(set)
                      << '\n';
    const std::optional<NftablesMark> beforeLoad = nftablesMark();
    const bool loading = anyNftLoad(sets);
    const bool nftLoaded = loadNftables(sets);
    writeSyncState(
        directory, nftLoaded ? stateAfter(sets, start, beforeLoad, loading) : std::nullopt);
    if (nftLoaded)
        for (const PlannedSet &set : sets)
            if (set.group->backend == SyncBackend::Nftables && needsLoad(set))
                std::cerr << "iptxt sync: " << placeOf(set) << ": " << changeText(set) << '\n';
    const bool ipsetLoaded = loadIpsets(sets);
    return refused || !nftLoaded || !ipsetLoaded ? 1 : 0;
}

// The command line.

constexpr std::string_view syncFooter = R"(
Brings the kernel's sets to what the table says, as CONFIG's groups describe them (see
iptxt(1) and /etc/plexora/sync.conf). Each [GROUP] keeps the sets GROUP_v4 and GROUP_v6: with
nftables an interval set in the group's table, replaced in one nft -f transaction; with ipset a
hash:net set, filled under another name and swapped in. Loopback and the except lines are never
in a set. A set whose addresses would change by more than max-change, (added + removed) /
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

const Command syncCommand {
    .name = "sync",
    .description = "keep the kernel's nftables sets or ipsets in step with the table",
    .addOptions = addSyncOptions,
};
