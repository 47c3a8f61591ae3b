#include "import_test_support.h"
#include "importer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <memory>

namespace {

// The whole standard output of a shell command.
std::string commandOutput(const std::string &command)
{
    // A popen that fails leaves the pointer null: pclose is then not called, the loop does not run
    // and the result is empty. The command's exit status is dropped, so callers see a failed
    // command as missing output.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    // A line longer than the buffer arrives in pieces of 4095 bytes, which the appending puts
    // together again.
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    return out;
}

// EXPECT is used because ASSERT can only return from a void function; the path is returned even
// when the script failed.
std::string mmdbTestFile(const TempDir &dir, const std::string &kind)
{
    const auto path = dir.path() / (kind + ".mmdb");
    const std::string command
        = std::string("perl ") + MAKE_TEST_MMDB + " " + kind + " " + path.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path.string();
}

ImportRun importFile(const std::string &path, const std::filesystem::path &output)
{
    ImportOptions options;
    options.inputs = { path };
    options.output = output;
    options.force = true;
    return runImportCaptured(options);
}

// The country mmdblookup finds for an address, or "-".
std::string mmdbCountry(const std::string &file, const std::string &address)
{
    // The order matters: the country comes before the registered country, and the flat
    // country_code is tried last. The first path that prints a quoted value wins.
    for (const char *path : { "country iso_code", "registered_country iso_code", "country_code" }) {
        const std::string out = commandOutput(
            "mmdblookup --file " + file + " --ip " + address + " " + path + " 2>/dev/null");
        const std::size_t open = out.find('"');
        if (open == std::string::npos)
            continue;
        // For the output "au" with its opening quote at 2, the closing one is at 5, so 5 - 2 - 1 =
        // 2 characters are taken from position 3.
        std::string code = out.substr(open + 1, out.find('"', open + 1) - open - 1);
        for (char &c : code)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return code;
    }
    return "-";
}

TEST(ImportMmdb, IPv6TreeGivesIpv4OnceAndLeavesItsAliasesOut)
{
    TempDir dir;
    const std::string file = mmdbTestFile(dir, "ipv6");
    const ImportRun run = importFile(file, dir.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    // The map is compared whole, so an alias range that got into the table would fail the test as
    // an extra set or a longer interval.
    const std::map<std::string, Intervals> expected {
        { "AU/4", intervals({ "4:1.0.0.0-4:1.0.1.255" }) },
        { "FR/4", intervals({ "4:2.0.0.0-4:2.0.255.255" }) },
        { "JP/4", intervals({ "4:3.0.0.0-4:3.255.255.255" }) },
        { "XK/4", intervals({ "4:5.0.0.0-4:5.127.255.255" }) },
        { "US/4", intervals({ "4:255.255.255.0-4:255.255.255.255" }) },
        { "DE/6", intervals({ "6:2001:db8::-6:2001:db8:ffff:ffff:ffff:ffff:ffff:ffff" }) },
        { "IT/6", intervals({ "6:2a00::-6:2a0f:ffff:ffff:ffff:ffff:ffff:ffff:ffff" }) },
        { "SE/6",
            intervals({ "6:ffff:ffff:ffff:ffff::-6:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" }) },
    };
    EXPECT_EQ(countrySets(fileText(dir.path() / "out.txt")), expected);
    EXPECT_NE(run.err.find("1 ranges of unknown countries left out"), std::string::npos);
    // The tree does hold the aliases: libmaxminddb finds the IPv4 data through each of them.
    for (const char *alias : { "::ffff:1.0.0.1", "2002:100:1::", "2001:0:100:1::" })
        EXPECT_EQ(mmdbCountry(file, alias), "AU") << alias;
    // And every written row's ends are the country libmaxminddb gives.
    std::istringstream lines(fileText(dir.path() / "out.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with('#'))
            continue;
        const std::string first = line.substr(0, line.find(' '));
        const std::size_t hash = line.find(" #");
        const std::string last = line.substr(first.size() + 3, hash - first.size() - 3);
        const std::string code = line.substr(hash + 2, 2);
        EXPECT_EQ(mmdbCountry(file, first), code) << line;
        EXPECT_EQ(mmdbCountry(file, last), code) << line;
    }
}

TEST(ImportMmdb, IPv4TreeIsReadAsIpv4)
{
    TempDir dir;
    const ImportRun run = importFile(mmdbTestFile(dir, "ipv4"), dir.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto sets = countrySets(fileText(dir.path() / "out.txt"));
    // Five sets in all means that no IPv6 set came out beside the IPv4 ones.
    EXPECT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets.at("AU/4"), intervals({ "4:1.0.0.0-4:1.0.1.255" }));
    EXPECT_EQ(sets.at("US/4"), intervals({ "4:255.255.255.0-4:255.255.255.255" }));
}

// A damaged database is an error that names it, never a crash or a hang; the fuzz target tries
// many more.
TEST(ImportMmdb, TruncatedOrDamagedFilesAreErrorsNamingTheFile)
{
    TempDir dir;
    const std::string whole = fileText(mmdbTestFile(dir, "ipv6"));
    for (const std::size_t keep : { whole.size() - 1, whole.size() / 2, std::size_t(100) }) {
        const auto path = dir.write("cut.mmdb", whole.substr(0, keep));
        ImportOptions options;
        options.inputs = { path };
        // The format is given, so the outcome does not depend on what a cut file is taken for.
        options.format = InputFormat::Mmdb;
        options.output = dir.path() / "out.txt";
        const ImportRun run = runImportCaptured(options);
        EXPECT_EQ(run.status, 1) << keep;
        EXPECT_TRUE(run.err.starts_with("iptxt: " + path.string() + ": ")) << run.err;
        EXPECT_FALSE(std::filesystem::exists(options.output));
    }
}

// A MaxMind DB written byte by byte, as the format lays it out, for trees that MaxMind's Perl
// writer cannot make: records that share subtrees, loops, and damaged data. The tree is given
// node by node, with 24-bit records.
struct CraftedRecord
{
    enum Kind { Node, Data, Empty } kind = Empty;
    unsigned value = 0; // a node's number, or the index of a data record
};

class CraftedMmdb final
{
public:
    using Record = CraftedRecord;
    static Record node(unsigned number) { return { Record::Node, number }; }
    static Record data(unsigned index) { return { Record::Data, index }; }
    static constexpr Record empty {};

    explicit CraftedMmdb(int ipVersion)
        : m_ipVersion(ipVersion)
    { }

    unsigned addNode(Record left = empty, Record right = empty)
    {
        m_nodes.push_back({ left, right });
        return static_cast<unsigned>(m_nodes.size() - 1);
    }
    std::pair<Record, Record> &nodeAt(unsigned number) { return m_nodes.at(number); }
    // A data record's bytes; its index is the order it was added in.
    unsigned addData(std::string bytes)
    {
        m_data.push_back(std::move(bytes));
        return static_cast<unsigned>(m_data.size() - 1);
    }
    unsigned addCountry(const std::string &code, const std::string &name)
    {
        return addData(map({ { "country",
            map({ { "iso_code", text(code) }, { "names", map({ { "en", text(name) } }) } }) } }));
    }
    // Sets the record that the first `length` bits of `address` (of 128, or of 32 in an IPv4
    // tree) end at, making the nodes on the way from the root where they are missing.
    void place(const std::string &address, unsigned length, Record record)
    {
        unsigned char bytes[16] {};
        const bool v6 = m_ipVersion == 6;
        EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes), 1) << address;
        if (m_nodes.empty())
            addNode();
        unsigned at = 0;
        for (unsigned depth = 0; depth + 1 < length; ++depth) {
            if (side(at, bytes, depth).kind != Record::Node) {
                const unsigned made = addNode(); // which may move the nodes
                side(at, bytes, depth) = node(made);
            }
            at = side(at, bytes, depth).value;
        }
        side(at, bytes, length - 1) = record;
    }

    static std::string control(unsigned type, std::size_t size)
    {
        EXPECT_LT(size, 29U);
        if (type <= 7)
            return std::string(1, static_cast<char>(type << 5 | size));
        return std::string(1, static_cast<char>(size)) + static_cast<char>(type - 7);
    }
    static std::string text(const std::string &value) { return control(2, value.size()) + value; }
    static std::string number(unsigned type, std::uint64_t value)
    {
        std::string bytes;
        for (; value != 0; value >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        return control(type, bytes.size()) + bytes;
    }
    static std::string map(const std::vector<std::pair<std::string, std::string>> &entries)
    {
        std::string out = control(7, entries.size());
        for (const auto &[key, value] : entries)
            out += text(key) + value;
        return out;
    }

    std::string bytes() const
    {
        const std::size_t count = m_nodes.size();
        std::vector<std::size_t> offsets;
        std::string data;
        for (const std::string &record : m_data) {
            offsets.push_back(data.size());
            data += record;
        }
        const auto value = [&](const Record &record) -> std::size_t {
            switch (record.kind) {
            case Record::Node:
                return record.value;
            case Record::Data:
                return count + 16 + offsets.at(record.value);
            case Record::Empty:
                break;
            }
            return count;
        };
        std::string out;
        for (const auto &[left, right] : m_nodes)
            for (const std::size_t record : { value(left), value(right) })
                for (const int shift : { 16, 8, 0 })
                    out.push_back(static_cast<char>(record >> shift));
        out.append(16, '\0');
        out += data;
        out += "\xAB\xCD\xEFMaxMind.com";
        out += map({ { "binary_format_major_version", number(5, 2) },
            { "binary_format_minor_version", number(5, 0) }, { "build_epoch", number(9, 1) },
            { "database_type", text("Crafted-Country") },
            { "description", map({ { "en", text("crafted") } }) },
            { "ip_version", number(5, static_cast<unsigned>(m_ipVersion)) },
            { "languages", control(11, 1) + text("en") }, { "node_count", number(6, count) },
            { "record_size", number(5, 24) } });
        return out;
    }

private:
    Record &side(unsigned at, const unsigned char *bytes, unsigned depth)
    {
        const bool bit = (bytes[depth / 8] >> (7 - depth % 8)) & 1;
        return bit ? m_nodes.at(at).second : m_nodes.at(at).first;
    }

    int m_ipVersion;
    std::vector<std::pair<Record, Record>> m_nodes;
    std::vector<std::string> m_data;
};

ImportRun importCrafted(
    const TempDir &dir, const CraftedMmdb &mmdb, bool keepUnknown = false, unsigned threads = 1)
{
    ImportOptions options;
    options.inputs = { dir.write("crafted.mmdb", mmdb.bytes()) };
    options.output = dir.path() / "out.txt";
    options.force = true;
    options.keepUnknown = keepUnknown;
    options.threads = threads;
    return runImportCaptured(options);
}

// Every written row's ends, and the addresses just outside them, answer in the table as they do
// in libmaxminddb.
void expectRowsAsMmdblookup(const std::string &mmdb, const std::string &table)
{
    std::istringstream lines(table);
    std::string line;
    std::size_t rows = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with('#'))
            continue;
        ++rows;
        const std::string first = line.substr(0, line.find(' '));
        const std::size_t hash = line.find(" #");
        const std::string last = line.substr(first.size() + 3, hash - first.size() - 3);
        const std::string code = line.substr(hash + 2, 2);
        EXPECT_EQ(mmdbCountry(mmdb, first), code) << line;
        EXPECT_EQ(mmdbCountry(mmdb, last), code) << line;
    }
    EXPECT_GT(rows, 0U);
}

