#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

// A private network namespace, so that the host's firewall is never touched; without root a
// user namespace gives the rights inside it.
std::string isolated(const std::string &script)
{
    // The namespace ends together with this one script, so loading a file and listing the result
    // have to be in the same call; a second call would start with an empty firewall.
    return std::string(geteuid() == 0 ? "unshare -n" : "unshare -rn") + " sh -c "
        + shellQuoted(script);
}

// Overlapping, touching and nested rows of two families, and a country of more blocks than
// ipset's default maxelem of 65,536.
std::string fixture()
{
    std::string text = "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                       "10.0.0.64 - 10.0.1.7 #DE - Germany\r\n"
                       "10.0.3.1 - 10.0.3.1 #DE - Germany\r\n"
                       "172.16.0.0 - 172.31.255.255 #DE - Germany\r\n"
                       "2001:db8:: - 2001:db8:0:1::ffff #DE - Germany\r\n"
                       "2001:db8:1:: - 2001:db8:1::1 #DE - Germany\r\n"
                       "2001:db8:ffff::1 - 2001:db8:ffff::1 #DE - Germany\r\n";
    for (int i = 0; i < 70000; ++i) {
        // The last byte is always even, so no two addresses touch and each stays a block of its
        // own. For i = 69999 the parts are 2, 34 and 222, which gives 100.2.34.222.
        const std::string address = "100." + std::to_string(i >> 15) + "."
            + std::to_string((i >> 7) & 255) + "." + std::to_string((i & 127) * 2);
        text += address + " - " + address + " #MA - Many\r\n";
    }
    return text;
}

// The blocks as the firewall tools print them: a single address without its /32 or /128.
std::set<std::string> blocksOf(const std::string &list)
{
    // Collects each piece of text made of hex digits, dots, colons and slashes that contains a dot
    // or a colon. The text should be cut down to the elements first, because a lone colon, as
    // after "Header", would count as a block too.
    std::set<std::string> blocks;
    const auto isBlockChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.' || c == '/';
    };
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = at;
        while (end < list.size() && isBlockChar(list[end]))
            ++end;
        const std::string token = list.substr(at, end - at);
        // Moves on by at least one character, so the loop ends even when no token starts here.
        at = end == at ? at + 1 : end;
        // Drops words made of hex letters, such as "add", and plain numbers, such as counts.
        if (token.find_first_of(".:") == std::string::npos || token.front() == '.')
            continue;
        const std::size_t slash = token.find('/');
        const std::string address = token.substr(0, slash);
        const std::string prefix = slash == std::string::npos ? "" : token.substr(slash);
        const bool single = prefix == (address.find(':') == std::string::npos ? "/32" : "/128");
        blocks.insert(single ? address : token);
    }
    return blocks;
}

class Firewall : public testing::Test
{
protected:
    // Runs outside any namespace, as export only writes text. A failed export is reported here, so
    // the tests can use the output directly.
    std::string exported(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all { "export", "-f", tablePath };
        all.insert(all.end(), args.begin(), args.end());
        const ProgramRun run = runProgram(iptxt, all);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    TempDir dir;
    // Declared after dir, which has to exist before the table can be written into it.
    std::filesystem::path tablePath = dir.write("ip.txt", fixture());
};

TEST_F(Firewall, NftablesSetsLoadAndListBackAsTheCidrList)
{
    // Without --name, the table and its sets are named after the country in lower case: table
    // germany with the sets germany_v4 and germany_v6.
    const std::filesystem::path file
        = dir.write("de.nft", exported({ "Germany", "--format", "nftables" }));
    const ProgramRun v4 = runShell(
        isolated("nft -f " + shellQuoted(file) + " && nft list set inet germany germany_v4"));
    ASSERT_EQ(v4.status, 0) << v4.err;
    // The file is loaded again, because the namespace of the first listing is gone.
    const ProgramRun v6 = runShell(
        isolated("nft -f " + shellQuoted(file) + " && nft list set inet germany germany_v6"));
    ASSERT_EQ(v6.status, 0) << v6.err;
    const auto elements = [](const std::string &listing) {
        // "elements = {" has 12 characters, and the elements run from there to the next brace. A
        // set without elements is listed without this part and gives an empty text.
        const std::size_t open = listing.find("elements = {");
        return open == std::string::npos
            ? std::string()
            : listing.substr(open + 12, listing.find('}', open) - open - 12);
    };
    // The plain export is the reference, so the set must hold the same blocks as the CIDR list,
    // with none merged, split or lost on the way through nft.
    EXPECT_EQ(blocksOf(elements(v4.out)), blocksOf(exported({ "Germany", "--family", "4" })));
    EXPECT_EQ(blocksOf(elements(v6.out)), blocksOf(exported({ "Germany", "--family", "6" })));
    // Worked out by hand from the fixture's rows, so that the same mistake in both export formats
    // could not go unnoticed.
    EXPECT_EQ(blocksOf(elements(v4.out)),
        (std::set<std::string> { "10.0.0.0/24", "10.0.1.0/29", "10.0.3.1", "172.16.0.0/12" }));
}

TEST_F(Firewall, NftablesLoadsANamedSetOfOneFamily)
{
    const std::filesystem::path file = dir.write(
        "m.nft", exported({ "Many", "--format=nftables", "--family=4", "--name=many4" }));
    // grep -c fails when it counts nothing, so a status of 0 also proves that the listed set has
    // elements. The listing itself is reduced to a count, as it holds 70,000 addresses.
    const ProgramRun listed = runShell(isolated("nft -f " + shellQuoted(file)
        + " && nft list tables" + " && nft list set inet many4 many4_v4 | grep -c ,"));
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("table inet many4\n")) << listed.out;
}

TEST_F(Firewall, IpsetRestoreLoadsEverySetAndSavesItBack)
{
    // Many has more blocks than ipset's default limit, so its file loads only if it asks for a
    // larger set.
    for (const char *country : { "Germany", "Many" }) {
        const std::string text = exported({ country, "--format", "ipset" });
        const std::filesystem::path file = dir.write("set.ipset", text);
        const ProgramRun saved
            = runShell(isolated("ipset restore -f " + shellQuoted(file) + " && ipset save"));
        ASSERT_EQ(saved.status, 0) << country << saved.err;
        std::string addLines;
        std::size_t creates = 0;
        for (std::size_t at = 0; at < saved.out.size();) {
            const std::size_t end = saved.out.find('\n', at);
            const std::string line = saved.out.substr(at, end - at);
            at = end == std::string::npos ? saved.out.size() : end + 1;
            if (line.starts_with("add "))
                addLines += line.substr(line.find(' ', 4) + 1) + "\n";
            creates += line.starts_with("create ") ? 1 : 0;
        }
        // One set for each family, even for Many, which has no IPv6 addresses. A temporary set
        // that was left behind would raise the count.
        EXPECT_EQ(creates, 2u) << country;
        EXPECT_EQ(blocksOf(addLines), blocksOf(exported({ country }))) << country;
    }
}

// Countries of one table whose names fold to the same letters, each exported and loaded in turn,
// as a cron job loads a file per country: every country's block stays in the firewall, each in
// sets of its own, and Germany, alone with its name, keeps its plain one.
TEST_F(Firewall, CountriesWhoseNamesFoldAlikeLoadIntoSetsOfTheirOwn)
{
    const std::vector<std::string> countries { "United States", "united states", "United-States",
        "Semi; colon", "Semi colon", "SEMI COLON", "semi_colon", "Germany" };
    std::string text;
    std::set<std::string> blocks;
    for (std::size_t i = 0; i < countries.size(); ++i) {
        const std::string net = "10.0." + std::to_string(i) + ".";
        text += net + "0 - " + net + "255 #L" + std::to_string(i) + " - " + countries[i] + "\r\n";
        blocks.insert(net + "0/24");
    }
    const std::filesystem::path table = dir.write("alike.txt", text);
    for (const char *format : { "nftables", "ipset" }) {
        std::string load;
        std::size_t i = 0;
        for (const std::string &country : countries) {
            const ProgramRun run = runProgram(
                iptxt, { "export", "-f", table, country, "--format", format, "--family", "4" });
            ASSERT_EQ(run.status, 0) << country << ": " << run.err;
            const std::filesystem::path file = dir.write("c" + std::to_string(i++), run.out);
            load += std::string(format == std::string("ipset") ? "ipset restore -f " : "nft -f ")
                + shellQuoted(file) + " && ";
        }
        const bool ipset = format == std::string("ipset");
        const ProgramRun listed
            = runShell(isolated(load + (ipset ? "ipset save" : "nft list ruleset")));
        ASSERT_EQ(listed.status, 0) << format << ": " << listed.err;
        std::set<std::string> sets;
        std::string elements = listed.out;
        if (ipset)
            elements.clear();
        for (std::size_t at = 0; at < listed.out.size();) {
            const std::size_t end = std::min(listed.out.find('\n', at), listed.out.size());
            const std::string line = listed.out.substr(at, end - at);
            at = end + 1;
            const std::string start = ipset ? "create " : "\tset ";
            if (line.starts_with(start))
                sets.insert(line.substr(start.size(), line.find(' ', start.size()) - start.size()));
            if (ipset && line.starts_with("add "))
                elements += line.substr(line.find(' ', 4) + 1) + "\n";
        }
        EXPECT_EQ(blocksOf(elements), blocks) << format << ":\n" << listed.out;
        EXPECT_EQ(sets.size(), countries.size()) << format << ":\n" << listed.out;
        EXPECT_EQ(sets.count("germany_v4"), 1u) << format << ":\n" << listed.out;
    }
}

} // namespace

namespace {

// A network namespace of this test process's own, removed again with everything in it: sync,
// nft and ipset only ever run inside one, so that the host's firewall is never touched.
class Namespace
{
public:
    Namespace()
        : m_name("plexora-sync-" + std::to_string(getpid()) + "-" + std::to_string(++s_count))
    {
        const ProgramRun added = runShell("ip netns add " + m_name);
        // A constructor cannot use ASSERT, which returns from the function, so a failure is only
        // recorded here and the commands that follow fail in turn.
        EXPECT_EQ(added.status, 0) << added.err;
    }
    ~Namespace() { runShell("ip netns del " + m_name); }
    // A copy would delete the same namespace a second time, and the first deletion would take it
    // away from the other object.
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;

