#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

// What a file that is not a regular one is, in words that follow its name: "is a directory".
std::string fileKind(mode_t mode);

// Where the output goes, and checks that it may be written, before any input is read.
class OutputFile final
{
public:
    // The reason the path cannot be written, or nothing. With force, a regular file (or one
    // behind symlinks) will be replaced; a directory, device, FIFO or socket never is.
    std::string check(const std::filesystem::path &path, bool force);
    // Writes through a temporary file in the same directory: filled by fill, flushed to disk,
    // given the old file's mode and owner, then renamed into place. fill returns false when it
    // failed (its reason is then in errno). Returns the reason of a failure, or nothing.
    std::string write(const std::function<bool(int fd)> &fill);

    // The file the bytes go to: the path, or the file its symlinks lead to.
    const std::filesystem::path &target() const { return m_target; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_target;
    bool m_force = false;
    bool m_exists = false;
};
