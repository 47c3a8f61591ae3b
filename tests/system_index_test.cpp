#include "iptxt_run.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::filesystem::path iptxt = IPTXT_BINARY;
const std::filesystem::path postinst = POSTINST;

bool holdsFiles(const std::filesystem::path &directory)
{
    std::error_code error;
    return std::filesystem::exists(directory, error)
        && std::filesystem::directory_iterator(directory) != std::filesystem::directory_iterator();
}

// The real /var/lib/plexora and /var/cache/plexora, in a mount namespace of the test's own:
// /var/lib and /var/cache are the test's directories there, and nowhere else.
class SystemIndex : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *name : { "varlib/plexora", "varcache", "roothome", "userhome" })
            std::filesystem::create_directories(dir.path() / name);
        // nobody reaches its home through the test's directory.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        for (const char *name : { "varlib", "varlib/plexora", "varcache" })
            std::filesystem::permissions(dir.path() / name, std::filesystem::perms(0755));
        // nobody's own home, where a cache of its own would be made.
        ASSERT_EQ(::chown((dir.path() / "userhome").c_str(), 65534, 65534), 0);
    }

    std::filesystem::path varLib() const { return dir.path() / "varlib" / "plexora"; }
    std::filesystem::path varCache() const { return dir.path() / "varcache" / "plexora"; }
    std::filesystem::path userCache() const { return dir.path() / "userhome" / ".cache"; }

    // Runs script as root in the namespace; "as_user CMD" runs CMD as nobody there.
    ProgramRun inNamespace(const std::string &script) const
    {
        const std::string mounts = "mount --bind " + shellQuoted(dir.path() / "varlib")
            + " /var/lib && mount --bind " + shellQuoted(dir.path() / "varcache")
            + " /var/cache && cd / && export PATH=" + shellQuoted(iptxt.parent_path())
            + ":/usr/sbin:/usr/bin:/sbin:/bin HOME=" + shellQuoted(dir.path() / "roothome")
            + " && unset XDG_CACHE_HOME && as_user() { setpriv --reuid=nobody --regid=nogroup "
              "--clear-groups env HOME=\"$USER_HOME\" \"$@\"; } && ";
        return runShell("unshare -m --propagation private sh -c " + shellQuoted(mounts + script));
    }

    std::string lookupAs(const std::string &home) const
    {
        return "USER_HOME=" + home
            + " as_user iptxt lookup -f /var/lib/plexora/ip.txt 10.0.1.7 ::1";
    }

    TempDir dir;
};

const std::string table = "# a system table\n10.0.0.0 - 10.0.0.255 #DE - Germany\n"
                          "10.0.1.0 - 10.0.1.255 #FR - France\n";
const std::string answer = "10.0.1.7\tFrance\t10.0.1.0 - 10.0.1.255 #FR - France\n::1\t-\n";

// A root's lookup of a table under /var/lib/plexora keeps its index in /var/cache/plexora for
// every user, and a user's lookup reads it there: no cache of their own is made, and one without
// a writable home answers from it too. A cache that breaks a trust rule is not read: the user's
// lookup then makes one of its own.
TEST_F(SystemIndex, EveryUserReadsTheIndexThatRootKeepsForASystemTable)
{
    const std::filesystem::path tablePath = varLib() / "ip.txt";
    dir.write("varlib/plexora/ip.txt", table);
    std::filesystem::permissions(tablePath, std::filesystem::perms(0644));
    // Old enough for a lookup to index it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string userHome = shellQuoted(dir.path() / "userhome");
    const ProgramRun first = inNamespace("iptxt lookup -f /var/lib/plexora/ip.txt 10.0.1.7 ::1 && "
        + lookupAs(userHome) + " && " + lookupAs("/nonexistent"));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, answer + answer + answer);
    EXPECT_FALSE(holdsFiles(dir.path() / "roothome" / ".cache")) << "root's own cache";
    EXPECT_FALSE(holdsFiles(userCache())) << "nobody made a cache of its own";
    ASSERT_TRUE(holdsFiles(varCache()));
    struct stat directory
    {
    };
    ASSERT_EQ(::stat(varCache().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode & 07777, 0755u);
    std::filesystem::path cache;
    for (const auto &entry : std::filesystem::directory_iterator(varCache()))
        cache = entry.path();
    struct stat file
    {
    };
    ASSERT_EQ(::stat(cache.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(file.st_uid, 0u);

    struct Broken
    {
        const char *what;
        std::string change; // a shell command on the system cache, as root
    };
    for (const Broken &broken : std::vector<Broken> {
             { "writable by others", "chmod 0666 " + shellQuoted(cache) },
             { "writable by its group", "chmod 0664 " + shellQuoted(cache) },
             { "owned by another user", "chown 4242 " + shellQuoted(cache) },
         }) {
        std::filesystem::remove_all(userCache());
        const ProgramRun run = runShell(broken.change);
        ASSERT_EQ(run.status, 0) << broken.what << run.err;
        const ProgramRun looked = inNamespace(lookupAs(userHome));
        EXPECT_EQ(looked.status, 0) << broken.what << looked.err;
        EXPECT_EQ(looked.out, answer) << broken.what;
        EXPECT_TRUE(holdsFiles(userCache() / "plexora")) << broken.what << ": read";
        ASSERT_EQ(runShell("chown 0 " + shellQuoted(cache) + " && chmod 0644 " + shellQuoted(cache))
                      .status,
            0);
    }
    // A table changed since: its old index is no answer, and the user's lookup reads the table.
    std::filesystem::remove_all(userCache());
    dir.write("varlib/plexora/ip.txt", table + "10.0.2.0 - 10.0.2.255 #IT - Italy\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const ProgramRun changed = inNamespace(lookupAs(userHome));
    EXPECT_EQ(changed.out, answer);
    EXPECT_TRUE(holdsFiles(userCache() / "plexora")) << "the stale index was read";
}

// The package's trigger builds its table and then the system index of it, which a user's
// lookup reads.
TEST_F(SystemIndex, ThePackagesTableIsIndexedForEveryUser)
{
    std::string functions;
    {
        const ProgramRun read = runShell("cat " + shellQuoted(postinst));
        functions = read.out.substr(0, read.out.find("\nread_settings\ncase \"$1\" in\n") + 1);
    }
    const std::filesystem::path script = dir.write("functions.sh", functions);
    const ProgramRun run = inNamespace(". " + shellQuoted(script) + " && settings=/nonexistent log="
        + shellQuoted(dir.path() / "log") + " && read_settings && build_table yes && "
        + lookupAs(shellQuoted(dir.path() / "userhome")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("10.0.1.7\t"), std::string::npos) << run.out;
    EXPECT_TRUE(holdsFiles(varLib())) << run.err;
    EXPECT_TRUE(holdsFiles(varCache())) << run.err;
    EXPECT_FALSE(holdsFiles(userCache())) << "nobody made a cache of its own";
    EXPECT_FALSE(holdsFiles(dir.path() / "roothome" / ".cache")) << "root's own cache";
}

} // namespace