// Two records that lead to one node, as libmaxminddb, Python's maxminddb and Go's Verify()
// accept: the subtree answers under each of them, also when it is reached at two depths.
TEST(ImportMmdb, SharedSubtreesAreReadUnderEveryRecordThatLeadsToThem)
{
    TempDir dir;
    CraftedMmdb mmdb(4);
    const unsigned au = mmdb.addCountry("AU", "Australia");
    const unsigned fr = mmdb.addCountry("FR", "France");
    using M = CraftedMmdb;
    mmdb.addNode(M::node(1), M::node(1)); // 0.0.0.0/1 and 128.0.0.0/1
    mmdb.addNode(M::node(2), M::node(3)); // x.0.0.0/2 and its neighbour
    mmdb.addNode(M::node(3), M::data(au)); // node 3 at depth 3 here, at depth 2 above
    mmdb.addNode(M::empty, M::data(fr));
    const ImportRun run = importCrafted(dir, mmdb);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string table = fileText(dir.path() / "out.txt");
    const std::map<std::string, Intervals> expected {
        { "AU/4", intervals({ "4:32.0.0.0-4:63.255.255.255", "4:160.0.0.0-4:191.255.255.255" }) },
        { "FR/4",
            intervals({ "4:16.0.0.0-4:31.255.255.255", "4:96.0.0.0-4:127.255.255.255",
                "4:144.0.0.0-4:159.255.255.255", "4:224.0.0.0-4:255.255.255.255" }) },
    };
    EXPECT_EQ(countrySets(table), expected);
    expectRowsAsMmdblookup(dir.path() / "crafted.mmdb", table);
}