    const std::string &name() const { return m_name; }
    ProgramRun shell(const std::string &script) const
    {
        // The script is quoted as one argument for sh, so that its pipes and separators work
        // inside the namespace and not in the shell outside.
        return runShell("ip netns exec " + m_name + " sh -c " + shellQuoted(script));
    }

private:
    static inline int s_count = 0;
    std::string m_name;
};

// The lines of text, without their line ends.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a line end still counts, as a missing '\n' is replaced by the end of
        // the text. Blank lines are kept as empty strings, and an empty text has no lines, which
        // the tests for silence depend on.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string nftElements(const std::string &listing)
{
    // For a set without elements nft prints no such part, and the empty text becomes an empty set
    // of blocks.
    const std::size_t open = listing.find("elements = {");
    return open == std::string::npos
        ? std::string()
        : listing.substr(open + 12, listing.find('}', open) - open - 12);
}

std::string ipsetElements(const std::string &listing)
{
    // Skips ipset's header, whose fields would confuse blocksOf. "Members:" and its line end are 9
    // characters.
    const std::size_t members = listing.find("Members:\n");
    return members == std::string::npos ? std::string() : listing.substr(members + 9);
}

// The fixture's table with rows that claim loopback, which no set may ever hold.
std::string syncFixture()
{
    return fixture()
        + "127.0.0.0 - 127.255.255.255 #DE - Germany\r\n"
          "126.255.255.0 - 128.0.0.255 #DE - Germany\r\n";
}

enum class Backend { Nftables, Ipset };

std::string backendName(Backend backend)
{
    return backend == Backend::Nftables ? "nftables" : "ipset";
}

class Sync : public testing::Test
{
protected:
    ProgramRun sync(const std::filesystem::path &table, const std::filesystem::path &config,
        const std::string &options = "") const
    {
        return ns.shell(syncCommand(table, config, options));
    }
    std::string syncCommand(const std::filesystem::path &table, const std::filesystem::path &config,
        const std::string &options = "") const
    {
        // RUNTIME_DIRECTORY points into the test's own directory, so what one sync keeps there is
        // found by the next sync of the same test and not by other tests.
        return "RUNTIME_DIRECTORY=" + shellQuoted(dir.path()) + " " + shellQuoted(iptxt)
            + " sync -f " + shellQuoted(table) + " --config " + shellQuoted(config) + " " + options;
    }
    // A set's elements as the kernel lists them.
    std::set<std::string> held(Backend backend, const std::string &set) const
    {
        // nftables sets are looked up in the table inet filter, which sync uses when a group names
        // no table; ipset names have no table.
        const ProgramRun listed = ns.shell(
            backend == Backend::Nftables ? "nft list set inet filter " + set : "ipset list " + set);
        EXPECT_EQ(listed.status, 0) << listed.err;
        return blocksOf(
            backend == Backend::Nftables ? nftElements(listed.out) : ipsetElements(listed.out));
    }
    // Both backends in one text. Tests compare it from before and after to show that nothing in
    // the kernel was touched, and an empty text means that nothing was ever created.
    std::string kernelState() const { return ns.shell("nft list ruleset; ipset save").out; }
    std::set<std::string> exportedBlocks(
        const std::filesystem::path &table, const std::vector<std::string> &args) const
    {
        // What export writes for the same table is the expected content of a set, so sync is
        // measured against export.
        std::vector<std::string> all { "export", "-f", table };
        all.insert(all.end(), args.begin(), args.end());
        const ProgramRun run = runProgram(iptxt, all);
        EXPECT_EQ(run.status, 0) << run.err;
        return blocksOf(run.out);
    }

    TempDir dir;
    // A fresh namespace for each test, so its first sync starts from an empty firewall.
    Namespace ns;
    std::filesystem::path tablePath = dir.write("ip.txt", syncFixture());
};

class SyncBackends : public Sync, public testing::WithParamInterface<Backend>
{
protected:
    std::string group(const std::string &name, const std::string &lines) const
    {
        // The backend comes from the test's parameter, so that the same configuration text can be
        // tried with both tools.
        return "[" + name + "]\nbackend = " + backendName(GetParam()) + "\n" + lines;
    }
};

// The sets hold what export writes, less loopback and the except lines: IPv4 checked against
// iprange's subtraction, IPv6 against export's list without the one excepted block.
TEST_P(SyncBackends, SetsHoldTheExportLessLoopbackAndExceptions)
{
    // The file has a byte order mark, both kinds of line ends, a blank line, a comment on its own
    // line and one behind a block; only the two blocks may count.
    const std::filesystem::path exceptFile = dir.write(
        "allow.txt", "\xEF\xBB\xBF# our own\r\n172.16.5.0/24\r\n\r\n2001:db8:1::/48 # lab\n");
    // The group de gets exceptions straight from a line and from a file, which have to add up. The
    // group many selects its country by label and is limited to IPv4, so together there are three
    // sets.
    const std::filesystem::path config = dir.write("sync.conf",
        group("de",
            "country = Germany\nexcept = 10.0.0.128/25\nexcept = " + exceptFile.string() + "\n")
            + group("many", "family = 4\ncountry = MA\n"));
    const ProgramRun first = sync(tablePath, config);
    ASSERT_EQ(first.status, 0) << first.err;
    // One log line per set, with its elements before and after.
    EXPECT_EQ(linesOf(first.err).size(), 3u) << first.err;
    EXPECT_NE(first.err.find("de_v4: 0 elements before, "), std::string::npos) << first.err;

    const std::filesystem::path v4 = dir.write("de4.txt",
        runProgram(iptxt, { "export", "-f", tablePath, "Germany", "--family", "4" }).out);
    // Loopback is not in the configuration but has to be missing from the set, so it is subtracted
    // here as well.
    const std::filesystem::path out
        = dir.write("out.txt", "127.0.0.0/8\n10.0.0.128/25\n172.16.5.0/24\n");
    const ProgramRun iprange
        = runShell("iprange " + shellQuoted(v4) + " --except " + shellQuoted(out));
    ASSERT_EQ(iprange.status, 0) << iprange.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), blocksOf(iprange.out));
    std::set<std::string> v6 = exportedBlocks(tablePath, { "Germany", "--family", "6" });
    // The excepted /48 covers this /127 completely, so the whole block goes. Requiring that it was
    // there to erase proves that the exception had something to remove.
    ASSERT_EQ(v6.erase("2001:db8:1::/127"), 1u);
    EXPECT_EQ(held(GetParam(), "de_v6"), v6);
    // Over 65,536 blocks.
    const std::set<std::string> many = held(GetParam(), "many_v4");
    // Makes sure that the fixture is really past ipset's default limit, as otherwise the
    // comparison would not test it.
    EXPECT_GT(many.size(), 65536u);
    EXPECT_EQ(many, exportedBlocks(tablePath, { "MA", "--family", "4" }));

    // Nothing changed: nothing is loaded, nothing logged.
    const ProgramRun second = sync(tablePath, config);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    // A dry run reports each set on stdout even when nothing is to be done, whereas a real sync
    // stays silent.
    const ProgramRun dry = sync(tablePath, config, "--dry-run");
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(linesOf(dry.out).size(), 3u) << dry.out;
    EXPECT_NE(dry.out.find("many_v4: in sync, "), std::string::npos) << dry.out;
}

TEST_P(SyncBackends, TheGuardRefusesAnEmptiedCountryAndForceChangeAppliesIt)
{
    const std::filesystem::path config
        = dir.write("sync.conf", group("de", "family = 4\ncountry = Germany\nmax-change = 50%\n"));
    ASSERT_EQ(sync(tablePath, config).status, 0);
    // Kept to show later that two refused syncs left the set as it was.
    const std::set<std::string> before = held(GetParam(), "de_v4");
    // Germany's only row left cannot be used: the country matches, its set would be empty.
    const std::filesystem::path emptied
        = dir.write("emptied.txt", "10.0.0.9 - 10.0.0.1 #DE - Germany\r\n");
    const std::string state = kernelState();
    // The dry run has to predict the refusal with the same exit status, so that a script can test
    // a table before using it.
    const ProgramRun dry = sync(emptied, config, "--dry-run");
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.out.find("de_v4: would be refused"), std::string::npos) << dry.out;
    const ProgramRun refused = sync(emptied, config);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("de_v4: refused"), std::string::npos) << refused.err;
    EXPECT_EQ(kernelState(), state);
    // Half of 172.16.0.0/12 gone is more than half of the set's addresses.
    const std::filesystem::path halved = dir.write("halved.txt",
        "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n172.16.0.0 - 172.23.255.255 #DE - Germany\r\n");
    const ProgramRun over = sync(halved, config);
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.err.find("de_v4: refused: 50 % of its addresses would change, over "
                            "max-change 50 %"),
        std::string::npos)
        << over.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), before);
    const ProgramRun forced = sync(emptied, config, "--force-change");
    EXPECT_EQ(forced.status, 0) << forced.err;
    // The set is emptied but still exists, as held also requires the listing to succeed. Firewall
    // rules that name it therefore stay valid.
    EXPECT_EQ(held(GetParam(), "de_v4"), std::set<std::string> {});
}

