#pragma once

#include "large_allocator.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// Why a file was not read: the operating system's text ("No such file or directory"), or with
// refused set why the reader would not read it ("is a directory").
struct ReadFailure
{
    std::string reason;
    bool refused = false;
};

// Reads a regular file, or what a symlink names, whole. A directory, a device or a FIFO is
// refused without a byte read, and so is a file larger than largestFile.
std::optional<ReadFailure> readRegularFile(const std::filesystem::path &path, FileBytes &bytes);

// Reads an open descriptor to its end, a pipe as well as a file, even one set not to block. The
// buffer is sized first for sizeHint bytes (a file's size, when it is known), then grown.
std::optional<ReadFailure> readToEnd(
    int fd, FileBytes &bytes, std::size_t sizeHint = std::size_t(1) << 16);

// Writes all of bytes to fd, going on after an interrupted or short write; false with errno
// on failure.
bool writeAll(int fd, std::string_view bytes);