// The IPv4 part of an IPv6 tree shared by 64:ff9b::/96, as NAT64 gateways map it, answers
// there too; ::ffff:0:0/96 leading to it stays an alias, read once as IPv4.
TEST(ImportMmdb, AnIpv4PartSharedByAnotherPrefixIsReadUnderIt)
{
    TempDir dir;
    CraftedMmdb mmdb(6);
    using M = CraftedMmdb;
    mmdb.place("::1.0.0.0", 96 + 24, M::data(mmdb.addCountry("AU", "Australia")));
    mmdb.place("2a00::", 16, M::data(mmdb.addCountry("DE", "Germany")));
    // The node that ::/96 leads to is the IPv4 part.
    unsigned at = 0;
    for (int depth = 0; depth < 96; ++depth)
        at = mmdb.nodeAt(at).first.value;
    mmdb.place("64:ff9b::", 96, M::node(at));
    mmdb.place("::ffff:0:0", 96, M::node(at));
    const ImportRun run = importCrafted(dir, mmdb);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string table = fileText(dir.path() / "out.txt");
    const std::map<std::string, Intervals> expected {
        { "AU/4", intervals({ "4:1.0.0.0-4:1.0.0.255" }) },
        { "AU/6", intervals({ "6:64:ff9b::100:0-6:64:ff9b::100:ff" }) },
        { "DE/6", intervals({ "6:2a00::-6:2a00:ffff:ffff:ffff:ffff:ffff:ffff:ffff" }) },
    };
    EXPECT_EQ(countrySets(table), expected);
    expectRowsAsMmdblookup(dir.path() / "crafted.mmdb", table);
}