// Something that keeps asking for an address held before and after never misses it while sync
// replaces a set of over 65,536 blocks: packets for nftables, `ipset test` for ipset.
TEST_P(SyncBackends, AReplacedSetNeverLacksAnAddressItKeeps)
{
    const std::filesystem::path config
        = dir.write("sync.conf", group("many", "family = 4\ncountry = MA\n"));
    ASSERT_EQ(sync(tablePath, config).status, 0);
    std::string moved;
    for (int i = 1; i < 70000; ++i) {
        const std::string address = "100." + std::to_string(i >> 15) + "."
            + std::to_string((i >> 7) & 255) + "." + std::to_string((i & 127) * 2 + 1);
        moved += address + " - " + address + " #MA - Many\r\n";
    }
    const std::filesystem::path next
        = dir.write("next.txt", "100.0.0.0 - 100.0.0.0 #MA - Many\r\n" + moved);
    // Nearly the whole set changes, so the guard has to be overridden. The status is saved at
    // once, because the commands that stop the probe would overwrite it.
    const std::string replace = syncCommand(next, config, "--force-change") + "; status=$?; ";
    // Each script prints how many times the address was asked for and how many of those missed.
    std::string script;
    if (GetParam() == Backend::Nftables) {
        // nft itself answers a question about an element of an interval set by dumping the whole
        // set, which the kernel walks from its start for each part while it holds the set's
        // lock: asked back to back, those dumps held up the commit of the new elements for
        // minutes. Packets ask the kernel as a firewall does, one lookup each, and two counters
        // tell hits from misses.
        const ProgramRun probe = ns.shell("ip link set lo up && ip addr add 100.0.0.0/32 dev lo && "
                                          "nft -f - <<'EOF'\n"
                                          "add counter inet filter hits\n"
                                          "add counter inet filter misses\n"
                                          "add chain inet filter probe { type filter hook output "
                                          "priority 0; }\n"
                                          "add rule inet filter probe ip daddr 100.0.0.0 ip daddr "
                                          "@many_v4 counter name hits\n"
                                          "add rule inet filter probe ip daddr 100.0.0.0 ip daddr "
                                          "!= @many_v4 counter name misses\n"
                                          "EOF\n");
        ASSERT_EQ(probe.status, 0) << probe.err;
        // Takes the number after "packets" from the listing of a counter; the opening "$(" is in
        // the lines below.
        const std::string packets = " | sed -n 's/.*packets \\([0-9]*\\).*/\\1/p'); ";
        // The pings run in the background through the whole sync and are stopped before the
        // counters are read. The counters are chained to the table and not to the set, so
        // replacing elements does not reset them.
        script = "ping -q -i 0.01 100.0.0.0 >/dev/null 2>&1 & pinger=$!; " + replace
            + "kill $pinger; wait $pinger; hits=$(nft list counter inet filter hits" + packets
            + "misses=$(nft list counter inet filter misses" + packets
            + "echo $((hits + misses)) $misses; exit $status";
    } else {
        // A miss is ipset's own answer that the address or the set is not there.
        const std::filesystem::path stop = dir.path() / "stop";
        // The loop runs until the stop file appears. Other failures of ipset test count neither as
        // a question nor as a miss, so that a busy moment is not taken for a missing address.
        script = "n=0; miss=0; (while [ ! -e " + shellQuoted(stop) + " ]; do "
            + "if out=$(ipset test many_v4 100.0.0.0 2>&1); then n=$((n + 1)); "
            + "else case $out in *" + shellQuoted("is NOT in set") + "*|*"
            + shellQuoted("does not exist") + "*) miss=$((miss + 1)); n=$((n + 1));; esac; fi; "
            + "done; echo $n $miss) & loop=$!; " + replace + "touch " + shellQuoted(stop)
            + "; wait $loop; exit $status";
    }
    const ProgramRun run = ns.shell(script);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> counts = linesOf(run.out);
    // Exactly one line, the two numbers, as the sync itself writes nothing to stdout.
    ASSERT_EQ(counts.size(), 1u) << run.out;
    // The second number is the misses. The check after it rules out "0 0", where the address was
    // never asked for and the test would have proved nothing.
    EXPECT_TRUE(counts[0].ends_with(" 0")) << "checks, misses: " << counts[0];
    EXPECT_NE(counts[0], "0 0");
    // Confirms that the replacement took place; a sync that did nothing would have had no misses
    // either.
    EXPECT_EQ(held(GetParam(), "many_v4"), exportedBlocks(next, { "MA" }));
}

TEST_P(SyncBackends, TwoSyncsAtOnceEndWithOneWholeTable)
{
    const std::filesystem::path config
        = dir.write("sync.conf", group("many", "family = 4\ncountry = MA\n"));
    // Only two blocks, a /16 and a /29, against 70,000 in the other table, so a mixture of the two
    // is easy to tell from either.
    const std::filesystem::path other = dir.write("other.txt",
        "100.0.0.0 - 100.0.255.255 #MA - Many\r\n198.51.100.0 - 198.51.100.7 #MA - Many\r\n");
    // Both syncs start in the background before either is waited for, so they overlap. The
    // override is needed because whichever comes second replaces almost everything.
    const ProgramRun both = ns.shell(syncCommand(tablePath, config, "--force-change") + " & a=$!; "
        + syncCommand(other, config, "--force-change")
        + " & b=$!; wait $a; sa=$?; wait $b; sb=$?; echo $sa $sb");
    EXPECT_EQ(both.out, "0 0\n") << both.err;
    // Which sync ends last is left open, so either table is accepted, but it has to be complete.
    const std::set<std::string> now = held(GetParam(), "many_v4");
    EXPECT_TRUE(
        now == exportedBlocks(tablePath, { "MA" }) || now == exportedBlocks(other, { "MA" }))
        << now.size() << " elements, neither table's";
    // Whichever ran last, a third sync finds its set complete.
    EXPECT_EQ(sync(other, config, "--force-change").status, 0);
    EXPECT_EQ(held(GetParam(), "many_v4"), exportedBlocks(other, { "MA" }));
}

// The share of a change is (added + removed) / before. A set declared empty, as nftables.conf
// or an ipset service declares it at boot, has no share: it is filled. Growth past twice a set
// is over 100 %, which max-change = 100% lets through all the same; emptying a set it refuses,
// and max-change = none lets even that through.
TEST_P(SyncBackends, AShareIsOfTheSetBeforeAndNoneLiftsTheGuard)
{
    const ProgramRun declared = ns.shell(GetParam() == Backend::Nftables
            ? "nft add table inet filter && nft add set inet filter de_v4 '{ type ipv4_addr; "
              "flags interval; }'"
            : "ipset create de_v4 hash:net family inet");
    ASSERT_EQ(declared.status, 0) << declared.err;
    const auto config = [&](const std::string &limit) {
        return dir.write("sync.conf",
            group("de", "family = 4\ncountry = Germany\nmax-change = " + limit + "\n"));
    };
    const std::string rows
        = "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n172.16.0.0 - 172.31.255.255 #DE - Germany\r\n";
    const std::filesystem::path table = dir.write("de.txt", rows);
    const std::set<std::string> blocks = exportedBlocks(table, { "Germany", "--family", "4" });
    const std::string filled = "de_v4: filled (" + std::to_string(blocks.size()) + " elements)";
    const ProgramRun dry = sync(table, config("0%"), "--dry-run");
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("de_v4: would change: " + filled.substr(7) + "\n"), std::string::npos)
        << dry.out;
    const ProgramRun first = sync(table, config("0%"));
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(linesOf(first.err).size(), 1u) << first.err;
    EXPECT_TRUE(first.err.ends_with(filled + "\n")) << first.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), blocks);

    // 11.0.0.0/8 is sixteen times what Germany held.
    const std::filesystem::path grown
        = dir.write("grown.txt", rows + "11.0.0.0 - 11.255.255.255 #DE - Germany\r\n");
    const ProgramRun under = sync(grown, config("99.9%"));
    EXPECT_EQ(under.status, 1);
    EXPECT_NE(
        under.err.find("of its addresses would change, over max-change 99.9 %"), std::string::npos)
        << under.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), blocks);
    const ProgramRun all = sync(grown, config("100 %"));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), exportedBlocks(grown, { "Germany", "--family", "4" }));

    const std::filesystem::path emptied
        = dir.write("emptied.txt", "10.0.0.9 - 10.0.0.1 #DE - Germany\r\n");
    const ProgramRun kept = sync(emptied, config("100%"));
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("de_v4: refused: the table leaves it empty"), std::string::npos)
        << kept.err;
    const ProgramRun none = sync(emptied, config("none"));
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), std::set<std::string> {});
}

// A random table of nested and equal rows in 10.0.0.0/22 and 2001:db8::/118, each row a
// country of four.
struct NestedRow
{
    bool ipv6;
    unsigned first; // offsets from 10.0.0.0 and from 2001:db8::
    unsigned last;
    int country;
};

constexpr unsigned nestedSpace = 1024;
const std::vector<std::string> nestedCountries { "Alpha", "Beta", "Gamma", "Delta" };

std::string nestedAddress(bool ipv6, unsigned offset)
{
    char text[32];
    if (ipv6)
        std::snprintf(text, sizeof text, "2001:db8::%x", offset);
    else
        std::snprintf(text, sizeof text, "10.0.%u.%u", offset / 256, offset % 256);
    return text;
}

// Every address of the blocks as offsets, each with its family.
std::set<std::pair<bool, unsigned>> nestedAddresses(const std::set<std::string> &blocks)
{
    std::set<std::pair<bool, unsigned>> addresses;
    for (const std::string &block : blocks) {
        const std::size_t slash = block.find('/');
        const std::string address = block.substr(0, slash);
        const bool ipv6 = address.find(':') != std::string::npos;
        unsigned char bytes[16] {};
        EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes), 1) << block;
        const unsigned size = ipv6 ? 16 : 4;
        const unsigned first = bytes[size - 2] * 256u + bytes[size - 1];
        const unsigned prefix = slash == std::string::npos
            ? 8 * size
            : static_cast<unsigned>(std::stoul(block.substr(slash + 1)));
        EXPECT_GE(prefix, 8 * size - 10) << block;
        for (unsigned offset = first; offset < first + (1u << (8 * size - prefix)); ++offset)
            addresses.insert({ ipv6, offset });
    }
    return addresses;
}

