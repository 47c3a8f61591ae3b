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

Failure systemFailure(int error)
{
    return { .reason = std::generic_category().message(error), .systemError = error };
}

Failure refusal(std::string reason)
{
    return { .reason = std::move(reason) };
}

// Waits until a descriptor that does not block has bytes, or its end, to read.
bool waitForInput(int fd)
{
    pollfd wanted { fd, POLLIN, 0 };
    return poll(&wanted, 1, -1) >= 0 || errno == EINTR;
}

// Reads fd to its end, sized first for sizeHint bytes.
Result<FileBytes> readAll(int fd, std::size_t sizeHint)
{
    FileBytes bytes;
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
    return bytes;
}

using FileStatus = struct stat;

// Opens a regular file, or what a symlink names, to read it whole; its size goes to size.
Result<FileDescriptor> openRegular(const char *path, std::size_t &size)
{
    // Opening does not block, or a FIFO would wait for a writer; what was opened is then told
    // from the descriptor, so nothing can change between the look and the read.
    FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
    return file;
}

Result<FileBytes> readRegular(const std::filesystem::path &path)
{
    std::size_t size = 0;
    const Result<FileDescriptor> file = openRegular(path.c_str(), size);
    if (!file)
        return file.failure();
    return readAll(file->get(), size);
}

Result<MappedFile> mapRegular(const std::filesystem::path &path)
{
    std::size_t size = 0;
    const Result<FileDescriptor> file = openRegular(path.c_str(), size);
    if (!file)
        return file.failure();
    return mapOpenFile(file->get(), size);
}

// The failure of a path's reading, named by the path.
template<typename T> Result<T> named(Result<T> result, const std::filesystem::path &path)
{
    if (result)
        return result;
    return ::named(result.failure(), path.string());
}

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

Result<FileBytes> readRegularFile(const std::filesystem::path &path)
{
    return named(readRegular(path), path);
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

Result<MappedFile> mapOpenFile(int fd, std::size_t size)
{
    // An empty file cannot be mapped, and has nothing to map.
    if (size == 0)
        return MappedFile();
    void *const data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
        return systemFailure(errno);
    return MappedFile(data, size);
}

Result<FileDescriptor> openRegularFile(const std::filesystem::path &path, std::size_t &size)
{
    return openRegular(path.c_str(), size);
}

Result<FileDescriptor> openRegularFile(const std::string &path, std::size_t &size)
{
    return openRegular(path.c_str(), size);
}

Result<MappedFile> mapRegularFile(const std::filesystem::path &path)
{
    return named(mapRegular(path), path);
}

Result<FileBytes> readToEnd(int fd, std::size_t sizeHint)
{
    return readAll(fd, sizeHint);
}

namespace {

// Gives write what is left of bytes and how much of them is written, until all are, going on
// after an interrupted or short write.
template<typename Write> Status writeEvery(std::string_view bytes, const Write &write)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(bytes.substr(done), done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing of what it was given would never end the loop.
        if (n <= 0)
            return systemFailure(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return Done {};
}

} // namespace

Status writeAll(int fd, std::string_view bytes)
{
    return writeEvery(bytes,
        [fd](std::string_view rest, std::size_t) { return ::write(fd, rest.data(), rest.size()); });
}

Status writeAllAt(int fd, std::string_view bytes, std::size_t offset)
{
    return writeEvery(bytes, [fd, offset](std::string_view rest, std::size_t done) {
        return ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
    });
}
