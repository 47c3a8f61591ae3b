#include "set_sync.h"

#include "export.h"
#include "firewall_sets.h"
#include "kernel_listings.h"
#include "process_runner.h"
#include "terminal_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

std::string nftPlaceOf(const PlannedSet &set)
{
    return set.group->tableFamily + " " + set.group->table + " " + set.name;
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

// What the kernel holds now in the set. A missing set holds nothing.
Result<std::vector<Interval>> readNftSet(PlannedSet &set)
{
    const ProcessRun run = runTool(
        { "nft", "-j", "list", "set", set.group->tableFamily, set.group->table, set.name });
    if (!run.succeeded()) {
        if (run.started.ok() && run.err.find("No such file or directory") != std::string::npos) {
            // A map shares the sets' names, but nft lists it only as a map: the set that sync
            // would add beside it would fail the whole transaction, every other set with it.
            if (runTool(
                    { "nft", "list", "map", set.group->tableFamily, set.group->table, set.name })
                    .succeeded()) {
                set.exists = true;
                set.mismatch = "a map of that name is declared";
            }
            return std::vector<Interval> {};
        }
        return Failure { .reason = toolProblem("nft", run), .place = { .name = setPlace(set) } };
    }
    if (std::string problem = nftSetMismatch(run.out, set.family, set.blocks.size());
        !problem.empty()) {
        set.exists = true;
        set.mismatch = std::move(problem);
        return std::vector<Interval> {};
    }
    Result<std::vector<Interval>> elements = nftSetElements(run.out, set.family);
    if (!elements)
        return named(elements.failure(), setPlace(set));
    set.exists = true;
    return std::move(*elements);
}

Result<std::vector<Interval>> readIpset(PlannedSet &set, const std::set<std::string> &names)
{
    if (!names.contains(set.name))
        return std::vector<Interval> {};
    const ProcessRun run = runTool({ "ipset", "list", set.name });
    if (!run.succeeded())
        return Failure { .reason = toolProblem("ipset", run), .place = { .name = setPlace(set) } };
    if (std::string problem = ipsetSetMismatch(run.out, set.family); !problem.empty()) {
        set.exists = true;
        set.mismatch = std::move(problem);
        return std::vector<Interval> {};
    }
    Result<std::vector<Interval>> members = ipsetMembers(run.out, set.family);
    if (!members)
        return named(members.failure(), setPlace(set));
    set.exists = true;
    return std::move(*members);
}

// The names of the ipsets that exist, when a group uses ipset at all.
Result<std::set<std::string>> ipsetNames(const std::vector<PlannedSet> &sets)
{
    std::set<std::string> names;
    if (std::none_of(sets.begin(), sets.end(),
            [](const PlannedSet &set) { return set.group->backend == SyncBackend::Ipset; }))
        return names;
    const ProcessRun run = runTool({ "ipset", "list", "-n" });
    if (!run.succeeded())
        return Failure { .reason = toolProblem("ipset", run) };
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
bool knownInStep(
    const PlannedSet &set, const Result<SyncState> &state, const Result<NftablesMark> &mark)
{
    if (set.group->backend != SyncBackend::Nftables || !state || !mark || state->mark != *mark)
        return false;
    const auto found = state->fingerprints.find(nftPlaceOf(set));
    return found != state->fingerprints.end() && found->second == fingerprintOf(set.blocks);
}

// The state to leave for the next sync: the nftables sets now in step, when nothing but this
// sync's own transaction, if it made one, changed nftables since it began to read them.
std::optional<SyncState> stateAfter(const std::vector<PlannedSet> &sets,
    const Result<NftablesMark> &start, const Result<NftablesMark> &beforeLoad, bool loaded)
{
    const Result<NftablesMark> now = nftablesMark();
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

// Loads them all in one nft transaction; true when there was nothing to load.
Status loadNftables(const std::vector<PlannedSet> &sets)
{
    std::string script;
    for (const PlannedSet &set : sets)
        if (set.group->backend == SyncBackend::Nftables && needsLoad(set))
            script += nftablesReplacement(
                { set.group->tableFamily, set.group->table, set.name }, set.family, set.blocks);
    if (script.empty())
        return Done {};
    // From a pipe, nft commits what it read when the writer dies, so a kill just after a flush
    // set line would leave that set empty: nft reads a file that is whole before it starts.
    const ProcessRun run = runTool({ "nft", "-f" }, script, true);
    if (run.succeeded())
        return Done {};
    return Failure { .reason = toolProblem("nft -f", run) };
}

} // namespace

std::string setPlace(const PlannedSet &set)
{
    if (set.group->backend == SyncBackend::Ipset)
        return "ipset " + set.name;
    return "nftables " + set.group->tableFamily + " " + set.group->table + " " + set.name;
}

SyncPlan planSync(const SyncConfig &config, const RangeTable &table)
{
    SyncPlan plan;
    for (const SyncGroup &group : config.groups) {
        std::vector<std::string> countries;
        for (const SyncCountry &country : group.countries)
            countries.push_back(country.name);
        const CountryIntervals matched = group.allRows
            ? countryIntervals(table, countries, ExportFamilies::Both)
            : oneAnswerIntervals(table, countries, ExportFamilies::Both);
        bool unmatched = false;
        for (const SyncCountry &country : group.countries)
            if (std::find(matched.unmatched.begin(), matched.unmatched.end(), country.name)
                != matched.unmatched.end()) {
                plan.unmatched.push_back({ &group, &country });
                unmatched = true;
            }
        if (unmatched)
            continue;
        for (const Family family : { Family::Ipv4, Family::Ipv6 }) {
            if (!(family == Family::Ipv4 ? group.ipv4 : group.ipv6))
                continue;
            PlannedSet set;
            set.group = &group;
            set.family = family;
            set.name = group.name + (family == Family::Ipv4 ? "_v4" : "_v6");
            set.blocks = setBlocks(matched.intervals, group.exceptions, family);
            plan.sets.push_back(std::move(set));
        }
    }
    return plan;
}

Status compareWithKernel(std::vector<PlannedSet> &sets, bool forceChange,
    const Result<SyncState> &state, const Result<NftablesMark> &mark)
{
    const Result<std::set<std::string>> names = ipsetNames(sets);
    if (!names)
        return names.failure();
    for (PlannedSet &set : sets) {
        if (knownInStep(set, state, mark)) {
            std::vector<Interval> held;
            for (const Block &block : set.blocks)
                held.push_back(blockInterval(block));
            set.exists = set.known = true;
            set.change = compareSets(held, set.blocks);
            continue;
        }
        const Result<std::vector<Interval>> now
            = set.group->backend == SyncBackend::Ipset ? readIpset(set, *names) : readNftSet(set);
        if (!now)
            return now.failure();
        set.change = compareSets(*now, set.blocks);
        set.refused = !set.mismatch.empty()
            || (!forceChange && set.group->maxChange && set.change.over(*set.group->maxChange));
    }
    return Done {};
}

bool needsLoad(const PlannedSet &set)
{
    return !set.refused && (!set.exists || !set.change.same());
}

Status loadNftSets(const std::vector<PlannedSet> &sets, const std::string &directory,
    const Result<NftablesMark> &start)
{
    const Result<NftablesMark> beforeLoad = nftablesMark();
    const bool loading = anyNftLoad(sets);
    Status loaded = loadNftables(sets);
    writeSyncState(directory, loaded ? stateAfter(sets, start, beforeLoad, loading) : std::nullopt);
    return loaded;
}

bool loadIpsets(const std::vector<PlannedSet> &sets,
    const std::function<void(const PlannedSet &, const Status &)> &loaded)
{
    bool all = true;
    for (const PlannedSet &set : sets) {
        if (set.group->backend != SyncBackend::Ipset || !needsLoad(set))
            continue;
        const ProcessRun run = runTool({ "ipset", "restore" },
            ipsetReplacement(set.name, set.family, set.blocks, !set.exists));
        if (run.succeeded()) {
            loaded(set, Done {});
            continue;
        }
        // The set was not swapped and keeps its old content; its new one goes.
        runTool({ "ipset", "restore" }, "destroy " + ipsetTemporaryName(set.name) + " -exist\n");
        loaded(set,
            Failure {
                .reason = toolProblem("ipset restore", run), .place = { .name = setPlace(set) } });
        all = false;
    }
    return all;
}

std::string syncRuntimeDirectory()
{
    const char *runtime = std::getenv("RUNTIME_DIRECTORY");
    const std::string directory = runtime != nullptr && *runtime != '\0' ? runtime : "/run/plexora";
    return directory.substr(0, directory.find(':'));
}

Status lockSyncs(const std::string &directory)
{
    const std::string path = directory + "/sync.lock";
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        const int error = errno;
        return Failure { .reason
            = "cannot make " + terminalText(directory) + ": " + std::strerror(error),
            .systemError = error };
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        const int error = errno;
        return Failure { .reason
            = "cannot lock " + terminalText(path) + ": " + std::strerror(error),
            .systemError = error };
    }
    return Done {}; // the descriptor stays open, and the lock held, until the process ends
}