// A group's sets hold the addresses whose one answer (of the rows that hold an address, the
// narrowest, then the earliest, as lookup --one picks) is a row of its country, and with
// rows = all every address of its rows: checked against that plain model on random tables.
TEST_P(SyncBackends, SetsHoldWhatLookupGivesTheirCountryOnNestedTables)
{
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&random](unsigned n) {
            return std::uniform_int_distribution<unsigned>(0, n - 1)(random);
        };
        std::vector<NestedRow> rows;
        std::string text;
        for (int i = 0; i < 40; ++i) {
            const unsigned size = 1u << pick(11);
            const unsigned first = pick(nestedSpace - std::min(size, nestedSpace - 1));
            NestedRow row { pick(2) == 1, first,
                std::min(first + size - 1 + pick(3), nestedSpace - 1), static_cast<int>(pick(4)) };
            if (!rows.empty() && pick(6) == 0) {
                const NestedRow &copied = rows[pick(static_cast<unsigned>(rows.size()))];
                row = { copied.ipv6, copied.first, copied.last, row.country };
            }
            rows.push_back(row);
            text += nestedAddress(row.ipv6, row.first) + " - " + nestedAddress(row.ipv6, row.last)
                + " #" + nestedCountries[row.country].substr(0, 2) + " - "
                + nestedCountries[row.country] + "\n";
        }
        const std::filesystem::path table = dir.write("nested.txt", text);
        std::string config;
        for (int country = 0; country < 4; ++country)
            if (std::any_of(rows.begin(), rows.end(),
                    [country](const NestedRow &row) { return row.country == country; }))
                for (const bool all : { false, true })
                    config += group("c" + std::to_string(country) + (all ? "all" : "one"),
                        "country = " + nestedCountries[country] + "\nmax-change = none\n"
                            + (all ? "rows = all\n" : ""));
        const std::filesystem::path configPath = dir.write("sync.conf", config);
        const ProgramRun synced = sync(table, configPath);
        ASSERT_EQ(synced.status, 0) << synced.err;
        for (int country = 0; country < 4; ++country) {
            if (std::none_of(rows.begin(), rows.end(),
                    [country](const NestedRow &row) { return row.country == country; }))
                continue;
            for (const bool all : { false, true }) {
                std::set<std::pair<bool, unsigned>> expected;
                for (const bool ipv6 : { false, true })
                    for (unsigned address = 0; address < nestedSpace; ++address) {
                        const NestedRow *answer = nullptr;
                        for (const NestedRow &row : rows) {
                            if (row.ipv6 != ipv6 || address < row.first || address > row.last)
                                continue;
                            if (all && row.country == country)
                                expected.insert({ ipv6, address });
                            if (!answer || row.last - row.first < answer->last - answer->first)
                                answer = &row;
                        }
                        if (!all && answer && answer->country == country)
                            expected.insert({ ipv6, address });
                    }
                const std::string name = "c" + std::to_string(country) + (all ? "all" : "one");
                std::set<std::string> blocks = held(GetParam(), name + "_v4");
                const std::set<std::string> v6 = held(GetParam(), name + "_v6");
                blocks.insert(v6.begin(), v6.end());
                EXPECT_EQ(nestedAddresses(blocks), expected) << "seed " << seed << " " << name;
            }
        }
        // The next table's groups start from sets of their own.
        ns.shell("nft flush ruleset; ipset destroy");
    }
}

// The backend's name becomes the end of each test's name, so a failure shows which tool it belongs
// to.
INSTANTIATE_TEST_SUITE_P(Backends, SyncBackends, testing::Values(Backend::Nftables, Backend::Ipset),
    [](const testing::TestParamInfo<Backend> &info) { return backendName(info.param); });

} // namespace