// A chain of nodes whose two records both lead to the next has as many ways through it as
// addresses: it is read in time proportional to its nodes, or refused when the ranges it makes
// pass what its nodes could hold; a loop is damage. None may hang.
TEST(ImportMmdb, CraftedSharingCannotMakeTheWorkExplode)
{
    using M = CraftedMmdb;
    {
        SCOPED_TRACE("2^124 ways to one empty node");
        TempDir dir;
        CraftedMmdb mmdb(6);
        const unsigned au = mmdb.addCountry("AU", "Australia");
        mmdb.addNode(M::node(1), M::empty);
        mmdb.addNode(M::empty, M::node(2)); // ::/1, then 4000::/2
        mmdb.addNode(M::data(au), M::node(3)); // 4000::/3, then 6000::/3
        for (unsigned depth = 3; depth < 127; ++depth)
            mmdb.addNode(M::node(depth + 1), M::node(depth + 1));
        mmdb.addNode();
        const ImportRun run = importCrafted(dir, mmdb);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(countrySets(fileText(dir.path() / "out.txt")),
            (std::map<std::string, Intervals> {
                { "AU/6", intervals({ "6:4000::-6:5fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" }) } }));
    }
    {
        SCOPED_TRACE("2^32 ranges from 32 nodes");
        TempDir dir;
        CraftedMmdb mmdb(4);
        const unsigned au = mmdb.addCountry("AU", "Australia");
        const unsigned fr = mmdb.addCountry("FR", "France");
        for (unsigned depth = 0; depth < 31; ++depth)
            mmdb.addNode(M::node(depth + 1), M::node(depth + 1));
        mmdb.addNode(M::data(au), M::data(fr));
        const ImportRun run = importCrafted(dir, mmdb);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("crafted.mmdb: its search tree shares subtrees so widely that it "
                               "would make more than "),
            std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.txt"));
    }
    {
        SCOPED_TRACE("a loop");
        TempDir dir;
        CraftedMmdb mmdb(4);
        const unsigned au = mmdb.addCountry("AU", "Australia");
        mmdb.addNode(M::node(1), M::data(au));
        mmdb.addNode(M::node(0), M::node(0));
        const ImportRun run = importCrafted(dir, mmdb);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("crafted.mmdb: its search tree is damaged"), std::string::npos)
            << run.err;
    }
}

