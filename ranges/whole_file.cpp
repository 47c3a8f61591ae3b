#include "whole_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace {

ReadFailure systemFailure(int error)
{
    return { std::generic_category().message(error), false };
}

ReadFailure refusal(std::string reason)
{
    return { std::move(reason), true };
}

// Waits until a descriptor that does not block has bytes, or its end, to read.
bool waitForInput(int fd)
{
    pollfd wanted { fd, POLLIN, 0 };
    return poll(&wanted, 1, -1) >= 0 || errno == EINTR;
}

// Reads fd to its end into bytes, sized first for sizeHint bytes.
std::optional<ReadFailure> readAll(int fd, std::size_t sizeHint, FileBytes &bytes)
{
    // One byte more than expected, so the end shows without growing the buffer.
    bytes.resize(std::min(sizeHint, largestFile) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > largestFile)
                return refusal("is 4 GiB or larger");
            bytes.resize(std::min(bytes.size() * 2, largestFile + 1));
        }
        const ssize_t got = read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitForInput(fd))
                return systemFailure(errno);
        } else if (errno != EINTR) {
            return systemFailure(errno);
        }
    }
    bytes.resize(filled);
    return std::nullopt;
}

using FileStatus = struct stat;

} // namespace

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
        close(m_fd);
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    std::swap(m_fd, other.m_fd);
    return *this;
}

namespace {

// Opens a regular file, or what a symlink names, to read it whole; its size goes to size.
std::optional<ReadFailure> openRegularFile(
    const std::filesystem::path &path, FileDescriptor &file, std::size_t &size)
{
    // Opening does not block, or a FIFO would wait for a writer; what was opened is then told
    // from the descriptor, so nothing can change between the look and the read.
    file = FileDescriptor(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return systemFailure(errno);
    FileStatus status {};
    if (fstat(file.get(), &status) != 0)
        return systemFailure(errno);
    if (S_ISDIR(status.st_mode))
        return refusal("is a directory");
    if (!S_ISREG(status.st_mode))
        return refusal("is not a regular file");
    if (static_cast<std::uintmax_t>(status.st_size) > largestFile)
        return refusal("is 4 GiB or larger");
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return systemFailure(errno);
    size = static_cast<std::size_t>(status.st_size);
    return std::nullopt;
}

} // namespace

std::optional<ReadFailure> readRegularFile(const std::filesystem::path &path, FileBytes &bytes)
{
    FileDescriptor file;
    std::size_t size = 0;
    if (auto failure = openRegularFile(path, file, size))
        return failure;
    return readAll(file.get(), size, bytes);
}

MappedFile::~MappedFile()
{
    if (m_data)
        munmap(m_data, m_size);
}

MappedFile &MappedFile::operator=(MappedFile &&other) noexcept
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    return *this;
}

std::optional<ReadFailure> mapRegularFile(const std::filesystem::path &path, MappedFile &mapped)
{
    FileDescriptor file;
    std::size_t size = 0;
    if (auto failure = openRegularFile(path, file, size))
        return failure;
    mapped = MappedFile();
    // An empty file cannot be mapped, and has nothing to map.
    if (size == 0)
        return std::nullopt;
    void *const data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (data == MAP_FAILED)
        return systemFailure(errno);
    mapped.m_data = data;
    mapped.m_size = size;
    return std::nullopt;
}

std::optional<ReadFailure> readToEnd(int fd, FileBytes &bytes, std::size_t sizeHint)
{
    return readAll(fd, sizeHint, bytes);
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