namespace {

struct BadConfig
{
    const char *name;
    std::string text; // the configuration; @ stands for the directory of the test's files
    std::string place; // where the message points: "sync.conf:4", or an except file's line
    std::string reason; // a part of the message
};

// Parameterised by configuration and not by backend, hence a fixture beside SyncBackends with the
// same base.
class BadConfigs : public Sync, public testing::WithParamInterface<BadConfig>
{
};

std::string withDirectory(std::string text, const std::filesystem::path &dir)
{
    // The directory is known only while the test runs, after the parameters were built, so the
    // texts carry a mark that is replaced here.
    for (std::size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, dir.string());
    return text;
}

// Each bad configuration gets iptxt: FILE:LINE: reason and exit status 2, and the kernel's sets
// stay exactly as an earlier sync left them.
TEST_P(BadConfigs, AreNamedByLineAndTouchNothing)
{
    const std::filesystem::path good = dir.write("good.conf",
        "[de]\nbackend = nftables\ncountry = Germany\n[ip]\nbackend = ipset\ncountry = DE\n");
    ASSERT_EQ(sync(tablePath, good).status, 0);
    const std::string state = kernelState();
    ASSERT_NE(state.find("de_v4"), std::string::npos);
    dir.write("bad.txt", "10.0.0.0/8\n\nnot-a-block\n");
    dir.write("long.txt", "# allowed\n10.0.0.0/8\n1.2.3.0/33 # a typo\n");
    std::filesystem::create_directory(dir.path() / "folder");
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    const std::filesystem::path config
        = dir.write("sync.conf", withDirectory(GetParam().text, dir.path()));
    // The table is changed, so that a sync that went on would have something to load.
    const std::filesystem::path changed
        = dir.write("changed.txt", "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n");
    const ProgramRun run = sync(changed, config);
    EXPECT_EQ(run.status, 2) << run.err;
    const std::string expected = "iptxt: " + withDirectory(GetParam().place, dir.path()) + ": ";
    EXPECT_TRUE(run.err.starts_with(expected)) << run.err;
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
    EXPECT_EQ(kernelState(), state);
}

const std::string head = "[g]\nbackend = nftables\ncountry = Germany\n";

// A process that may not administer the network: a user, or a root without CAP_NET_ADMIN.
struct Unprivileged
{
    const char *name;
    std::string prefix; // runs the shell command that follows it, quoted
    bool dryRun;
};

class UnprivilegedSyncs : public Sync, public testing::WithParamInterface<Unprivileged>
{
};

// sync, and its dry run, which reads the kernel's sets, say at once that they need root, with
// exit status 1, and leave the sets and the runtime directory as they are; the configuration
// and the table may not even be readable.
TEST_P(UnprivilegedSyncs, AreToldTheyNeedRootAndTouchNothing)
{
    const std::filesystem::path config = dir.write("sync.conf",
        "[de]\nbackend = nftables\ncountry = Germany\n[ip]\nbackend = ipset\ncountry = DE\n");
    ASSERT_EQ(sync(tablePath, config).status, 0);
    const std::string state = kernelState();
    const std::filesystem::path runtime = dir.path() / "runtime";
    std::filesystem::create_directory(runtime);
    const std::filesystem::path changed
        = dir.write("changed.txt", "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n");
    const std::string command = "RUNTIME_DIRECTORY=" + shellQuoted(runtime) + " "
        + shellQuoted(iptxt) + " sync -f " + shellQuoted(changed) + " --config "
        + shellQuoted(config) + (GetParam().dryRun ? " --dry-run" : "");
    const ProgramRun run = ns.shell(GetParam().prefix + " " + shellQuoted(command));
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string told = GetParam().dryRun
        ? "iptxt sync needs root (CAP_NET_ADMIN) to read the kernel's sets, also for --dry-run; "
        : "iptxt sync needs root (CAP_NET_ADMIN) to change the kernel's sets; ";
    EXPECT_TRUE(run.err.starts_with(told)) << run.err;
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(kernelState(), state);
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

INSTANTIATE_TEST_SUITE_P(Table, UnprivilegedSyncs,
    testing::Values(Unprivileged { "nobody",
                        "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c", false },
        Unprivileged { "nobody_dry_run", "runuser -u nobody -- sh -c", true },
        Unprivileged { "root_without_the_capability", "capsh --drop=cap_net_admin -- -c", false },
        Unprivileged {
            "root_without_the_capability_dry_run", "capsh --drop=cap_net_admin -- -c", true },
        Unprivileged { "root_without_it_in_the_bounding_set",
            "setpriv --inh-caps=-all --bounding-set=-net_admin sh -c", true }),
    [](const testing::TestParamInfo<Unprivileged> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, BadConfigs,
    testing::Values(BadConfig { "unknown_key", head + "colour = red\n", "@/sync.conf:4",
                        "unknown key \"colour\"" },
        BadConfig {
            "missing_backend", "# one\n[g]\ncountry = Germany\n", "@/sync.conf:2", "no backend" },
        BadConfig {
            "unknown_backend", "[g]\nbackend = iptables\n", "@/sync.conf:2", "nftables or ipset" },
        BadConfig { "no_country", "[g]\nbackend = ipset\n", "@/sync.conf:1", "names no country" },
        // The fault is said once, after the text that has it.
        BadConfig { "bad_cidr", head + "except = 10.0.0.0/33\n", "@/sync.conf:4",
            ": except \"10.0.0.0/33\": the prefix length must be 0 to 32\n" },
        BadConfig { "bad_cidr6", head + "except = 2001:db8::/129\n", "@/sync.conf:4",
            ": except \"2001:db8::/129\": the prefix length must be 0 to 128\n" },
        BadConfig { "host_bits", head + "except = 10.0.0.1/24\n", "@/sync.conf:4",
            ": except \"10.0.0.1/24\": host bits are set; the block is 10.0.0.0/24\n" },
        BadConfig { "bad_cidr_in_file", head + "except = @/long.txt\n", "@/long.txt:3",
            ":3: \"1.2.3.0/33\": the prefix length must be 0 to 32\n" },
        BadConfig {
            "relative_file", head + "except = allow.txt\n", "@/sync.conf:4", "absolute path" },
        BadConfig {
            "missing_file", head + "except = @/none.txt\n", "@/sync.conf:4", "No such file" },
        BadConfig { "directory_file", head + "except = @/folder\n", "@/sync.conf:4", "directory" },
        BadConfig { "fifo_file", head + "except = @/fifo\n", "@/sync.conf:4", "cannot read" },
        BadConfig { "device_file", head + "except = /dev/zero\n", "@/sync.conf:4", "cannot read" },
        BadConfig { "bad_line_in_file", head + "except = @/bad.txt\n", "@/bad.txt:3",
            ":3: \"not-a-block\": the address is not an IPv4 address" },
        BadConfig { "key_before_group", "backend = nftables\n" + head, "@/sync.conf:1",
            "before the first" },
        BadConfig {
            "group_twice", head + "[g]\n", "@/sync.conf:4", "given twice (first on line 1)" },
        BadConfig { "key_twice", head + "backend = ipset\n", "@/sync.conf:4", "first on line 2" },
        BadConfig { "table_for_ipset", "[g]\nbackend = ipset\ntable = inet filter\ncountry = DE\n",
            "@/sync.conf:3", "nftables backend only" },
        BadConfig {
            "table_keyword", head + "table = inet th\n", "@/sync.conf:4", "nft's language" },
        BadConfig { "table_family", head + "table = ipx filter\n", "@/sync.conf:4", "family" },
        BadConfig { "family", head + "family = 5\n", "@/sync.conf:4", "4, 6 or both" },
        BadConfig {
            "share_without_percent", head + "max-change = 10\n", "@/sync.conf:4", "such as 10%" },
        BadConfig {
            "share_over_all", head + "max-change = 120%\n", "@/sync.conf:4", "such as 10%" },
        BadConfig {
            "share_not_a_number", head + "max-change = nan%\n", "@/sync.conf:4", "such as 10%" },
        BadConfig {
            "share_in_hexadecimal", head + "max-change = 0x10%\n", "@/sync.conf:4", "such as 10%" },
        BadConfig {
            "share_with_plus", head + "max-change = +10%\n", "@/sync.conf:4", "such as 10%" },
        BadConfig { "share_with_junk", head + "max-change = 10%x\n", "@/sync.conf:4",
            "such as 10%, or none" },
        BadConfig { "share_infinite", head + "max-change = inf%\n", "@/sync.conf:4",
            "such as 10%, or none" },
        BadConfig { "share_negative", head + "max-change = -0%\n", "@/sync.conf:4",
            "such as 10%, or none" },
        BadConfig { "share_off", head + "max-change = off\n", "@/sync.conf:4",
            "such as 10%, or none, not \"off\"" },
        BadConfig {
            "group_name", "[9lives]\nbackend = nftables\n", "@/sync.conf:1", "not a set name" },
        BadConfig { "group_too_long", "[" + std::string(22, 'g') + "]\nbackend = nftables\n",
            "@/sync.conf:1", "not a set name" },
        BadConfig {
            "control_character", head + "country = Ger\x1b[2Jmany\n", "@/sync.conf:4", "\\x1B" },
        BadConfig { "huge_line", head + "country = " + std::string(100000, 'a') + "\n",
            "@/sync.conf:4", "longer than" },
        BadConfig { "not_a_key_line", "[g]\nbackend nftables\n", "@/sync.conf:2", "key = value" },
        BadConfig { "empty_value", head + "except =\n", "@/sync.conf:4", "no value" },
        BadConfig { "unclosed_group", head + "[h\n", "@/sync.conf:4", "not a [group]" },
        // inih would drop the text after the ], key and all.
        BadConfig { "text_after_group", "[g] backend = nftables\ncountry = Germany\n",
            "@/sync.conf:1", "goes on after its ] with \"backend = nftables\"" },
        BadConfig { "doubled_byte_order_mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + head, "@/sync.conf:1",
            "second byte order mark" },
        BadConfig { "later_byte_order_mark", head + "\xEF\xBB\xBF# more\n", "@/sync.conf:4",
            "byte order mark" },
        BadConfig { "long_key_line", head + "except = " + std::string(8200, '1') + "\n",
            "@/sync.conf:4", "longer than 8189 bytes" }),
    [](const testing::TestParamInfo<BadConfig> &info) { return std::string(info.param.name); });

// The configuration itself must be a file that can be read; otherwise nothing happens.
// sync.conf takes the names export takes, on Tor's table as the package imports it: an alias
// finds its country, and the match is a note at its line.
TEST_F(Sync, ConfigurationCountriesAreMatchedByAliasWithANoteAtTheirLine)
{
    const std::filesystem::path tor = dir.path() / "tor.txt";
    const ProgramRun imported = runProgram(
        iptxt, { "import", "-o", tor.string(), "/usr/share/tor/geoip", "/usr/share/tor/geoip6" });
    ASSERT_EQ(imported.status, 0) << imported.err;
    const std::filesystem::path config = dir.write(
        "sync.conf", "[ru]\nbackend = nftables\nfamily = 4\ncountry = Russia\ncountry = UK\n");
    const ProgramRun synced = sync(tor, config);
    EXPECT_EQ(synced.status, 0) << synced.err;
    const std::string place = config.string();
    EXPECT_TRUE(synced.err.starts_with(place
        + ":4: note: \"Russia\" is RU, which this table calls \"Russian Federation\"\n" + place
        + ":5: note: \"UK\" matched the 39 rows labelled UK; the United Kingdom is GB: did you "
          "mean \"United Kingdom\" (GB)?\n"))
        << synced.err;
    EXPECT_EQ(held(Backend::Nftables, "ru_v4"),
        exportedBlocks(tor, { "Russian Federation", "UK", "--family", "4" }));
}

// A lock that cannot be taken is said as every other failure of a sync, and no set is touched.
TEST_F(Sync, ALockThatCannotBeTakenIsSaidAndTouchesNothing)
{
    const std::filesystem::path config
        = dir.write("sync.conf", "[de]\nbackend = nftables\ncountry = Germany\n");
    std::filesystem::create_directory(dir.path() / "sync.lock");
    const ProgramRun run = sync(tablePath, config);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
        "iptxt sync: cannot lock " + (dir.path() / "sync.lock").string() + ": "
            + std::strerror(EISDIR) + "\n");
    EXPECT_EQ(kernelState(), "");
}

TEST_F(Sync, AConfigurationThatIsNoFileIsRefused)
{
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink(dir.path() / "none", dir.path() / "dangling");
    for (const std::string name : { "none", "folder", "fifo", "dangling" }) {
        const ProgramRun run = sync(tablePath, dir.path() / name);
        EXPECT_EQ(run.status, 2) << name;
        EXPECT_TRUE(run.err.starts_with("iptxt: " + (dir.path() / name).string() + ": "))
            << run.err;
    }
    const ProgramRun device = sync(tablePath, "/dev/zero");
    EXPECT_EQ(device.status, 2);
    EXPECT_EQ(kernelState(), "");
    // A byte order mark, CR LF line ends, comments and no group at all: nothing to do.
    const ProgramRun empty
        = sync(tablePath, dir.write("empty.conf", "\xEF\xBB\xBF# nothing yet\r\n\r\n"));
    EXPECT_EQ(empty.status, 0) << empty.err;
    const ProgramRun crlf = sync(tablePath,
        dir.write(
            "crlf.conf", "\xEF\xBB\xBF[de] # ours\r\nbackend = nftables\r\ncountry = DE\r\n"));
    EXPECT_EQ(crlf.status, 0) << crlf.err;
    EXPECT_FALSE(held(Backend::Nftables, "de_v4").empty());
}

} // namespace

namespace {

// Two namespaces joined by a veth pair: the firewall, whose input chain drops what the synced
// sets hold, and a client with one address of each test range's pair.
class Packets : public Sync
{
protected:
    void SetUp() override
    {
        // The fixture's own namespace is the firewall with the end va, and client holds the end
        // vb. Each side gets the matching address in two IPv4 and two IPv6 networks, so one
        // network can be blocked while the other stays open.
        const std::string a = ns.name();
        const std::string b = client.name();
        // nodad skips the check for duplicate IPv6 addresses, during which an address cannot be
        // used yet and a first ping would fail.
        const ProgramRun made = runShell("ip -n " + a + " link add va type veth peer name vb netns "
            + b + " && ip -n " + a + " addr add 192.0.2.1/24 dev va && ip -n " + a
            + " addr add 198.51.100.1/24 dev va && ip -n " + a
            + " addr add 2001:db8::1/64 dev va nodad" + " && ip -n " + a
            + " addr add 2001:db8:1::1/64 dev va nodad && ip -n " + b
            + " addr add 192.0.2.2/24 dev vb && ip -n " + b
            + " addr add 198.51.100.2/24 dev vb && ip -n " + b
            + " addr add 2001:db8::2/64 dev vb nodad && ip -n " + b
            + " addr add 2001:db8:1::2/64 dev vb nodad && ip -n " + a + " link set va up && ip -n "
            + b + " link set vb up && ip -n " + a + " link set lo up && ip -n " + b
            + " link set lo up");
        ASSERT_EQ(made.status, 0) << made.err;
        // The admin's own rules, which name the sets; sync fills the sets and never touches these.
        const ProgramRun rules = ns.shell("nft -f - <<'EOF'\n"
                                          "table inet filter {\n"
                                          "  set blocked_v4 { type ipv4_addr; flags interval; }\n"
                                          "  set blocked_v6 { type ipv6_addr; flags interval; }\n"
                                          "  chain input {\n"
                                          "    type filter hook input priority 0; policy accept;\n"
                                          "    ip saddr @blocked_v4 drop\n"
                                          "    ip6 saddr @blocked_v6 drop\n"
                                          "  }\n"
                                          "}\n"
                                          "EOF");
        ASSERT_EQ(rules.status, 0) << rules.err;
    }
    // Whether the client reaches the firewall from the address: a ping, and for IPv4 a TCP
    // connection too.
    bool reaches(const std::string &from, const std::string &to) const
    {
        // One packet and one second of waiting, since a dropped packet gets no answer. The source
        // address is set explicitly, because that is what the rules match.
        const bool ping = client.shell("ping -c 1 -W 1 -I " + from + " " + to).status == 0;
        if (to.find(':') != std::string::npos)
            return ping;
        // The client connects once the server listens: a fixed pause loses that race on a busy
        // machine, and the open country would look blocked.
        const std::string inFirewall = "ip netns exec " + ns.name();
        // The server listens in the firewall's namespace, and the loop checks up to 200 times,
        // 0.05 seconds apart, for about 10 seconds in all. The client's status is saved before the
        // server is stopped, so it is what the script returns.
        const ProgramRun tcp = runShell(inFirewall + " nc -l -s " + to
            + " -p 8080 >/dev/null & server=$!; for i in $(seq 200); do " + inFirewall
            + " ss -Hltn 'sport = :8080' | grep -q . && break; sleep 0.05; done; ip netns exec "
            + client.name() + " nc -z -w 1 -s " + from + " " + to
            + " 8080; status=$?; kill $server; wait $server 2>/dev/null; exit $status");
        // The rule drops by source address alone, so both kinds of traffic have to give the same
        // answer.
        EXPECT_EQ(ping, tcp.status == 0) << from << " ping and TCP disagree";
        return ping;
    }