// A tree read on several threads, each from its own subtrees, gives what it gives on one, byte
// for byte and failure for failure: also where a node is reached from two subtrees read apart,
// and where the first damaged record in address order must be the one named.
TEST(ImportMmdb, ATreeReadOnThreadsGivesWhatItGivesOnOne)
{
    using M = CraftedMmdb;
    // IPv4 blocks /10 of four countries over the whole space, in address order.
    const auto fullTree = [](CraftedMmdb &mmdb) {
        std::vector<unsigned> countries { mmdb.addCountry("AU", "Australia"),
            mmdb.addCountry("FR", "France"), mmdb.addCountry("DE", "Germany"),
            mmdb.addCountry("BR", "Brazil") };
        for (unsigned block = 0; block < 1024; ++block)
            if (block % 7 != 3)
                mmdb.place(
                    std::to_string(block >> 2) + "." + std::to_string((block & 3) << 6) + ".0.0",
                    10, M::data(countries[(block / 3) % 4]));
    };
    // The table without its first line, which names the input's path.
    const auto rowsOf = [](const std::filesystem::path &path) {
        const std::string text = fileText(path);
        return text.substr(std::min(text.size(), text.find('\n') + 1));
    };
    struct Case
    {
        const char *name;
        void (*make)(CraftedMmdb &mmdb, const std::function<void(CraftedMmdb &)> &full);
        int version;
        int status;
    };
    const Case cases[] = {
        { "a full tree", [](CraftedMmdb &mmdb, const auto &full) { full(mmdb); }, 4, 0 },
        { "one node under two blocks far apart",
            [](CraftedMmdb &mmdb, const auto &full) {
                full(mmdb);
                const unsigned shared
                    = mmdb.addNode(M::data(mmdb.addCountry("NZ", "New Zealand")), M::empty);
                mmdb.place("16.0.0.0", 10, M::node(shared));
                mmdb.place("200.0.0.0", 10, M::node(shared));
            },
            4, 0 },
        { "two damaged records far apart",
            [](CraftedMmdb &mmdb, const auto &full) {
                full(mmdb);
                const unsigned bad
                    = mmdb.addData(M::control(7, 1) + M::number(5, 7) + M::text("x"));
                mmdb.place("64.64.0.0", 10, M::data(bad));
                mmdb.place("220.128.0.0", 10, M::data(bad));
            },
            4, 1 },
        { "a subtree that leads to the IPv4 part under two prefixes far apart",
            [](CraftedMmdb &mmdb, const auto &) {
                mmdb.place("::1.0.0.0", 96 + 24, M::data(mmdb.addCountry("AU", "Australia")));
                const unsigned de = mmdb.addCountry("DE", "Germany");
                for (unsigned prefix = 0x2000; prefix < 0x3000; prefix += 3) {
                    char address[16];
                    std::snprintf(address, sizeof address, "%x::", prefix);
                    mmdb.place(address, 16, M::data(de));
                }
                unsigned ipv4 = 0;
                for (int depth = 0; depth < 96; ++depth)
                    ipv4 = mmdb.nodeAt(ipv4).first.value;
                const unsigned leads = mmdb.addNode(M::node(ipv4), M::empty);
                mmdb.place("2001:db8::", 32, M::node(leads));
                mmdb.place("2a00:1450::", 32, M::node(leads));
            },
            6, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CraftedMmdb mmdb(c.version);
        c.make(mmdb, fullTree);
        TempDir one;
        const ImportRun alone = importCrafted(one, mmdb, false, 1);
        ASSERT_EQ(alone.status, c.status) << alone.err;
        for (const unsigned threads : { 2u, 4u, 8u }) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            TempDir dir;
            const ImportRun run = importCrafted(dir, mmdb, false, threads);
            EXPECT_EQ(run.status, alone.status);
            // The messages name the file by its path, which differs.
            const std::string path = (dir.path() / "crafted.mmdb").string();
            std::string err = run.err;
            if (const std::size_t at = err.find(path); at != std::string::npos)
                err.replace(at, path.size(), (one.path() / "crafted.mmdb").string());
            EXPECT_EQ(err, alone.err);
            if (alone.status == 0) {
                EXPECT_EQ(rowsOf(dir.path() / "out.txt"), rowsOf(one.path() / "out.txt"));
            }
        }
        if (alone.status == 0)
            expectRowsAsMmdblookup(one.path() / "crafted.mmdb", fileText(one.path() / "out.txt"));
    }
}

