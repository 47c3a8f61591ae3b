#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;
const std::filesystem::path postinst = POSTINST;

// 13 of the 512 IPv4 addresses that either table covers go from France to Germany: 2.54 %.
const std::string oldTable = "10.0.0.0 - 10.0.0.255 #DE - Germany\r\n"
                             "10.0.1.0 - 10.0.1.255 #FR - France\r\n";
const std::string newTable = "10.0.0.0 - 10.0.1.12 #DE - Germany\r\n"
                             "10.0.1.13 - 10.0.1.255 #FR - France\r\n";

std::string fileText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// The package's maintainer script as it ships, up to where it acts on dpkg's arguments: its
// paths and its functions, which the test then points at a directory of its own and calls.
std::string scriptFunctions()
{
    const std::string script = fileText(postinst);
    const std::size_t acts = script.find("\nread_settings\ncase \"$1\" in\n");
    EXPECT_NE(acts, std::string::npos) << "where " << postinst << " starts to act";
    return script.substr(0, acts + 1);
}

enum class Outcome { Replaced, Kept };

struct LimitCase
{
    std::optional<std::string> limit; // the value of the settings file's line 3; none: no file
    bool oldReadable;
    Outcome outcome;
    std::string said; // a part of the message; empty: no message at all
};

// change_allowed decides, when the package's tables are rebuilt, whether the rebuild replaces
// the old table. A limit that is no share must keep it, and name its line, rather than pass as
// an old table that cannot be read; that one the rebuild replaces.
TEST(PackageGuard, ALimitThatIsNoShareKeepsTheOldTableAndNamesItsLine)
{
    const std::string functions = scriptFunctions();
    const std::string badLimit = ":3: PLEXORA_CHANGE_LIMIT=\"%s\" is not a share from 0% to "
                                 "100%, such as 10%; kept ";
    for (const LimitCase &c : std::vector<LimitCase> {
             { "10", true, Outcome::Replaced, "" },
             { "10%", true, Outcome::Replaced, "" },
             { "10 %", true, Outcome::Replaced, "" },
             { "10 ", true, Outcome::Replaced, "" },
             { "2.6%", true, Outcome::Replaced, "" },
             { std::nullopt, true, Outcome::Replaced, "" },
             { "1%", true, Outcome::Kept, "above the limit of 1.00 %" },
             { "2.5", true, Outcome::Kept, "above the limit of 2.50 %" },
             { "0", true, Outcome::Kept, "above the limit of 0.00 %" },
             { "ten", true, Outcome::Kept, badLimit },
             { "200", true, Outcome::Kept, badLimit },
             { "", true, Outcome::Kept, badLimit },
             { "nan", true, Outcome::Kept, badLimit },
             { "inf", true, Outcome::Kept, badLimit },
             { "-5", true, Outcome::Kept, badLimit },
             { "10", false, Outcome::Replaced, "cannot be compared with its rebuild; replaced" },
             { "ten", false, Outcome::Kept, badLimit },
         }) {
        const std::string name = c.limit ? "\"" + *c.limit + "\"" : "no settings";
        const TempDir dir;
        const std::filesystem::path script = dir.write("functions.sh", functions);
        const std::filesystem::path table = dir.path() / "ip.txt";
        const std::filesystem::path rebuilt = dir.write(".ip.txt.new", newTable);
        const std::filesystem::path settings = dir.path() / "plexora";
        const std::filesystem::path log = dir.path() / "log" / "table-update.log";
        if (c.oldReadable)
            dir.write("ip.txt", oldTable);
        else
            std::filesystem::create_directory(table);
        if (c.limit)
            dir.write("plexora",
                "# Settings of the package's own table.\nPLEXORA_CHANGE_LIMIT=10\n"
                "PLEXORA_CHANGE_LIMIT=\""
                    + *c.limit + "\"\n");
        const ProgramRun run = runProgram("/bin/sh",
            { "-c",
                ". ./functions.sh && dir=$PWD table=$PWD/ip.txt new=$PWD/.ip.txt.new "
                "log=$PWD/log/table-update.log settings=$PWD/plexora && read_settings && "
                "if change_allowed; then echo replaced; else echo kept; fi" },
            "", dir.path(), { "PATH=" + iptxt.parent_path().string() + ":/usr/bin:/bin" });
        EXPECT_EQ(run.out, c.outcome == Outcome::Replaced ? "replaced\n" : "kept\n") << name << "\n"
                                                                                     << run.err;
        std::string said = c.said;
        if (const std::size_t at = said.find("%s"); at != std::string::npos)
            said.replace(at, 2, c.limit.value_or(""));
        if (said.empty()) {
            EXPECT_EQ(run.err, "") << name;
            EXPECT_FALSE(std::filesystem::exists(log)) << name;
            continue;
        }
        if (said.starts_with(':'))
            said = settings.string() + said;
        EXPECT_NE(run.err.find(said), std::string::npos) << name << "\n" << run.err;
        EXPECT_EQ(std::filesystem::exists(rebuilt.string() + ".why"), false) << name;
        if (c.outcome == Outcome::Kept) {
            const std::string logged = fileText(log);
            EXPECT_NE(logged.find("kept " + table.string()), std::string::npos) << name << logged;
            EXPECT_NE(logged.find(said.substr(0, said.find("; kept"))), std::string::npos)
                << name << logged;
        }
    }
}

} // namespace
