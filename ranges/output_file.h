#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

// What a file that is not a regular one is, in words that follow its name: "is a directory".
std::string fileKind(mode_t mode);

// Removes the temporary file that OutputFile::write is filling, if there is one. Safe to call
// from a signal handler: a writer ended by SIGINT or SIGTERM then leaves no temporary file behind.
void removeUnfinishedOutput() noexcept;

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

private:
    std::string existsAlready() const;

    std::filesystem::path m_path;
    std::filesystem::path m_target;
    bool m_force = false;
    bool m_exists = false;
};