    Namespace client;
};

std::string packetTable(const std::string &blocked, const std::string &open)
{
    // Each argument is a label and a name, such as "BL - Blockland". The first owns the client's
    // first address in both families and the second the other one, so swapping the arguments swaps
    // which addresses are blocked.
    return "192.0.2.2 - 192.0.2.2 #" + blocked + "\r\n198.51.100.2 - 198.51.100.2 #" + open
        + "\r\n2001:db8::2 - 2001:db8::2 #" + blocked + "\r\n2001:db8:1::2 - 2001:db8:1::2 #" + open
        + "\r\n";
}

TEST_F(Packets, ADropRuleOnTheSetStopsTheBlockedCountryAndFlipsAfterASync)
{
    const std::filesystem::path config = dir.write("sync.conf",
        "[blocked]\nbackend = nftables\ntable = inet filter\ncountry = Blockland\nmax-change = "
        "100%\n");
    // Taken before the first sync and compared at the end. The rules refer to the sets by name, so
    // they show whether sync replaced the contents without touching the chain.
    const std::string rules = ns.shell("nft list chain inet filter input").out;
    ASSERT_EQ(
        sync(dir.write("one.txt", packetTable("BL - Blockland", "OP - Openland")), config).status,
        0);
    // Open addresses are tested next to blocked ones; without them, a broken link between the
    // namespaces would look like a working block.
    EXPECT_FALSE(reaches("192.0.2.2", "192.0.2.1"));
    EXPECT_TRUE(reaches("198.51.100.2", "198.51.100.1"));
    EXPECT_FALSE(reaches("2001:db8::2", "2001:db8::1"));
    EXPECT_TRUE(reaches("2001:db8:1::2", "2001:db8:1::1"));

    // The country keeps its name and number of addresses, but all of them are different, so each
    // set is replaced completely.
    const ProgramRun flipped
        = sync(dir.write("two.txt", packetTable("OP - Openland", "BL - Blockland")), config,
            "--force-change");
    ASSERT_EQ(flipped.status, 0) << flipped.err;
    EXPECT_TRUE(reaches("192.0.2.2", "192.0.2.1"));
    EXPECT_FALSE(reaches("198.51.100.2", "198.51.100.1"));
    EXPECT_TRUE(reaches("2001:db8::2", "2001:db8::1"));
    EXPECT_FALSE(reaches("2001:db8:1::2", "2001:db8:1::1"));
    EXPECT_EQ(ns.shell("nft list chain inet filter input").out, rules);
}

// The admin's own address inside a blocked country passes: an except line keeps it out.
TEST_F(Packets, AnExceptedAddressOfABlockedCountryPasses)
{
    const std::filesystem::path table = dir.write("one.txt",
        "192.0.2.0 - 192.0.2.255 #BL - Blockland\r\n198.51.100.0 - 198.51.100.255 #BL - "
        "Blockland\r\n");
    // The group names no table, so the set goes to inet filter, where the rules expect it. The
    // exception is a single address without a prefix length.
    const std::filesystem::path config = dir.write("sync.conf",
        "[blocked]\nbackend = nftables\nfamily = 4\ncountry = Blockland\nexcept = 198.51.100.2\n");
    ASSERT_EQ(sync(table, config).status, 0);
    // The neighbour without an exception has to stay blocked, so that the success below is due to
    // the except line.
    EXPECT_FALSE(reaches("192.0.2.2", "192.0.2.1"));
    EXPECT_TRUE(reaches("198.51.100.2", "198.51.100.1"));
}

} // namespace

namespace {

// One export of each format for a country, label or name. The worker threads fill in the texts,
// and the checks follow once all threads have ended.
struct Exported
{
    std::string country;
    std::set<std::string> blocks; // what its set must hold
    std::string nftables;
    std::string ipset;
    std::string failure; // of the export that failed, if one did
};

std::string joined(const std::set<std::string> &blocks)
{
    // Puts the elements back into one text, so that blocksOf can bring them into the same notation
    // as the expected ones.
    std::string text;
    for (const std::string &block : blocks)
        text += block + "\n";
    return text;
}

// The name that an nftables export gives its table: its first line is "add table inet NAME".
std::string tableOf(const std::string &text)
{
    // The name is what follows the last space of the first line; the sets add _v4 to the same
    // name.
    const std::string first = text.substr(0, text.find('\n'));
    return first.substr(first.rfind(' ') + 1);
}

// Every ISO 3166 code (two and three letters) and name as labels and countries of one table,
// and names in other scripts: the exports of all of them load into one namespace together, and
// each set holds its own country's addresses and nobody else's.
TEST_F(Sync, EveryIsoCodeAndNameAndOtherScriptsLoadTogetherWithoutColliding)
{
    std::ifstream in("/usr/share/iso-codes/json/iso_3166-1.json");
    const nlohmann::json iso = nlohmann::json::parse(in);
    std::string table;
    std::vector<Exported> exports;
    // Each entry gets a /24 of its own from its number: 300 with last byte 1 gives 10.1.44.1.
    const auto address = [](std::size_t i, int last) {
        return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "."
            + std::to_string(last);
    };
    std::size_t i = 0;
    for (const nlohmann::json &entry : iso["3166-1"]) {
        const std::string name = entry["name"];
        // The two codes of a country get the addresses ending in 1 and 2. These do not form a
        // common /31, so they stay two single blocks and show which code a set was made from.
        const std::string a2 = address(i, 1);
        const std::string a3 = address(i, 2);
        table += a2 + " - " + a2 + " #" + std::string(entry["alpha_2"]) + " - " + name + "\r\n";
        table += a3 + " - " + a3 + " #" + std::string(entry["alpha_3"]) + " - " + name + "\r\n";
        exports.push_back({ entry["alpha_2"], { a2 }, {}, {}, {} });
        exports.push_back({ entry["alpha_3"], { a3 }, {}, {}, {} });
        // The name selects the rows of both codes, so its set holds both addresses.
        exports.push_back({ name, { a2, a3 }, {}, {}, {} });
        ++i;
    }
    for (const std::string name : { "日本", "中国", "Россия", "Ελλάδα", "مصر", "한국", "ישראל",
             "ไทย", "Österreich", "Česko", "Việt Nam", "Ísland" }) {
        const std::string a = address(1000 + i, 1);
        table += a + " - " + a + " #X" + std::to_string(i) + " - " + name + "\r\n";
        exports.push_back({ name, { a }, {}, {}, {} });
        ++i;
    }
    const std::filesystem::path tableFile = dir.write("iso.txt", table);
    std::string allNft;
    std::string allIpset;
    std::set<std::string> names;
    // Some 1,500 runs of iptxt: one after another they took minutes under the sanitizers.
    std::atomic<std::size_t> next = 0;
    const auto exportEach = [&] {
        // Each worker takes the next free number from the shared counter, so no entry is handled
        // twice and the list needs no lock. The list must not grow while the threads run.
        for (std::size_t at = next++; at < exports.size(); at = next++) {
            Exported &e = exports[at];
            for (const std::string format : { "nftables", "ipset" }) {
                const ProgramRun run = runProgram(iptxt,
                    { "export", "-f", tableFile, e.country, "--family", "4", "--format", format });
                // Failures are stored and checked later in the main thread, where they can stop
                // the test together with the country's name.
                if (run.status != 0)
                    e.failure
                        = format + " exit status " + std::to_string(run.status) + ": " + run.err;
                (format == "nftables" ? e.nftables : e.ipset) = run.out;
            }
        }
    };
    std::vector<std::thread> workers;
    // hardware_concurrency may return 0 when the number is unknown; the lower bound keeps at least
    // two workers.
    for (unsigned worker = 0; worker < std::max(2u, std::thread::hardware_concurrency()); ++worker)
        workers.emplace_back(exportEach);
    for (std::thread &worker : workers)
        worker.join();
    for (const Exported &e : exports) {
        ASSERT_EQ(e.failure, "") << e.country;
        allNft += e.nftables;
        allIpset += e.ipset;
        // The insert fails if two exports chose the same table name, in which case the later file
        // would load over the earlier one.
        EXPECT_TRUE(names.insert(tableOf(e.nftables)).second) << e.country << " collides";
    }
    const std::filesystem::path nftFile = dir.write("all.nft", allNft);
    const std::filesystem::path ipsetFile = dir.write("all.ipset", allIpset);
    // The second run happens only on failure, to get the error text, which is cut short because
    // the file is very long.
    ASSERT_EQ(ns.shell("nft -f " + shellQuoted(nftFile)).status, 0)
        << ns.shell("nft -f " + shellQuoted(nftFile)).err.substr(0, 2000);
    const ProgramRun restored = ns.shell("ipset restore -f " + shellQuoted(ipsetFile));
    ASSERT_EQ(restored.status, 0) << restored.err.substr(0, 2000);

    const nlohmann::json ruleset = nlohmann::json::parse(ns.shell("nft -j list ruleset").out);
    std::map<std::string, std::set<std::string>> nftSets;
    for (const nlohmann::json &item : ruleset["nftables"]) {
        if (!item.contains("set"))
            continue;
        // The key is made of table and set name, since nftables set names are unique only within
        // their table.
        std::set<std::string> &blocks
            = nftSets[std::string(item["set"]["table"]) + " " + std::string(item["set"]["name"])];
        // An empty set has no "elem" entry and counts as an empty list. Single addresses are plain
        // strings, and blocks are objects with an address and a length, which are joined here to
        // the usual notation.
        for (const nlohmann::json &element : item["set"].value("elem", nlohmann::json::array()))
            blocks.insert(element.is_string() ? std::string(element)
                                              : std::string(element["prefix"]["addr"]) + "/"
                        + std::to_string(int(element["prefix"]["len"])));
    }
    std::map<std::string, std::set<std::string>> ipsets;
    for (const std::string &line : linesOf(ns.shell("ipset save").out))
        if (line.starts_with("add ")) {
            // A line reads "add NAME ELEMENT", so the name lies between position 4 and the next
            // space.
            const std::size_t space = line.find(' ', 4);
            ipsets[line.substr(4, space - 4)].insert(line.substr(space + 1));
        }
    // One IPv4 set for each export; fewer would mean that two names fell together.
    EXPECT_EQ(nftSets.size(), exports.size());
    EXPECT_EQ(ipsets.size(), exports.size());
    for (const Exported &e : exports) {
        const std::string name = tableOf(e.nftables);
        EXPECT_EQ(blocksOf(joined(nftSets[name + " " + name + "_v4"])), e.blocks) << e.country;
        EXPECT_EQ(blocksOf(joined(ipsets[name + "_v4"])), e.blocks) << e.country;
    }
}

} // namespace

namespace {

// Admins load the files from cron: a second load replaces what the sets hold, elements added
// in between go, and a set loaded full still has room to grow.
TEST_F(Firewall, ExportFilesLoadAgainAndReplaceWhatTheSetsHold)
{
    const std::filesystem::path nft
        = dir.write("de.nft", exported({ "Germany", "--format", "nftables" }));
    // The address added between the loads has to be gone after the next one. The third load shows
    // that loading the same file onto unchanged sets works too.
    const ProgramRun twice = runShell(isolated("nft -f " + shellQuoted(nft)
        + " && nft add element inet germany germany_v4 '{ 192.0.2.9 }' && nft -f "
        + shellQuoted(nft) + " && nft -f " + shellQuoted(nft)
        + " && nft list set inet germany germany_v4"));
    ASSERT_EQ(twice.status, 0) << twice.err;
    // The rest of the listing after the opening brace can be passed on as it is, as only braces
    // and line ends follow the elements.
    const std::size_t open = twice.out.find("elements = {");
    ASSERT_NE(open, std::string::npos) << twice.out;
    EXPECT_EQ(
        blocksOf(twice.out.substr(open + 12)), blocksOf(exported({ "Germany", "--family", "4" })));

    const std::filesystem::path ipset
        = dir.write("many.ipset", exported({ "Many", "--format", "ipset" }));
    std::string more;
    for (int i = 0; i < 1000; ++i)
        more += "add many_v4 198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256)
            + "\n";
    const std::filesystem::path grow = dir.write("more.ipset", more);
    // ipset test fails for an address that is not there, which is the wanted result, so a
    // semicolon and not && follows it and the script goes on. Its status is printed as "held 1".
    const ProgramRun reloaded = runShell(isolated("ipset restore -f " + shellQuoted(ipset)
        + " && ipset add many_v4 192.0.2.9 && ipset restore -f " + shellQuoted(ipset)
        + " && ipset test many_v4 192.0.2.9 2>/dev/null; echo held $?; ipset save many_v4 | grep "
          "-c '^add '"
        + " && ipset restore -f " + shellQuoted(grow) + " && ipset list -t"));
    ASSERT_EQ(reloaded.status, 0) << reloaded.err;
    const std::vector<std::string> lines = linesOf(reloaded.out);
    ASSERT_GE(lines.size(), 2u) << reloaded.out;
    EXPECT_EQ(lines[0], "held 1") << "an element added between two loads stayed";
    // Counts the elements after the reload, before the extra addresses go in.
    EXPECT_EQ(lines[1], std::to_string(blocksOf(exported({ "Many" })).size()));
    EXPECT_EQ(reloaded.out.find("-new"), std::string::npos) << "a temporary set stayed behind";
}

} // namespace

namespace {

// A sync that finds nftables as the last one left them reads no element back; any change to
// nftables since, by hand or in another namespace, makes it read the sets and mend them.
TEST_F(Sync, ASetChangedByHandIsMendedEvenWhenTheTableIsNot)
{
    // The limit of 100 % keeps the guard out of the way, because mending an emptied set changes
    // all of it.
    const std::filesystem::path config = dir.write("sync.conf",
        "[de]\nbackend = nftables\nfamily = 4\ncountry = Germany\nmax-change = 100%\n");
    ASSERT_EQ(sync(tablePath, config).status, 0);
    const std::set<std::string> wanted = held(Backend::Nftables, "de_v4");
    // The second sync of the same table has nothing to do; its silence is what the following runs
    // are measured against.
    const ProgramRun quiet = sync(tablePath, config);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // One change of each kind: an address too many, no address left, and one address missing.
    // After each the table is still the same, so only the set itself shows that something is
    // wrong.
    for (const std::string change :
        { "nft add element inet filter de_v4 '{ 192.0.2.9 }'", "nft flush set inet filter de_v4",
            "nft delete element inet filter de_v4 '{ 10.0.3.1 }'" }) {
        ASSERT_EQ(ns.shell(change).status, 0) << change;
        const ProgramRun mended = sync(tablePath, config);
        EXPECT_EQ(mended.status, 0) << change << mended.err;
        // The repair has to be logged, as a silent one would hide that somebody had changed the
        // set.
        EXPECT_NE(mended.err.find("de_v4: "), std::string::npos) << change;
        EXPECT_EQ(held(Backend::Nftables, "de_v4"), wanted) << change;
    }
    // The same state directory serves another namespace, whose sets are its own.
    const Namespace other;
    const ProgramRun there = other.shell(syncCommand(tablePath, config));
    EXPECT_EQ(there.status, 0) << there.err;
    // The state left by the first namespace must not make this sync believe that its sets are
    // already filled.
    EXPECT_NE(there.err.find("de_v4: 0 elements before"), std::string::npos) << there.err;
    // Listed directly, because held looks into the fixture's own namespace.
    EXPECT_EQ(blocksOf(nftElements(other.shell("nft list set inet filter de_v4").out)), wanted);
}

} // namespace

namespace {

// The sets as /etc/nftables.conf declares them at boot: there, and empty.
ProgramRun declareAtBoot(const Namespace &ns)
{
    return ns.shell("nft -f - <<'EOF'\n"
                    "table inet filter {\n"
                    "  set blocked_v4 { type ipv4_addr; flags interval; }\n"
                    "  set blocked_v6 { type ipv6_addr; flags interval; }\n"
                    "  set other_v4 { type ipv4_addr; flags interval; }\n"
                    "  set other_v6 { type ipv6_addr; flags interval; }\n"
                    "}\n"
                    "EOF\n");
}

std::string bootTable(const std::string &russia, const std::string &label = "RU")
{
    return "192.0.2.0 - 192.0.2.255 #CN - China\r\n198.51.100.0 - 198.51.100.255 #" + label + " - "
        + russia
        + "\r\n10.0.0.0 - 10.0.0.255 #DE - Germany\r\n2001:db8:: - 2001:db8::ffff #DE - "
          "Germany\r\n";
}

// A release that renames and relabels one blocked country fails that group alone: its sets stay as
// they are, every other group is synced, and the exit status tells the unit that something failed.
TEST_F(Sync, AGroupWhoseCountryIsGoneIsLeftAsItIsAndTheOthersAreSynced)
{
    ASSERT_EQ(declareAtBoot(ns).status, 0);
    const std::filesystem::path config = dir.write("sync.conf",
        "[blocked]\nbackend = nftables\ncountry = China\ncountry = Russian Federation\n"
        "[other]\nbackend = nftables\ncountry = Germany\n");
    const std::filesystem::path renamed
        = dir.write("renamed.txt", bootTable("Russian federation", "R1"));
    const std::string named = config.string()
        + ":4: no row of the table has the country or label \"Russian Federation\"; did you "
          "mean \"Russian federation\"";
    const ProgramRun dry = sync(renamed, config, "--dry-run");
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_NE(dry.err.find(named), std::string::npos) << dry.err;
    EXPECT_NE(dry.out.find("other_v4: would change"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("blocked_v4"), std::string::npos) << dry.out;

    const ProgramRun run = sync(renamed, config);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the sets of [blocked] are left as they are"), std::string::npos)
        << run.err;
    EXPECT_EQ(held(Backend::Nftables, "blocked_v4"), std::set<std::string> {});
    EXPECT_EQ(held(Backend::Nftables, "blocked_v6"), std::set<std::string> {});
    EXPECT_EQ(held(Backend::Nftables, "other_v4"),
        exportedBlocks(renamed, { "Germany", "--family", "4" }));
    EXPECT_EQ(held(Backend::Nftables, "other_v6"),
        exportedBlocks(renamed, { "Germany", "--family", "6" }));

    // Once the table names the country again, the group is synced.
    const std::filesystem::path fixed = dir.write("fixed.txt", bootTable("Russian Federation"));
    const ProgramRun again = sync(fixed, config);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(held(Backend::Nftables, "blocked_v4"),
        exportedBlocks(fixed, { "China", "Russian Federation", "--family", "4" }));
}

// A comment line is read whatever its length; inih's own line buffer once refused one of 198
// bytes, and with it the whole configuration.
TEST_F(Sync, CommentLinesOfAnyLengthAreRead)
{
    ASSERT_EQ(declareAtBoot(ns).status, 0);
    const std::filesystem::path table = dir.write("ip.txt", bootTable("Russian Federation"));
    const std::filesystem::path config = dir.write("sync.conf",
        "# " + std::string(196, 'x') + "\n[other] # " + std::string(300, 'y')
            + "\nbackend = nftables\n  ; " + std::string(100000, 'z') + "\ncountry = Germany # "
            + std::string(8000, 'w') + "\n");
    const ProgramRun run = sync(table, config);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        held(Backend::Nftables, "other_v4"), exportedBlocks(table, { "Germany", "--family", "4" }));
}

// lookup takes ::ffff:10.0.0.1 for 10.0.0.1, and so does an except line: an IPv4-mapped block
// excepts those IPv4 addresses, given inline or in an except file. iprange subtracts them.
TEST_P(SyncBackends, Ipv4MappedExceptsLeaveOutTheirIpv4Addresses)
{
    const std::filesystem::path exceptFile = dir.write("allow.txt", "::ffff:172.16.0.0/108\n");
    const std::filesystem::path config = dir.write("sync.conf",
        group("de",
            "country = Germany\nexcept = ::ffff:10.0.0.0/104\nexcept = " + exceptFile.string()
                + "\n"));
    const ProgramRun run = sync(tablePath, config);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::filesystem::path v4 = dir.write("de4.txt",
        runProgram(iptxt, { "export", "-f", tablePath, "Germany", "--family", "4" }).out);
    const std::filesystem::path out
        = dir.write("out.txt", "127.0.0.0/8\n10.0.0.0/8\n172.16.0.0/12\n");
    const ProgramRun iprange
        = runShell("iprange " + shellQuoted(v4) + " --except " + shellQuoted(out));
    ASSERT_EQ(iprange.status, 0) << iprange.err;
    EXPECT_EQ(held(GetParam(), "de_v4"), blocksOf(iprange.out));
    EXPECT_FALSE(held(GetParam(), "de_v4").empty());
    EXPECT_EQ(held(GetParam(), "de_v6"), exportedBlocks(tablePath, { "Germany", "--family", "6" }));
}

// A sync that starts first holds the lock while it reads its table, however slowly, so that the
// one started after it loads last and its newer table stays.
TEST_P(SyncBackends, TheLockIsTakenBeforeTheTableIsRead)
{
    const std::filesystem::path config
        = dir.write("sync.conf", group("many", "family = 4\ncountry = MA\n"));
    const std::filesystem::path newer = dir.write("newer.txt",
        "100.0.0.0 - 100.0.255.255 #MA - Many\r\n198.51.100.0 - 198.51.100.7 #MA - Many\r\n");
    const std::string lock = shellQuoted(dir.path() / "sync.lock");
    const std::string go = shellQuoted(dir.path() / "go");
    const std::string slow = "(while [ ! -e " + go + " ]; do sleep 0.05; done; cat "
        + shellQuoted(tablePath) + ") | " + syncCommand("-", config, "--force-change");
    // The first sync is given a while to take the lock; the second is let run to its end, or
    // until it waits for the lock, before the first gets its table.
    const ProgramRun both = ns.shell(slow + " & a=$!; touch " + lock
        + "; i=0; while [ $i -lt 200 ] && flock -n " + lock
        + " true; do sleep 0.05; i=$((i + 1)); done; "
        + syncCommand(newer, config, "--force-change") + " & b=$!; inode=$(stat -c %i " + lock
        + "); while kill -0 $b 2>/dev/null && ! grep -q -- \"-> FLOCK .*:$inode \" /proc/locks; "
          "do sleep 0.05; done; touch "
        + go + "; wait $a; sa=$?; wait $b; sb=$?; echo $sa $sb");
    EXPECT_EQ(both.out, "0 0\n") << both.err;
    EXPECT_EQ(held(GetParam(), "many_v4"), exportedBlocks(newer, { "MA" }));
}

// nft is handed the script as a whole file: from a pipe it commits what it has read when its
// writer dies, and `flush set` alone empties the set. A stand-in nft kills sync the moment it
// starts, as a reboot or the OOM killer might, and then gives the real nft what it was handed.
TEST_F(Sync, NftReadsAWholeScriptEvenWhenSyncIsKilledAsItStarts)
{
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    const std::string d = shellQuoted(dir.path());
    dir.write("bin/nft",
        "#!/bin/sh\nif [ \"$1\" != -f ]; then exec /usr/sbin/nft \"$@\"; fi\nkill -9 $PPID\n"
        "input=$2; [ \"$input\" = - ] && input=/dev/stdin\n"
        "stat -L -c %F \"$input\" > "
            + d + "/kind\ncat \"$input\" > " + d + "/got.nft\n/usr/sbin/nft -f " + d + "/got.nft 2>"
            + d + "/nft.err; echo $? > " + d + "/status\n");
    std::filesystem::permissions(bin / "nft", std::filesystem::perms::owner_all);
    const std::filesystem::path config
        = dir.write("sync.conf", "[many]\nbackend = nftables\nfamily = 4\ncountry = MA\n");
    const ProgramRun run
        = ns.shell("PATH=" + shellQuoted(bin) + ":$PATH " + syncCommand(tablePath, config)
            + "; for i in $(seq 600); do [ -e " + d + "/status ] && break; sleep 0.1; done; cat "
            + d + "/kind " + d + "/status " + d + "/nft.err");
    EXPECT_EQ(run.out, "regular file\n0\n") << run.err;
    EXPECT_EQ(held(Backend::Nftables, "many_v4"), exportedBlocks(tablePath, { "MA" }));
}

// Germany's rows without the loopback that no set holds.
const std::string germanyRows
    = "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n172.16.0.0 - 172.31.255.255 #DE - Germany\r\n";

struct Declaration
{
    const char *name;
    Backend backend;
    std::string declare; // the set s_v4 as the admin made it
    std::string problem; // what sync names; empty for a set it fills
};

class Declarations : public Sync, public testing::WithParamInterface<Declaration>
{
};

// A set that sync cannot fill as declared is refused by the dry run and the sync alike, with
// the fix in words, and left as it is; the fix, applied with the real tool, lets it be filled.
// The other group is synced all the same.
TEST_P(Declarations, ThatSyncCannotFillAreRefusedWithTheFix)
{
    const Declaration &c = GetParam();
    const std::filesystem::path germanyTable = dir.write("de.txt", germanyRows);
    const bool nft = c.backend == Backend::Nftables;
    const ProgramRun declared = ns.shell(
        nft ? "nft -f - <<'EOF'\ntable inet filter {\n" + c.declare + "\n}\nEOF\n" : c.declare);
    ASSERT_EQ(declared.status, 0) << declared.err;
    const std::string listing = nft ? "nft list set inet filter s_v4" : "ipset list -t s_v4";
    const std::string before = ns.shell(listing).out;
    const std::filesystem::path config = dir.write("sync.conf",
        "[s]\nbackend = " + backendName(c.backend)
            + "\nfamily = 4\ncountry = Germany\n[ok]\nbackend = nftables\nfamily = 4\ncountry = "
              "Germany\n");
    const std::set<std::string> germany
        = exportedBlocks(germanyTable, { "Germany", "--family", "4" });
    const ProgramRun dry = sync(germanyTable, config, "--dry-run");
    const ProgramRun run = sync(germanyTable, config, "--force-change");
    EXPECT_EQ(held(Backend::Nftables, "ok_v4"), germany);
    if (c.problem.empty()) {
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(held(c.backend, "s_v4"), germany);
        return;
    }
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.out.find("s_v4: would be refused: " + c.problem + "; sync fills sets of type "),
        std::string::npos)
        << dry.out;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("s_v4: refused: " + c.problem), std::string::npos) << run.err;
    EXPECT_EQ(ns.shell(listing).out, before);
    // The fix is the text in quotes after "declare it as" or "create it as".
    const std::string marker = nft ? "declare it as \"" : "create it as \"";
    const std::size_t at = run.err.find(marker);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string fix = run.err.substr(
        at + marker.size(), run.err.find('"', at + marker.size() + 1) - at - marker.size());
    const ProgramRun fixed = ns.shell(nft
            ? "nft delete set inet filter s_v4 && nft -f - <<'EOF'\ntable inet filter {\n" + fix
                + "\n}\nEOF\n"
            : "ipset destroy s_v4 && " + fix);
    ASSERT_EQ(fixed.status, 0) << fix << fixed.err;
    const ProgramRun after = sync(germanyTable, config);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(held(c.backend, "s_v4"), germany);
}

