#include "table.h"

#include "line_format.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

Result<FileIdentity> fileIdentity(int fd)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
        return Failure { .reason = std::strerror(errno), .systemError = errno };
    if (!S_ISREG(status.st_mode))
        return Failure { .reason = "is not a regular file" };
    return FileIdentity { static_cast<std::uint64_t>(status.st_dev),
        static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
        status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
        status.st_ctim.tv_nsec };
}

namespace {

// The failure of a read of the table, named as the table is: what the read itself named is the
// path, which the user may have given otherwise.
Failure ofTable(const std::string &name, const Failure &failure)
{
    return Failure {
        .reason = failure.reason, .systemError = failure.systemError, .place = { .name = name }
    };
}

// The identity of the open file, when it is a regular one.
std::optional<FileIdentity> regularIdentity(int fd)
{
    Result<FileIdentity> identity = fileIdentity(fd);
    return identity ? std::optional<FileIdentity>(*identity) : std::nullopt;
}

} // namespace

Result<Table> Table::open(const std::string &path, std::string name)
{
    Table table;
    table.m_name = std::move(name);
    if (path == "-") {
        table.m_standardInput = true;
        Result<FileBytes> bytes = readToEnd(STDIN_FILENO);
        if (!bytes)
            return ofTable(table.m_name, bytes.failure());
        table.m_bytes = std::move(*bytes);
        table.m_identity = regularIdentity(STDIN_FILENO);
        return table;
    }
    std::size_t size = 0;
    Result<FileDescriptor> file = openRegularFile(path, size);
    if (!file)
        return ofTable(table.m_name, file.failure());
    table.m_file = std::move(*file);
    table.m_identity = regularIdentity(table.m_file.get());
    // Mapped, a large file's bytes cost no copy and no fresh pages to hold them.
    Result<MappedFile> mapped = mapOpenFile(table.m_file.get(), size);
    if (!mapped)
        return ofTable(table.m_name, mapped.failure());
    table.m_mapped = std::move(*mapped);
    return table;
}

bool Table::isFile(const std::string &path) const
{
    struct stat status
    {
    };
    if (m_identity)
        return ::stat(path.c_str(), &status) == 0 && m_identity->device == status.st_dev
            && m_identity->inode == status.st_ino;
    struct stat input
    {
    };
    return m_standardInput && ::fstat(STDIN_FILENO, &input) == 0
        && ::stat(path.c_str(), &status) == 0 && input.st_dev == status.st_dev
        && input.st_ino == status.st_ino;
}

std::string_view Table::mappedText() const
{
    return m_standardInput ? std::string_view(m_bytes.data(), m_bytes.size()) : m_mapped.text();
}

void Table::forget(std::string_view text) const
{
    if (m_standardInput || text.empty())
        return;
    // Only the whole pages within text: the ones at its ends may hold lines still to be read.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + text.size()) / page * page;
    if (first < end)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}
