#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;

// A private network namespace, so that the host's firewall is never touched; without root a
// user namespace gives the rights inside it.
std::string isolated(const std::string &script)
{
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
        const std::string address = "100." + std::to_string(i >> 15) + "."
            + std::to_string((i >> 7) & 255) + "." + std::to_string((i & 127) * 2);
        text += address + " - " + address + " #MA - Many\r\n";
    }
    return text;
}

// The blocks as the firewall tools print them: a single address without its /32 or /128.
std::set<std::string> blocksOf(const std::string &list)
{
    std::set<std::string> blocks;
    const auto isBlockChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.' || c == '/';
    };
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = at;
        while (end < list.size() && isBlockChar(list[end]))
            ++end;
        const std::string token = list.substr(at, end - at);
        at = end == at ? at + 1 : end;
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
    std::string exported(const std::vector<std::string> &args) const
    {
        std::vector<std::string> all { "export", "-f", tablePath };
        all.insert(all.end(), args.begin(), args.end());
        const ProgramRun run = runProgram(iptxt, all);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    TempDir dir;
    std::filesystem::path tablePath = dir.write("ip.txt", fixture());
};

TEST_F(Firewall, NftablesSetsLoadAndListBackAsTheCidrList)
{
    const std::filesystem::path file
        = dir.write("de.nft", exported({ "Germany", "--format", "nftables" }));
    const ProgramRun v4 = runShell(
        isolated("nft -f " + shellQuoted(file) + " && nft list set inet germany germany_v4"));
    ASSERT_EQ(v4.status, 0) << v4.err;
    const ProgramRun v6 = runShell(
        isolated("nft -f " + shellQuoted(file) + " && nft list set inet germany germany_v6"));
    ASSERT_EQ(v6.status, 0) << v6.err;
    const auto elements = [](const std::string &listing) {
        const std::size_t open = listing.find("elements = {");
        return open == std::string::npos
            ? std::string()
            : listing.substr(open + 12, listing.find('}', open) - open - 12);
    };
    EXPECT_EQ(blocksOf(elements(v4.out)), blocksOf(exported({ "Germany", "--family", "4" })));
    EXPECT_EQ(blocksOf(elements(v6.out)), blocksOf(exported({ "Germany", "--family", "6" })));
    EXPECT_EQ(blocksOf(elements(v4.out)),
        (std::set<std::string> { "10.0.0.0/24", "10.0.1.0/29", "10.0.3.1", "172.16.0.0/12" }));
}

TEST_F(Firewall, NftablesLoadsANamedSetOfOneFamily)
{
    const std::filesystem::path file = dir.write(
        "m.nft", exported({ "Many", "--format=nftables", "--family=4", "--name=many4" }));
    const ProgramRun listed = runShell(isolated("nft -f " + shellQuoted(file)
        + " && nft list tables" + " && nft list set inet many4 many4_v4 | grep -c ,"));
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("table inet many4\n")) << listed.out;
}

TEST_F(Firewall, IpsetRestoreLoadsEverySetAndSavesItBack)
{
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
        EXPECT_EQ(creates, 2u) << country;
        EXPECT_EQ(blocksOf(addLines), blocksOf(exported({ country }))) << country;
    }
}

} // namespace
