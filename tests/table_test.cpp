#include "table.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string twoRows = "\xEF\xBB\xBF# a table\n1.0.0.0 - 1.0.0.255 #AU - Australia\n"
                            "1.0.1.0 - 1.0.3.255 #CN - China\n2001:200:: - 2001:200:ffff:: "
                            "#JP - Japan\n";

// Every kind of path a user may give is refused or read as the whole-file reader does, and the
// failure names the table by the name it was given, not by its path.
TEST(Table, OpensWhatTheReaderReadsAndNamesTheTableAsGiven)
{
    TempDir dir;
    const std::filesystem::path file = dir.write("ip.txt", twoRows);
    const std::filesystem::path link = dir.path() / "link.txt";
    std::filesystem::create_symlink(file, link);
    const std::filesystem::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path empty = dir.write("empty.txt", "");
    for (const std::filesystem::path &path :
        { file, link, dir.path(), fifo, dir.path() / "missing.txt", empty }) {
        const Result<FileBytes> read = readRegularFile(path);
        const Result<Table> table = Table::open(path.string(), "NAME");
        ASSERT_EQ(table.ok(), read.ok()) << path;
        if (!read) {
            EXPECT_EQ(table.failure().place.name, "NAME") << path;
            EXPECT_EQ(table.failure().reason, read.failure().reason) << path;
            continue;
        }
        EXPECT_EQ(table->name(), "NAME");
        EXPECT_EQ(table->mappedText(), std::string_view(read->data(), read->size())) << path;
        EXPECT_TRUE(table->isFile(path.string())) << path;
        EXPECT_EQ(table->isFile(file.string()), path != empty) << path;
    }
}

// Each read gives what the loader gives for the file's text: every row, the rows of lines that
// hold the bytes, and whole lines in parts numbered as the file counts them.
TEST(Table, ReadsAgreeWithTheLoader)
{
    TempDir dir;
    const Result<Table> table = Table::open(dir.write("ip.txt", twoRows).string(), "ip.txt");
    ASSERT_TRUE(table.ok());
    RangeTable loaded;
    loadAddressText(loaded, twoRows);
    const RangeTable all = table->allRows();
    ASSERT_EQ(all.rowCount(), loaded.rowCount());
    for (std::size_t row = 0; row < all.rowCount(); ++row)
        EXPECT_EQ(all.location1(row), loaded.location1(row));
    const RangeTable china = table->rowsContainingBytes({ "China" });
    ASSERT_EQ(china.rowCount(), 1u);
    EXPECT_EQ(china.location1(0), "China");
    for (const std::size_t partBytes : { std::size_t { 1 }, std::size_t { 40 }, twoRows.size() }) {
        std::string joined;
        for (const Table::Lines &part : table->linesInParts(partBytes)) {
            const std::string before = std::string(twoRows.substr(3)).substr(0, joined.size());
            EXPECT_EQ(part.firstLine, 1 + std::count(before.begin(), before.end(), '\n'))
                << partBytes;
            joined.append(part.text);
        }
        EXPECT_EQ(joined, twoRows.substr(3)) << partBytes;
    }
}

// A table replaced by a rename while it is open is still the file it was opened as: the same
// bytes and identity, and the new file is another one.
TEST(Table, KeepsTheFileItOpened)
{
    TempDir dir;
    const std::filesystem::path path = dir.write("ip.txt", twoRows);
    const Result<Table> table = Table::open(path.string(), "ip.txt");
    ASSERT_TRUE(table.ok());
    const std::optional<FileIdentity> identity = table->identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size, twoRows.size());
    std::filesystem::rename(dir.write("new.txt", "1.2.3.0 - 1.2.3.255 #FR - France\n"), path);
    EXPECT_FALSE(table->isFile(path.string()));
    EXPECT_EQ(table->mappedText(), twoRows);
    EXPECT_EQ(table->allRows().rowCount(), 3u);
    // The old file's ctime moves as the rename unlinks it; it is still the same file.
    const Result<FileIdentity> now = fileIdentity(table->descriptor());
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->inode, identity->inode);
    EXPECT_EQ(now->size, identity->size);
}

// The viewer holds its rows while the file may be edited: a rewrite in place changes nothing the
// copied rows hold, and a file shortened after it was opened is read as it is now, where its
// mapped pages past the new end would end the program.
TEST(Table, CopiedRowsOutliveAnEditInPlace)
{
    TempDir dir;
    const std::filesystem::path path = dir.write("ip.txt", twoRows);
    const Result<Table> table = Table::open(path.string(), "ip.txt");
    ASSERT_TRUE(table.ok());
    const RangeTable copied = table->allRowsCopied();
    const std::string shorter = "9.9.9.0 - 9.9.9.255 #FR - France\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << shorter;
    ASSERT_EQ(copied.rowCount(), 3u);
    EXPECT_EQ(copied.location1(0), "Australia");
    EXPECT_EQ(copied.location1(2), "Japan");
    const RangeTable now = table->allRowsCopied();
    ASSERT_EQ(now.rowCount(), 1u);
    EXPECT_EQ(now.location1(0), "France");
}

// What has no identity says why: a directory or a pipe is no regular file, which the program
// says itself; a descriptor that is not open is the system's refusal, with its errno.
TEST(Table, IdentityIsARegularFilesOrTheReasonItHasNone)
{
    const TempDir dir;
    const std::filesystem::path file = dir.write("table.txt", twoRows);
    const int regular = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int pipeEnds[2] = { -1, -1 };
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_GE(regular, 0);
    ASSERT_GE(directory, 0);
    struct stat status
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    const Result<FileIdentity> identity = fileIdentity(regular);
    ASSERT_TRUE(identity.ok()) << identity.failure().reason;
    EXPECT_EQ(identity->device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(status.st_ino));
    EXPECT_EQ(identity->size, twoRows.size());
    struct Case
    {
        int fd;
        Failure failure;
    };
    const int closed = ::dup(regular);
    ::close(closed);
    for (const Case &c : { Case { directory, { .reason = "is not a regular file" } },
             Case { pipeEnds[0], { .reason = "is not a regular file" } },
             Case { closed, { .reason = std::strerror(EBADF), .systemError = EBADF } },
             Case { -1, { .reason = std::strerror(EBADF), .systemError = EBADF } } }) {
        const Result<FileIdentity> refused = fileIdentity(c.fd);
        ASSERT_FALSE(refused.ok()) << c.failure.reason;
        EXPECT_EQ(refused.failure(), c.failure);
    }
    for (const int fd : { regular, directory, pipeEnds[0], pipeEnds[1] })
        ::close(fd);
}

} // namespace