INSTANTIATE_TEST_SUITE_P(Table, Declarations,
    testing::Values(Declaration { "nft_counter", Backend::Nftables,
                        "set s_v4 { type ipv4_addr; flags interval; counter; }",
                        "the set is declared with \"counter\"" },
        Declaration { "nft_timeout", Backend::Nftables,
            "set s_v4 { type ipv4_addr; flags interval,timeout; timeout 1h; }",
            "the set is declared with \"timeout\"" },
        Declaration { "nft_constant", Backend::Nftables,
            "set s_v4 { type ipv4_addr; flags interval,constant; }",
            "the set is declared with \"constant\"" },
        Declaration { "nft_type", Backend::Nftables, "set s_v4 { type ipv6_addr; flags interval; }",
            "the set is of type ipv6_addr" },
        Declaration { "nft_no_interval", Backend::Nftables, "set s_v4 { type ipv4_addr; }",
            "the set is declared without flags interval" },
        // Germany's IPv4 rows are two blocks; past its size, nft would refuse the whole
        // transaction, ok_v4's elements with it.
        Declaration { "nft_size_too_small", Backend::Nftables,
            "set s_v4 { type ipv4_addr; flags interval; size 1; }",
            "the set is declared with size 1, fewer than the 2 elements it is to hold" },
        Declaration { "nft_map", Backend::Nftables,
            "map s_v4 { type ipv4_addr : verdict; flags interval; }",
            "a map of that name is declared" },
        Declaration { "nft_size_and_comment", Backend::Nftables,
            "set s_v4 { type ipv4_addr; flags interval; size 100000; comment \"ours\"; }", "" },
        Declaration { "ipset_counters", Backend::Ipset, "ipset create s_v4 hash:net counters",
            "the set is declared with \"counters\"" },
        Declaration { "ipset_timeout", Backend::Ipset, "ipset create s_v4 hash:net timeout 300",
            "the set is declared with \"timeout\"" },
        Declaration { "ipset_type", Backend::Ipset, "ipset create s_v4 hash:ip",
            "the set is of type hash:ip" },
        Declaration { "ipset_family", Backend::Ipset, "ipset create s_v4 hash:net family inet6",
            "the set is of family inet6" },
        Declaration {
            "ipset_maxelem", Backend::Ipset, "ipset create s_v4 hash:net maxelem 1024", "" }),
    [](const testing::TestParamInfo<Declaration> &info) { return std::string(info.param.name); });