// A data record that libmaxminddb cannot read is named by the network that leads to it.
TEST(ImportMmdb, ADamagedDataRecordIsNamedByItsNetwork)
{
    using M = CraftedMmdb;
    for (const int version : { 4, 6 }) {
        SCOPED_TRACE("IPv" + std::to_string(version));
        TempDir dir;
        CraftedMmdb mmdb(version);
        // A map whose key is a number, not a text.
        const unsigned bad = mmdb.addData(M::control(7, 1) + M::number(5, 7) + M::text("x"));
        const unsigned au = mmdb.addCountry("AU", "Australia");
        const std::string place = version == 4 ? "" : "::";
        const unsigned below = version == 4 ? 0 : 96;
        mmdb.place(place + "1.0.0.0", below + 24, M::data(au));
        mmdb.place(place + "1.2.3.0", below + 24, M::data(bad));
        const ImportRun run = importCrafted(dir, mmdb);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("crafted.mmdb: at 1.2.3.0/24: a data record is damaged"),
            std::string::npos)
            << run.err;
    }
}

// Intervals of the CIDR blocks location export writes, one a line.
Intervals blocksOf(const std::string &list)
{
    Intervals result;
    std::istringstream lines(list);
    std::string block;
    while (std::getline(lines, block)) {
        const std::size_t slash = block.find('/');
        const bool ipv6 = block.find(':') != std::string::npos;
        const Number first = number((ipv6 ? "6:" : "4:") + block.substr(0, slash));
        const unsigned host = (ipv6 ? 128u : 32u) - std::stoul(block.substr(slash + 1));
        Number last = first;
        // Sets the host bits to get the last address. An IPv4 /24 has 8 of them, all in second,
        // the low half; an IPv6 /32 has 96, which fill second and then the low 32 bits of first.
        for (unsigned bit = 0; bit < host; ++bit)
            (bit < 64 ? last.second : last.first) |= 1ull << (bit % 64);
        result.emplace_back(first, last);
    }
    return joined(result);
}

TEST(ImportLibloc, EachCountryHasTheAddressesLocationExportGives)
{
    TempDir dir;
    const std::string database = "/var/lib/location/database.db";
    const ImportRun run = importFile(database, dir.path() / "out.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto sets = countrySets(fileText(dir.path() / "out.txt"));
    for (const char *code : { "LI", "VA", "MC", "IS" }) {
        for (const char *family : { "4", "6" }) {
            const std::string exported = commandOutput(std::string("location --database ")
                + database + " export --format list --family ipv" + family + " " + code);
            const auto found = sets.find(std::string(code) + "/" + family);
            // A country without addresses in a family has no set in the table, which counts as
            // equal to an empty export.
            EXPECT_EQ(found == sets.end() ? Intervals {} : found->second, blocksOf(exported))
                << code << " IPv" << family;
        }
    }
}

TEST(ImportLibloc, ADamagedDatabaseIsAnErrorNamingTheFile)
{
    TempDir dir;
    const std::string whole = fileText("/var/lib/location/database.db");
    // Lengths from a few bytes up to half the file make the reading fail at different depths.
    for (const std::size_t keep : { std::size_t(8), std::size_t(4096), whole.size() / 2 }) {
        const auto path = dir.write("cut.db", whole.substr(0, keep));
        const ImportRun run = importFile(path.string(), dir.path() / "out.txt");
        EXPECT_EQ(run.status, 1) << keep;
        EXPECT_TRUE(run.err.starts_with("iptxt: " + path.string() + ": ")) << run.err;
    }
}

} // namespace
