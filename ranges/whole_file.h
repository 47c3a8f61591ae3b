#pragma once

#include "failure.h"
#include "large_allocator.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A whole file's bytes, as the range table keeps them.
using FileBytes = std::vector<char, LargeAllocator<char>>;

// Nothing larger is read: every offset into it then fits in 32 bits.
inline constexpr std::size_t largestFile = UINT32_MAX;

// An open file descriptor, closed when it goes; -1 for none.
class FileDescriptor final
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor();
    FileDescriptor(FileDescriptor &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

// Reads a regular file, or what a symlink names, whole. A directory, a device or a FIFO is
// refused without a byte read, and so is a file larger than largestFile. A failure's systemError
// is 0 for a refusal ("is a directory") and the errno otherwise.
Result<FileBytes> readRegularFile(const std::filesystem::path &path);

// A file's bytes mapped read-only, unmapped when it goes. Reading a large file that is cached
// this way costs no copy and no fresh zeroed pages.
class MappedFile final
{
public:
    MappedFile() = default;
    MappedFile(void *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    { }
    ~MappedFile();
    MappedFile(MappedFile &&other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    { }
    MappedFile &operator=(MappedFile &&other) noexcept;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Never a null pointer, even for an empty file, so that offsets from it stay defined.
    std::string_view text() const
    {
        return m_data ? std::string_view(static_cast<const char *>(m_data), m_size) : "";
    }

private:
    void *m_data = nullptr;
    std::size_t m_size = 0;
};

// The first size bytes of an open file mapped read-only; an empty map for size 0, which mmap
// refuses.
Result<MappedFile> mapOpenFile(int fd, std::size_t size);

// Opens what readRegularFile reads, refusing the same files with the same failures, and gives its
// size.
Result<FileDescriptor> openRegularFile(const std::filesystem::path &path, std::size_t &size);
// The same for a path as plain text, which a one-shot lookup opens without std::filesystem, whose
// first use costs it pages of code and allocations.
Result<FileDescriptor> openRegularFile(const std::string &path, std::size_t &size);

// Maps what readRegularFile reads, refusing the same files with the same failures. A file that
// another program shortens while it is mapped can end the reader with SIGBUS, as with any
// mapping; the tables read this way are replaced by a rename, not rewritten in place.
Result<MappedFile> mapRegularFile(const std::filesystem::path &path);

// Reads an open descriptor to its end, a pipe as well as a file, even one set not to block. The
// buffer is sized first for sizeHint bytes (a file's size, when it is known), then grown.
Result<FileBytes> readToEnd(int fd, std::size_t sizeHint = std::size_t(1) << 16);

// Writes all of bytes to fd, going on after an interrupted or short write.
Status writeAll(int fd, std::string_view bytes);
// The same at offset of fd, whatever its file position.
Status writeAllAt(int fd, std::string_view bytes, std::size_t offset);