// Each ipset is swapped in on its own and logged at once, so that a later one that fails neither
// hides the change of one before it nor keeps one after it from loading. A stand-in ipset makes
// b_v4's swap fail as one with a set of another type does.
TEST_F(Sync, EveryIpsetThatChangedIsLoggedWhenAnotherFails)
{
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    dir.write("bin/ipset",
        "#!/bin/sh\nif [ \"$1\" = restore ]; then sed 's/^swap b_v4-new b_v4$/swap b_v4-new "
        "odd/' | /usr/sbin/ipset restore; exit; fi\nexec /usr/sbin/ipset \"$@\"\n");
    std::filesystem::permissions(bin / "ipset", std::filesystem::perms::owner_all);
    const std::filesystem::path germanyTable = dir.write("de.txt", germanyRows);
    ASSERT_EQ(ns.shell("ipset create odd hash:ip").status, 0);
    std::string config;
    for (const char *name : { "a", "b", "c" })
        config += std::string("[") + name + "]\nbackend = ipset\nfamily = 4\ncountry = Germany\n";
    const ProgramRun run = ns.shell("PATH=" + shellQuoted(bin) + ":$PATH "
        + syncCommand(germanyTable, dir.write("sync.conf", config)));
    EXPECT_EQ(run.status, 1);
    const std::set<std::string> germany
        = exportedBlocks(germanyTable, { "Germany", "--family", "4" });
    const std::string after = " after (a new set)";
    EXPECT_NE(
        run.err.find("ipset a_v4: 0 elements before, " + std::to_string(germany.size()) + after),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("ipset b_v4: ipset restore failed"), std::string::npos) << run.err;
    EXPECT_NE(
        run.err.find("ipset c_v4: 0 elements before, " + std::to_string(germany.size()) + after),
        std::string::npos)
        << run.err;
    EXPECT_EQ(held(Backend::Ipset, "a_v4"), germany);
    EXPECT_EQ(held(Backend::Ipset, "b_v4"), std::set<std::string> {});
    EXPECT_EQ(held(Backend::Ipset, "c_v4"), germany);
    EXPECT_EQ(ns.shell("ipset list -n").out.find("-new"), std::string::npos);
}

} // namespace
